/*
 * Judges a generated reply against the review it answers and turns it into a rejected, repaired or
 * accepted outcome. normalize_for_similarity first reduces the review to anchor terms, which the
 * caller puts into the context; check_reply_text then runs its numbered checks in order and stops
 * at the first one that decides. Splitting at sentence marks is the common base: filtering,
 * length, repair, the closing test and the fallback cut work on the pieces of
 * split_reply_sentences. No state is kept between calls.
 */
#include "replies/reply_checks.h"

#include <algorithm>

#include "replies/reply_length.h"
#include "util/text.h"

namespace velmora {

namespace {

// Characters removed from a review before its window terms are taken.
constexpr std::u32string_view kAnchorNormalisationSet = U"！？。，、；：“”‘’（）【】《》…—.,;:!?()[]<>~～\"'";

// Characters that disqualify a window term.
constexpr std::u32string_view kStopChars =
    U"的了是我你他她它们也都就还很不这那个在有和与来去没吗呢啊呀吧哦嗯给把被让要会能得着过又再真太好说吃点一些到送只";

// Window and tag terms are capped separately, so neither source can crowd out the other; together
// they give at most 6 + 6 = 12 anchors.
constexpr std::size_t kMaxWindowTerms = 6;
constexpr std::size_t kMaxTagTerms = 6;
constexpr std::size_t kMaxSentenceChars = 60;

// Commas and the ASCII full stop do not cut, so a figure such as 4.5 stays in one piece.
bool is_sentence_delimiter(char32_t c) {
  return c == U'\n' || c == U'。' || c == U'！' || c == U'!' || c == U'？' || c == U'?' || c == U';' || c == U'；';
}

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// Sorts by UTF-8 bytes (code-point order), drops duplicates, keeps `limit`.
void sort_unique(std::vector<std::string>& terms, std::size_t limit = SIZE_MAX) {
  // std::unique drops only neighbouring equals, so the sort must come first. The limit then keeps
  // the lowest terms in code-point order, not the earliest in the review.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (terms.size() > limit) terms.resize(limit);
}

// Builds two- and three-character windows over the review with white space and punctuation
// removed, so a window can span a place where a comma stood. For 米饭很硬，汤洒了 the stop characters 很
// and 了 rule out the windows that hold them, which leaves 米饭, 硬汤, 汤洒 and 硬汤洒.
std::vector<std::string> window_terms(std::string_view review_text) {
  std::vector<char32_t> s;
  for (char32_t c : collect_chars(review_text)) {
    if (is_white_space(c) || kAnchorNormalisationSet.find(c) != std::u32string_view::npos) continue;
    s.push_back(c);
  }
  std::vector<std::string> terms;
  if (s.empty()) return terms;
  // Very short reviews are kept whole, without the stop-character filter: 太好吃了！ gives the single
  // term 太好吃了, where windows would leave nothing.
  if (s.size() < 5) {
    terms.push_back(encode_utf8(s));
    return terms;
  }
  for (std::size_t len = 2; len <= 3; ++len) {
    // The bound adds len to i instead of subtracting it from the unsigned size, which would wrap
    // if the text were shorter than len.
    for (std::size_t i = 0; i + len <= s.size(); ++i) {
      bool keep = true;
      for (std::size_t k = i; k < i + len && keep; ++k) {
        if (is_ascii_alnum(s[k]) || kStopChars.find(s[k]) != std::u32string_view::npos) keep = false;
      }
      if (keep) terms.push_back(encode_utf8(std::vector<char32_t>(s.begin() + i, s.begin() + i + len)));
    }
  }
  sort_unique(terms, kMaxWindowTerms);
  return terms;
}

// Adds the dimension names of the matched codes, then the complete keyword lists of their table
// rows, including keywords the review itself may not use. A code without a dimension adds no name
// but can still add keywords.
std::vector<std::string> tag_terms(std::string_view review_text) {
  std::vector<std::string> terms;
  auto codes = tag_dimension_keywords(review_text);
  for (const auto& code : codes) {
    if (auto dim = dimension_of_tag(code)) terms.emplace_back(*dim);
  }
  for (const auto& row : dimension_keyword_table()) {
    if (std::find(codes.begin(), codes.end(), row.code) == codes.end()) continue;
    for (auto keyword : row.keywords) terms.emplace_back(keyword);
  }
  sort_unique(terms, kMaxTagTerms);
  return terms;
}

// Lower ends that pair with reply_length_cap: by default 差 allows 60 to 150 characters, 中 30 to
// 100 and other types 10 to 60.
std::size_t least_length(std::string_view main_type) {
  if (main_type == "差") return 60;
  if (main_type == "中") return 30;
  return 10;
}

ReplyCheckOutcome rejected(RejectReason reason) {
  ReplyCheckOutcome out;
  out.kind = ReplyCheckOutcome::Kind::Rejected;
  out.reason = reason;
  return out;
}

}  // namespace

std::vector<std::string> split_reply_sentences(std::string_view text) {
  std::vector<std::string> out;
  auto chars = collect_chars(text);
  std::size_t start = 0;
  // Encodes the characters from start up to end, leaving the delimiter out. Pieces that trim to
  // nothing are dropped, so 好的！！再来 gives 好的 and 再来.
  auto flush = [&](std::size_t end) {
    std::string piece = encode_utf8(std::vector<char32_t>(chars.begin() + start, chars.begin() + end));
    std::string_view trimmed = trim_ws(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (is_sentence_delimiter(chars[i])) {
      flush(i);
      start = i + 1;
    }
  }
  // Takes the text after the last delimiter. When the text ends with one, start equals the size
  // and the empty piece is dropped.
  flush(chars.size());
  return out;
}

std::vector<std::string> normalize_for_similarity(std::string_view review_text) {
  std::vector<std::string> anchors = window_terms(review_text);
  for (auto& term : tag_terms(review_text)) anchors.push_back(std::move(term));
  // The two lists can share terms, so they are made distinct again; a duplicate would count twice
  // in the anchor check.
  sort_unique(anchors);
  return anchors;
}

bool has_soft_close(std::string_view text) {
  auto sentences = split_reply_sentences(text);
  if (sentences.empty()) return false;
  return contains_any(sentences.back(), soft_close_words());
}

// The order matters. Stock phrases are sought in the full answer, before internal talk is removed,
// while the later checks see only the kept sentences.
ReplyCheckOutcome check_reply_text(std::string_view answer, const ReplyCheckContext& context) {
  std::string_view a = trim_ws(answer);
  const std::string& main_type = context.main_type;

  // 1. Stock customer-service phrases.
  if (contains_any(a, stock_phrases())) return rejected(RejectReason::StockPhrase);

  // 2. Internal talk is taken out; the rest, one sentence per line, is K.
  std::vector<std::string> kept_sentences;
  std::vector<std::string> isolated;
  for (auto& sentence : split_reply_sentences(a)) {
    if (contains_any(sentence, internal_talk_words())) {
      isolated.push_back(std::move(sentence));
    } else {
      kept_sentences.push_back(std::move(sentence));
    }
  }
  // The original sentence marks are gone from here on; the line feeds between sentences count
  // towards the length, so three sentences of 20 characters measure 62.
  std::string k = join_strings(kept_sentences, "\n");

  // 3. Anchors: the reply must repeat the customer's own words.
  std::size_t n = context.anchors.size();
  std::size_t hits = static_cast<std::size_t>(std::count_if(
      context.anchors.begin(), context.anchors.end(), [&](const std::string& anchor) { return contains(k, anchor); }));
  // A review that yields no anchors skips this check.
  if (n > 0 && hits == 0) return rejected(RejectReason::Anchors);
  // Neutral and bad reviews may miss at most one anchor once there are three or more: with 6
  // anchors, 5 hits pass and 4 fail. With fewer, one hit is enough, as it is for 好.
  if (main_type != "好" && n >= 3 && n - hits > 1) return rejected(RejectReason::Anchors);

  // 4. Length bounds of the main type.
  std::size_t length = char_count(k);
  std::uint64_t most = reply_length_cap(main_type, context.length_override);
  // Both ends are allowed. If internal talk took every sentence, k is empty and fails here, since
  // the lowest minimum is 10.
  if (length < least_length(main_type) || length > most) return rejected(RejectReason::Length);

  // 5. Sentence length of bad-review replies.
  if (main_type == "差") {
    for (const auto& sentence : split_reply_sentences(k)) {
      if (char_count(sentence) > kMaxSentenceChars) return rejected(RejectReason::SentenceLength);
    }
  }

  // 6. Begging sentences are dropped and the soft close added.
  if (contains_any(k, begging_words())) {
    std::vector<std::string> rest;
    for (auto& sentence : split_reply_sentences(k)) {
      if (!contains_any(sentence, begging_words())) rest.push_back(std::move(sentence));
    }
    ReplyCheckOutcome out;
    out.kind = ReplyCheckOutcome::Kind::Repaired;
    // Repair ends the check here, so the compensation and closing tests are not run on this text.
    // If every sentence begged, the soft close is the whole reply.
    out.text = rest.empty() ? std::string(kSoftClose) : join_strings(rest, "，") + "，" + std::string(kSoftClose);
    return out;
  }

  // 7. A concrete compensation from the shop's rules.
  bool needs_compensation = main_type == "差" ||
                            (main_type == "中" && (context.emotion == ReviewEmotion::Disappointment ||
                                                   context.emotion == ReviewEmotion::Helpless));
  // A shop without compensation rules cannot be held to one, so the test is skipped. Otherwise one
  // rule quoted word for word in the reply is enough.
  if (needs_compensation && !context.comp_rules.empty()) {
    bool found = std::any_of(context.comp_rules.begin(), context.comp_rules.end(),
                             [&](const std::string& rule) { return contains(k, rule); });
    if (!found) return rejected(RejectReason::Compensation);
  }

  // 8. A forward-looking close for bad reviews.
  if (main_type == "差" && !has_soft_close(k)) return rejected(RejectReason::SoftClose);

  ReplyCheckOutcome out;
  out.kind = ReplyCheckOutcome::Kind::Accepted;
  // k is moved only now because the checks above still read it.
  out.text = std::move(k);
  out.isolated = std::move(isolated);
  return out;
}

std::string cut_fallback_reply(std::string_view answer, std::uint64_t cap) {
  std::string_view trimmed = trim_ws(answer);
  std::string result;
  std::size_t result_chars = 0;
  for (const auto& sentence : split_reply_sentences(trimmed)) {
    // Every sentence after the first costs one more character for the joining 。. With cap 20 and
    // sentences of 8, 10 and 5, the totals are 8, 19 and 25, so the first two are kept.
    std::size_t added = char_count(sentence) + (result.empty() ? 0 : 1);
    // Stops rather than skips, so a shorter later sentence is never pulled forward past one that
    // did not fit.
    if (result_chars + added > cap) break;
    if (!result.empty()) result += "。";
    result += sentence;
    result_chars += added;
  }
  // Reached when the first sentence alone exceeds the cap, or there is no sentence. The min keeps
  // the cast from wrapping where size_t is narrower than 64 bits.
  if (result.empty()) return truncate_chars(trimmed, static_cast<std::size_t>(std::min<std::uint64_t>(cap, SIZE_MAX)));
  return result;
}

}  // namespace velmora
