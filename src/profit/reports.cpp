#include "profit/reports.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "formats/whole_file.h"
#include "profit/dishes.h"
#include "profit/recalc.h"
#include "util/calendar.h"
#include "util/text.h"

namespace velmora {

namespace {

constexpr double kEstimatedFoodRate = 0.6;

// Rows of any other status count for no dish, so they are left out here.
// BETWEEN works out date(order_time) once per row. The second form also
// gives the columns the period query sums.
constexpr std::string_view kDishRowsSql =
    "SELECT items_json, merchant_revenue, order_status, platform FROM profit_orders "
    "WHERE order_status IN ('completed','refunded') AND date(order_time) BETWEEN ?1 AND ?2";
constexpr std::string_view kDishAndSumRowsSql =
    "SELECT items_json, merchant_revenue, order_status, platform, platform_fee, material_cost, delivery_cost, "
    "marketing_cost, fixed_allocation, gross_profit, net_profit FROM profit_orders "
    "WHERE order_status IN ('completed','refunded') AND date(order_time) BETWEEN ?1 AND ?2";
constexpr int kSummedColumns[] = {1, 4, 5, 6, 7, 8, 9, 10};  // in the order of kQuerySql's sums

constexpr std::string_view kAverageAllSql =
    "SELECT AVG(net_profit) FROM profit_orders WHERE order_status='completed' AND date(order_time) >= ?1 AND "
    "date(order_time) <= ?2";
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

constexpr std::string_view kSettlementSql =
    "SELECT COALESCE(SUM(merchant_revenue),0) FROM profit_orders WHERE platform=?1 AND order_status='completed' AND "
    "date(order_time) >= ?2 AND date(order_time) <= ?3";

constexpr std::string_view kExportSql =
    "SELECT platform, order_time, merchant_revenue, platform_fee, material_cost, delivery_cost, marketing_cost, "
    "gross_profit, net_profit, order_status FROM profit_orders WHERE date(order_time) >= ?1 AND date(order_time) <= "
    "?2 ORDER BY order_time";

constexpr std::string_view kExportHeader =
    "平台,订单时间,商家实收,平台佣金,食材成本,配送成本,推广成本,毛利,净利,状态\n";

// Returns a number of the current row, or 0 when it cannot be read.
double real_or_zero(const Statement& st, int i) {
  auto v = st.real(i);
  return v ? *v : 0.0;
}

// Runs a one-row statement and returns its first column, or 0 on any failure.
double single_number(Database& db, std::string_view sql, const std::vector<std::string_view>& params) {
  auto st = db.prepare(sql);
  if (!st) return 0;
  for (std::size_t i = 0; i < params.size(); ++i) st->bind(static_cast<int>(i + 1), params[i]);
  auto more = st->step();
  if (!more || !*more || st->is_null(0)) return 0;
  return real_or_zero(*st, 0);
}

std::string days_ago(std::int64_t n) { return format_iso_date(add_days(local_today(), -n)); }

std::pair<std::string, std::string> month_bounds(int year, int month) {
  const CivilDate first{year, month, 1};
  const CivilDate last{year, month, days_in_month(year, month)};
  return {format_iso_date(first), format_iso_date(last)};
}

// A losing dish's one-sentence advice, or none.
std::optional<std::string> dish_reason(const DishStat& s, double mean_price) {
  if (!(s.per_unit_profit < 0)) return std::nullopt;
  if (s.refund_rate > 0.1) return fmt::format("{} 退款率 {:.0f}%，先查后厨/出餐", s.name, s.refund_rate * 100);
  if (s.material_cost_ratio > 0.6)
    return fmt::format("{} 食材成本占售价 {:.0f}%，建议换配菜或涨 2 元", s.name, s.material_cost_ratio * 100);
  if (s.sales_share < 0.02) {
    // Cut toward zero; a value outside the 64-bit range saturates.
    std::int64_t portions = 0;
    if (std::isfinite(s.sales)) {
      const double t = std::trunc(s.sales);
      portions = t >= 9.2e18 ? INT64_MAX : t <= -9.2e18 ? INT64_MIN : static_cast<std::int64_t>(t);
    }
    return fmt::format("{} 一周只卖 {} 份，固定成本摊下来每份亏，卖不动就下架", s.name, portions);
  }
  if (mean_price > 0 && s.avg_price < 0.9 * mean_price)
    return fmt::format("{} 卖 {:.1f} 元，同类普遍 {:.1f} 元，涨 2 元顾客没感觉，利润能翻倍", s.name, s.avg_price,
                       mean_price);
  return std::nullopt;
}

// Sorts by gross profit, highest first, keeping the order of equal values.
void sort_by_gross_profit(std::vector<DishStat>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const DishStat& a, const DishStat& b) { return a.gross_profit > b.gross_profit; });
}

