/*
 * Derives a review's main type, tag codes and emotion from its stars and from keywords found in
 * its text. The steps depend on one another: the stars give a first main type, the tags may turn
 * it into 差, and the emotion rules then read the final main type. The same tag codes, joined with
 * "/" for storage, are later split again and looked up in a second table to obtain dimension and
 * polarity. A code is therefore spelled identically in the keyword table, the mapping table and
 * the C4严重 check.
 */
#include "replies/classifier.h"

#include <array>

#include "util/text.h"

namespace velmora {

namespace {

using Words = std::vector<std::string_view>;

const Words kAngerWords = {"太差了", "气死", "再也不来", "恶心", "投诉", "曝光", "垃圾", "坑人", "差到离谱", "寒心"};
const Words kDisappointmentWords = {"本来以为", "结果", "可惜", "还以为", "大失所望", "失望", "白期待", "名不副实"};
const Words kHelplessWords = {"就是有点", "也就是", "将就", "凑合", "小毛病", "无所谓", "懒得说", "不怎么样"};
const Words kSatisfiedWords = {"不错", "挺好", "可以", "还行", "正常", "没毛病", "OK", "ok"};
const Words kDelightWords = {"绝了", "惊艳", "必须安利", "yyds", "封神", "太爱了", "无限回购", "宝藏"};
const Words kSarcasmWords = {"终于关门", "也不指望", "早该", "反正", "呵呵", "就这", "就这？"};

// Several codes can share a dimension and differ in polarity: C1配送, M3等太久 and G3速度快 are all 配送, as
// 负, 中 and 正.
struct TagMapping {
  std::string_view code;
  std::string_view dim;
  std::string_view polarity;
};

// The 13 codes that give a review_dimensions row.
constexpr std::array<TagMapping, 13> kTagMappings = {{
    {"C1配送", "配送", "负"},
    {"C2口味", "口味", "负"},
    {"C3包装", "包装", "负"},
    {"C4严重", "环境", "负"},
    {"C5服务", "服务", "负"},
    {"C6性价比", "性价比", "负"},
    {"M1环境", "环境", "中"},
    {"M3等太久", "配送", "中"},
    {"G1口味赞", "口味", "正"},
    {"G2服务好", "服务", "正"},
    {"G3速度快", "配送", "正"},
    {"G4性价比高", "性价比", "正"},
    {"G5环境好", "环境", "正"},
}};

bool contains_any(std::string_view text, const Words& words) {
  for (auto w : words)
    if (contains(text, w)) return true;
  return false;
}

// Both bounds matter: 2.5 is still 差, 2.6 and 4.4 are 中, and 4.5 is 好. Missing, NaN or
// out-of-range stars fail the range test and end as 好, so a review without stars starts out as a
// good one.
std::string main_type_of(std::optional<double> stars) {
  if (stars && *stars >= 1.0 && *stars <= 5.0) {
    if (*stars <= 2.5) return "差";
    if (*stars < 4.5) return "中";
  }
  return "好";
}

// Precedence decides when several word lists match. Under 好, sarcasm wins at once, even over
// anger: "垃圾" with "呵呵" gives Sarcasm at 5 stars but Anger at 1 star. Otherwise anger comes before
// disappointment, then helplessness, then satisfaction.
ReviewEmotion emotion_of(std::string_view text, std::string_view main_type) {
  bool sarcasm = contains_any(text, kSarcasmWords);
  if (main_type == "好" && sarcasm) return ReviewEmotion::Sarcasm;
  std::optional<ReviewEmotion> code;
  if (contains_any(text, kAngerWords)) {
    code = ReviewEmotion::Anger;
  } else if (contains_any(text, kDisappointmentWords)) {
    code = ReviewEmotion::Disappointment;
  }
  if (!code && contains_any(text, kHelplessWords)) code = ReviewEmotion::Helpless;
  if (!code && contains_any(text, kSatisfiedWords)) code = ReviewEmotion::Satisfied;
  // Delight replaces an empty or Satisfied code but leaves complaints alone: "不错" with "惊艳"
  // becomes Delight, while "可惜" with "惊艳" stays Disappointment.
  if (contains_any(text, kDelightWords) && (!code || *code == ReviewEmotion::Satisfied)) code = ReviewEmotion::Delight;
  if (sarcasm && code != ReviewEmotion::Anger) code = ReviewEmotion::Sarcasm;
  return code.value_or(ReviewEmotion::Neutral);
}

}  // namespace

std::string_view emotion_label(ReviewEmotion emotion) {
  switch (emotion) {
    case ReviewEmotion::Anger: return "愤怒";
    case ReviewEmotion::Sarcasm: return "阴阳怪气";
    case ReviewEmotion::Disappointment: return "失望";
    case ReviewEmotion::Helpless: return "无奈吐槽";
    case ReviewEmotion::Delight: return "惊喜喜爱";
    case ReviewEmotion::Satisfied: return "满意";
    case ReviewEmotion::Neutral: return "中性";
  }
  return "中性";
}

// A plain cast would not do: Delight is 4 in the enum but 6 in the column, and Neutral is 6 but
// stored as 0.
std::int64_t emotion_stored_value(ReviewEmotion emotion) {
  switch (emotion) {
    case ReviewEmotion::Anger: return 1;
    case ReviewEmotion::Sarcasm: return 2;
    case ReviewEmotion::Disappointment: return 3;
    case ReviewEmotion::Helpless: return 4;
    case ReviewEmotion::Delight: return 6;
    case ReviewEmotion::Satisfied: return 5;
    case ReviewEmotion::Neutral: return 0;
  }
  return 0;
}

std::int64_t emotion_type_conflict(ReviewEmotion emotion) { return emotion == ReviewEmotion::Sarcasm ? 1 : 0; }

const std::vector<DimensionKeywordRow>& dimension_keyword_table() {
  static const std::vector<DimensionKeywordRow> table = {
      {"C1配送", {"慢", "凉", "送", "骑手", "撒", "迟到", "半小时", "一小时", "超时"}},
      {"C2口味", {"难吃", "口味", "不好吃", "咸", "淡", "正宗", "腥", "腻", "酸"}},
      {"C3包装", {"包装", "漏", "洒", "餐具", "盒子", "破损", "撒了", "洒了"}},
      {"C4严重", {"异物", "头发", "虫子", "变味", "拉肚子", "中毒", "卫生"}},
      {"C5服务", {"态度", "凶", "不理", "爱答不理", "催", "不耐烦"}},
      {"C6性价比", {"贵", "不值", "坑", "涨价", "分量少", "缩水", "性价比"}},
      {"M1环境", {"环境", "脏", "乱", "吵", "窄", "闷"}},
      {"M2一般", {"一般", "还行", "凑合", "普普通通", "没惊喜"}},
      {"M3等太久", {"等", "排队", "出餐慢", "久"}},
      {"G1口味赞", {"好吃", "香", "正宗", "入味", "惊艳", "绝了"}},
      {"G2服务好", {"热情", "周到", "贴心", "老板好", "小哥好"}},
      {"G3速度快", {"快", "准时", "秒送", "神速", "不耽误"}},
      {"G4性价比高", {"划算", "实惠", "超值", "量大", "便宜"}},
      {"G5环境好", {"干净", "整洁", "舒服", "温馨", "氛围"}},
      {"G6会回购", {"回购", "下次还来", "常来", "种草", "安利"}},
  };
  return table;
}

std::vector<std::string> tag_dimension_keywords(std::string_view text) {
  std::vector<std::string> codes;
  for (const auto& row : dimension_keyword_table()) {
    if (contains_any(text, row.keywords)) codes.emplace_back(row.code);
  }
  return codes;
}

ReviewClassification ReviewRuleClassifier::classify(std::string_view text, std::optional<double> stars) {
  ReviewClassification out;
  out.main_type = main_type_of(stars);
  auto codes = tag_dimension_keywords(text);
  for (const auto& code : codes) {
    // This has to happen before emotion_of is called. With 5 stars and the word "头发" the type
    // becomes 差, so a sarcastic word no longer outranks an angry one.
    if (code == "C4严重") out.main_type = "差";
    if (!out.sub_type.empty()) out.sub_type += '/';
    out.sub_type += code;
  }
  out.emotion = emotion_of(text, out.main_type);
  return out;
}

std::optional<std::string_view> dimension_of_tag(std::string_view code) {
  for (const auto& m : kTagMappings)
    if (m.code == code) return m.dim;
  return std::nullopt;
}

std::vector<DimensionTag> parse_dimension_tags(std::string_view tags) {
  std::vector<DimensionTag> out;
  std::size_t start = 0;
  // The bound includes size() so that a text ending in "/" yields one last empty piece, which is
  // skipped. "C2口味/M2一般/G5环境好" gives two rows, as M2一般 has no mapping.
  while (start <= tags.size()) {
    std::size_t slash = tags.find('/', start);
    std::size_t end = slash == std::string_view::npos ? tags.size() : slash;
    std::string_view piece = trim_ws(tags.substr(start, end - start));
    if (!piece.empty()) {
      for (const auto& m : kTagMappings) {
        if (m.code == piece) {
          out.push_back({std::string(m.dim), std::string(m.polarity), std::string(piece)});
          break;
        }
      }
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string normalize_platform(std::string_view text) {
  std::string_view t = trim_ws(text);
  // The first match wins, so a text naming both 美团 and 点评 becomes 美团.
  if (contains(t, "美团")) return "美团";
  if (contains(t, "淘宝闪购") || contains(t, "饿了么") || contains(t, "饿")) return "淘宝闪购";
  if (contains(t, "京东")) return "京东外卖";
  if (contains(t, "点评") || contains(t, "大众")) return "大众点评";
  if (contains(t, "抖音")) return "抖音外卖";
  return "其他";
}

}  // namespace velmora
