/*
 * Handles UTF-8 text by scalar values. One validator decides where a sequence ends, the decoder
 * builds on it, and collecting, counting, cutting and trimming step through the text with that
 * decoder, so they agree on character borders and take a bad byte as one character. Replacing,
 * joining and sorting work on raw bytes, and ICU lower-cases text that is not plain ASCII.
 */
#include "util/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>

namespace velmora {

// The caller must pass i below s.size(), since the lead byte is read before any length check.
std::size_t utf8_valid_sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t len;
  char32_t cp;
  // C0 and C1 could only begin overlong forms, and bytes above F4 only values past U+10FFFF, so
  // none of them is accepted as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Some bad sequences have well-formed bytes: E0 80 80 decodes to 0, an overlong form, and ED A0
  // 80 to the surrogate U+D800.
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

// Decodes the character at s[i] and advances i; invalid bytes give U+FFFD.
char32_t next_char(std::string_view s, std::size_t& i) {
  std::size_t len = utf8_valid_sequence_length(s, i);
  if (len == 0) {
    // Moving on by one byte lets every loop end and still finds a valid character right after a
    // stray byte.
    ++i;
    return 0xFFFD;
  }
  unsigned char c = static_cast<unsigned char>(s[i]);
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

std::vector<char32_t> collect_chars(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(next_char(s, i));
  return out;
}

// The range of c picks the length: U+20AC falls below 0x10000 and becomes E2 82 AC. The value is
// not validated, so a surrogate would yield bytes that the decoder rejects.
std::string encode_utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::string encode_utf8(const std::vector<char32_t>& chars) {
  std::string out;
  out.reserve(chars.size() * 3);
  for (char32_t c : chars) out += encode_utf8(c);
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    next_char(s, i);
    ++n;
  }
  return n;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  // The search resumes after the match, so replacing "aa" by "b" in "aaa" gives "ba". An empty
  // from would match without moving forward and never end.
  for (std::size_t pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, at)) {
    out.append(text.substr(at, pos - at)).append(to);
    at = pos + from.size();
  }
  out.append(text.substr(at));
  return out;
}

std::string truncate_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    next_char(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string excerpt(std::string_view s, std::size_t max_chars) {
  std::string out = truncate_chars(s, max_chars);
  // The cut text is a prefix of s, so fewer bytes mean that something was dropped.
  if (out.size() < s.size()) out += "…";
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_ws(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    if (!is_white_space(next_char(s, i))) break;
    begin = i;
  }
  // Walk forward remembering the end of the last non-space character.
  std::size_t end = begin, i = begin;
  // Inner spaces stay because end moves only past non-space characters: " a b " gives "a b". The
  // result is a view into the caller's bytes and must not outlive them.
  while (i < s.size()) {
    char32_t c = next_char(s, i);
    if (!is_white_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim_ws(s).empty(); }

std::string lower_case(std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // ICU takes a 32-bit length, so longer text gets only A to Z lowered, even when it holds other
  // letters.
  if (ascii || s.size() > static_cast<std::size_t>(INT32_MAX)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // The root locale keeps the result independent of the machine's language settings. The byte
  // length may change.
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string join_strings(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

void insertion_sort_strings(std::vector<std::string>& texts) {
  // Comparing as unsigned char puts bytes from 0x80 up after ASCII, even where plain char is
  // signed.
  auto less = [](const std::string& a, const std::string& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t k = 0; k < n; ++k) {
      auto x = static_cast<unsigned char>(a[k]), y = static_cast<unsigned char>(b[k]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  };
  for (std::size_t i = 1; i < texts.size(); ++i) {
    std::size_t j = i;
    // The strict comparison never swaps equal texts, which keeps the sort stable. The work grows
    // with the square of the item count in the worst case.
    while (j > 0 && less(texts[j], texts[j - 1])) {
      std::swap(texts[j], texts[j - 1]);
      --j;
    }
  }
}

std::string i64_to_string(std::int64_t v) { return std::to_string(v); }

// Applying this byte by byte keeps UTF-8 intact, as multi-byte characters contain no byte below
// 0x80.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace velmora
