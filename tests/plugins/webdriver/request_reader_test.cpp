// The execute and navigate bodies: which headers and bodies are read, and the status and text of
// each refusal.
#include "plugins/webdriver/request_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace desktop::plugins::webdriver {
namespace {

constexpr const char* kJson = "application/json";
const std::string kType = "Expected request with `Content-Type: application/json`";
// It ends in a space because the reader's own description follows directly. A table row whose text
// is exactly this prefix is compared by its beginning alone.
const std::string kSyntax = "Failed to parse the request body as JSON: ";
const std::string kUnfit = "Failed to deserialize the JSON body into the target type: ";

// One row for both readers. A refusal row stops after `text`. A row that is read leaves `text`
// empty and fills `script`, which the navigate test uses for the expected address.
struct Case {
  std::optional<std::string> content_type;
  std::string body;
  unsigned status;   // 0: read
  std::string text;  // the refusal's text, or its beginning for a syntax fault
  std::string script = {};
  // A missing `timeout_ms` and an explicit null both come out as nullopt, so the rows for either
  // leave this out.
  std::optional<std::uint64_t> timeout = std::nullopt;
};

// A body of exactly `size` bytes that is a valid request.
std::string padded(std::size_t size) {
  // The head is 11 bytes and the tail 2, so a body of `size` bytes carries a script of size - 13
  // letters, which the row at the limit expects. `size` must be at least 13, as the subtraction is
  // unsigned and would wrap.
  std::string head = R"({"script":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The rows also fix the order of the checks. An oversized body without a content type gets 415, so
// the type is checked before the length. Broken JSON gets 400 even inside a field that is
// otherwise ignored, while well-formed JSON of the wrong shape gets 422.
TEST(ExecuteRequestReader, HeadersAndBodiesGetTheirStatusAndText) {
  // The largest timeout that is accepted as it stands. The row one above it, 18446744073709551616,
  // no longer fits 64 bits, is taken for a floating point number and is refused for its type.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      // content types
      {kJson, R"({"script":"return 1"})", 0, "", "return 1"},
      {"application/json; charset=utf-8", R"({"script":"a"})", 0, "", "a"},
      {"Application/JSON", R"({"script":"a"})", 0, "", "a"},
      {"application/vnd.test+json", R"({"script":"a"})", 0, "", "a"},
      {std::nullopt, R"({"script":"a"})", 415, kType},
      {"text/plain", R"({"script":"a"})", 415, kType},
      {"application/jsonx", R"({"script":"a"})", 415, kType},
      {"json", R"({"script":"a"})", 415, kType},
      {"application/json\x01", R"({"script":"a"})", 415, kType},
      {"application/json\xC3\xA9", R"({"script":"a"})", 415, kType},
      // the limit
      {kJson, padded(kMaxBodyBytes), 0, "", std::string(kMaxBodyBytes - 13, 'x')},
      {kJson, padded(kMaxBodyBytes + 1), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {std::nullopt, padded(kMaxBodyBytes + 1), 415, kType},
      // syntax
      {kJson, "", 400, kSyntax + "EOF while parsing a value"},
      {kJson, R"({"script":"a")", 400, kSyntax},
      {kJson, R"({"script":"a"} x)", 400, kSyntax + "trailing characters at line 1 column 16"},
      {kJson, R"({"x":tru,"script":"a"})", 400, kSyntax},
      {kJson, " \t\r\n{\"script\":\"a\"}\n ", 0, "", "a"},
      // values that do not fit
      {kJson, "{}", 422, kUnfit + "missing field `script` at line 1 column 2"},
      {kJson, R"({"timeout_ms":5})", 422, kUnfit + "missing field `script` at line 1 column 16"},
      {kJson, R"({"script":"a","script":"b"})", 422,
       kUnfit + "duplicate field `script` at line 1 column 22"},
      {kJson, R"({"script":5})", 422,
       kUnfit + "script: invalid type: integer `5`, expected a string at line 1 column 11"},
      {kJson, "{\n  \"script\": null\n}", 422,
       kUnfit + "script: invalid type: null, expected a string at line 2 column 16"},
      {kJson, R"({"script":"a","timeout_ms":-1})", 422,
       kUnfit + "timeout_ms: invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {kJson, R"({"script":"a","timeout_ms":1.5})", 422,
       kUnfit + "timeout_ms: invalid type: floating point `1.5`, expected u64 at line 1 column 30"},
      {kJson, R"({"script":"a","timeout_ms":1e3})", 422,
       kUnfit + "timeout_ms: invalid type: floating point `1e3`, expected u64 at line 1 column 30"},
      {kJson, R"({"script":"a","timeout_ms":18446744073709551616})", 422,
       kUnfit +
           "timeout_ms: invalid type: floating point `18446744073709551616`, expected u64 at line "
           "1 column 47"},
      {kJson, R"({"script":"a","timeout_ms":"5"})", 422,
       kUnfit + "timeout_ms: invalid type: string \"5\", expected u64 at line 1 column 30"},
      {kJson, "5", 422,
       kUnfit + "invalid type: integer `5`, expected struct ExecuteRequest at line 1 column 1"},
      {kJson, "null", 422,
       kUnfit + "invalid type: null, expected struct ExecuteRequest at line 1 column 4"},
      {kJson, "[]", 422,
       kUnfit + "invalid length 0, expected struct ExecuteRequest with 2 elements at line 1 "
                "column 2"},
      {kJson, "[5]", 422,
       kUnfit + "invalid type: integer `5`, expected a string at line 1 column 2"},
      {kJson, R"(["a",1,2])", 422,
       kUnfit + "invalid length 3, expected fewer elements in array at line 1 column 9"},
      // accepted forms
      {kJson, R"({"script":"a","timeout_ms":5000})", 0, "", "a", 5000},
      {kJson, R"({"script":"a","timeout_ms":null})", 0, "", "a"},
      {kJson, R"({"script":"a","timeout_ms":18446744073709551615})", 0, "", "a", kMax},
      {kJson, R"({"Script":1,"x":{"deep":[1,{"y":null}]},"script":"a","timeout":"z"})", 0, "", "a"},
      {kJson, R"({"scr\u0069pt":"\u00e9\n"})", 0, "", "\xC3\xA9\n"},
      {kJson, R"(["return 1"])", 0, "", "return 1"},
      {kJson, R"(["return 1",5000])", 0, "", "return 1", 5000},
      {kJson, R"(["return 1",null])", 0, "", "return 1"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the rows at the limit have bodies of kMaxBodyBytes and more,
    // which would flood a failure message.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto got = read_execute_request(c.content_type, c.body);
    if (c.status == 0) {
      // ASSERT and not EXPECT: the lines below reach into the value, which a refused request does
      // not have. The error is printed so that the wrong refusal can be seen.
      ASSERT_TRUE(got.ok()) << got.error().status << " " << got.error().text;
      EXPECT_EQ(got->script, c.script);
      // Compares optionals, so a timeout of 0 would not pass for a missing one.
      EXPECT_EQ(got->timeout_ms, c.timeout);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().status, c.status);
    // Holds only for rows that give the bare prefix, where the wording after it is left open. The
    // 400 rows that spell out the end of input or the trailing characters fall through to the
    // exact comparison.
    if (c.status == 400 && c.text == kSyntax)
      EXPECT_TRUE(got.error().text.starts_with(kSyntax)) << got.error().text;
    else
      EXPECT_EQ(got.error().text, c.text);
  }
}

// The same rules with one field. An empty or relative address is accepted, so the reader checks
// just that it is a string. The array form holds exactly that one element, and the message for an
// empty array says "1 element" in the singular.
TEST(NavigateRequestReader, TheUrlIsRequiredAndATextInEitherForm) {
  const Case cases[] = {
      {kJson, R"({"url":"http://x/"})", 0, "", "http://x/"},
      {kJson, R"({"url":""})", 0, "", ""},
      {kJson, R"(["../a b"])", 0, "", "../a b"},
      {kJson, R"({"url":"a","other":[1]})", 0, "", "a"},
      {"text/plain", R"({"url":"a"})", 415, kType},
      {kJson, "{}", 422, kUnfit + "missing field `url` at line 1 column 2"},
      {kJson, R"({"url":1})", 422,
       kUnfit + "url: invalid type: integer `1`, expected a string at line 1 column 8"},
      {kJson, "[]", 422,
       kUnfit + "invalid length 0, expected struct NavigateRequest with 1 element at line 1 "
                "column 2"},
      {kJson, "true", 422,
       kUnfit + "invalid type: boolean `true`, expected struct NavigateRequest at line 1 column 4"},
      {kJson, R"({"url":"a"}])", 400, kSyntax + "trailing characters at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = read_navigate_request(c.content_type, c.body);
    if (c.status == 0) {
      ASSERT_TRUE(got.ok()) << got.error().text;
      // `script` holds the expected address here, as the table type is shared with the execute
      // test.
      EXPECT_EQ(got->url, c.script);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().status, c.status);
    // Compared whole in each row, since the single 400 row of this table gives its complete text.
    EXPECT_EQ(got.error().text, c.text);
  }
}

}  // namespace
}  // namespace desktop::plugins::webdriver
