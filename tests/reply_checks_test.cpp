#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replies/reply_checks.h"
#include "util/text.h"

using namespace velmora;

namespace {

using Strings = std::vector<std::string>;
using Kind = ReplyCheckOutcome::Kind;

ReplyCheckContext context(std::string main_type, Strings anchors = {}, Strings comp = {},
                          ReviewEmotion emotion = ReviewEmotion::Neutral,
                          std::optional<std::uint64_t> length_override = std::nullopt) {
  ReplyCheckContext c;
  c.main_type = std::move(main_type);
  c.emotion = emotion;
  c.length_override = length_override;
  c.anchors = std::move(anchors);
  c.comp_rules = std::move(comp);
  return c;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A bad-review answer of three sentences, the last one given; with the
// default opening it is at least 60 characters and every sentence at most 60.
std::string bad_answer(std::string_view last, std::string_view comp = "送您一张满30减5券") {
  return "水煮鱼送到的时候已经凉透了，汤也洒了一大半，换谁碰上这种事都得窝火。这单" + std::string(comp) +
         "，再给您重做一份热乎的水煮鱼送过去。" + std::string(last) + "。";
}

}  // namespace

TEST(ReplyFilterLists, Sizes) {
  EXPECT_EQ(stock_phrases().size(), 30u);
  EXPECT_EQ(internal_talk_words().size(), 14u);
  EXPECT_EQ(begging_words().size(), 8u);
  EXPECT_EQ(soft_close_words().size(), 11u);
  EXPECT_EQ(char_count(kSoftClose), 13u);
}

TEST(SplitReplySentences, AllEightDelimitersTrimmedEmptySkipped) {
  EXPECT_EQ(split_reply_sentences("一。二！三!四？五?六;七；八\n九"),
            (Strings{"一", "二", "三", "四", "五", "六", "七", "八", "九"}));
  EXPECT_EQ(split_reply_sentences("  \u3000首句 。。\n\n 尾句\u3000"), (Strings{"首句", "尾句"}));
  EXPECT_EQ(split_reply_sentences("逗号，不分句"), (Strings{"逗号，不分句"}));
  EXPECT_TRUE(split_reply_sentences("。！\n ").empty());
}

TEST(NormalizeForSimilarity, Cases) {
  struct Case {
    const char* review;
    Strings anchors;
  } cases[] = {
      // The short text itself, plus the tag terms of G1口味赞 (香 falls outside the first six).
      {"好吃", {"入味", "口味", "好吃", "惊艳", "正宗", "绝了"}},
      // Only punctuation and blanks: no window terms, no tags.
      {"！？。 ，\u3000...", {}},
      // Exactly four characters after normalisation: itself, stop characters and all.
      {"我的 天呐！", {"我的天呐"}},
      {"麻婆豆腐", {"麻婆豆腐"}},
      // Runs with a stop character or an ASCII letter or digit are dropped.
      {"水煮鱼太辣了", {"水煮", "水煮鱼", "煮鱼"}},
      {"等了30分钟", {"久", "出餐慢", "分钟", "排队", "等", "配送"}},
      // Only the first six window terms in ascending order count.
      {"宫爆鸡丁麻婆豆腐", {"丁麻", "丁麻婆", "婆豆", "婆豆腐", "宫爆", "宫爆鸡"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_for_similarity(c.review), c.anchors) << c.review;
}

TEST(NormalizeForSimilarity, AtMostSixOfEachKind) {
  auto anchors = normalize_for_similarity("宫爆鸡丁麻婆豆腐送来就凉了，包装也漏了，味道不正宗");
  EXPECT_LE(anchors.size(), 12u);
  EXPECT_TRUE(std::is_sorted(anchors.begin(), anchors.end()));
  EXPECT_EQ(std::adjacent_find(anchors.begin(), anchors.end()), anchors.end());
}

TEST(HasSoftClose, LastSentenceOnly) {
  EXPECT_TRUE(has_soft_close("菜凉了。我下次亲自盯着"));
  EXPECT_TRUE(has_soft_close("欢迎再来！\n"));
  EXPECT_FALSE(has_soft_close("下次给您补上。祝您顺利"));
  EXPECT_FALSE(has_soft_close(""));
  EXPECT_FALSE(has_soft_close("。！"));
}

TEST(CheckReplyText, StockPhrasesRejected) {
  EXPECT_EQ(check_reply_text("尊敬的顾客，您那碗面煮软了，下次给您换硬一点的。", context("好")).reason,
            RejectReason::StockPhrase);
  // The 大众点评 register offers 贵宾 as an address, the filter still refuses it.
  EXPECT_EQ(check_reply_text("贵宾您好，您那碗面煮软了，下次给您换硬一点的。", context("好")).reason,
            RejectReason::StockPhrase);
  EXPECT_EQ(check_reply_text("首先，面煮软了是我们的锅，下次一定注意火候。", context("好")).kind, Kind::Rejected);
}

TEST(CheckReplyText, InternalTalkIsolatedAndKeptTextOnePerLine) {
  const char* answer = "您好。这单我们内部复盘一下！下次给您补一份小菜。";
  auto good = check_reply_text(answer, context("好"));
  ASSERT_EQ(good.kind, Kind::Accepted);
  EXPECT_EQ(good.text, "您好\n下次给您补一份小菜");
  EXPECT_EQ(good.isolated, (Strings{"这单我们内部复盘一下"}));
  // As a bad-review answer the kept text is far below 60 characters.
  EXPECT_EQ(check_reply_text(answer, context("差")).reason, RejectReason::Length);
}

TEST(CheckReplyText, Anchors) {
  Strings anchors = normalize_for_similarity("好吃");
  EXPECT_EQ(check_reply_text("谢谢您喜欢，招牌菜就是正宗，常来呀", context("好", anchors)).kind, Kind::Accepted);
  EXPECT_EQ(check_reply_text("谢谢您的光临，期待和您再见面呀", context("好", anchors)).reason, RejectReason::Anchors);

  Strings five = {"凉", "水煮鱼", "汤", "漏", "慢"};
  std::string three_hits = "水煮鱼凉了汤也不够热，是我们没做好，下次给您早点出餐，到时候再给您多加一份汤";
  EXPECT_EQ(check_reply_text(three_hits, context("中", five)).reason, RejectReason::Anchors);
  EXPECT_EQ(check_reply_text(three_hits, context("好", five)).kind, Kind::Accepted);
  std::string four_hits = three_hits + "，包装漏了也给您换";
  EXPECT_EQ(check_reply_text(four_hits, context("中", five)).kind, Kind::Accepted);
  // Fewer than three anchors: one hit is enough for every main type.
  EXPECT_EQ(check_reply_text(three_hits, context("中", {"水煮鱼", "排队"})).kind, Kind::Accepted);
}

TEST(CheckReplyText, LengthBounds) {
  struct Case {
    const char* main_type;
    std::size_t chars;
    std::optional<std::uint64_t> length_override;
    bool passes;
  } cases[] = {
      {"中", 30, std::nullopt, true},
      {"中", 29, std::nullopt, false},
      {"中", 100, std::nullopt, true},
      {"中", 101, std::nullopt, false},
      {"好", 10, std::nullopt, true},
      {"好", 9, std::nullopt, false},
      {"好", 60, std::nullopt, true},
      {"好", 61, std::nullopt, false},
      {"好", 70, 80, true},
      {"好", 70, 40, false},
      {"其他", 9, std::nullopt, false},
      {"其他", 60, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto out = check_reply_text(repeat("菜", c.chars),
                                context(c.main_type, {}, {}, ReviewEmotion::Neutral, c.length_override));
    EXPECT_EQ(out.kind == Kind::Accepted, c.passes) << c.main_type << " " << c.chars;
    if (!c.passes) {
      EXPECT_EQ(out.reason, RejectReason::Length);
    }
  }
  // Line feeds between kept sentences count; the cut delimiters do not.
  EXPECT_EQ(check_reply_text(repeat("菜", 5) + "。" + repeat("菜", 4), context("好")).kind, Kind::Accepted);
  EXPECT_EQ(check_reply_text(repeat("菜", 4) + "。" + repeat("菜", 4), context("好")).reason, RejectReason::Length);
}

TEST(CheckReplyText, BadReviewSentenceLength) {
  std::string long_sentence = repeat("菜", 61);
  auto out = check_reply_text(long_sentence + "。我下次亲自盯着", context("差"));
  EXPECT_EQ(out.reason, RejectReason::SentenceLength);
  EXPECT_EQ(check_reply_text(repeat("菜", 60) + "。我下次亲自盯着", context("差")).kind, Kind::Accepted);
  // Other main types have no sentence limit.
  EXPECT_EQ(check_reply_text(long_sentence + "。我下次亲自盯着", context("中")).kind, Kind::Accepted);
}

TEST(CheckReplyText, BeggingRepaired) {
  auto one = check_reply_text("菜很好吃。求求您再来一次！下回多给您加点。", context("好"));
  ASSERT_EQ(one.kind, Kind::Repaired);
  EXPECT_EQ(one.text, "菜很好吃，下回多给您加点，下次来咱给您补上这份心意～");
  EXPECT_TRUE(one.isolated.empty());

  auto all = check_reply_text("求求您再来一次吧。跪求给个好评吧！", context("好"));
  ASSERT_EQ(all.kind, Kind::Repaired);
  EXPECT_EQ(all.text, "下次来咱给您补上这份心意～");

  // A repaired answer carries no isolated sentences and skips the later checks.
  auto mixed = check_reply_text(bad_answer("盼您再给一次机会", "送您一张满30减5元券") + "店长群里复盘。",
                                context("差", {}, {"送您一张满30减5券"}));
  ASSERT_EQ(mixed.kind, Kind::Repaired);
  EXPECT_TRUE(mixed.isolated.empty());
  EXPECT_TRUE(mixed.text.ends_with("，下次来咱给您补上这份心意～"));
}

TEST(CheckReplyText, CompensationAndSoftClose) {
  Strings comp = {"送您一张满30减5券"};
  std::string passes = bad_answer("我下次亲自盯着");
  ASSERT_GE(char_count(passes), 60u);
  EXPECT_EQ(check_reply_text(passes, context("差", {}, comp)).kind, Kind::Accepted);
  EXPECT_EQ(check_reply_text(bad_answer("祝您顺利"), context("差", {}, comp)).reason, RejectReason::SoftClose);
  std::string wrong_comp = bad_answer("我下次亲自盯着", "送您一张满30减5元券");
  EXPECT_EQ(check_reply_text(wrong_comp, context("差", {}, comp)).reason, RejectReason::Compensation);
  // Without compensation rules nothing is required.
  EXPECT_EQ(check_reply_text(wrong_comp, context("差")).kind, Kind::Accepted);
  // 中 needs it only for disappointment and helpless complaints.
  std::string mid = "水煮鱼凉了确实是我们的问题，下回给您出餐快一点，保证送到的时候还是热乎的";
  EXPECT_EQ(check_reply_text(mid, context("中", {}, comp, ReviewEmotion::Disappointment)).reason,
            RejectReason::Compensation);
  EXPECT_EQ(check_reply_text(mid, context("中", {}, comp, ReviewEmotion::Helpless)).reason, RejectReason::Compensation);
  EXPECT_EQ(check_reply_text(mid, context("中", {}, comp, ReviewEmotion::Satisfied)).kind, Kind::Accepted);
  EXPECT_EQ(check_reply_text(mid, context("好", {}, comp, ReviewEmotion::Disappointment)).kind, Kind::Accepted);
}

TEST(CutFallbackReply, WholeSentencesWithinCap) {
  EXPECT_EQ(cut_fallback_reply("第一句话。第二句话很长很长！", 10), "第一句话");
  EXPECT_EQ(cut_fallback_reply("这是一个超过十个字的句子", 10), "这是一个超过十个字的");
  EXPECT_EQ(cut_fallback_reply("第一句。第二句。第三句", 10), "第一句。第二句");
  EXPECT_EQ(cut_fallback_reply("第一句。第二句。第三句", 11), "第一句。第二句。第三句");
  EXPECT_EQ(cut_fallback_reply("  好的！\n谢谢  ", 10), "好的。谢谢");
  EXPECT_EQ(cut_fallback_reply("好的！", 0), "");
}
