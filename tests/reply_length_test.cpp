/*
 * Checks how a review's facts become the user prompt, and how a reply's length cap turns into a
 * token limit. The length chain runs from the stored length_overrides text through the override
 * for one main type to the cap, and from the cap to the token limit. The parts are tested alone
 * first, then together against a real settings store.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "db/settings.h"
#include "replies/reply_length.h"
#include "support/test_env.h"

using namespace velmora;

// Whole stars print without a decimal point. Missing stars drop their line, and so do an empty
// platform and 其他. The review text goes in unchanged, so its own trailing newline leaves a blank
// line before the closing instruction.
TEST(ReplyUserPrompt, Lines) {
  EXPECT_EQ(build_reply_user_prompt(5.0, "美团", "菜凉了"),
            "顾客星级：5 星\n平台：美团\n顾客评价原文：菜凉了\n请按以上约束生成回复。");
  EXPECT_EQ(build_reply_user_prompt(2.5, "淘宝闪购", "菜凉了"),
            "顾客星级：2.5 星\n平台：淘宝闪购\n顾客评价原文：菜凉了\n请按以上约束生成回复。");
  EXPECT_EQ(build_reply_user_prompt(std::nullopt, "抖音外卖", "菜凉了"),
            "平台：抖音外卖\n顾客评价原文：菜凉了\n请按以上约束生成回复。");
  EXPECT_EQ(build_reply_user_prompt(std::nullopt, "其他", "菜凉了"), "顾客评价原文：菜凉了\n请按以上约束生成回复。");
  EXPECT_EQ(build_reply_user_prompt(4.0, "", "第一行\n第二行\n"),
            "顾客星级：4 星\n顾客评价原文：第一行\n第二行\n\n请按以上约束生成回复。");
}

// An override counts only if the whole text is one JSON object and the member is an unsigned
// integer literal. 80.0 and 1e2 are refused although they are whole numbers, as are a byte order
// mark and trailing text. The range ends at 2^64-1; one more gives nullopt instead of wrapping.
TEST(ReplyLength, OverrideParsing) {
  struct Case {
    const char* setting;
    const char* main_type;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {R"({"好": 80, "差": 200})", "好", 80},
      {R"({"好": 80, "差": 200})", "差", 200},
      {R"({"好": 80, "差": 200})", "中", std::nullopt},
      {" \n {\"中\": 0} \t", "中", 0},
      {R"({"中": "200"})", "中", std::nullopt},
      {R"({"中": 200.5})", "中", std::nullopt},
      {R"({"中": 80.0})", "中", std::nullopt},
      {R"({"中": 1e2})", "中", std::nullopt},
      {R"({"中": -5})", "中", std::nullopt},
      {R"({"中": null})", "中", std::nullopt},
      {R"({"中": true})", "中", std::nullopt},
      {R"({"中": [120]})", "中", std::nullopt},
      {R"([{"中": 120}])", "中", std::nullopt},
      {R"(120)", "中", std::nullopt},
      {R"({"中": 120)", "中", std::nullopt},
      {R"({"中": 120} x)", "中", std::nullopt},
      {"\xEF\xBB\xBF{\"中\": 120}", "中", std::nullopt},
      {"", "中", std::nullopt},
      {" \u3000 ", "中", std::nullopt},
      {R"({"中": 18446744073709551615})", "中", std::numeric_limits<std::uint64_t>::max()},
      {R"({"中": 18446744073709551616})", "中", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_length_override(c.setting, c.main_type), c.expected) << c.setting;
}

// An override can raise the built-in cap but not lower it: 40 for 好 stays at 60, while 81 wins.
// Tokens are 2.5 times the cap, rounded up, so 81 gives 202.5 and then 203.
TEST(ReplyLength, CapsAndTokenLimits) {
  struct Case {
    const char* main_type;
    std::optional<std::uint64_t> length_override;
    std::uint64_t cap;
    std::int32_t tokens;
  } cases[] = {
      {"好", std::nullopt, 60, 150}, {"中", std::nullopt, 100, 250},  {"差", std::nullopt, 150, 375},
      {"", std::nullopt, 60, 150},   {"其他", std::nullopt, 60, 150}, {"好", 40, 60, 150},
      {"好", 81, 81, 203},           {"差", 120, 150, 375},           {"差", 300, 300, 750},
      {"中", 0, 100, 250},
  };
  for (const auto& c : cases) {
    std::uint64_t cap = reply_length_cap(c.main_type, c.length_override);
    EXPECT_EQ(cap, c.cap) << c.main_type;
    EXPECT_EQ(reply_token_limit(cap), c.tokens) << c.main_type;
  }
  // The last cap that fits: 858993458 * 2.5 is exactly 2147483645. The next cap would give
  // 2147483647.5, which rounds past the int32 range, so the result is clamped to the maximum.
  EXPECT_EQ(reply_token_limit(858993458), 2147483645);
  EXPECT_EQ(reply_token_limit(858993459), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(reply_token_limit(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::int32_t>::max());
}

TEST(ReplyLength, ReadsStoredSetting) {
  velmora::testing::TestApp t;
  auto db = t.state().lock();
  EXPECT_EQ(read_length_override(*db, "差"), std::nullopt);
  ASSERT_TRUE(set_config(*db, "length_overrides", R"({"差": 300, "中": "200"})").has_value());
  EXPECT_EQ(read_length_override(*db, "差"), 300u);
  // One malformed member yields nullopt for its own type only; 差 in the same object still reads as
  // 300.
  EXPECT_EQ(read_length_override(*db, "中"), std::nullopt);
  EXPECT_EQ(reply_length_cap("差", read_length_override(*db, "差")), 300u);
  EXPECT_EQ(reply_token_limit(reply_length_cap("差", read_length_override(*db, "差"))), 750);
}
