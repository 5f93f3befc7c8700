// The dish list read once for many cost lookups: the first dish whose name
// matches a sold item's key, by the same rule as the statements that define
// it. A table is a copy: it does not see later changes of the list.
//
// load() takes the connection under the caller's hold of the DbState lock;
// a loaded table is immutable and needs no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/connection.h"
#include "profit/dish_store.h"

namespace velmora {

// The dish list read once, answering many cost lookups under one hold of
// the lock. The rule: the first dish (in the table's scan order) whose
// blank-stripped, ASCII-lowered name equals the key; when there is none, or
// its costs cannot be read, the first whose name is LIKE '%' || key || '%'
// as SQLite's LIKE decides (ASCII case folded, '%' and '_' in the key are
// wildcards, a key longer than the pattern limit matches nothing). None when
// neither gives readable costs; a table that cannot be read holds the rows
// read before the fault.
class DishCostTable {
 public:
  // Reads the dish list; see read_dish_cost_rows for a list that cannot be read.
  static DishCostTable load(Database& db);
  std::optional<DishCost> find(std::string_view key) const;

 private:
  struct Row {
    std::string name;  // lower(replace(name,' ','')) as SQLite makes it
    std::optional<DishCost> cost;
  };
  std::vector<Row> rows_;
  std::unordered_map<std::string, std::size_t> first_equal_;  // name → its first row
  // The rows whose LIKE is a byte search (valid UTF-8 without NUL or
  // U+FFFE/U+FFFF): their names ASCII lower-cased, and for every byte value
  // the set of those rows whose name holds it (bit i of words
  // [b * plain_words_, (b + 1) * plain_words_) stands for plain row i).
  std::vector<std::string> plain_names_;
  std::vector<std::size_t> plain_rows_;
  std::size_t plain_words_ = 0;
  std::vector<std::uint64_t> rows_with_byte_;
  std::vector<std::size_t> other_rows_;  // matched with the LIKE rule itself
  std::size_t like_limit_ = 50000;
};

// DishCostTable's rule for one key.
std::optional<DishCost> find_dish_cost(Database& db, std::string_view key);

}  // namespace velmora
