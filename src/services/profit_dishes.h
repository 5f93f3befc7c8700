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
#include <vector>

#include "db/connection.h"
#include "error.h"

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

// Returns the costs of the first dish whose blank-stripped, ASCII-lowered
// name equals the key, else of the first whose name contains it (SQL LIKE);
// none when neither matches or a statement fails.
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
