#include "profit/dish_cost_table.h"

#include <sqlite3.h>

#include <array>
#include <bit>

#include "util/text.h"

namespace velmora {

namespace {

// True when SQLite reads the text as the very code points its bytes encode:
// valid UTF-8 without NUL and without U+FFFE / U+FFFF (which it reads as
// U+FFFD). On such texts LIKE '%k%' with a key free of '%' and '_' is a
// search for the key's bytes once ASCII letters are lower-cased.
bool reads_as_written(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_valid_sequence_length(s, i);
    if (n == 0) return false;
    if (n == 3 && c == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
      return false;
    i += n;
  }
  return true;
}

}  // namespace

DishCostTable DishCostTable::load(Database& db) {
  DishCostTable t;
  t.like_limit_ = like_pattern_limit(db);
  // The rows come in the order a scan of the table gives, which is the order
  // the first match is taken in.
  for (DishCostRow& read : read_dish_cost_rows(db)) {
    Row row{std::move(read.name), read.cost};
    const std::size_t index = t.rows_.size();
    t.first_equal_.try_emplace(row.name, index);
    if (reads_as_written(row.name)) {
      t.plain_names_.push_back(ascii_lower(row.name));
      t.plain_rows_.push_back(index);
    } else {
      t.other_rows_.push_back(index);
    }
    t.rows_.push_back(std::move(row));
  }
  t.plain_words_ = (t.plain_names_.size() + 63) / 64;
  t.rows_with_byte_.assign(256 * t.plain_words_, 0);
  for (std::size_t i = 0; i < t.plain_names_.size(); ++i)
    for (unsigned char c : t.plain_names_[i])
      t.rows_with_byte_[c * t.plain_words_ + i / 64] |= std::uint64_t{1} << (i % 64);
  return t;
}

std::optional<DishCost> DishCostTable::find(std::string_view key) const {
  if (auto it = first_equal_.find(std::string(key)); it != first_equal_.end() && rows_[it->second].cost)
    return rows_[it->second].cost;
  // LIKE refuses a pattern longer than the limit.
  if (key.size() + 2 > like_limit_) return std::nullopt;
  std::string pattern(1, '%');
  pattern.append(key).push_back('%');
  auto like = [&](std::size_t row) { return sqlite3_strlike(pattern.c_str(), rows_[row].name.c_str(), 0) == 0; };
  std::size_t first = rows_.size();
  if (key.find_first_of("%_") == std::string_view::npos && reads_as_written(key)) {
    const std::string needle = ascii_lower(key);
    // Only a name holding every byte of the key can contain it.
    std::vector<std::uint64_t> candidates(plain_words_, ~std::uint64_t{0});
    if (const std::size_t tail = plain_names_.size() % 64; tail != 0)
      candidates.back() = (std::uint64_t{1} << tail) - 1;
    std::array<bool, 256> seen{};
    for (unsigned char c : needle) {
      if (seen[c]) continue;
      seen[c] = true;
      const std::uint64_t* rows = rows_with_byte_.data() + c * plain_words_;
      for (std::size_t w = 0; w < plain_words_; ++w) candidates[w] &= rows[w];
    }
    for (std::size_t w = 0; w < plain_words_ && first == rows_.size(); ++w) {
      for (std::uint64_t bits = candidates[w]; bits != 0; bits &= bits - 1) {
        const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        if (plain_names_[i].find(needle) != std::string::npos) {
          first = plain_rows_[i];
          break;
        }
      }
    }
    for (std::size_t row : other_rows_) {
      if (row >= first) break;
      if (like(row)) first = row;
    }
  } else {
    for (std::size_t row = 0; row < rows_.size(); ++row) {
      if (like(row)) {
        first = row;
        break;
      }
    }
  }
  return first < rows_.size() ? rows_[first].cost : std::nullopt;
}

std::optional<DishCost> find_dish_cost(Database& db, std::string_view key) { return DishCostTable::load(db).find(key); }

}  // namespace velmora
