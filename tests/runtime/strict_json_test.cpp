#include "runtime/strict_json.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace desktop::runtime::strict_json {
namespace {

struct Point {
  std::uint32_t x = 0;
  std::int32_t y = 0;
  std::optional<std::string> label;
  std::uint32_t weight = 7;
};

Result<Point> read_point(std::string_view text) {
  auto v = parse(text);
  if (!v) return Err(v.error());
  Point p;
  auto s = read_struct(*v, {"struct Point", "struct Point with 4 elements"},
                       {required("x", p.x), required("y", p.y), optional("label", p.label),
                        defaulted("weight", p.weight)});
  if (!s) return Err(s.error());
  return p;
}

TEST(StrictJson, ReadsObjectsInAnyOrderAndSkipsUnknownMembers) {
  auto p = read_point(R"( {"label":null,"y":-2,"skip":{"deep":[1,{"a":[]}]},"x":1} )"
                      "\n");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->x, 1u);
  EXPECT_EQ(p->y, -2);
  EXPECT_FALSE(p->label);
  EXPECT_EQ(p->weight, 7u);
}

TEST(StrictJson, ReadsTheArrayForm) {
  auto full = read_point(R"([1, 2, "a", 3])");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->label, "a");
  EXPECT_EQ(full->weight, 3u);
  auto defaulted_tail = read_point(R"([1, 2, null])");
  ASSERT_TRUE(defaulted_tail.ok()) << defaulted_tail.error();
  EXPECT_EQ(defaulted_tail->weight, 7u);
}

TEST(StrictJson, RefusesMalformedRecords) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"x":1,"y":2,"x":1})", "duplicate field `x`"},
      {R"({"x":1,"y":2,"label":null,"label":"b"})", "duplicate field `label`"},
      {R"({"y":2})", "missing field `x`"},
      {R"({"x":true,"y":2})", "invalid type: boolean `true`, expected u32"},
      {R"({"x":"1","y":2})", "invalid type: string \"1\", expected u32"},
      {R"({"x":5.0,"y":2})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"x":1e3,"y":2})", "invalid type: floating point `1e3`, expected u32"},
      {R"({"x":-1,"y":2})", "invalid value: integer `-1`, expected u32"},
      {R"({"x":4294967296,"y":2})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"x":1,"y":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"x":1,"y":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"x":1,"y":2,"label":5})", "invalid type: integer `5`, expected a string"},
      {R"([1, 2])", "invalid length 2, expected struct Point with 4 elements"},
      {R"([])", "invalid length 0, expected struct Point with 4 elements"},
      {R"([1, 2, null, 3, 4])", "invalid length 5, expected fewer elements in array"},
      {R"("point")", "invalid type: string \"point\", expected struct Point"},
      {R"(null)", "invalid type: null, expected struct Point"},
      {"", "EOF while parsing a value"},
      {" \n", "EOF while parsing a value"},
      {R"({"x":1,"y":2} {})", "trailing characters at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto p = read_point(c.input);
    ASSERT_FALSE(p.ok()) << c.input;
    EXPECT_EQ(p.error(), c.error) << c.input;
  }
}

TEST(StrictJson, RefusesBrokenJsonAndExcessiveNesting) {
  for (const char* bad : {R"({"x":1,})", R"({"x":01})", "{\"x\":\"\xff\"}", R"(["\ud800"])",
                          "\xEF\xBB\xBF{}", R"({"x":1} x)"}) {
    EXPECT_FALSE(parse(bad).ok()) << bad;
  }
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto too_deep = parse(deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded");
  std::string fits(kMaxDepth, '[');
  fits += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(fits).ok());
}