ActivityEvaluation make_evaluation(std::string_view platform, double act_avg, double prev_avg) {
  ActivityEvaluation e;
  e.platform = std::string(platform);
  e.act_avg = act_avg;
  e.prev_avg = prev_avg;
  e.diff = act_avg - prev_avg;
  e.verdict = e.diff >= 0 ? "继续做" : "建议取消或改小力度";
  e.text = fmt::format("{} 活动期单均净利 ¥{:.1f}，对比期 ¥{:.1f}（{}）", platform_display_name(platform), act_avg,
                       prev_avg, e.verdict);
  return e;
}

// The comparison window of evaluate_activity for [start, end].
std::pair<std::string, std::string> comparison_window(std::string_view start, std::string_view end) {
  std::int64_t d = days_between(start, end);
  if (d < 2) d = 1;
  std::string prev_end = shift_date(start, -1);
  std::string prev_start = shift_date(prev_end, 1 - d);
  return {std::move(prev_start), std::move(prev_end)};
}

// Shortest text that reads back to the same double, never with an exponent.
std::string shortest_fixed(double v) {
  std::array<char, 400> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf.data(), r.ptr);
}

// A text field of the export: a leading formula sign gets an apostrophe, and
// a field holding a comma, a double quote or a line break is quoted.
void append_text_field(std::string& out, std::string_view text) {
  std::string field;
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) field += '\'';
  field += text;
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string platform_display_name(std::string_view platform) {
  if (platform == "meituan") return "美团外卖";
  if (platform == "eleme") return "淘宝闪购";
  if (platform == "jd") return "京东外卖";
  if (platform == "wechat") return "微信小店";
  return std::string(platform);
}

std::string shift_date(std::string_view date, std::int64_t days) {
  return format_iso_date(add_days(date_or_today(date, local_today()), days));
}

namespace {

// SQLite's SUM() of one column, value by value in the order it visits the
// rows: integers add up exactly until one overflows (an error) or a value of
// another kind comes; the sum is then the double total.
class SqlSum {
 public:
  void add(sqlite3_value* v) {
    const int type = sqlite3_value_numeric_type(v);
    if (type == SQLITE_INTEGER)
      add_integer(sqlite3_value_int64(v));
    else if (type != SQLITE_NULL)
      add_real(sqlite3_value_double(v));
  }
  void add_integer(std::int64_t x) {
    ++count_;
    real_ += static_cast<double>(x);
    if (!approx_ && __builtin_add_overflow(int_, x, &int_)) approx_ = overflow_ = true;
  }
  void add_real(double x) {
    ++count_;
    real_ += x;
    approx_ = true;
  }
  // Number of values added (NULLs are skipped).
  std::int64_t count() const { return count_; }
  // The double total that AVG() divides by count().
  double real_total() const { return real_; }
  bool failed() const { return overflow_; }
  // COALESCE(SUM(column),0) as a double.
  double value() const {
    if (count_ == 0) return 0;
    return approx_ ? real_ : static_cast<double>(int_);
  }

