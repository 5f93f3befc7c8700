// Rule classification of an incoming review, without a chat model: its main
// type (好, 中 or 差), the tag codes of the service dimensions it mentions
// and an emotion code that picks the reply prompt's emotional guidance.
// Also the parser that turns stored tag codes into dimension rows and the
// normaliser that maps any platform name onto the six stored names.
//
// Matching is plain, case-sensitive substring search on UTF-8 text. Every
// function here is pure, never fails and is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The emotion code of a review. The numbers are the codes the reply prompt
// and the filters use; `emotion_stored_value` gives the column value.
enum class ReviewEmotion : std::uint8_t {
  Anger = 0,           // 愤怒
  Sarcasm = 1,         // 阴阳怪气: good-review stars or wording with a negative edge
  Disappointment = 2,  // 失望
  Helpless = 3,        // 无奈吐槽
  Delight = 4,         // 惊喜喜爱
  Satisfied = 5,       // 满意
  Neutral = 6,         // 中性
};

// Returns the Chinese label of an emotion code ("愤怒", ...).
std::string_view emotion_label(ReviewEmotion emotion);
// Returns the value stored in reviews.emotion (0→1, 1→2, 2→3, 3→4, 4→6, 5→5, 6→0).
std::int64_t emotion_stored_value(ReviewEmotion emotion);
// Returns the reviews.type_conflict value: 1 for sarcasm, else 0.
std::int64_t emotion_type_conflict(ReviewEmotion emotion);

struct ReviewClassification {
  std::string main_type;  // 好, 中 or 差
  std::string sub_type;   // tag codes in table order joined with "/", or ""
  ReviewEmotion emotion = ReviewEmotion::Neutral;
};

// The rule classifier. Stars outside [1, 5], NaN or absent count as none.
class ReviewRuleClassifier {
 public:
  // Returns the main type, sub type and emotion code of a review.
  static ReviewClassification classify(std::string_view text, std::optional<double> stars);
};

// One row of the keyword table: a tag code and its keywords in scan order.
struct DimensionKeywordRow {
  std::string_view code;
  std::vector<std::string_view> keywords;
};

// Returns the 15 rows of the keyword table in scan order.
const std::vector<DimensionKeywordRow>& dimension_keyword_table();

// Returns the tag codes whose keywords occur in the text, in table order,
// each at most once.
std::vector<std::string> tag_dimension_keywords(std::string_view text);

// A tag code with its dimension and polarity: one review_dimensions row.
struct DimensionTag {
  std::string dim;
  std::string polarity;
  std::string tag;
  bool operator==(const DimensionTag&) const = default;
};

// Returns the dimension (口味, 包装, 配送, 服务, 性价比, 环境) of one of the 13
// mapped codes, or none for "M2一般", "G6会回购" and unknown codes.
std::optional<std::string_view> dimension_of_tag(std::string_view code);

// Returns one DimensionTag per mapped code of a "/"-separated tag text, in
// order; pieces are trimmed, unmapped or empty pieces are skipped.
std::vector<DimensionTag> parse_dimension_tags(std::string_view tags);

// Returns one of 美团, 淘宝闪购, 大众点评, 抖音外卖, 京东外卖, 其他.
std::string normalize_platform(std::string_view text);

}  // namespace velmora
