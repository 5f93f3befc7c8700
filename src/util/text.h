// UTF-8 text helpers. "Character" always means a Unicode scalar value:
// counts, cuts and limits never fall inside a character. White space is the
// Unicode White_Space property, as a fixed table (U+3000 included).
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora {

// A map keyed by texts that a std::string_view looks up without first
// becoming a std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Returns the byte length of the valid UTF-8 sequence starting at s[i], or 0
// when the bytes there do not form a valid scalar value.
std::size_t utf8_valid_sequence_length(std::string_view s, std::size_t i);

// Decodes the character at s[i] and advances i past it; an invalid sequence
// is one byte of U+FFFD.
char32_t next_char(std::string_view s, std::size_t& i);
// Returns the text's scalar values in order; invalid bytes become U+FFFD.
std::vector<char32_t> collect_chars(std::string_view s);
// Returns the UTF-8 bytes of one scalar value.
std::string encode_utf8(char32_t c);
// Returns UTF-8 text of a list of scalar values.
std::string encode_utf8(const std::vector<char32_t>& chars);
// Returns the number of scalar values in the text.
std::size_t char_count(std::string_view s);
// Returns the first n characters of the text (the whole text when shorter).
std::string truncate_chars(std::string_view s, std::size_t n);

// Returns the text with every `from` (not empty) replaced by `to`, left to
// right; replaced text is not searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Most characters of outside text (a file's values, keys, names) an error
// message quotes.
inline constexpr std::size_t kExcerptChars = 32;
// Returns the text for quoting in an error message: whole when it has at
// most max_chars characters, else its first max_chars characters and "…".
// Invalid UTF-8 is never cut inside a sequence.
std::string excerpt(std::string_view s, std::size_t max_chars = kExcerptChars);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);
// Returns the text without leading and trailing White_Space characters.
std::string_view trim_ws(std::string_view s);
// True when the text is empty or only White_Space.
bool is_blank(std::string_view s);
// Returns the text with ICU's full lower-casing in the root locale (ASCII
// text takes a short cut with the same result).
std::string lower_case(std::string_view s);
// Returns the text with A..Z lower-cased and every other byte as it is.
std::string ascii_lower(std::string_view s);
char ascii_lower(char c);
// True when `part` occurs in `text` (byte for byte).
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Returns the texts joined with the separator between them.
std::string join_strings(const std::vector<std::string>& items, std::string_view sep);

// Sorts ascending by unsigned bytes, shorter prefix first, stable.
void insertion_sort_strings(std::vector<std::string>& texts);

// Returns the decimal form of a signed 64-bit integer.
std::string i64_to_string(std::int64_t v);

}  // namespace velmora
