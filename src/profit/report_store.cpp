/*
 * Holds the SQL of the profit reports and runs it on a connection the caller has already locked.
 * Row passes return a bound statement that the report steps itself, while single figures are
 * stepped here and fall back to 0 or none. Columns are read by position, both here and in the
 * reports, so a SELECT list and its readers must change together. Only the export copies whole
 * rows out and passes on a failed step as an error.
 */
#include "profit/report_store.h"

namespace velmora {

namespace {

// Rows of any other status count for no dish, so they are left out here.
// BETWEEN works out date(order_time) once per row. The second form also
// gives the columns the period query sums.
constexpr std::string_view kDishRowsSql =
    "SELECT items_json, merchant_revenue, order_status, platform FROM profit_orders "
    "WHERE order_status IN ('completed','refunded') AND date(order_time) BETWEEN ?1 AND ?2";
// The first four columns repeat kDishRowsSql in the same positions, because the dish pass reads
// them by the same index in either form. The added ones must stay in step with
// kDishRowSummedColumns.
constexpr std::string_view kDishAndSumRowsSql =
    "SELECT items_json, merchant_revenue, order_status, platform, platform_fee, material_cost, delivery_cost, "
    "marketing_cost, fixed_allocation, gross_profit, net_profit FROM profit_orders "
    "WHERE order_status IN ('completed','refunded') AND date(order_time) BETWEEN ?1 AND ?2";

constexpr std::string_view kAverageAllSql =
    "SELECT AVG(net_profit) FROM profit_orders WHERE order_status='completed' AND date(order_time) >= ?1 AND "
    "date(order_time) <= ?2";
// The platform is ?3, so the dates keep the numbers they have in kAverageAllSql.
constexpr std::string_view kAveragePlatformSql =
    "SELECT AVG(net_profit) FROM profit_orders WHERE platform=?3 AND order_status='completed' AND date(order_time) "
    ">= ?1 AND date(order_time) <= ?2";

// The period summary's count and sums of the completed orders. Its refunded
// orders are counted by the dish statistics' pass, which reads them anyway.
constexpr std::string_view kQuerySql =
    "SELECT COUNT(*), COALESCE(SUM(merchant_revenue),0), COALESCE(SUM(platform_fee),0), "
    "COALESCE(SUM(material_cost),0), COALESCE(SUM(delivery_cost),0), COALESCE(SUM(marketing_cost),0), "
    "COALESCE(SUM(fixed_allocation),0), COALESCE(SUM(gross_profit),0), COALESCE(SUM(net_profit),0) "
    "FROM profit_orders WHERE order_status='completed' AND date(order_time) BETWEEN ?1 AND ?2";

// Here the platform comes first as ?1 and the dates follow, unlike in the averages above.
constexpr std::string_view kSettlementSql =
    "SELECT COALESCE(SUM(merchant_revenue),0) FROM profit_orders WHERE platform=?1 AND order_status='completed' AND "
    "date(order_time) >= ?2 AND date(order_time) <= ?3";

constexpr std::string_view kOverviewRowsSql =
    "SELECT date(order_time), platform, order_id_platform, net_profit, merchant_revenue, platform_fee, "
    "material_cost, delivery_cost, marketing_cost, fixed_allocation, marketing_estimated FROM profit_orders "
    "WHERE order_status='completed' AND date(order_time) BETWEEN ?1 AND ?2";

// No filter on status: the export lists each order with its status as the last column.
constexpr std::string_view kExportSql =
    "SELECT platform, order_time, merchant_revenue, platform_fee, material_cost, delivery_cost, marketing_cost, "
    "gross_profit, net_profit, order_status FROM profit_orders WHERE date(order_time) >= ?1 AND date(order_time) <= "
    "?2 ORDER BY order_time";

// Returns a number of the current row, or 0 when it cannot be read.
double real_or_zero(const Statement& st, int i) {
  auto v = st.real(i);
  return v ? *v : 0.0;
}

// Runs a one-row statement and returns its first column, or 0 on any failure.
double single_number(Database& db, std::string_view sql, const std::vector<std::string_view>& params) {
  auto st = db.prepare(sql);
  if (!st) return 0;
  // SQLite numbers its parameters from 1, so params[0] goes to ?1. The caller's list must follow
  // the numbering of its statement.
  for (std::size_t i = 0; i < params.size(); ++i) st->bind(static_cast<int>(i + 1), params[i]);
  auto more = st->step();
  // AVG over no rows still yields one row, holding NULL. The null test turns that into 0, the
  // answer for a period without orders.
  if (!more || !*more || st->is_null(0)) return 0;
  return real_or_zero(*st, 0);
}

}  // namespace

Result<Statement> open_dish_rows(Database& db, std::string_view start, std::string_view end, bool with_sums) {
  ASSIGN_OR_RETURN(auto st, db.prepare(with_sums ? kDishAndSumRowsSql : kDishRowsSql));
  st.bind(1, start).bind(2, end);
  return st;
}

std::optional<CompletedTotals> read_completed_totals(Database& db, std::string_view start, std::string_view end,
                                                     const std::optional<std::string>& platform) {
  // The condition can simply be appended because kQuerySql ends inside its WHERE clause; a GROUP
  // BY or ORDER BY added there would break this. Only fixed text is joined on, and the platform's
  // value is bound.
  auto st = db.prepare(std::string(kQuerySql) + (platform ? " AND platform = ?3" : ""));
  if (!st) return std::nullopt;
  st->bind(1, start).bind(2, end);
  if (platform) st->bind(3, *platform);
  auto more = st->step();
  // An aggregate without GROUP BY gives a row even when no order matches, so an empty period
  // returns a count of 0 and zero sums, not none.
  if (!more || !*more) return std::nullopt;
  CompletedTotals totals;
  auto count = st->int64(0);
  totals.count = count ? *count : 0;
  // Column 0 is the count, so each sum sits one column further on: sums[6], the gross profit, is
  // read from column 7.
  for (std::size_t i = 0; i < totals.sums.size(); ++i) totals.sums[i] = real_or_zero(*st, static_cast<int>(i) + 1);
  return totals;
}

double average_net_profit_or_zero(Database& db, std::string_view platform, std::string_view start,
                                  std::string_view end) {
  // An empty platform needs its own statement, since platform='' would match only orders stored
  // with an empty name.
  if (platform.empty()) return single_number(db, kAverageAllSql, {start, end});
  return single_number(db, kAveragePlatformSql, {start, end, platform});
}

double completed_revenue_or_zero(Database& db, std::string_view platform, std::string_view start,
                                 std::string_view end) {
  return single_number(db, kSettlementSql, {platform, start, end});
}

Result<Statement> open_overview_rows(Database& db, std::string_view lo, std::string_view hi) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kOverviewRowsSql));
  st.bind(1, lo).bind(2, hi);
  return st;
}

