#include "base/json.h"

#include <gtest/gtest.h>

namespace {

TEST(WriteJson, EscapesHtmlCharactersInsideStringsAndStaysCompact) {
  base::Json j = {{"log", "a<b>&c"}, {"n", 2}};
  EXPECT_EQ(base::WriteJson(j), R"({"log":"a\u003cb\u003e\u0026c","n":2})");
}

TEST(WriteJson, ReplacesInvalidUtf8InsteadOfThrowing) {
  base::Json j = {{"log", std::string("ok\xff\xfe")}};
  std::string out;
  ASSERT_NO_THROW(out = base::WriteJson(j));
  // EF BF BD is the UTF-8 form of U+FFFD; each of the two bad bytes becomes one.
  EXPECT_EQ(out, "{\"log\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(WriteJson, PrettyIndentsByTwoBlanks) {
  base::Json j = {{"a", base::Json::array({1})}};
  EXPECT_EQ(base::WriteJson(j, true), "{\n  \"a\": [\n    1\n  ]\n}");
}

}  // namespace

namespace {

TEST(WriteJsonString, MatchesTheGeneralWriterForEveryKindOfText) {
  // The explicit lengths let NUL bytes into the text. The last three cases are malformed UTF-8: an
  // overlong form, an encoded surrogate and a cut sequence.
  const std::string cases[] = {
      "",
      "plain",
      "a<b>&c",
      "quote\" backslash\\ slash/",
      std::string("\x01\x1f\b\f\n\r\t\x7f", 9),
      std::string("nul\0inside", 10),
      "日本語 ✔︎ 😀",
      std::string("bad \xff byte"),
      std::string("overlong \xc0\xaf"),
      std::string("surrogate \xed\xa0\x80"),
      std::string("cut \xe6\x97"),
  };
  for (const auto& text : cases) {
    EXPECT_EQ(base::WriteJsonString(text), base::WriteJson(base::Json(text))) << text;
  }
}

}  // namespace
