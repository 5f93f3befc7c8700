// The statements the profit reports read: the order rows of a report's pass,
// the period sums, the averages and the settlement's revenue, and the rows
// of the CSV export.
//
// Reports never fail, so most look-ups here answer 0 or none where their
// statement fails; the passes hand back the bound statement itself, whose
// rows the report walks in place (the columns are listed with each).
// Everything takes the connection under the caller's hold of the DbState
// lock and never locks itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// The completed and refunded orders of [start, end] (BETWEEN on
// date(order_time)), in the order a scan of the table gives. Columns:
// 0 items_json, 1 merchant_revenue, 2 order_status, 3 platform; with
// `with_sums` also 4 platform_fee, 5 material_cost, 6 delivery_cost,
// 7 marketing_cost, 8 fixed_allocation, 9 gross_profit, 10 net_profit.
Result<Statement> open_dish_rows(Database& db, std::string_view start, std::string_view end, bool with_sums);

// The columns of open_dish_rows(.., true) that the period sums add up, in the
// order of CompletedTotals::sums.
inline constexpr int kDishRowSummedColumns[] = {1, 4, 5, 6, 7, 8, 9, 10};

// The period summary's figures of the completed orders: their count and the
// sums of merchant_revenue, platform_fee, material_cost, delivery_cost,
// marketing_cost, fixed_allocation, gross_profit and net_profit.
struct CompletedTotals {
  std::int64_t count = 0;
  std::array<double, std::size(kDishRowSummedColumns)> sums{};
};
// Returns the totals of [start, end] on `platform` (every platform when none),
// as one statement adds them up; none when it fails. A count or sum that
// cannot be read is 0.
std::optional<CompletedTotals> read_completed_totals(Database& db, std::string_view start, std::string_view end,
                                                     const std::optional<std::string>& platform);

// Returns the average net profit per completed order of [start, end] on the
// platform (all platforms when it is empty); 0 without orders or when the
// statement fails.
double average_net_profit_or_zero(Database& db, std::string_view platform, std::string_view start,
                                  std::string_view end);

// Returns the merchant revenue of the platform's completed orders in
// [start, end]; 0 when the statement fails.
double completed_revenue_or_zero(Database& db, std::string_view platform, std::string_view start, std::string_view end);

// The completed orders whose date(order_time) lies in [lo, hi], in the order
// a scan of the table gives: the order in which each of the overview's own
// sum statements visits its rows. Columns: 0 date(order_time), 1 platform,
// 2 order_id_platform, 3 net_profit, 4 merchant_revenue, 5 platform_fee,
// 6 material_cost, 7 delivery_cost, 8 marketing_cost, 9 fixed_allocation,
// 10 marketing_estimated.
Result<Statement> open_overview_rows(Database& db, std::string_view lo, std::string_view hi);

// One order of the CSV export.
struct ExportRow {
  std::string platform;
  std::string order_time;
  double merchant_revenue = 0;
  double platform_fee = 0;
  double material_cost = 0;
  double delivery_cost = 0;
  double marketing_cost = 0;
  double gross_profit = 0;
  double net_profit = 0;
  std::string order_status;
};
// Returns the orders of [start, end] (every status) by order time, leaving
// out a row whose texts or numbers cannot be read; a failing statement is an
// error.
Result<std::vector<ExportRow>> read_export_rows(Database& db, std::string_view start, std::string_view end);

}  // namespace velmora
