/*
 * Pins down the shared helpers for JSON, text, time and base64 by feeding them literals and
 * comparing exact output, values or error messages. The JSON cases follow data both ways: numbers
 * and strings are written to text, and parsed documents go through converters that return either a
 * value or an error. Repeated members get their own cases, since one reader accepts them, one
 * refuses them and one marks them for a later conversion to report. The tests are independent
 * except for the clock, which is process-wide and has to be released after use.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "util/base64.h"
#include "util/json.h"
#include "util/text.h"
#include "util/time.h"

using namespace velmora;

// Whole numbers keep ".0" so that they read back as floating point. Exponents start at 1e16 and
// below 0.00001: 1e15 is still written out in full, while 1e-6 is not. JSON has no NaN or
// infinity, so those become null.
TEST(JsonNumber, ShortestRoundTripForms) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {5.0, "5.0"},
      {-1.0, "-1.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1e21, "1e21"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {999999999999999.0, "999999999999999.0"},
      {-120.0, "-120.0"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {123.456, "123.456"},
      {0.0, "0.0"},
      {1.234e33, "1.234e33"},
      {66.66666666666667, "66.66666666666667"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    json_write_number(out, c.v);
    EXPECT_EQ(out, c.text) << c.v;
  }
}

TEST(JsonWriter, FieldsAndEscapes) {
  std::string out = "{";
  json_write_str_field(out, true, "a", "行1\n\"引\"\t\x01");
  // A missing value and a NaN both end up as null, so a reader cannot tell them apart.
  json_write_f64_field(out, false, "b", std::nullopt);
  json_write_f64_field(out, false, "c", std::numeric_limits<double>::quiet_NaN());
  json_write_f64_field(out, false, "d", 2.5);
  out += "}";
  EXPECT_EQ(out, "{\"a\":\"行1\\n\\\"引\\\"\\t\\u0001\",\"b\":null,\"c\":null,\"d\":2.5}");
}

TEST(JsonWriter, InvalidUtf8NeverThrows) {
  Json doc = Json::object();
  // Each of the two invalid bytes is replaced by U+FFFD, which is EF BF BD in UTF-8. The members
  // also keep their insertion order k, z, a instead of being sorted.
  doc["k"] = std::string("ok\xff\xfe", 4);
  doc["z"] = 1;
  doc["a"] = 4.0;
  EXPECT_EQ(json_dump(doc), "{\"k\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\",\"z\":1,\"a\":4.0}");
}

TEST(JsonReader, StrictIntegers) {
  EXPECT_EQ(json_to_i64(Json::parse("24")).value(), 24);
  EXPECT_EQ(json_to_i64(Json::parse("-9223372036854775808")).value(), INT64_MIN);
  EXPECT_EQ(json_to_i64(Json::parse("9223372036854775807")).value(), INT64_MAX);
  // One above the largest signed value still parses as JSON, so the conversion has to refuse it
  // instead of wrapping to a negative number.
  EXPECT_FALSE(json_to_i64(Json::parse("9223372036854775808")).has_value());
  EXPECT_FALSE(json_to_i64(Json::parse("24.5")).has_value());
  // What counts is how the number is written: 24.0 and 1e2 are whole but parse as floating point
  // and are refused. The opposite direction is open, as the last check reads the integer 4 as 4.0.
  EXPECT_FALSE(json_to_i64(Json::parse("24.0")).has_value());
  EXPECT_FALSE(json_to_i64(Json::parse("1e2")).has_value());
  EXPECT_EQ(json_to_i64(Json::parse("\"24\"")).error(), "invalid type: string \"24\", expected i64");
  EXPECT_EQ(json_to_f64(Json::parse("4")).value(), 4.0);
}

TEST(JsonReader, OptionalModelFields) {
  EXPECT_EQ(deserialize_optional_f64(Json::parse("4")).value(), std::optional<double>(4.0));
  EXPECT_EQ(deserialize_optional_f64(Json::parse("-1")).value(), std::optional<double>(-1.0));
  EXPECT_FALSE(deserialize_optional_f64(Json::parse("\"4\"")).has_value());
  // There are two layers here: the outer result says whether the type was acceptable, the inner
  // optional whether a value was given. Null is a success holding nothing, while a string in place
  // of a number is a failure.
  EXPECT_EQ(deserialize_optional_f64(Json::parse("null")).value(), std::nullopt);
  EXPECT_EQ(deserialize_optional_string(Json::parse("  null")).value(), std::nullopt);
  EXPECT_FALSE(deserialize_optional_string(Json::parse("5")).has_value());
}

TEST(JsonReader, DuplicateMembersRefusedWhenAsked) {
  EXPECT_TRUE(json_parse("{\"a\":1,\"a\":2}").has_value());
  EXPECT_FALSE(json_parse_no_duplicates("{\"a\":1,\"a\":2}").has_value());
  // The check reaches into nested objects, but names are compared only within one object, so "a"
  // in both "o" and "p" is fine.
  EXPECT_FALSE(json_parse_no_duplicates("{\"o\":{\"a\":1,\"a\":2}}").has_value());
  EXPECT_TRUE(json_parse_no_duplicates("{\"o\":{\"a\":1},\"p\":{\"a\":2}}").has_value());
  auto doc = json_parse("{\"z\":1,\"a\":2}").value();
  ASSERT_NE(json_object_get(doc, "a"), nullptr);
  // Lookup is case-sensitive and answers a missing member with a null pointer.
  EXPECT_EQ(json_object_get(doc, "A"), nullptr);
}

TEST(JsonReader, RecordParseMarksRepeatedMembers) {
  // Same document as the plain reader, except that a repeated member keeps
  // its first place and answers "duplicate field" to every conversion.
  auto doc = json_parse_record(R"({"a":1,"o":{"k":[1],"b":true,"k":{"x":1,"x":2},"k":3},"a":"x","z":[{"m":1,"m":1}]})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  // Marked members print as null. "k" occurs three times in "o" and is kept once, at its first
  // place; the repeat of "x" inside one of its values disappears with that value.
  EXPECT_EQ(json_dump(*doc), R"({"a":null,"o":{"k":null,"b":true},"z":[{"m":null}]})");
  const Json& a = *json_object_get(*doc, "a");
  EXPECT_EQ(json_repeated_key(a), std::optional<std::string_view>("a"));
  EXPECT_EQ(json_to_string(a).error(), "duplicate field `a`");
  EXPECT_EQ(json_to_i64(a).error(), "duplicate field `a`");
  EXPECT_EQ(deserialize_optional_f64(a).error(), "duplicate field `a`");
  EXPECT_EQ(read_optional_string(&a).error(), "duplicate field `a`");
  EXPECT_EQ(json_to_strings(a).error(), "duplicate field `a`");
  // The search returns the first marked member in document order, so "a" is found before the "k"
  // inside "o".
  EXPECT_EQ(json_find_repeated(*doc), &a);
  // Only the repeated member is marked: the object around it is not, and its sibling "b" still
  // reads normally.
  EXPECT_EQ(json_repeated_key(*json_object_get(*doc, "o")), std::nullopt);
  EXPECT_EQ(json_object_get(*json_object_get(*doc, "o"), "b")->get<bool>(), true);

  // Without repeats the two readers build the same document; errors agree.
  const char* texts[] = {R"({"b":[1,-2,3.5e3,"\u00e9",null,{}],"a":{"c":18446744073709551615}})",
                         "[1,",
                         R"({"a":1} x)",
                         "1e999",
                         R"("\ud800")",
                         ""};
  // The texts cover a valid document with the largest unsigned 64-bit number, a cut-off array,
  // trailing text, a number too large for a double, a lone surrogate and empty input.
  for (const char* text : texts) {
    auto plain = json_parse(text);
    auto record = json_parse_record(text);
    ASSERT_EQ(plain.has_value(), record.has_value()) << text;
    if (plain) {
      EXPECT_EQ(*plain, *record) << text;
    } else {
      EXPECT_EQ(plain.error(), record.error()) << text;
    }
  }
  EXPECT_EQ(json_parse_no_duplicates(R"({"o":{"a":1,"a":2}})").error(), "duplicate field `a`");
  EXPECT_FALSE(json_parse_record(std::string(kJsonMaxDepth + 1, '[')).has_value());
}

TEST(Text, CharsAndCuts) {
  std::string five = "一二三四五";
  EXPECT_EQ(truncate_chars(five, 2), "一二");
  // Limits count characters while size() counts bytes: two characters of three bytes each.
  EXPECT_EQ(truncate_chars(five, 2).size(), 6u);
  EXPECT_EQ(truncate_chars(five, 10), five);
  EXPECT_EQ(truncate_chars(five, 0), "");
  // The emoji is four bytes long but a single character, so the count is 3.
  EXPECT_EQ(collect_chars("a😀b").size(), 3u);
  EXPECT_EQ(char_count("a😀b"), 3u);
  // Trimming covers Unicode white space, here the ideographic space U+3000 and the no-break space
  // U+00A0, not just ASCII.
  EXPECT_EQ(trim_ws("\u3000 好吃\n\t\u00a0"), "好吃");
  EXPECT_TRUE(is_blank(" \u3000\u2028"));
  EXPECT_EQ(i64_to_string(0), "0");
  EXPECT_EQ(i64_to_string(-5), "-5");
  // The smallest value has no positive counterpart in 64 bits, so an implementation that simply
  // negates it would overflow.
  EXPECT_EQ(i64_to_string(INT64_MIN), "-9223372036854775808");
}

TEST(Text, InsertionSortIsBytewise) {
  std::vector<std::string> v = {"b", "ab", "a", "B"};
  insertion_sort_strings(v);
  // Order follows byte values: "B" is 0x42 and comes before "a" at 0x61, and a prefix comes before
  // the longer string.
  EXPECT_EQ(v, (std::vector<std::string>{"B", "a", "ab", "b"}));
}

TEST(Time, ClockBeforeEpochIsZero) {
  // A time before the epoch is reported as 0, so callers never see a negative one.
  set_clock_for_tests(-86400);
  EXPECT_EQ(unix_now(), 0);
  set_clock_for_tests(1700000000);
  EXPECT_EQ(unix_now(), 1700000000);
  // Hands the clock back to the system; otherwise later tests in the same process would keep the
  // fixed time.
  set_clock_for_tests(std::nullopt);
  EXPECT_GT(unix_now(), 1700000000);
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(base64_encode(std::string_view("hello")), "aGVsbG8=");
  auto ok = base64_decode_strict("aGVsbG8=");
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "hello");
  // In order: padding missing, leftover bits not zero, a space, padding in the middle, too much
  // padding, one character that cannot fill a byte, and a line feed. For the second, "8" is 60 and
  // ends in two zero bits, while "9" is 61 and does not.
  for (const char* bad : {"aGVsbG8", "aGVsbG9=", "aGVs bG8=", "aG=sbG8=", "aGVsbG8==", "a===", "aGVs\nbG8="})
    EXPECT_FALSE(base64_decode_strict(bad).has_value()) << bad;
  // Empty input is a success with no bytes, not a failure.
  EXPECT_TRUE(base64_decode_strict("").has_value());
}
