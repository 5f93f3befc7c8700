/*
 * Runs the rule-based review classifier and its helper functions over tables of literal inputs and
 * compares each result with a written-out answer. Text and an optional star count go through
 * classify for a main type, a sub type and an emotion; the other tests pin emotion numbers and
 * labels, codes found by keyword, slash-separated tags turned into dimensions, and platform names
 * folded onto a fixed set. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "replies/classifier.h"

using namespace velmora;

namespace {

// An empty stars is a review without a rating. sub_type is empty when no code is expected and
// otherwise holds the codes joined with a slash.
struct ClassifyCase {
  const char* text;
  std::optional<double> stars;
  const char* main_type;
  const char* sub_type;
  ReviewEmotion emotion;
};

}  // namespace

// The text 今天的饭 matches no keyword, so in those rows the star count alone decides the main type.
TEST(ReviewRuleClassifier, Cases) {
  // NaN compares false with any number, so plain range checks could drop it into an arbitrary
  // band; its row expects the same result as no rating.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ClassifyCase cases[] = {
      // Star boundaries: 2.5 is still 差, 4.5 is already 好; out of range counts as none.
      {"今天的饭", 1.0, "差", "", ReviewEmotion::Neutral},
      {"今天的饭", 2.5, "差", "", ReviewEmotion::Neutral},
      {"今天的饭", 3.0, "中", "", ReviewEmotion::Neutral},
      {"今天的饭", 4.0, "中", "", ReviewEmotion::Neutral},
      {"今天的饭", 4.5, "好", "", ReviewEmotion::Neutral},
      {"今天的饭", 5.0, "好", "", ReviewEmotion::Neutral},
      {"今天的饭", 0.0, "好", "", ReviewEmotion::Neutral},
      {"今天的饭", 6.0, "好", "", ReviewEmotion::Neutral},
      {"今天的饭", std::nullopt, "好", "", ReviewEmotion::Neutral},
      {"今天的饭", nan, "好", "", ReviewEmotion::Neutral},
      // A food-safety keyword makes any review 差.
      {"吃出一根头发", 5.0, "差", "C4严重", ReviewEmotion::Neutral},
      // Sarcasm: through step 1 for 好, through step 5 otherwise; anger wins.
      {"就这？", 1.0, "差", "", ReviewEmotion::Sarcasm},
      {"就这？", 5.0, "好", "", ReviewEmotion::Sarcasm},
      {"太差了，呵呵", 1.0, "差", "", ReviewEmotion::Anger},
      {"可惜，呵呵", 3.0, "中", "", ReviewEmotion::Sarcasm},
      {"还行吧", std::nullopt, "好", "M2一般", ReviewEmotion::Satisfied},
      // Delight replaces none or satisfied only.
      {"绝了，不错", std::nullopt, "好", "G1口味赞", ReviewEmotion::Delight},
      {"失望，但是绝了", std::nullopt, "好", "G1口味赞", ReviewEmotion::Disappointment},
      {"垃圾，但是绝了", 1.0, "差", "G1口味赞", ReviewEmotion::Anger},
      {"就是有点咸", 3.0, "中", "C2口味", ReviewEmotion::Helpless},
      // Keywords match inside longer words and rows overlap.
      {"正宗", std::nullopt, "好", "C2口味/G1口味赞", ReviewEmotion::Neutral},
      {"赠送的饮料", 5.0, "好", "C1配送", ReviewEmotion::Neutral},
      {"等了很久，骑手态度也凶，包装还漏了", 1.0, "差", "C1配送/C3包装/C5服务/M3等太久", ReviewEmotion::Neutral},
      // Matching is case-sensitive.
      {"OK", 5.0, "好", "", ReviewEmotion::Satisfied},
      {"Ok", 5.0, "好", "", ReviewEmotion::Neutral},
  };
  for (const auto& c : cases) {
    auto r = ReviewRuleClassifier::classify(c.text, c.stars);
    SCOPED_TRACE(std::string(c.text) + " stars=" + (c.stars ? std::to_string(*c.stars) : "none"));
    EXPECT_EQ(r.main_type, c.main_type);
    EXPECT_EQ(r.sub_type, c.sub_type);
    // Compared as integers so that a failure prints readable numbers.
    EXPECT_EQ(static_cast<int>(r.emotion), static_cast<int>(c.emotion));
  }
}

// The numbers are written out instead of taken from the enum, so renumbering it fails here. Only
// Sarcasm sets the conflict value.
TEST(ReviewRuleClassifier, EmotionStoredValuesAndLabels) {
  struct Case {
    ReviewEmotion e;
    std::int64_t stored;
    std::int64_t conflict;
    const char* label;
  } cases[] = {
      {ReviewEmotion::Anger, 1, 0, "愤怒"},          {ReviewEmotion::Sarcasm, 2, 1, "阴阳怪气"},
      {ReviewEmotion::Disappointment, 3, 0, "失望"}, {ReviewEmotion::Helpless, 4, 0, "无奈吐槽"},
      {ReviewEmotion::Delight, 6, 0, "惊喜喜爱"},    {ReviewEmotion::Satisfied, 5, 0, "满意"},
      {ReviewEmotion::Neutral, 0, 0, "中性"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(emotion_stored_value(c.e), c.stored);
    EXPECT_EQ(emotion_type_conflict(c.e), c.conflict);
    EXPECT_EQ(emotion_label(c.e), c.label);
  }
}

TEST(TagDimensionKeywords, TableOrderEachCodeOnce) {
  EXPECT_EQ(dimension_keyword_table().size(), 15u);
  // "慢" and "送" both hit row 1, which still gives its code once; G6 after G1.
  auto codes = tag_dimension_keywords("回购了，送得慢但是好吃");
  // The text mentions buying again first and taste last, but the codes come back in table order.
  EXPECT_EQ(codes, (std::vector<std::string>{"C1配送", "G1口味赞", "G6会回购"}));
  EXPECT_TRUE(tag_dimension_keywords("").empty());
}

TEST(ParseDimensionTags, MappedCodesOnly) {
  using V = std::vector<DimensionTag>;
  // Each part is trimmed. M2一般, the empty part and the unknown X9 give nothing, while the repeated
  // C1配送 is kept twice.
  EXPECT_EQ(parse_dimension_tags(" C1配送 /M2一般//X9/C1配送"),
            (V{{"配送", "负", "C1配送"}, {"配送", "负", "C1配送"}}));
  EXPECT_EQ(parse_dimension_tags("C2口味/G1口味赞"), (V{{"口味", "负", "C2口味"}, {"口味", "正", "G1口味赞"}}));
  // The ideographic space U+3000 is trimmed like an ASCII one, and G6会回购 has no dimension.
  EXPECT_EQ(parse_dimension_tags("\u3000G2服务好\u3000/G6会回购"), (V{{"服务", "正", "G2服务好"}}));
  // The result follows the input order, not the code order. With the checks above this covers the
  // thirteen codes that map to a dimension.
  EXPECT_EQ(parse_dimension_tags("C4严重/M1环境/M3等太久/G3速度快/G4性价比高/G5环境好/C5服务/C6性价比/C3包装"),
            (V{{"环境", "负", "C4严重"},
               {"环境", "中", "M1环境"},
               {"配送", "中", "M3等太久"},
               {"配送", "正", "G3速度快"},
               {"性价比", "正", "G4性价比高"},
               {"环境", "正", "G5环境好"},
               {"服务", "负", "C5服务"},
               {"性价比", "负", "C6性价比"},
               {"包装", "负", "C3包装"}}));
  // Only the ASCII slash separates; lower case and extra characters do not count.
  EXPECT_TRUE(parse_dimension_tags("C1配送／C2口味").empty());
  EXPECT_TRUE(parse_dimension_tags("c1配送/C1配送x/M2一般").empty());
  EXPECT_TRUE(parse_dimension_tags("").empty());
  EXPECT_TRUE(parse_dimension_tags("///").empty());
}

// Part of a name is enough to match, and precedence settles names that contain two platforms:
// 美团饿了么 is 美团, 京东点评 is 京东外卖, 抖音大众 is 大众点评. Unknown and empty names become 其他.
TEST(NormalizePlatform, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"饿了么外卖", "淘宝闪购"},
      {"美团饿了么", "美团"},
      {" 京东到家 ", "京东外卖"},
      {"大众", "大众点评"},
      {"抖音团购", "抖音外卖"},
      {"Meituan", "其他"},
      {"", "其他"},
      {"其他", "其他"},
      {"\u3000淘宝闪购\u3000", "淘宝闪购"},
      {"饿", "淘宝闪购"},
      {"点评", "大众点评"},
      {"京东点评", "京东外卖"},
      {"抖音大众", "大众点评"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_platform(c.in), c.out) << c.in;
}
