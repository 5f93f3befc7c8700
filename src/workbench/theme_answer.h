// The two texts theme tagging exchanges with the chat model: the model input
// (the selected reviews as one compact JSON array) and the reading of the
// model's answer, a JSON array of LlmOut found between the answer's first
// "[" and its last "]".
//
// The model's answer is outside input: the reader accepts any bytes, never
// throws, and either returns every element or the one message that says why
// the whole answer is refused. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One selected review as the model sees it.
struct ThemeInputReview {
  std::string review_id;
  std::string text;
};

// One theme the model named for a review.
struct ThemeEntry {
  std::string theme;
  std::int32_t sentiment = 0;  // -1 problem, 0 neutral, 1 liked (not enforced)
};

// The model's themes of one review.
struct LlmOut {
  std::string review_id;
  std::vector<ThemeEntry> themes;
};

// Returns the model input: [{"review_id":...,"text":...},...], compact,
// non-ASCII characters unescaped.
std::string theme_model_input(const std::vector<ThemeInputReview>& reviews);

// Returns the first at most n bytes of the text, cut back so that no
// character is split.
std::string_view byte_preview(std::string_view text, std::size_t n);

// Returns the elements of the answer's JSON array, or the parse-failure
// message (no "[", no "]" after it, or any fault in the array: malformed
// JSON, text after the array, an element that is not an object, a missing,
// repeated or mistyped member, a sentiment with a fraction or outside 32
// bits). Members other than review_id/themes and theme/sentiment are ignored.
std::expected<std::vector<LlmOut>, std::string> read_theme_answer(std::string_view answer);

}  // namespace velmora
