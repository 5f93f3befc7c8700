// Test support: profit-side rows written straight into a database with SQL,
// as a confirmed bill import would leave them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "db/connection.h"

namespace velmora::testing {

// A stored value that may be a REAL, an INTEGER, a TEXT or NULL, so tests can
// write the column kinds a damaged or hand-edited database holds.
using Cell = std::variant<double, std::int64_t, std::string, std::nullptr_t>;

// One `profit_orders` row; the derived columns keep their defaults.
struct OrderRow {
  std::optional<std::int64_t> id;  // none: the next rowid
  std::string platform = "meituan";
  std::string order_id;  // empty: "o" + the row count so far
  std::string order_time = "2024-03-05 12:00:00";
  Cell merchant_revenue = 0.0;
  Cell platform_fee = 0.0;
  Cell delivery_fee = 0.0;
  Cell packing_fee = 0.0;
  Cell discount_amount = 0.0;
  Cell marketing_fee = 0.0;
  std::string order_status = "completed";
  Cell items_json = std::string("[]");
  Cell marketing_estimated = std::int64_t{0};
  std::int64_t batch_id = 1;
};

// Inserts the order and returns its id; throws when the row is refused.
std::int64_t insert_order(Database& db, const OrderRow& row);
// Inserts a dish with these costs (created and updated at `at`); returns its id.
std::int64_t insert_dish(Database& db, const std::string& name, double material, double packing, std::int64_t at = 0);
// Inserts a fixed cost; returns its id.
std::int64_t insert_fixed_cost(Database& db, double amount, const std::string& period_type,
                               const std::string& start_date, const std::optional<std::string>& end_date = {});
// Inserts a periodic cost; returns its id.
std::int64_t insert_period_cost(Database& db, double amount, const std::string& start_date,
                                const std::optional<std::string>& end_date = {});

// The derived columns of one order as stored.
struct DerivedRow {
  std::int64_t id = 0;
  double material_cost = 0, delivery_cost = 0, marketing_cost = 0, gross_profit = 0, gross_margin = 0,
         fixed_allocation = 0, net_profit = 0;
  std::optional<std::int64_t> recalculated_at;
  std::int64_t marketing_estimated = 0;
};

// Returns the derived columns of the order; throws when it is missing.
DerivedRow derived_of(Database& db, std::int64_t id);

}  // namespace velmora::testing
