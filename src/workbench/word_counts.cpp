#include "workbench/word_counts.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <bit>

#include "util/saturating.h"
#include "util/text.h"
#include "util/time.h"
#include "workbench/dashboard_store.h"

namespace velmora {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::size_t kMaxWordTerms = 40;

// True for the characters a term is made of: Unicode Alphabetic or a number
// category (Nd, Nl, No), and the CJK ideographs U+4E00..U+9FFF always.
bool is_term_char_uncached(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c >= 0x4E00 && c <= 0x9FFF) return true;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// is_term_char_uncached of every character of the Basic Multilingual Plane,
// one bit each (8 KiB), worked out once: review texts are nearly all made of
// these, and their punctuation would otherwise cost two ICU calls each.
class BmpTermChars {
 public:
  BmpTermChars() {
    for (char32_t c = 0; c < 0x10000; ++c)
      if (is_term_char_uncached(c)) bits_[c >> 6] |= std::uint64_t{1} << (c & 63);
  }
  bool contains(char32_t c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }

 private:
  std::array<std::uint64_t, 0x10000 / 64> bits_{};
};

bool is_term_char(char32_t c) {
  static const BmpTermChars bmp;
  return c < 0x10000 ? bmp.contains(c) : is_term_char_uncached(c);
}

// A term as two scalar values packed into one key (21 bits each). No term
// character is U+0000, so no key is 0.
using TermKey = std::uint64_t;

// Counts per term: an open-addressing table of (key, count) pairs, key 0
// marking an empty entry, at most half full. One review adds dozens of
// terms, nearly all of them already present, so a lookup that touches one
// cache line matters more than anything else here.
class TermCounts {
 public:
  void add(TermKey key, std::int64_t weight) {
    if ((size_ + 1) * 2 > entries_.size()) grow();
    Entry& e = entries_[find(key)];
    if (e.key == 0) {
      e.key = key;
      ++size_;
    }
    e.count += weight;
  }

  template <typename F>
  void for_each(F&& f) const {
    for (const Entry& e : entries_)
      if (e.key != 0) f(e.key, e.count);
  }

 private:
  struct Entry {
    TermKey key = 0;
    std::int64_t count = 0;
  };

  std::size_t find(TermKey key) const {
    const std::size_t mask = entries_.size() - 1;
    for (std::size_t i = (key * 0x9E3779B97F4A7C15ull) >> shift_;; i = (i + 1) & mask)
      if (entries_[i].key == key || entries_[i].key == 0) return i;
  }

  void grow() {
    std::vector<Entry> old = std::move(entries_);
    const std::size_t capacity = old.empty() ? 4096 : old.size() * 2;
    entries_.assign(capacity, Entry{});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (const Entry& e : old)
      if (e.key != 0) entries_[find(e.key)] = e;
  }

  std::vector<Entry> entries_;  // a power of two in size
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

// Adds `weight` to the count of every pair of neighbouring kept characters.
void count_terms(std::string_view text, std::int64_t weight, TermCounts& counts) {
  char32_t prev = 0;
  bool have_prev = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c = 0;
    if (b < 0x80) {
      c = b;
      ++i;
    } else {
      const std::size_t len = utf8_valid_sequence_length(text, i);
      if (len == 0) {  // a byte that starts no character is dropped like a symbol
        ++i;
        continue;
      }
      c = b & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      i += len;
    }
    if (!is_term_char(c)) continue;
    if (have_prev) counts.add((static_cast<TermKey>(prev) << 21) | c, weight);
    prev = c;
    have_prev = true;
  }
}

std::string term_text(TermKey key) {
  std::string s = encode_utf8(static_cast<char32_t>(key >> 21));
  s += encode_utf8(static_cast<char32_t>(key & 0x1FFFFF));
  return s;
}

}  // namespace

// Each text counts as often as joining its review to its dimension rows
// would yield it: once per dimension row of the polarity asked for, or, with
// the empty polarity, once per dimension row and once when it has none.
Result<std::vector<WordCount>> word_freq(DbState& state, std::int64_t range_days, std::string_view polarity) {
  const std::int64_t since = sat_sub(unix_now(), sat_mul(range_days, kSecondsPerDay));
  TermCounts counts;
  {
    auto db = state.lock();
    RETURN_IF_ERROR(for_each_weighted_review_text(
        *db, since, polarity,
        [&counts](std::string_view text, std::int64_t weight) { count_terms(text, weight, counts); }));
  }
  std::vector<std::pair<TermKey, std::int64_t>> kept;
  counts.for_each([&kept](TermKey key, std::int64_t n) {
    if (n >= 2) kept.emplace_back(key, n);
  });
  // Highest count first; equal counts by code points, so an answer never
  // depends on the hash map's order.
  std::sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) {
    return x.second != y.second ? x.second > y.second : x.first < y.first;
  });
  if (kept.size() > kMaxWordTerms) kept.resize(kMaxWordTerms);
  std::vector<WordCount> out;
  out.reserve(kept.size());
  for (const auto& [key, n] : kept) out.emplace_back(term_text(key), n);
  return out;
}

}  // namespace velmora