// Named arguments: an object only, fields judged in the order given, the caller's own texts.
TEST(StrictJson, NamedArgumentsFailAtTheFirstFieldInTheirOrder) {
  struct Case {
    const char* input;
    const char* error;  // empty: read
  };
  const Case cases[] = {
      {R"({"b":true,"a":"x","c":7})", ""},
      {R"({"a":"x","b":true})", ""},
      // Both fail; the first field does, wherever its member stands.
      {R"({"b":5,"a":1})", "a: invalid type: integer `1`, expected a string"},
      {R"({"b":5})", "a: no a"},
      {R"({"a":"x","b":null})", "b: invalid type: null, expected a boolean"},
      {R"({"a":"x","b":true,"b":true})", "b: duplicate field `b`"},
      {R"({"b":1,"a":"x","a":"x"})", "a: duplicate field `a`"},
      {R"({"a":"x","b":true,"c":-1})", "c: invalid value: integer `-1`, expected u64"},
      {R"({"a":"x","b":true,"c":18446744073709551616})",
       "c: invalid type: floating point `18446744073709551616`, expected u64"},
      {R"({"a":"x","b":true,"c":null})", ""},
      {R"(["x",true,1])", "invalid type: sequence, expected the arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = parse(c.input);
    ASSERT_TRUE(v.ok()) << v.error();
    std::string a;
    bool b = false;
    std::optional<std::uint64_t> n;
    Shape shape{"the arguments",
                "",
                true,
                true,
                [](std::string_view key) { return fmt::format("no {}", key); },
                [](std::string_view key, std::string_view reason) {
                  return fmt::format("{}: {}", key, reason);
                }};
    auto s = read_struct(*v, shape, {required("a", a), required("b", b), optional("c", n)});
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error);
  }
}

TEST(StrictJson, AnAliasIsTheSameFieldAndKeepsItsName) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name":"n"})", ""},
      {R"({"version":"n"})", ""},
      {R"({"name":"n","version":"n"})", "duplicate field `version`"},
      {R"({"other":"n"})", "missing field `version`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string version;
    Field field = required("version", version);
    field.alias = "name";
    auto keep = record_keep({field});
    auto v = parse(c.input, keep);
    ASSERT_TRUE(v.ok()) << v.error();
    auto s = read_struct(*v, {"struct Manifest", ""}, {field});
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error);
    if (s) {
      EXPECT_EQ(version, "n");
    }
  }
}

TEST(StrictJson, AValueBecomesAGenericTreeWithTheLastRepeat) {
  auto v = parse(R"({"a":[1,-2,2.5,"s",null,true],"b":{"c":1},"a":{"d":false}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_json(*v).dump(), R"({"a":{"d":false},"b":{"c":1}})");
  auto list = parse(R"([1,-2,2.5,"s",null,true,18446744073709551615])");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(to_json(*list).dump(), R"([1,-2,2.5,"s",null,true,18446744073709551615])");
}

TEST(StrictJson, KeysAreComparedAfterUnescaping) {
  auto p = read_point(R"({"\u0078":1,"y":2})");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->x, 1u);
  auto twice = read_point(R"({"x":1,"\u0078":1,"y":2})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "duplicate field `x`");
}

TEST(StrictJson, MapsKeepTheLaterRepeatAndRefuseNonIntegers) {
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.ok());
  std::map<std::string, std::int32_t> m;
  ASSERT_TRUE(read(*v, m).ok());
  EXPECT_EQ(m, (std::map<std::string, std::int32_t>{{"a", 3}, {"b", 2}}));
  auto flag = parse(R"({"a":true})");
  ASSERT_TRUE(flag.ok());
  auto s = read(*flag, m);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "invalid type: boolean `true`, expected i32");
}

