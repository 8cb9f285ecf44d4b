/*
 * Tests the record-based JSON reader and writer. A record type is described by a json::Record
 * specialization with a name and a tuple of required and optional field bindings. parse<T> accepts
 * either the object form (keys in any order, unknown keys skipped) or the array form (fields by
 * position) and fills T. write and write_pretty emit the object form. Errors are compared by exact
 * text, ending with the line and column where reading stopped. Integer ranges, string escapes,
 * dynamic documents read into nlohmann::json, and writer escaping and round trips are covered as
 * well.
 */
#include "zelkor/common/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zelkor/test_support/test.h"

namespace zelkor::common {

// Two small records that exercise every member kind the reader knows.
struct Item {
  std::string id;
  std::int32_t delta = 0;
  // The defaulted comparison lets whole parsed records be compared to expected ones.
  bool operator==(const Item&) const = default;
};

struct Sample {
  std::uint32_t count = 0;
  std::string name;
  std::vector<Item> items;
  std::optional<std::string> note;
  // The initializer true is what an absent or null "enabled" leaves in place, as the defaults case
  // shows.
  bool enabled = true;
  bool operator==(const Sample&) const = default;
};

template <>
struct json::Record<Item> {
  // The name shows up in errors as "struct Item".
  static constexpr std::string_view name = "Item";
  // The order of the tuple gives the positions in the array form and the key order of the writer.
  static constexpr auto fields = std::make_tuple(required("id", &Item::id), required("delta", &Item::delta));
};

template <>
struct json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  // The two optional fields come last, so the array form may stop after the three required ones.
  static constexpr auto fields = std::make_tuple(required("count", &Sample::count), required("name", &Sample::name),
                                                 required("items", &Sample::items), optional("note", &Sample::note),
                                                 optional("enabled", &Sample::enabled));
};