 private:
  double real_ = 0;
  std::int64_t int_ = 0;
  std::int64_t count_ = 0;
  bool approx_ = false, overflow_ = false;
};

// The period query's count and sums of the completed orders, added up in
// the dish statistics' pass when it reads the same rows in the same order.
struct CompletedSums {
  std::int64_t count = 0;
  std::array<SqlSum, std::size(kSummedColumns)> sums;
};

// The dish statistics of [start, end], and the number of its refunded orders
// on `platform` (on every platform when none) as the period query counts them.
struct DishPass {
  std::vector<DishStat> stats;
  std::int64_t refunded = 0;
  std::optional<CompletedSums> completed;  // when asked for
};

DishPass dish_pass(Database& db, std::string_view start, std::string_view end,
                   const std::optional<std::string>& platform, bool with_sums) {
  DishPass pass;
  if (with_sums) pass.completed.emplace();
  struct Entry {
    DishStat stat;
    std::int64_t completed_orders = 0;
    std::int64_t refunded_orders = 0;
    std::int64_t last_order = -1;  // the order that last counted this name
    std::optional<DishCost> cost;   // of the name's dish, looked up when first sold
  };
  std::unordered_map<std::string, Entry> entries;
  std::unordered_map<std::string, std::int64_t> refunded_only;  // names seen in refunded orders, before any sale
  std::unordered_map<std::string, std::optional<DishCost>> cost_by_key;
  std::optional<DishCostTable> dishes;  // read when the first sold line needs it
  double total_qty = 0;

  auto st = db.prepare(with_sums ? kDishAndSumRowsSql : kDishRowsSql);
  if (!st) {
    pass.completed.reset();
    return pass;
  }
  st->bind(1, start).bind(2, end);
  std::int64_t order_no = 0;
  std::vector<std::string> refunded_names;
  std::vector<OrderItem> items;  // the current order's lines, storage reused
  // TEXT columns are read in place, without a copy.
  auto column = [&](int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st->raw(), i));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), i)));
  };
  while (true) {
    auto more = st->step();
    if (!more) pass.completed.reset();
    if (!more || !*more) break;
    ++order_no;
    // The statement leaves only TEXT 'completed' and 'refunded' statuses.
    const std::string_view status = column(2);
    const bool completed = status == "completed";
    const bool refunded = status == "refunded";
    const bool on_platform = !platform ||
                             (st->column_type(3) == SQLITE_TEXT && column(3) == std::string_view(*platform));
    if (refunded) {
      if (on_platform) ++pass.refunded;
    } else if (completed && pass.completed && on_platform) {
      ++pass.completed->count;
      for (std::size_t i = 0; i < std::size(kSummedColumns); ++i)
        pass.completed->sums[i].add(sqlite3_column_value(st->raw(), kSummedColumns[i]));
    }
    if (!completed && !refunded) continue;
    if (st->column_type(0) != SQLITE_TEXT) continue;
    const int rev_type = st->column_type(1);
    if (rev_type != SQLITE_FLOAT && rev_type != SQLITE_INTEGER) continue;
    if (!parse_order_items(column(0), items)) continue;

    if (refunded) {
      // Counts each name once per refunded order; names are matched exactly.
      refunded_names.clear();
      for (const auto& item : items) refunded_names.push_back(item.name);
      std::sort(refunded_names.begin(), refunded_names.end());
      refunded_names.erase(std::unique(refunded_names.begin(), refunded_names.end()), refunded_names.end());
      for (const auto& n : refunded_names) {
        if (auto it = entries.find(n); it != entries.end())
          ++it->second.refunded_orders;
        else
          ++refunded_only[n];
      }
      continue;
    }

    for (const auto& item : items) {
      total_qty += item.qty;
      auto [it, fresh] = entries.try_emplace(item.name);
      Entry& e = it->second;
      if (fresh) {
        e.stat.name = item.name;
        if (auto r = refunded_only.find(item.name); r != refunded_only.end()) {
          e.refunded_orders = r->second;
          refunded_only.erase(r);
        }
        std::string key = normalize_dish_name(item.name);
        auto c = cost_by_key.find(key);
        if (c == cost_by_key.end()) {
          if (!dishes) dishes = DishCostTable::load(db);
          auto cost = dishes->find(key);
          c = cost_by_key.emplace(std::move(key), cost).first;
        }
        e.cost = c->second;
      }
      if (e.last_order != order_no) {
        e.last_order = order_no;
        ++e.completed_orders;
      }
      e.stat.sales += item.qty;
      e.stat.revenue += item.qty * item.price;
      if (e.cost) {
        e.stat.material_cost += item.qty * e.cost->material_cost;
      } else {
        e.stat.material_cost += kEstimatedFoodRate * item.qty * item.price;
        e.stat.estimated = true;
      }
    }
  }

  const double divisor = total_qty > 0 ? total_qty : 1.0;
  std::vector<DishStat> list;
  list.reserve(entries.size());
  double price_sum = 0;
  for (auto& [name, e] : entries) {
    DishStat s = std::move(e.stat);
    s.gross_profit = s.revenue - s.material_cost;
    s.per_unit_profit = s.sales > 0 ? s.gross_profit / s.sales : 0;
    s.avg_price = s.sales > 0 ? s.revenue / s.sales : 0;
    s.material_cost_ratio = s.revenue > 0 ? s.material_cost / s.revenue : 0;
    s.sales_share = s.sales / divisor;
    const std::int64_t orders = e.completed_orders + e.refunded_orders;
    s.refund_rate = orders > 0 ? static_cast<double>(e.refunded_orders) / static_cast<double>(orders) : 0;
    price_sum += s.avg_price;
    list.push_back(std::move(s));
  }
  const double mean_price = list.empty() ? 0 : price_sum / static_cast<double>(list.size());
  for (auto& s : list) s.reason = dish_reason(s, mean_price);
  pass.stats = std::move(list);
  return pass;
}

}  // namespace

