// The dish list (per-portion food and packing cost) and how sold item names
// are matched to it: the name key, the cost lookup by that key, and the list
// of sold names that have no dish yet.
//
// Every function takes the connection under the caller's hold of the DbState
// lock; none keeps state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// One `dishes` row as the dish list answers it.
struct Dish {
  std::int64_t id = 0;
  std::string name;
  std::string category;
  double material_cost = 0;
  double packing_cost = 0;
  std::int64_t estimated = 0;
  std::int64_t updated_at = 0;
};

// A dish's per-portion costs.
struct DishCost {
  double material_cost = 0;
  double packing_cost = 0;
};

// Returns the key that matches a sold item's name to a dish: trimmed, fully
// lower-cased, bracketed spans ("(...)" and "（...）") removed, every white
// space character removed.
std::string normalize_dish_name(std::string_view name);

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

// True when a sold item name is not a dish: empty, a date or time stamp, a
// text naming a time or payment, or one without any CJK ideograph or ASCII letter.
bool is_not_dish_name(std::string_view text);

// Dish commands. Nothing is validated: names and costs are stored as given.
Result<void> save_dish(Database& db, std::string_view name, double material_cost, double packing_cost);
Result<void> update_dish(Database& db, std::int64_t id, std::string_view name, double material_cost,
                         double packing_cost);
Result<void> delete_dish(Database& db, std::int64_t id);
// Returns every dish, most recently changed first.
Result<std::vector<Dish>> list_dishes(Database& db);
// Returns the trimmed item names sold in orders that are not refunded and
// whose key matches no dish, ascending by bytes.
Result<std::vector<std::string>> unrecorded_dishes(Database& db);

}  // namespace velmora