// A number is any JSON number, read as a double; an index list holds u32 integers only.
TEST(StrictJson, ReadsNumbersAndIndexLists) {
  struct Case {
    const char* input;
    std::optional<double> number;  // none: refused with `error`
    const char* error;
  };
  const Case numbers[] = {
      {"3", 3.0, ""},
      {"-2", -2.0, ""},
      {"0.25", 0.25, ""},
      {"-1.5e3", -1500.0, ""},
      {"18446744073709551615", 18446744073709551615.0, ""},
      {"true", std::nullopt, "invalid type: boolean `true`, expected f64"},
      {R"("1.0")", std::nullopt, "invalid type: string \"1.0\", expected f64"},
      {"null", std::nullopt, "invalid type: null, expected f64"},
  };
  for (const auto& c : numbers) {
    auto v = parse(c.input);
    ASSERT_TRUE(v.ok()) << c.input;
    double out = 0;
    auto s = read(*v, out);
    if (c.number) {
      ASSERT_TRUE(s.ok()) << c.input << ": " << s.error();
      EXPECT_EQ(out, *c.number) << c.input;
    } else {
      ASSERT_FALSE(s.ok()) << c.input;
      EXPECT_EQ(s.error(), c.error) << c.input;
    }
  }

  struct List {
    const char* input;
    std::vector<std::uint32_t> indexes;
    const char* error;  // empty: read
  };
  const List lists[] = {
      {"[]", {}, ""},
      {"[0, 1, 4294967295]", {0, 1, 4294967295u}, ""},
      {"[1, -1]", {}, "invalid value: integer `-1`, expected u32"},
      {"[1.0]", {}, "invalid type: floating point `1.0`, expected u32"},
      {"[4294967296]", {}, "invalid value: integer `4294967296`, expected u32"},
      {"{}", {}, "invalid type: map, expected a sequence"},
  };
  for (const auto& c : lists) {
    auto v = parse(c.input);
    ASSERT_TRUE(v.ok()) << c.input;
    std::vector<std::uint32_t> out{9};
    auto s = read(*v, out);
    if (*c.error == '\0') {
      ASSERT_TRUE(s.ok()) << c.input << ": " << s.error();
      EXPECT_EQ(out, c.indexes) << c.input;
    } else {
      ASSERT_FALSE(s.ok()) << c.input;
      EXPECT_EQ(s.error(), c.error) << c.input;
    }
  }

  // Both keep only scalars when read from a record's members.
  struct Reading {
    double at = 0;
    std::optional<double> score;
    std::vector<std::uint32_t> channels;
  } r;
  auto s = read_record(
      R"({"channels":[1],"skip":[{"a":1}],"score":null,"at":2.5})", {"struct Reading", ""},
      {required("at", r.at), optional("score", r.score), required("channels", r.channels)});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(r.at, 2.5);
  EXPECT_FALSE(r.score);
  EXPECT_EQ(r.channels, std::vector<std::uint32_t>{1});
}

TEST(StrictJson, ReadsRfc3339DateTimesInUtc) {
  using namespace std::chrono;
  auto at = [](const char* json) -> std::optional<system_clock::time_point> {
    auto v = parse(json);
    system_clock::time_point t;
    if (!v || !read(*v, t)) return std::nullopt;
    return t;
  };
  auto utc = sys_days(year(2026) / 3 / 4) + hours(10);
  EXPECT_EQ(at(R"("2026-03-04T12:00:00+02:00")"), utc);
  EXPECT_EQ(at(R"("2026-03-04T10:00:00Z")"), utc);
  EXPECT_EQ(at(R"("2026-03-04t08:30:00.250-01:30")"), utc + milliseconds(250));
  for (const char* bad : {R"("2026-03-04T12:00:00")", R"("2026-02-30T00:00:00Z")",
                          R"("2026-03-04")", R"("yesterday")", R"("2026-03-04T24:00:00Z")"}) {
    EXPECT_FALSE(at(bad)) << bad;
  }
  auto number = parse("12");
  system_clock::time_point t;
  auto s = read(*number, t);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            "invalid type: integer `12`, expected an RFC 3339 formatted date and time string");
}

TEST(StrictJson, NothingButWhiteSpaceMayFollowTheValueNotEvenAfterANul) {
  using namespace std::string_literals;
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"{\"total\":3}\0garbage"s, "trailing characters at line 1 column 12"},
      {"{\"total\":3}\0"s, "trailing characters at line 1 column 12"},
      {"{\"total\":3}\n\0"s, "trailing characters at line 2 column 1"},
      {"{\"total\":\"a\0b\"}"s, ""},
      {"\0{}"s, "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    ASSERT_FALSE(v.ok()) << c.input;
    if (!c.error.empty()) {
      EXPECT_EQ(v.error(), c.error) << c.input;
    }
  }
}

