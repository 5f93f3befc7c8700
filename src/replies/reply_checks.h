// The reply text filters: the check that every chat answer of reply
// generation passes through (stock phrases, internal talk, anchors, length,
// compensation, soft close, begging), the anchor terms it looks for, and the
// fallback cut used when no answer passes.
//
// All lengths count Unicode scalar values. Every function is pure, never
// fails and is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "replies/classifier.h"

namespace velmora {

// Fixed word lists of the check; membership is what counts, not order.
std::span<const std::string_view> stock_phrases();        // 30
std::span<const std::string_view> internal_talk_words();  // 14
std::span<const std::string_view> begging_words();        // 8
std::span<const std::string_view> soft_close_words();     // 11
// The soft close a repaired reply ends with.
extern const std::string_view kSoftClose;

// What the check needs besides the answer, fixed for one review.
struct ReplyCheckContext {
  std::string main_type;
  ReviewEmotion emotion = ReviewEmotion::Neutral;
  std::optional<std::uint64_t> length_override;
  std::vector<std::string> anchors;
  std::vector<std::string> comp_rules;
};

// Why an answer was rejected (for logs and tests; callers only retry).
enum class RejectReason : std::uint8_t {
  None,
  StockPhrase,
  Anchors,
  Length,
  SentenceLength,
  Compensation,
  SoftClose,
};

// The result of the check.
struct ReplyCheckOutcome {
  enum class Kind : std::uint8_t { Rejected, Repaired, Accepted };
  Kind kind = Kind::Rejected;
  RejectReason reason = RejectReason::None;  // set when rejected
  std::string text;                          // repaired or accepted text
  std::vector<std::string> isolated;         // accepted: internal-talk sentences

  bool rejected() const { return kind == Kind::Rejected; }
};

// Returns the trimmed, non-empty pieces of a text cut at 。！!？?;； and line feeds.
std::vector<std::string> split_reply_sentences(std::string_view text);

// Returns at most 12 distinct anchor terms of a review text, ascending.
std::vector<std::string> normalize_for_similarity(std::string_view review_text);

// Returns whether the last sentence of the text holds a soft-close word.
bool has_soft_close(std::string_view text);

// Returns the check's verdict on one answer.
ReplyCheckOutcome check_reply_text(std::string_view answer, const ReplyCheckContext& context);

// Returns the leading whole sentences of the answer, joined with "。", that
// fit in `cap` characters; or its first `cap` characters when none fits.
std::string cut_fallback_reply(std::string_view answer, std::uint64_t cap);

}  // namespace velmora
