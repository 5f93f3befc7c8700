/*
 * Holds the SQL of the profit recalculation and the typed readers and writer around it. A run
 * opens its order walk, figures writer and day cost rows once and reuses the prepared statements,
 * resetting and binding them anew for each use. Failures differ in weight: an order that cannot be
 * read or written gives an error, an unreadable cost row is skipped, and marketing totals or day
 * counts that cannot be read come back as none, for which the run has a fallback.
 */
#include "profit/recalc_store.h"

namespace velmora {

namespace {

// The definition's order query, with one more column: whether the stored
// marketing flag is 0, which tells whether writing the order changes the
// platform's marketing ratio.
constexpr std::string_view kOrdersSql =
    "SELECT id, platform, order_time, merchant_revenue, platform_fee, delivery_fee, packing_fee, discount_amount, "
    "marketing_fee, items_json, order_status, marketing_estimated=0 FROM profit_orders "
    "WHERE date(order_time) >= ?1 AND date(order_time) <= ?2";
// The placeholders are numbered from left to right, so OrderFiguresWriter::write must bind in
// exactly this order, with the id as the tenth.
constexpr std::string_view kUpdateSql =
    "UPDATE profit_orders SET material_cost=?, delivery_cost=?, marketing_cost=?, gross_profit=?, gross_margin=?, "
    "fixed_allocation=?, net_profit=?, recalculated_at=?, marketing_estimated=? WHERE id=?";
// An aggregate without GROUP BY gives one row even when no order matches; COALESCE then makes both
// sums 0, and the run keeps its default ratio. Fees of 30 on revenue of 1000 give 0.03.
constexpr std::string_view kRatioSql =
    "SELECT COALESCE(SUM(marketing_fee),0), COALESCE(SUM(merchant_revenue),0) FROM profit_orders "
    "WHERE platform=?1 AND marketing_estimated=0 AND marketing_fee>0 AND merchant_revenue>0";
// Both bounds are inclusive and a NULL end_date leaves the cost open-ended. ?1 stands twice but is
// bound once.
constexpr std::string_view kFixedSql = "SELECT amount, period_type, start_date, end_date FROM fixed_costs "
                                       "WHERE start_date <= ?1 AND (end_date IS NULL OR end_date >= ?1)";
constexpr std::string_view kPeriodSql = "SELECT amount, start_date, end_date FROM custom_period_costs "
                                        "WHERE start_date <= ?1 AND (end_date IS NULL OR end_date >= ?1)";
// The completed orders of every day at once; the definition's per-day
// COUNT(*) ... WHERE date(order_time)=?1 is a lookup in these counts.
constexpr std::string_view kDayCountsSql = "SELECT date(order_time) FROM profit_orders WHERE order_status='completed'";

// The text fields come from text_view, so use them only while the statement stands on this row.
// The unused columns are still read because a value that cannot be read there must fail the order
// too.
Result<RecalcOrder> read_order(Statement& s) {
  RecalcOrder o;
  ASSIGN_OR_RETURN(o.id, s.int64(0));
  ASSIGN_OR_RETURN(o.platform, s.text_view(1));
  ASSIGN_OR_RETURN(o.order_time, s.text_view(2));
  ASSIGN_OR_RETURN(o.revenue, s.real(3));
  RETURN_IF_ERROR(s.real(4));  // platform_fee: read, not used
  ASSIGN_OR_RETURN(o.delivery_fee, s.real(5));
  RETURN_IF_ERROR(s.real(6));  // packing_fee: read, not used
  ASSIGN_OR_RETURN(o.discount, s.real(7));
  ASSIGN_OR_RETURN(o.marketing_fee, s.real(8));
  ASSIGN_OR_RETURN(o.items_json, s.text_view(9));
  ASSIGN_OR_RETURN(o.status, s.text_view(10));
  // Column 11 is the result of a comparison: 1 for a stored flag of 0, 0 for another value and
  // NULL for a NULL flag. NULL or a failed read leaves flag_is_zero false, which at worst makes
  // the run look up a ratio again.
  auto flag = s.opt_int64(11);
  o.flag_is_zero = flag && *flag && **flag == 1;
  return o;
}

}  // namespace

Result<RecalcOrders> RecalcOrders::open(Database& db, std::string_view start, std::string_view end) {
  ASSIGN_OR_RETURN(auto orders, db.prepare(kOrdersSql));
  orders.bind(1, start).bind(2, end);
  return RecalcOrders(std::move(orders));
}

Result<void> RecalcOrders::for_each(const std::function<Result<void>(const RecalcOrder&)>& each) {
  return st_.for_each_row([&](Statement& s) -> Result<void> {
    // The callback runs while this SELECT is still open, and the run updates the same table from
    // it. kUpdateSql sets none of the columns that the WHERE clause tests, so a write does not
    // move an order in or out of the range.
    ASSIGN_OR_RETURN(const RecalcOrder o, read_order(s));
    return each(o);
  });
}

Result<OrderFiguresWriter> OrderFiguresWriter::open(Database& db) {
  ASSIGN_OR_RETURN(auto update, db.prepare(kUpdateSql));
  return OrderFiguresWriter(std::move(update));
}

Result<void> OrderFiguresWriter::write(std::int64_t order_id, const OrderFigures& f) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
  // must come first.
  st_.reset();
  st_.bind(1, f.material).bind(2, f.delivery).bind(3, f.marketing).bind(4, f.gross).bind(5, f.margin);
  st_.bind(6, f.allocation).bind(7, f.net).bind(8, f.recalculated_at).bind(9, f.estimated).bind(10, order_id);
  return st_.run();
}