std::vector<DishStat> compute_dish_stats(Database& db, std::string_view start, std::string_view end) {
  return dish_pass(db, start, end, std::nullopt, false).stats;
}

double average_net_profit(Database& db, std::string_view platform, std::string_view start, std::string_view end) {
  if (platform.empty()) return single_number(db, kAverageAllSql, {start, end});
  return single_number(db, kAveragePlatformSql, {start, end, platform});
}

ActivityEvaluation evaluate_activity(Database& db, std::string_view platform, std::string_view start,
                                     std::string_view end) {
  const auto [prev_start, prev_end] = comparison_window(start, end);
  const double act = average_net_profit(db, platform, start, end);
  const double prev = average_net_profit(db, platform, prev_start, prev_end);
  return make_evaluation(platform, act, prev);
}

ProfitSummary profit_query_report(Database& db, std::string_view start, std::string_view end,
                                  const std::optional<std::string>& platform) {
  ProfitSummary s;
  s.start = std::string(start);
  s.end = std::string(end);
  s.platform = platform;
  // Over every platform the pass visits the rows as the sums statement would
  // (a scan of the table), so it adds them up itself. On one platform the
  // statement may visit them in the order of the platform index, and a sum of
  // doubles depends on the order: the statement adds them up.
  DishPass pass = dish_pass(db, start, end, platform, !platform);
  // The completed orders' count and sums in the order of kQuerySql's columns;
  // none when the sums cannot be had (then every figure stays 0).
  std::optional<std::pair<std::int64_t, std::array<double, std::size(kSummedColumns)>>> totals;
  if (pass.completed) {
    const CompletedSums& c = *pass.completed;
    // An overflowing integer sum fails the statement.
    if (std::none_of(c.sums.begin(), c.sums.end(), [](const SqlSum& x) { return x.failed(); })) {
      totals.emplace(c.count, std::array<double, std::size(kSummedColumns)>{});
      for (std::size_t i = 0; i < c.sums.size(); ++i) totals->second[i] = c.sums[i].value();
    }
  } else if (auto st = db.prepare(std::string(kQuerySql) + (platform ? " AND platform = ?3" : ""))) {
    st->bind(1, start).bind(2, end);
    if (platform) st->bind(3, *platform);
    if (auto more = st->step(); more && *more) {
      auto count = st->int64(0);
      totals.emplace(count ? *count : 0, std::array<double, std::size(kSummedColumns)>{});
      for (std::size_t i = 0; i < totals->second.size(); ++i)
        totals->second[i] = real_or_zero(*st, static_cast<int>(i) + 1);
    }
  }
  if (totals) {
    const auto& [count, sums] = *totals;
    s.order_count = count;
    s.total_revenue = sums[0];
    s.total_platform_fee = sums[1];
    s.total_material = sums[2];
    s.total_delivery = sums[3];
    s.total_marketing = sums[4];
    s.total_fixed = sums[5];
    s.gross_profit = sums[6];
    s.net_profit = sums[7];
    s.refund_rate = count >= 1 ? static_cast<double>(pass.refunded) / static_cast<double>(count) : 0;
  }
  auto dishes = std::move(pass.stats);
  sort_by_gross_profit(dishes);
  if (dishes.size() > 3) dishes.resize(3);
  s.top_dishes = std::move(dishes);
  return s;
}

