// Dump stamps and the Content-Disposition parsing the cloud path relies on.
#include <gtest/gtest.h>

#include "backup/backup.h"

namespace {

using backup::ParseDumpStamp;
using backup::ParseMediaType;

TEST(ParseDumpStamp, FourteenDigitsAtTheGivenOffset) {
  auto [t, err] = ParseDumpStamp("20240501093000", 9 * 3600);
  ASSERT_FALSE(err) << err.text();
  // 09:30 at UTC+9 is 00:30 UTC, because the offset is subtracted.
  EXPECT_EQ(t, *base::FromCivil(2024, 5, 1, 0, 30, 0, 0));
  // The leap day 2024-02-29 parses at offset 0.
  EXPECT_EQ(ParseDumpStamp("20240229235959", 0).value,
            *base::FromCivil(2024, 2, 29, 23, 59, 59, 0));
}

TEST(ParseDumpStamp, RefusesEverythingElseWithTheParsersWords) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"20240501093000.dump", R"(parsing time "20240501093000.dump": extra text: ".dump")"},
      {"", R"(parsing time "" as "20060102150405": cannot parse "" as "2006")"},
      {"2024050109300",
       R"(parsing time "2024050109300" as "20060102150405": cannot parse "0" as "05")"},
      {"x20240501093000",
       R"(parsing time "x20240501093000" as "20060102150405": cannot parse "x20240501093000" as "2006")"},
      {"2024-05-01 09:30",
       R"(parsing time "2024-05-01 09:30" as "20060102150405": cannot parse "-05-01 09:30" as "01")"},
      {"20241301093000", R"(parsing time "20241301093000": month out of range)"},
      {"20230229093000", R"(parsing time "20230229093000": day out of range)"},
      {"20240501243000", R"(parsing time "20240501243000": hour out of range)"},
      {"20240501096000", R"(parsing time "20240501096000": minute out of range)"},
      {"20240501093060", R"(parsing time "20240501093060": second out of range)"},
      {"70040720040707", R"(parsing time "70040720040707": year out of range)"},
      {"16000101000000", R"(parsing time "16000101000000": year out of range)"},
      {"99990229000000", R"(parsing time "99990229000000": day out of range)"},
  };
  // Each error quotes the input. A layout mismatch quotes the unparsed remainder, and a range
  // error names the field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [t, err] = ParseDumpStamp(c.text, 9 * 3600);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
  }
}

// Type and parameter names are lowercased. Quoted values drop a backslash only before a quote.
// filename* values are percent-decoded, numbered parts are joined, and a trailing ';' is accepted.
TEST(ParseMediaType, DispositionsAsConsolesSendThem) {
  const struct {
    const char* header;
    const char* type;
    const char* filename;  // nullptr: no such parameter
  } cases[] = {
      {"attachment; filename=20240501093000", "attachment", "20240501093000"},
      {"Attachment;Filename=\"20240501093000\"", "attachment", "20240501093000"},
      {"attachment; filename=\"a\\\"b.dump\"", "attachment", "a\"b.dump"},
      {"attachment; filename=\"C:\\dumps\\x\"", "attachment", "C:\\dumps\\x"},
      {"attachment; filename*=UTF-8''%32%30%32%34", "attachment", "2024"},
      {"attachment; filename*0=2024; filename*1=0501", "attachment", "20240501"},
      {"attachment; filename=x;", "attachment", "x"},
      {"inline", "inline", nullptr},
      {"application/octet-stream; filename=y", "application/octet-stream", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto [media, err] = ParseMediaType(c.header);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(media.type, c.type);
    if (c.filename) {
      // A bare "inline" has no parameters, so no filename key is present.
      EXPECT_EQ(media.params["filename"], c.filename);
    } else {
      EXPECT_EQ(media.params.count("filename"), 0u);
    }
  }
}

// A missing type, a missing ';' after the first token, an empty subtype, a bad or unterminated
// parameter and a repeated name each give their own error.
TEST(ParseMediaType, MalformedHeaders) {
  const struct {
    const char* header;
    const char* error;
  } cases[] = {
      {"", "mime: no media type"},
      {"  ", "mime: no media type"},
      {"; filename=x", "mime: no media type"},
      {"attachment filename=x", "mime: expected slash after first token"},
      {"text/", "mime: expected token after slash"},
      {"attachment; filename", "mime: invalid media parameter"},
      {"attachment; filename=\"unterminated", "mime: invalid media parameter"},
      {"attachment; filename=a; filename=b", "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto [media, err] = ParseMediaType(c.header);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
  }
}

}  // namespace