namespace {

// Success maps to "<accepted>", so one string comparison covers both outcomes.
std::string error_of(std::string_view text) {
  auto result = json::parse<Sample>(text);
  return result ? std::string("<accepted>") : result.error().message();
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  const Sample full{7, "n", {{"a", -1}, {"b", 2}}, "hi", false};
  const Sample defaults{7, "n", {}, std::nullopt, true};
  struct Case {
    std::string_view text;
    Sample expected;
  };
  // Each element of items may use either form on its own, as the mixed arrays show.
  const Case cases[] = {
      {R"({"count":7,"name":"n","items":[{"id":"a","delta":-1},["b",2]],"note":"hi","enabled":false})", full},
      // Any order, unknown keys of every shape, repeated, and whitespace of all four kinds.
      {" \t\r\n{\"enabled\":false,\"x\":{\"y\":[1,{\"z\":null}],\"w\":\"\\\"}\"},\"note\":\"hi\",\"x\":[[[]]],"
       "\"items\":[[\"a\",-1],{\"delta\":2,\"id\":\"b\",\"q\":1e5}],\"name\":\"n\",\"count\":7}\n\n ",
       full},
      {R"([7,"n",[["a",-1],{"id":"b","delta":2}],"hi",false])", full},
      // Optional members: absent, null, or left off the end of the array form.
      {R"({"count":7,"name":"n","items":[]})", defaults},
      {R"({"count":7,"name":"n","items":[],"note":null})", defaults},
      {R"([7,"n",[]])", defaults},
      {R"([7,"n",[],null])", defaults},
  };
  for (const Case& c : cases) {
    auto result = json::parse<Sample>(c.text);
    ASSERT_OK(result) << c.text;
    EXPECT_EQ(*result, c.expected) << c.text;
  }
}

TEST(JsonRecord, RefusesWithExactTexts) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Column is the 1-based position of the last byte read. For example, "missing field count" is
  // found at the closing brace, byte 18, and a duplicate key is reported at the colon after it.
  const Case cases[] = {
      {R"({"count":1,"count":2})", "duplicate field `count` at line 1 column 19"},
      {R"({"note":null,"note":null})", "duplicate field `note` at line 1 column 20"},
      {R"({"items":[],"x":1})", "missing field `count` at line 1 column 18"},
      {R"({"count":1,"items":[]})", "missing field `name` at line 1 column 22"},
      {R"({"count":1,"name":"n","items":[{"id":"a"}]})", "missing field `delta` at line 1 column 41"},
      {"[]", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2"},
      {"[1,\"n\"]", "invalid length 2, expected struct Sample with 5 elements at line 1 column 7"},
      {"[1,\"n\",[],null,true,{\"a\":[1]},3]",
       "invalid length 7, expected struct Sample with 5 elements at line 1 column 32"},
      {R"([1,"n",[["a"]]])", "invalid length 1, expected struct Item with 2 elements at line 1 column 13"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"12", "invalid type: integer `12`, expected struct Sample at line 1 column 2"},
      {"-1.5e2", "invalid type: floating point `-1.5e2`, expected struct Sample at line 1 column 6"},
      {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {R"({"count":1,"name":null})", "invalid type: null, expected a string at line 1 column 22"},
      {R"({"count":1,"name":"n","items":{}})", "invalid type: map, expected a sequence at line 1 column 31"},
      {R"({"count":1,"name":"n","items":null})", "invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"count":1,"name":"n","items":[],"enabled":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 44"},
      {R"({"count":1,"name":"n","items":[7]})", "invalid type: integer `7`, expected struct Item at line 1 column 32"},
      // Line and column count LF-separated lines and the bytes of the last one.
      {"{\n  \"count\": 1,\n  \"name\": \"n\",\n  \"items\": [],\n  \"count\": 2\n}",
       "duplicate field `count` at line 5 column 10"},
      {"{\n  \"count\": \"1\"\n}", "invalid type: string \"1\", expected u32 at line 2 column 14"},
      // Lexical errors met inside a record.
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t\r ", "EOF while parsing a value at line 2 column 3"},
      {"{\"count\":1", "EOF while parsing an object at line 1 column 10"},
      {"[1,\"n\"", "EOF while parsing a list at line 1 column 6"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"count":1,"name":"n","items":[]} x)", "trailing characters at line 1 column 35"},
      {"[1,\"n\",[]] []", "trailing characters at line 1 column 12"},
      {"{count:1}", "key must be a string at line 1 column 2"},
      {"{\"count\" 1}", "expected `:` at line 1 column 10"},
      {"{\"count\":1 \"name\"}", "expected `,` or `}` at line 1 column 12"},
      {"{\"count\":1,}", "trailing comma at line 1 column 12"},
      {"[1,\"n\",[],]", "trailing comma at line 1 column 11"},
      {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
      {"{\"x\":nul}", "invalid literal at line 1 column 9"},
      {"{\"x\":\f1}", "expected value at line 1 column 6"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(JsonRecord, SkipsUnknownValuesOfAnyDepth) {
  // Nesting depth 200,000 inside an unknown value is skipped without the recursion limit that
  // parse_value applies.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  std::string text = R"({"count":1,"name":"n","items":[],"deep":)" + deep + "}";
  EXPECT_TRUE(json::parse<Sample>(text));
  text.pop_back();
  text.pop_back();
  // The 40-byte prefix, 200,000 openers and 199,999 closers give 400,039 bytes, and the error
  // falls on the last of them.
  EXPECT_EQ(error_of(text), "EOF while parsing a list at line 1 column 400039");
}

TEST(JsonRecord, FieldIndexUsesTheTable) {
  // The index is the field's position in the Record tuple; lookup is case-sensitive and the empty
  // name matches nothing.
  EXPECT_EQ(json::field_index<Sample>("count"), 0u);
  EXPECT_EQ(json::field_index<Sample>("enabled"), 4u);
  EXPECT_EQ(json::field_index<Sample>("Count"), std::nullopt);
  EXPECT_EQ(json::field_index<Sample>(""), std::nullopt);
}

TEST(JsonNumbers, ExactIntegerTypes) {
  struct Case {
    std::string_view text;
    std::string_view result;  // the value written back, or the error
  };
  auto u32 = [](std::string_view text) {
    auto r = json::parse<std::uint32_t>(text);
    return r ? std::to_string(*r) : r.error().message();
  };
  auto u64 = [](std::string_view text) {
    auto r = json::parse<std::uint64_t>(text);
    return r ? std::to_string(*r) : r.error().message();
  };
  auto i32 = [](std::string_view text) {
    auto r = json::parse<std::int32_t>(text);
    return r ? std::to_string(*r) : r.error().message();
  };
  // Range is checked exactly, with no wrapping. Any sign on an unsigned type is refused, even -0,
  // and a fraction or exponent makes a float, never an integer.
  const Case u32_cases[] = {
      {"0", "0"},
      {"4294967295", "4294967295"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"99999999999999999999999", "invalid value: integer `99999999999999999999999`, expected u32 at line 1 column 23"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"-0", "invalid value: integer `-0`, expected u32 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"1e3", "invalid type: floating point `1e3`, expected u32 at line 1 column 3"},
      {"\"1\"", "invalid type: string \"1\", expected u32 at line 1 column 3"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected u32 at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {" 42 ", "42"},
  };
  for (const Case& c : u32_cases) EXPECT_EQ(u32(c.text), c.result) << c.text;

  EXPECT_EQ(u64("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(u64("18446744073709551616"),
            "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20");
  EXPECT_EQ(u64("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(i32("-2147483648"), "-2147483648");
  EXPECT_EQ(i32("2147483648"), "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
}

TEST(JsonStrings, DecodesEscapes) {
  struct Case {
    std::string_view text;
    std::string_view result;  // the decoded text, or the error
  };
  // Surrogate-pair escapes combine into one 4-byte UTF-8 character, and raw UTF-8 bytes and DEL
  // pass through.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\ud83d\ude00")", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"caf\xC3\xA9 \x7F\"", "caf\xC3\xA9 \x7F"},
      {R"("\ud83d")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83dx")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ude00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto r = json::parse<std::string>(c.text);
    EXPECT_EQ(r ? *r : r.error().message(), c.result) << c.text;
  }
  // Keys are decoded before they are matched.
  auto escaped_key = json::parse<Sample>(R"({"c\u006funt":3,"name":"","items":[]})");
  ASSERT_TRUE(escaped_key);
  EXPECT_EQ(escaped_key->count, 3u);
}

TEST(JsonValue, DynamicDocumentsFollowTheSameRules) {
  // Besides nesting, the text repeats a key and has an integer above the u64 range.
  auto value =
      json::parse_value(R"({"b":1,"a":[true,null,-3,1.5,"\u00e9",18446744073709551616,{}],"b":{"c":"last"}} )");
  ASSERT_OK(value);
  // Here a repeated key keeps its last value, while records refuse duplicates.
  EXPECT_EQ((*value)["b"], nlohmann::json({{"c", "last"}}));  // the last of two values
  const nlohmann::json& a = (*value)["a"];
  EXPECT_TRUE(a[2].is_number_integer());
  EXPECT_EQ(a[2].get<std::int64_t>(), -3);
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_EQ(a[4], "\xC3\xA9");
  // An integer too large for 64 bits is kept as a float instead of failing.
  EXPECT_TRUE(a[5].is_number_float());
  // Non-negative integers are stored as unsigned; -3 above stays signed.
  EXPECT_TRUE(json::parse_value("7")->is_number_unsigned());

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"1e999", "number out of range at line 1 column 5"},
  };
  for (const Case& c : cases) {
    auto r = json::parse_value(c.text);
    EXPECT_EQ(r ? std::string("<accepted>") : r.error().message(), c.message) << c.text;
  }
  std::string deep(600, '[');
  // Nesting is refused at the 513th opening bracket, so 512 levels is the most accepted.
  EXPECT_EQ(json::parse_value(deep).error().message(), "recursion limit exceeded at line 1 column 513");
}

TEST(JsonWriter, EscapesExactly) {
  EXPECT_EQ(json::write(std::string("tab\t quote\" back\\ \x1F / caf\xC3\xA9 \x7F \b\f\n\r \x01")),
            "\"tab\\t quote\\\" back\\\\ \\u001f / caf\xC3\xA9 \x7F \\b\\f\\n\\r \\u0001\"");
  // Every text survives a round trip, escapes included.
  std::string all;
  // Every byte from 1 to 127 plus multi-byte characters, so each escape path is read back.
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(json::parse<std::string>(json::write(all)).value(), all);
}

TEST(JsonWriter, CompactAndPrettyForms) {
  const Sample sample{4294967295u, "a/b", {{"x", -2}}, std::nullopt, false};
  // The absent optional note is left out of the output, not written as null, and fields follow the
  // Record order.
  EXPECT_EQ(json::write(sample),
            R"({"count":4294967295,"name":"a/b","items":[{"id":"x","delta":-2}],"enabled":false})");
  EXPECT_EQ(json::write_pretty(sample),
            "{\n"
            "  \"count\": 4294967295,\n"
            "  \"name\": \"a/b\",\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"id\": \"x\",\n"
            "      \"delta\": -2\n"
            "    }\n"
            "  ],\n"
            "  \"enabled\": false\n"
            "}");
  // Both forms read back to the same record.
  for (const std::string& text : {json::write(sample), json::write_pretty(sample)})
    EXPECT_EQ(json::parse<Sample>(text).value(), sample);

  // Dynamic values: key-sorted objects, empty containers, numbers by kind.
  nlohmann::json value = {
      {"z", nlohmann::json::array()}, {"a", nlohmann::json::object()}, {"m", {1u, -1, 2.5, 3.0, true, nullptr, "s"}}};
  // Dynamic objects are written with keys sorted, and 3.0 keeps its fraction so it reads back as a
  // float.
  EXPECT_EQ(json::write(value), R"({"a":{},"m":[1,-1,2.5,3.0,true,null,"s"],"z":[]})");
  EXPECT_EQ(json::write_pretty(value),
            "{\n  \"a\": {},\n  \"m\": [\n    1,\n    -1,\n    2.5,\n    3.0,\n    true,\n    null,\n    \"s\"\n  ],\n"
            "  \"z\": []\n}");
  // Kinds survive the round trip, so the reread value equals the original.
  EXPECT_EQ(json::parse_value(json::write(value)).value(), value);
}

}  // namespace
}  // namespace zelkor::common