namespace {

// A column value of the current row as SUM() and MAX() take it.
struct SqlNumber {
  int type = SQLITE_NULL;  // SQLite's numeric type of the value
  std::int64_t integer = 0;
  double real = 0;
};

SqlNumber number_at(const Statement& st, int i) {
  sqlite3_value* v = sqlite3_column_value(st.raw(), i);
  SqlNumber n;
  n.type = sqlite3_value_numeric_type(v);
  if (n.type == SQLITE_INTEGER)
    n.integer = sqlite3_value_int64(v);
  else if (n.type != SQLITE_NULL)
    n.real = sqlite3_value_double(v);
  return n;
}

// MAX() of a column, as far as it can be read as a number: none when every
// value is NULL or the largest is a text or a blob (they sort above numbers).
class SqlMax {
 public:
  void add(double v) {
    if (!max_ || v > *max_) max_ = v;
  }
  void add_beyond_numbers() { beyond_numbers_ = true; }
  std::optional<double> value() const { return beyond_numbers_ ? std::nullopt : max_; }

 private:
  std::optional<double> max_;
  bool beyond_numbers_ = false;
};

void add_number(SqlSum& sum, const SqlNumber& n) {
  if (n.type == SQLITE_INTEGER)
    sum.add_integer(n.integer);
  else if (n.type != SQLITE_NULL)
    sum.add_real(n.real);
}

// COALESCE(SUM(..),0) as its statement answers it; a failing sum counts as 0.
double sum_or_zero(const SqlSum& s) { return s.failed() ? 0 : s.value(); }

// AVG(..) of the values added, 0 when there were none.
double average_or_zero(const SqlSum& s) { return s.count() > 0 ? s.real_total() / static_cast<double>(s.count()) : 0; }

// The completed orders of the span that holds every window of the overview,
// read in one plain scan of the table: the order in which each of the
// overview's own sum statements visits its rows.
constexpr std::string_view kOverviewRowsSql =
    "SELECT date(order_time), platform, order_id_platform, net_profit, merchant_revenue, platform_fee, "
    "material_cost, delivery_cost, marketing_cost, fixed_allocation, marketing_estimated FROM profit_orders "
    "WHERE order_status='completed' AND date(order_time) BETWEEN ?1 AND ?2";

// An order that counts for a platform line or an activity window. Statements
// on the platform (its GROUP BY and the averages of one platform) go through
// the (platform, order_id_platform) index, so these orders are added up in
// that index's order rather than in the table's.
struct IndexedOrder {
  std::string platform;
  int id_class = 0;  // the order number's sort class in the index: NULL, number, text, blob
  std::string order_id;
  bool in_range = false, in_activity = false, in_comparison = false;
  SqlNumber net, revenue, fee, delivery, marketing;
  int estimated_type = SQLITE_NULL;
  double estimated = 0;
};

int sort_class(int type) {
  switch (type) {
    case SQLITE_NULL: return 0;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return 1;
    case SQLITE_TEXT: return 2;
    default: return 3;
  }
}

bool is_evaluated_platform(std::string_view p) { return p == "meituan" || p == "eleme" || p == "wechat" || p == "jd"; }

}  // namespace