TEST(StrictJson, DatesOutsideTheClockAreRefusedNotWrapped) {
  using namespace std::chrono;
  auto read_text = [](const char* json, system_clock::time_point& t) {
    return read(parse(json).value(), t);
  };
  system_clock::time_point t;
  for (const char* far : {R"("9999-12-31T23:59:59Z")", R"("0001-01-01T00:00:00Z")",
                          R"("2262-04-11T23:47:16Z")", R"("1677-09-21T00:12:43Z")"}) {
    auto s = read_text(far, t);
    ASSERT_FALSE(s.ok()) << far;
    EXPECT_EQ(s.error(), "date and time out of range") << far;
  }
  ASSERT_TRUE(read_text(R"("2262-04-11T23:47:15.999Z")", t).ok());
  EXPECT_EQ(floor<seconds>(t).time_since_epoch().count(), 9'223'372'035);
  ASSERT_TRUE(read_text(R"("1677-09-21T00:12:45Z")", t).ok());
  EXPECT_EQ(t.time_since_epoch(), seconds(-9'223'372'035));
}

TEST(StrictJson, MembersARecordDoesNotReadAreScannedNotBuilt) {
  Point p;
  Shape shape{"struct Point", "struct Point with 4 elements"};
  auto fields = [&p] {
    return record_keep({required("x", p.x), required("y", p.y), optional("label", p.label),
                        defaulted("weight", p.weight)});
  };
  auto v =
      parse(R"({"x":1,"skip":[1,{"a":[2]}],"label":{"deep":[3]},"y":-2,"other":"t"})", fields());
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_EQ(v->members.size(), 3u);  // x, label and y
  EXPECT_EQ(v->members[1].first, "label");
  EXPECT_EQ(v->members[1].second.kind, Value::Kind::Object);
  EXPECT_TRUE(v->members[1].second.members.empty());  // a string is read there: kind alone
  // The array form keeps its length for the message, not its surplus items.
  auto long_array = parse(R"([1, 2, null, 3, [4, 5], {"a":6}])", fields());
  ASSERT_TRUE(long_array.ok());
  EXPECT_EQ(long_array->items.size(), 4u);
  EXPECT_EQ(long_array->length(), 6u);
  // Skipped parts are still checked: broken JSON and excessive nesting fail there too.
  EXPECT_FALSE(parse(R"({"x":1,"y":2,"skip":[1,]})", fields()).ok());
  std::string deep =
      R"({"x":1,"y":2,"skip":)" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}";
  auto too_deep = parse(deep, fields());
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded");

  auto read = read_record(R"({"y":-2,"huge":[[[]]],"x":1,"x":2})", shape,
                          {required("x", p.x), required("y", p.y), optional("label", p.label),
                           defaulted("weight", p.weight)});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "duplicate field `x`");
  ASSERT_TRUE(read_record(R"({"y":-2,"huge":[[[]]],"x":1})", shape,
                          {required("x", p.x), required("y", p.y), optional("label", p.label),
                           defaulted("weight", p.weight)})
                  .ok());
  EXPECT_EQ(p.x, 1u);
  EXPECT_EQ(p.y, -2);
}

// A number too large for a double is well-formed JSON: where nothing reads it, the record is
// read; where it is read, or where the whole value is kept, it is refused.
TEST(StrictJson, NumbersBeyondADoubleFailOnlyWhereTheyAreRead) {
  Point p;
  Shape shape{"struct Point", "struct Point with 4 elements"};
  auto read = [&](const std::string& text) {
    p = Point{};
    return read_record(text, shape,
                       {required("x", p.x), required("y", p.y), optional("label", p.label),
                        defaulted("weight", p.weight)});
  };
  const std::string digits400(400, '9');
  for (const std::string& text : std::vector<std::string>{
           R"({"x":1,"huge":1e400,"y":-2})", R"({"x":1,"huge":-1E+400,"y":-2})",
           R"({"huge":[1e400,{"a":)" + digits400 + R"(}],"x":1,"y":-2})",
           // The stand-in the reader uses, written by the input itself, is only a number.
           R"({"x":1,"y":-2,"huge":1e400,"n":-0e-0})"}) {
    auto status = read(text);
    EXPECT_TRUE(status.ok()) << text << ": " << status.error();
    EXPECT_EQ(p.x, 1u) << text;
    EXPECT_EQ(p.y, -2) << text;
  }
  struct Case {
    std::string input;
    std::string error;
  };
  const std::vector<Case> refused = {
      {R"({"x":1e400,"y":2})", "number overflow parsing '1e400'"},
      {R"([1e400, -2, null, 7])", "number overflow parsing '1e400'"},
      {R"({"y":2,"skip":1e400,"x":)" + digits400 + "}",
       "number overflow parsing '" + std::string(48, '9') + "…'"},
      // Still checked for what comes after the huge number.
      {R"({"x":1,"y":2,"skip":1e400,})", ""},
      {R"({"x":1,"y":2,"skip":1e400} x)", "trailing characters at line 1 column 28"},
  };
  for (const auto& c : refused) {
    auto status = read(c.input);
    ASSERT_FALSE(status.ok()) << c.input;
    if (!c.error.empty()) {
      EXPECT_EQ(status.error(), c.error) << c.input;
    }
  }
  EXPECT_FALSE(parse(R"({"huge":1e400})").ok());
}

// A huge number followed by more number characters is not JSON, even where nothing reads it:
// refused with the message a number of ordinary size would get there, quoting the input.
TEST(StrictJson, AHugeNumberRunningOnIsRefusedLikeAnyOther) {
  Point p;
  auto read = [&](const std::string& text) {
    return read_record(text, {"struct Point", "struct Point with 4 elements"},
                       {required("x", p.x), required("y", p.y), optional("label", p.label),
                        defaulted("weight", p.weight)});
  };
  struct Case {
    std::string input;
    std::string error;
  };
  const std::string in_object = "syntax error while parsing object - ";
  const std::vector<Case> cases = {
      {R"({"x":1,"y":2,"skip":1e400-5})", in_object + "unexpected number literal; expected '}'"},
      {R"({"x":1,"y":2,"skip":1e400 -5})", in_object + "unexpected number literal; expected '}'"},
      {R"({"x":1,"y":2,"skip":1e400.5.5})",
       in_object + "invalid literal; last read: '1e400.'; expected '}'"},
      {R"({"x":1,"y":2,"skip":1e400e5})",
       in_object + "invalid literal; last read: '1e400e'; expected '}'"},
      {R"({"x":1,"y":2,"skip":-1e400+5})",
       in_object + "invalid literal; last read: '-1e400+'; expected '}'"},
      // Longer than the reader's stand-in for it.
      {R"({"x":1,"y":2,"skip":1e4000.5})",
       in_object + "invalid literal; last read: '1e4000.'; expected '}'"},
      // A leading zero ends a number; another huge one earlier brings the second reading.
      {R"({"x":1,"y":2,"a":1e400,"skip":01e400})",
       in_object + "unexpected number literal; expected '}'"},
      // The parser quotes what it read since the number, across separators.
      {"{\"x\":1,\"y\":2,\"skip\":[1e400\n,nul]}",
       "syntax error while parsing value - invalid literal; last read: '1e400<U+000A>,nul]'"},
      {R"([1, 2, null, 7, 1e400-5])",
       "syntax error while parsing array - unexpected number literal; expected ']'"},
      // Where it is read, the number is the first fault.
      {R"({"x":1e400.5,"y":2})", "number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    auto status = read(c.input);
    ASSERT_FALSE(status.ok()) << c.input;
    EXPECT_EQ(status.error(), c.error) << c.input;
  }
  EXPECT_TRUE(read(R"({"x":1,"y":2,"skip":1e400})").ok());
}

// Messages quote a short prefix of the offending token, never the token whole.
TEST(StrictJson, MessagesQuoteAShortPrefixOfATokenOnly) {
  const std::string big(3'000'000, 'a');
  const std::vector<std::string> inputs = {
      R"({"x":")" + big + R"(","y":2})",                        // a string where a number goes
      R"({"x":1.)" + std::string(100'000, '5') + R"(,"y":2})",  // a long float
      R"({"x":1,"y":2,"s":")" + big + R"(\x"})",                // a bad escape at the end
      R"({"x":1,"y":2,"s":")" + big + "\n\"}",                  // a raw line break
      R"({"x":1,"y":2,"s":")" + big,                            // the input ends in it
      R"({"x":1,"y":2,"s":tru)" + big + "}",                    // a broken literal
  };
  for (const auto& input : inputs) {
    auto p = read_point(input);
    ASSERT_FALSE(p.ok()) << input.substr(0, 40);
    EXPECT_LT(p.error().size(), 300u) << p.error().substr(0, 300);
  }
  auto p = read_point(R"({"x":"é)" + std::string(100, 'b') + R"(","y":2})");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), "invalid type: string \"é" + std::string(46, 'b') + "\"…, expected u32");
}

}  // namespace
}  // namespace desktop::runtime::strict_json
