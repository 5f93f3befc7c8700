// The profit reports read off the recalculated order rows: the period
// summary, the dashboard overview, per-dish statistics, the evaluation of a
// promotion window, the check of a settlement amount and the CSV export.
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

struct PlatformSummary {
  std::string name;
  double revenue = 0;
  double gross_profit = 0;
  double rate = 0;
  std::string verdict;
  std::string reason;
  bool marketing_estimated = false;
};

struct ProfitOverview {
  double today_net = 0;
  double today_delta = 0;
  double week_net = 0;  // net profit of the chosen period's range
  double month_net = 0;
  double month_delta = 0;
  std::vector<std::pair<std::string, double>> cost_breakdown;
  std::vector<DishStat> top_dishes;
  std::vector<DishStat> bottom_dishes;
  std::vector<ActivityEvaluation> activity_advice;
  std::vector<PlatformSummary> platforms;
  std::string ai_sentence;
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

// `period`: "week" (the last seven days), "month" (the current month) or
// anything else (today).
ProfitOverview profit_overview_report(Database& db, std::string_view period);

SettlementCheck settlement_calibrate(Database& db, std::string_view platform, std::string_view start,
                                     std::string_view end, double settlement_revenue);

// Returns "velmora_profit_<digits of start>_<digits of end>.csv".
std::string profit_export_file_name(std::string_view start, std::string_view end);

// Writes the orders of [start, end] (every status) as CSV into `dir` under
// profit_export_file_name and returns the file's path. The file is written
// beside its final name and renamed into place, so whatever stood at that
// name (a symbolic link included) is replaced, never written through.
Result<std::string> export_profit_csv(Database& db, std::string_view start, std::string_view end,
                                      const std::string& dir);

// One CSV line of the export (without the line feed), for the values given.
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
std::string export_csv_line(const ExportRow& row);

}  // namespace velmora