ProfitOverview profit_overview_report(Database& db, std::string_view period) {
  const CivilDate today_date = local_today();
  const std::string today = format_iso_date(today_date);
  const std::string yesterday = days_ago(1);
  const auto [month_start, month_end] = month_bounds(today_date.year, today_date.month);
  const int prev_year = today_date.month == 1 ? today_date.year - 1 : today_date.year;
  const int prev_month = today_date.month == 1 ? 12 : today_date.month - 1;
  const auto [prev_month_start, prev_month_end] = month_bounds(prev_year, prev_month);

  std::string range_start = today, range_end = today;
  if (period == "month") {
    range_start = month_start;
    range_end = month_end;
  } else if (period == "week") {
    range_start = days_ago(6);
  }
  // The activity windows: the last seven days against the six before them.
  const std::string act_start = days_ago(6);
  const auto [cmp_start, cmp_end] = comparison_window(act_start, today);

  const std::string lo = std::min({range_start, month_start, prev_month_start, cmp_start, yesterday});
  const std::string hi = std::max({range_end, month_end, today});
  auto in = [](const std::string& d, const std::string& a, const std::string& b) { return d >= a && d <= b; };

  // Each figure is a SUM() in the order its statement visits the rows, so a
  // figure has the very bits of its statement: a sum of doubles depends on
  // the order of the additions.
  SqlSum today_net, yesterday_net, range_net, month_net, prev_month_net;
  SqlSum material, fee, marketing, delivery, fixed;
  std::vector<IndexedOrder> indexed;

  if (auto st = db.prepare(kOverviewRowsSql)) {
    st->bind(1, lo).bind(2, hi);
    std::string d;
    while (true) {
      auto more = st->step();
      if (!more) {
        // A read that fails partway gives no figure rather than a part of
        // one: each figure's statement would have failed, and counts as 0.
        for (SqlSum* x : {&today_net, &yesterday_net, &range_net, &month_net, &prev_month_net, &material, &fee,
                          &marketing, &delivery, &fixed})
          *x = SqlSum{};
        indexed.clear();
        break;
      }
      if (!*more) break;
      if (st->column_type(0) != SQLITE_TEXT) continue;
      d.assign(reinterpret_cast<const char*>(sqlite3_column_text(st->raw(), 0)),
               static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), 0)));
      const SqlNumber net = number_at(*st, 3);
      if (d == today) add_number(today_net, net);
      if (d == yesterday) add_number(yesterday_net, net);
      if (in(d, month_start, month_end)) add_number(month_net, net);
      if (in(d, prev_month_start, prev_month_end)) add_number(prev_month_net, net);
      const bool in_range = in(d, range_start, range_end);
      if (in_range) {
        add_number(range_net, net);
        add_number(material, number_at(*st, 6));
        add_number(fee, number_at(*st, 5));
        add_number(marketing, number_at(*st, 8));
        add_number(delivery, number_at(*st, 7));
        add_number(fixed, number_at(*st, 9));
      }
      // A platform that is no text cannot be read for a platform line, and
      // equals none of the evaluated platforms' keys.
      if (st->column_type(1) != SQLITE_TEXT) continue;
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st->raw(), 1));
      const std::string_view platform(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), 1)));
      const bool evaluated = is_evaluated_platform(platform);
      const bool in_activity = evaluated && in(d, act_start, today);
      const bool in_comparison = evaluated && in(d, cmp_start, cmp_end);
      if (!in_range && !in_activity && !in_comparison) continue;
      IndexedOrder o;
      o.platform = std::string(platform);
      o.id_class = sort_class(st->column_type(2));
      if (const void* id = sqlite3_column_blob(st->raw(), 2))
        o.order_id.assign(static_cast<const char*>(id), static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), 2)));
      o.in_range = in_range;
      o.in_activity = in_activity;
      o.in_comparison = in_comparison;
      o.net = net;
      o.revenue = number_at(*st, 4);
      o.fee = number_at(*st, 5);
      o.delivery = number_at(*st, 7);
      o.marketing = number_at(*st, 8);
      o.estimated_type = st->column_type(10);
      if (o.estimated_type == SQLITE_INTEGER || o.estimated_type == SQLITE_FLOAT)
        o.estimated = sqlite3_column_double(st->raw(), 10);
      indexed.push_back(std::move(o));
    }
  }
  // The index order: platform, then order number (a number sorts before a
  // text, a text before a blob; texts and blobs by their bytes).
  std::sort(indexed.begin(), indexed.end(), [](const IndexedOrder& a, const IndexedOrder& b) {
    if (int c = a.platform.compare(b.platform); c != 0) return c < 0;
    if (a.id_class != b.id_class) return a.id_class < b.id_class;
    return a.order_id < b.order_id;
  });

  ProfitOverview o;
  o.today_net = sum_or_zero(today_net);
  o.today_delta = o.today_net - sum_or_zero(yesterday_net);
  o.week_net = sum_or_zero(range_net);
  o.month_net = sum_or_zero(month_net);
  o.month_delta = o.month_net - sum_or_zero(prev_month_net);
  o.cost_breakdown = {{"食材", sum_or_zero(material)},
                      {"佣金", sum_or_zero(fee)},
                      {"推广", sum_or_zero(marketing)},
                      {"配送", sum_or_zero(delivery)},
                      {"固定", sum_or_zero(fixed)}};

  auto dishes = compute_dish_stats(db, range_start, range_end);
  sort_by_gross_profit(dishes);
  for (const auto& d : dishes) {
    if (o.bottom_dishes.size() >= 3) break;
    if (d.per_unit_profit < 0) o.bottom_dishes.push_back(d);
  }
  if (dishes.size() > 3) dishes.resize(3);
  o.top_dishes = std::move(dishes);

  // Platform lines and activity averages, one platform at a time.
  struct Activity {
    std::int64_t orders = 0;
    SqlSum act, cmp;
  };
  std::map<std::string, Activity, std::less<>> activity;
  bool platform_lines_failed = false;  // a failing group ends the grouped statement
  for (std::size_t i = 0; i < indexed.size();) {
    const std::string& key = indexed[i].platform;
    SqlSum r_sum, f_sum, d_sum, m_sum;
    SqlMax est;
    bool in_range = false;
    Activity act;
    std::size_t j = i;
    for (; j < indexed.size() && indexed[j].platform == key; ++j) {
      const IndexedOrder& x = indexed[j];
      if (x.in_range) {
        in_range = true;
        add_number(r_sum, x.revenue);
        add_number(f_sum, x.fee);
        add_number(d_sum, x.delivery);
        add_number(m_sum, x.marketing);
        if (x.estimated_type == SQLITE_TEXT || x.estimated_type == SQLITE_BLOB)
          est.add_beyond_numbers();
        else if (x.estimated_type != SQLITE_NULL)
          est.add(x.estimated);
      }
      if (x.in_activity) {
        ++act.orders;
        add_number(act.act, x.net);
      }
      if (x.in_comparison) add_number(act.cmp, x.net);
    }
    if (act.orders > 0) activity.emplace(key, std::move(act));
    i = j;
    if (!in_range || platform_lines_failed) continue;
    if (r_sum.failed() || f_sum.failed() || d_sum.failed() || m_sum.failed()) {
      platform_lines_failed = true;
      continue;
    }
    // A NULL maximum of marketing_estimated leaves the line out.
    const std::optional<double> e = est.value();
    if (!e) continue;
    const double r = r_sum.value(), f = f_sum.value(), d = d_sum.value(), m = m_sum.value();
    PlatformSummary s;
    s.name = platform_display_name(key);
    s.revenue = r;
    s.gross_profit = r - f - d - m;
    s.rate = r > 0 ? s.gross_profit / r * 100 : 0;
    s.marketing_estimated = *e > 0;
    if (r <= 0) {
      s.verdict = "无数据";
      s.reason = "暂无有效订单";
    } else {
      s.verdict = m > r - f - d ? "亏损" : "盈利";
      if (m / r >= 0.1)
        s.reason = fmt::format("推广费占 {:.0f}%，营销投入偏高，建议收缩投放", m / r * 100);
      else if (f / r >= 0.25)
        s.reason = fmt::format("平台抽成 {:.0f}%，费率偏高", f / r * 100);
      else if (r < 1000)
        s.reason = "单量偏少，可尝试提升曝光或客单价";
      else
        s.reason = "费率正常";
    }
    o.platforms.push_back(std::move(s));
  }
  std::stable_sort(o.platforms.begin(), o.platforms.end(),
                   [](const PlatformSummary& a, const PlatformSummary& b) { return a.gross_profit > b.gross_profit; });

  for (std::string_view key : {"meituan", "eleme", "wechat", "jd"}) {
    auto it = activity.find(key);
    if (it == activity.end()) continue;
    o.activity_advice.push_back(make_evaluation(key, average_or_zero(it->second.act), average_or_zero(it->second.cmp)));
  }
  std::vector<std::string> pieces;
  if (o.today_net >= 0)
    pieces.push_back(fmt::format("今天净赚 ¥{:.0f}", o.today_net));
  else
    pieces.push_back(fmt::format("今天亏了 ¥{:.0f}", -o.today_net));
  if (std::fabs(o.today_delta) >= 1)
    pieces.push_back(fmt::format("比昨天{} ¥{:.0f}", o.today_delta < 0 ? "少赚" : "多赚", std::fabs(o.today_delta)));
  if (!o.top_dishes.empty()) pieces.push_back(fmt::format("最赚的菜是{}", o.top_dishes.front().name));
  if (!o.bottom_dishes.empty()) pieces.push_back(fmt::format("{}在亏钱，建议看看定价", o.bottom_dishes.front().name));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) o.ai_sentence += "，";
    o.ai_sentence += pieces[i];
  }
  o.ai_sentence += "。";
  return o;
}