std::optional<MarketingTotals> read_marketing_totals(Database& db, std::string_view platform) {
  auto stmt = db.prepare(kRatioSql);
  if (!stmt) return std::nullopt;
  stmt->bind(1, platform);
  auto more = stmt->step();
  if (!more || !*more) return std::nullopt;
  auto fees = stmt->real(0);
  auto revenue = stmt->real(1);
  if (!fees || !revenue) return std::nullopt;
  return MarketingTotals{*fees, *revenue};
}

Result<DayCostRows> DayCostRows::open(Database& db) {
  ASSIGN_OR_RETURN(auto f, db.prepare(kFixedSql));
  ASSIGN_OR_RETURN(auto p, db.prepare(kPeriodSql));
  return DayCostRows(std::move(f), std::move(p));
}

Result<void> DayCostRows::for_each_fixed(std::string_view day,
                                         const std::function<void(double, const std::string&)>& add) {
  fixed_.reset();
  fixed_.bind(1, day);
  return fixed_.for_each_row([&](Statement& s) {
    auto amount = s.real(0);
    auto period = s.text(1);
    if (!amount || !period || !s.text(2) || !s.opt_text(3)) return;  // unreadable rows are skipped
    add(*amount, *period);
  });
}

Result<void> DayCostRows::for_each_periodic(
    std::string_view day,
    const std::function<void(double, const std::string&, const std::optional<std::string>&)>& add) {
  period_.reset();
  period_.bind(1, day);
  return period_.for_each_row([&](Statement& s) {
    auto amount = s.real(0);
    auto start = s.text(1);
    auto end = s.opt_text(2);
    // A NULL end_date is not a failure: it passes this test as an empty optional, and the run then
    // counts the length up to the day itself.
    if (!amount || !start || !end) return;
    add(*amount, *start, *end);
  });
}

std::optional<TextMap<std::int64_t>> completed_orders_by_day(Database& db) {
  auto stmt = db.prepare(kDayCountsSql);
  if (!stmt) return std::nullopt;
  TextMap<std::int64_t> counts;
  auto walked = stmt->for_each_row([&](Statement& s) {
    // date() gives NULL for a text it cannot read as a date; such an order counts toward no day.
    if (s.is_null(0)) return;
    if (auto d = s.text_view(0)) ++counts[std::string(*d)];
  });
  // Counts from a walk that broke off would be too low and would inflate each order's share of the
  // day's costs, so they are dropped.
  if (!walked) return std::nullopt;
  return counts;
}

// Outside a transaction SAVEPOINT opens one, and releasing that outermost savepoint commits it.
Result<void> begin_recalc_savepoint(Database& db) { return db.exec("SAVEPOINT profit_recalc"); }

Result<void> release_recalc_savepoint(Database& db) { return db.exec("RELEASE profit_recalc"); }

// ROLLBACK TO undoes the writes but leaves the savepoint open, so the RELEASE after it is needed
// to end the transaction.
void abandon_recalc_savepoint(Database& db) {
  (void)db.exec("ROLLBACK TO profit_recalc");
  (void)db.exec("RELEASE profit_recalc");
}

}  // namespace velmora