Result<std::vector<ExportRow>> read_export_rows(Database& db, std::string_view start, std::string_view end) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kExportSql));
  st.bind(1, start).bind(2, end);
  std::vector<ExportRow> rows;
  while (true) {
    ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) break;
    ExportRow row;
    auto platform = st.text(0);
    auto time = st.text(1);
    auto status = st.text(9);
    // Skips this row alone, whereas a failed step above ends the read and discards the rows
    // gathered so far.
    if (!platform || !time || !status) continue;
    row.platform = std::move(*platform);
    row.order_time = std::move(*time);
    row.order_status = std::move(*status);
    bool readable = true;
    // Records a failure in readable instead of putting 0 in its place as real_or_zero does. One
    // unreadable number therefore drops the whole row, and the file never shows a made-up zero.
    auto num = [&](int i, double& out) {
      auto v = st.real(i);
      if (!v)
        readable = false;
      else
        out = *v;
    };
    // The indexes follow the SELECT list of kExportSql, where 0, 1 and 9 are the texts read above.
    num(2, row.merchant_revenue);
    num(3, row.platform_fee);
    num(4, row.material_cost);
    num(5, row.delivery_cost);
    num(6, row.marketing_cost);
    num(7, row.gross_profit);
    num(8, row.net_profit);
    if (!readable) continue;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace velmora
