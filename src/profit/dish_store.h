// The stored dish list: one row per dish with its per-portion food and
// packing cost, and the sold item texts the dish list is compared with.
//
// Every function takes the connection under the caller's hold of the DbState
// lock and never locks itself; statement failures come back as DbError
// unless a function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// A dish as cost lookups match it: lower(replace(name,' ','')) as SQLite
// makes it, and its costs when both can be read as numbers.
struct DishCostRow {
  std::string name;
  std::optional<DishCost> cost;
};

// Returns the dishes in the order a scan of the table gives (no ORDER BY),
// leaving out those whose name is not a text. Lookups never fail: a list
// that cannot be read gives the rows read before the fault, none when its
// statement cannot be prepared.
std::vector<DishCostRow> read_dish_cost_rows(Database& db);

// Returns the connection's limit on the length of a LIKE pattern, 0 when it
// has none.
std::size_t like_pattern_limit(Database& db);

// Dish list commands. Nothing is validated: names and costs are stored as given.
Result<void> save_dish(Database& db, std::string_view name, double material_cost, double packing_cost);
Result<void> update_dish(Database& db, std::int64_t id, std::string_view name, double material_cost,
                         double packing_cost);
Result<void> delete_dish(Database& db, std::int64_t id);
// Returns every dish, most recently changed first.
Result<std::vector<Dish>> list_dishes(Database& db);
// Returns the name of every dish, as stored.
Result<std::vector<std::string>> dish_names(Database& db);
// Returns the `items_json` text of every order that is not refunded.
Result<std::vector<std::string>> unrefunded_items_json(Database& db);

}  // namespace velmora