SettlementCheck settlement_calibrate(Database& db, std::string_view platform, std::string_view start,
                                     std::string_view end, double settlement_revenue) {
  SettlementCheck c;
  c.platform = std::string(platform);
  c.period_start = std::string(start);
  c.period_end = std::string(end);
  c.reversed_revenue = single_number(db, kSettlementSql, {platform, start, end});
  c.settlement_revenue = settlement_revenue;
  c.diff = settlement_revenue - c.reversed_revenue;
  c.diff_rate = settlement_revenue > 0 ? c.diff / settlement_revenue : 0;
  c.accurate = std::fabs(c.diff_rate) < 0.02;
  if (c.accurate) {
    c.reason = "估算准确，无需调整";
  } else if (c.diff > 0) {
    c.reason = fmt::format("反推实收比结算低 ¥{:.0f}（{:.1f}%），多半是推广费估低或退款漏算，建议更新{}月度推广费",
                           c.diff, c.diff_rate * 100, platform_display_name(platform));
  } else {
    c.reason = fmt::format("反推实收比结算高 ¥{:.0f}（{:.1f}%），多半是退款/赔付未计入，建议核对退款单", -c.diff,
                           -c.diff_rate * 100);
  }
  return c;
}

std::string profit_export_file_name(std::string_view start, std::string_view end) {
  auto digits = [](std::string_view s) {
    std::string out;
    for (char ch : s)
      if (ch >= '0' && ch <= '9') out += ch;
    return out;
  };
  return fmt::format("velmora_profit_{}_{}.{}", digits(start), digits(end), "csv");
}

