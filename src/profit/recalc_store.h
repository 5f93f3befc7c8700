// The statements of the profit recalculation: the orders of a date range,
// the write of an order's derived columns, and the look-ups a run makes
// (a platform's marketing totals, the cost rows in force on a day, the
// completed orders per day) and the savepoint it runs in.
//
// Everything takes the connection under the caller's hold of the DbState
// lock and never locks itself. Objects here hold prepared statements: they
// must not outlive the connection nor the hold of the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"
#include "util/text.h"

namespace velmora {

// One order row of a recalculation range. Texts point into the statement's
// current row and are valid only during the call that receives them.
struct RecalcOrder {
  std::int64_t id = 0;
  std::string_view platform, order_time, items_json, status;
  double revenue = 0, delivery_fee = 0, discount = 0, marketing_fee = 0;
  bool flag_is_zero = false;  // stored marketing_estimated = 0
};

// The orders whose date(order_time) lies in [start, end], every status.
class RecalcOrders {
 public:
  static Result<RecalcOrders> open(Database& db, std::string_view start, std::string_view end);

  // Calls each(order) on every row in the order the statement gives them; a
  // row that cannot be read, a failed step or each's first error ends the
  // walk and is returned.
  Result<void> for_each(const std::function<Result<void>(const RecalcOrder&)>& each);

 private:
  explicit RecalcOrders(Statement st) : st_(std::move(st)) {}
  Statement st_;
};

// The derived columns written to one order.
struct OrderFigures {
  double material = 0, delivery = 0, marketing = 0, gross = 0, margin = 0, allocation = 0, net = 0;
  std::int64_t recalculated_at = 0;
  std::int64_t estimated = 0;  // marketing_estimated
};

// Writes derived columns, one order at a time, through one statement.
class OrderFiguresWriter {
 public:
  static Result<OrderFiguresWriter> open(Database& db);
  Result<void> write(std::int64_t order_id, const OrderFigures& f);

 private:
  explicit OrderFiguresWriter(Statement st) : st_(std::move(st)) {}
  Statement st_;
};

// The paid-promotion history of a platform: fees and revenue summed over its
// orders whose fee was given (not estimated) and positive.
struct MarketingTotals {
  double fees = 0;
  double revenue = 0;
};
// Returns the platform's totals, none when they cannot be read (the caller
// then falls back on its default ratio).
std::optional<MarketingTotals> read_marketing_totals(Database& db, std::string_view platform);

// The fixed and periodic cost rows in force on a day.
class DayCostRows {
 public:
  static Result<DayCostRows> open(Database& db);
  // Calls add(amount, period_type) for each fixed cost in force on `day`;
  // rows that cannot be read are skipped.
  Result<void> for_each_fixed(std::string_view day, const std::function<void(double, const std::string&)>& add);
  // Calls add(amount, start_date, end_date) for each periodic cost in force
  // on `day`; rows that cannot be read are skipped.
  Result<void> for_each_periodic(
      std::string_view day,
      const std::function<void(double, const std::string&, const std::optional<std::string>&)>& add);

 private:
  DayCostRows(Statement fixed, Statement period) : fixed_(std::move(fixed)), period_(std::move(period)) {}
  Statement fixed_, period_;
};

// Returns the number of completed orders per date(order_time), or none when
// the orders cannot be read (the run then allocates no fixed cost).
std::optional<TextMap<std::int64_t>> completed_orders_by_day(Database& db);

// The savepoint a run outside any transaction writes in.
Result<void> begin_recalc_savepoint(Database& db);
Result<void> release_recalc_savepoint(Database& db);
// Rolls the savepoint back and releases it; failures are ignored.
void abandon_recalc_savepoint(Database& db);

}  // namespace velmora
