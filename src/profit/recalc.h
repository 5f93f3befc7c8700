// The profit recalculation: turns the imported money columns of every
// completed order of a date range into its derived cost and profit columns
// (food, delivery and marketing cost, gross profit and margin, share of the
// day's fixed and periodic costs, net profit).
//
// One run reads the orders once and writes each completed one, inside one
// savepoint. What the definition asks afresh per order (the platform's
// marketing ratio, the day's cost rows and completed-order count, the dish of
// an item name) is looked up once per run and reused while it cannot have
// changed; the ratio is looked up again after the run's own write changes the
// rows it sums. Nothing survives the run.
//
// The caller holds the DbState lock for the whole run.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"
#include "profit/order_items.h"

namespace velmora {

// The range that every recalculation after an import, a batch deletion or a
// cost-setting change covers: all orders.
inline constexpr std::string_view kRecalcAllStart = "2000-01-01";
inline constexpr std::string_view kRecalcAllEnd = "2100-01-01";

// Returns the marketing ratio used for a platform without paid-promotion
// history: douyin 0.06, wechat and jd 0.04, any other key 0.03.
double default_marketing_ratio(std::string_view platform);

class ProfitRecalc {
 public:
  // Recalculates the completed orders whose date(order_time) lies in
  // [start, end] (texts compared as SQLite compares them) and returns how
  // many were written. Other orders keep their values. An order row that
  // cannot be read, or a failed write, ends the run with DbError; the orders
  // written before it keep their new values. Runs inside the caller's
  // transaction when one is open, else in one of its own.
  static Result<std::int64_t> run(Database& db, std::string_view start, std::string_view end);
};

// ProfitRecalc::run over kRecalcAllStart..kRecalcAllEnd.
Result<std::int64_t> recalc_all_orders(Database& db);

}  // namespace velmora
