// The profit reports read off the recalculated order rows: the period
// summary, per-dish statistics, the evaluation of a promotion window and the
// check of a settlement amount, with the pieces the dashboard overview
// (overview_report.h) shares with them.
//
// Reports never fail: a statement that fails counts as 0 for its figure and
// a row that cannot be read is skipped. Their ranges are inclusive calendar
// dates compared as text with SQLite's date(order_time); only completed
// orders enter their sums. "Today" is the local date by unix_now().
//
// Each report reads the orders in at most two passes: one pass for its sums
// and, where dishes are asked for, one pass over the items of the range. A
// sum it adds up itself has the very bits of the SQL statement that defines
// it: the values are added in the order that statement visits the rows.
// Every function takes the connection under the caller's hold of the
// DbState lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// Statistics of one sold item name over a date window.
struct DishStat {
  std::string name;
  double sales = 0;
  double revenue = 0;
  double material_cost = 0;
  double gross_profit = 0;
  double per_unit_profit = 0;
  double avg_price = 0;
  double material_cost_ratio = 0;
  double sales_share = 0;
  double refund_rate = 0;  // refunded orders holding the dish / all orders holding it
  bool estimated = false;
  std::optional<std::string> reason;
};

// Did a promotion window raise the average net profit per completed order?
struct ActivityEvaluation {
  std::string platform;
  double act_avg = 0;
  double prev_avg = 0;
  double diff = 0;
  std::string verdict;
  std::string text;
};

struct ProfitSummary {
  std::string start;
  std::string end;
  std::optional<std::string> platform;
  std::int64_t order_count = 0;
  double total_revenue = 0;
  double total_platform_fee = 0;
  double total_material = 0;
  double total_delivery = 0;
  double total_marketing = 0;
  double total_fixed = 0;
  double gross_profit = 0;
  double net_profit = 0;
  double refund_rate = 0;
  std::vector<DishStat> top_dishes;
};

struct SettlementCheck {
  std::string platform;
  std::string period_start;
  std::string period_end;
  double reversed_revenue = 0;
  double settlement_revenue = 0;
  double diff = 0;
  double diff_rate = 0;
  bool accurate = false;
  std::string reason;
};

// Returns the name the merchant reads for a profit platform key: meituan,
// eleme, jd and wechat have their own; any other key is shown unchanged.
std::string platform_display_name(std::string_view platform);

// Returns the date n days after the trimmed date text ("YYYY-MM-DD"); a text
// that is not a date stands for today's local date.
std::string shift_date(std::string_view date, std::int64_t days);

// Returns one record per item name sold in the completed orders of
// [start, end], in no particular order. Each dish is looked up once per call.
std::vector<DishStat> compute_dish_stats(Database& db, std::string_view start, std::string_view end);

// Returns the average net profit per completed order of [start, end] on the
// platform (all platforms when it is empty); 0 without orders.
double average_net_profit(Database& db, std::string_view platform, std::string_view start, std::string_view end);

// Compares the window [start, end] with as many days before it as end − start
// (at least one).
ActivityEvaluation evaluate_activity(Database& db, std::string_view platform, std::string_view start,
                                     std::string_view end);

ProfitSummary profit_query_report(Database& db, std::string_view start, std::string_view end,
                                  const std::optional<std::string>& platform);

SettlementCheck settlement_calibrate(Database& db, std::string_view platform, std::string_view start,
                                     std::string_view end, double settlement_revenue);

// Sorts the dishes by gross profit, highest first, keeping the order of
// equal values.
void sort_by_gross_profit(std::vector<DishStat>& list);

// Returns the evaluation of a promotion on the platform from the average net
// profit per order in its window and in the comparison window.
ActivityEvaluation make_evaluation(std::string_view platform, double act_avg, double prev_avg);

// Returns the comparison window of evaluate_activity for [start, end]: as
// many days as end − start (at least one), ending the day before start.
std::pair<std::string, std::string> comparison_window(std::string_view start, std::string_view end);

}  // namespace velmora
