#include <gtest/gtest.h>

#include "base/json.h"

namespace {

TEST(WriteJson, EscapesHtmlCharactersInsideStringsAndStaysCompact) {
  base::Json j = {{"log", "a<b>&c"}, {"n", 2}};
  EXPECT_EQ(base::WriteJson(j), R"({"log":"a\u003cb\u003e\u0026c","n":2})");
}

TEST(WriteJson, ReplacesInvalidUtf8InsteadOfThrowing) {
  base::Json j = {{"log", std::string("ok\xff\xfe")}};
  std::string out;
  ASSERT_NO_THROW(out = base::WriteJson(j));
  EXPECT_EQ(out, "{\"log\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(WriteJson, PrettyIndentsByTwoBlanks) {
  base::Json j = {{"a", base::Json::array({1})}};
  EXPECT_EQ(base::WriteJson(j, true), "{\n  \"a\": [\n    1\n  ]\n}");
}

}  // namespace