std::string export_csv_line(const ExportRow& r) {
  std::string line;
  append_text_field(line, r.platform);
  line += ',';
  append_text_field(line, r.order_time);
  line += fmt::format(",{:.2f},{},{:.2f},{:.2f},{:.2f},{:.2f},{:.2f},", r.merchant_revenue,
                      shortest_fixed(r.platform_fee), r.material_cost, r.delivery_cost, r.marketing_cost,
                      r.gross_profit, r.net_profit);
  append_text_field(line, r.order_status);
  return line;
}

Result<std::string> export_profit_csv(Database& db, std::string_view start, std::string_view end,
                                      const std::string& dir) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kExportSql));
  st.bind(1, start).bind(2, end);

  std::string content(kExportHeader);
  while (true) {
    ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) break;
    ExportRow row;
    auto platform = st.text(0);
    auto time = st.text(1);
    auto status = st.text(9);
    if (!platform || !time || !status) continue;
    row.platform = std::move(*platform);
    row.order_time = std::move(*time);
    row.order_status = std::move(*status);
    bool readable = true;
    auto num = [&](int i, double& out) {
      auto v = st.real(i);
      if (!v)
        readable = false;
      else
        out = *v;
    };
    num(2, row.merchant_revenue);
    num(3, row.platform_fee);
    num(4, row.material_cost);
    num(5, row.delivery_cost);
    num(6, row.marketing_cost);
    num(7, row.gross_profit);
    num(8, row.net_profit);
    if (!readable) continue;
    content += export_csv_line(row);
    content += '\n';
  }

  const std::string path = (std::filesystem::path(dir) / profit_export_file_name(start, end)).string();
  // A private file beside the final name, then renamed over it; the error
  // is the system's text alone.
  auto written = replace_file(path, content, 0600);
  if (!written) return fail(AppError::io_error(written.error()));
  return path;
}

}  // namespace velmora
