// The stored costs of the shop: fixed costs (an amount per month, quarter or
// year from a start date) and the per-platform cost settings of the one
// local merchant. Nothing is validated: any text and any number is stored as
// given.
//
// Every function takes the connection under the caller's hold of the DbState
// lock and never locks itself; statement failures come back as DbError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// One `fixed_costs` row as the list answers it.
struct FixedCost {
  std::int64_t id = 0;
  std::string cost_type;
  std::string name;
  double amount = 0;
  std::string period_type;
  std::string start_date;
};

// One `cost_settings` row as the list answers it.
struct CostSetting {
  std::string platform;
  double monthly_marketing_fee = 0;
  double food_cost_rate = 0;
  double monthly_fixed_cost = 0;
};

Result<void> save_fixed_cost(Database& db, std::string_view cost_type, std::string_view name, double amount,
                             std::string_view period_type, std::string_view start_date);
// Returns every fixed cost, latest start date first.
Result<std::vector<FixedCost>> list_fixed_costs(Database& db);
Result<void> delete_fixed_cost(Database& db, std::int64_t id);

// Returns the cost settings by platform key ascending.
Result<std::vector<CostSetting>> list_cost_settings(Database& db);
// Inserts or replaces the platform's setting; nothing is recalculated.
Result<void> upsert_cost_setting(Database& db, const CostSetting& setting);

}  // namespace velmora
