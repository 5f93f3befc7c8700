#include "profit/overview_report.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <span>
#include <tuple>

#include "profit/report_store.h"
#include "profit/sql_aggregates.h"
#include "util/calendar.h"

namespace velmora {

namespace {

std::string days_ago(std::int64_t n) { return format_iso_date(add_days(local_today(), -n)); }

std::pair<std::string, std::string> month_bounds(int year, int month) {
  const CivilDate first{year, month, 1};
  const CivilDate last{year, month, days_in_month(year, month)};
  return {format_iso_date(first), format_iso_date(last)};
}

// The date windows of one overview, all inclusive.
struct OverviewWindows {
  std::string today, yesterday;
  std::string month_start, month_end, prev_month_start, prev_month_end;
  std::string range_start, range_end;  // the chosen period
  // The activity windows: the last seven days against the six before them.
  std::string act_start, cmp_start, cmp_end;
  std::string lo, hi;  // the span that holds every window
};

OverviewWindows overview_windows(std::string_view period) {
  OverviewWindows w;
  const CivilDate today_date = local_today();
  w.today = format_iso_date(today_date);
  w.yesterday = days_ago(1);
  std::tie(w.month_start, w.month_end) = month_bounds(today_date.year, today_date.month);
  const int prev_year = today_date.month == 1 ? today_date.year - 1 : today_date.year;
  const int prev_month = today_date.month == 1 ? 12 : today_date.month - 1;
  std::tie(w.prev_month_start, w.prev_month_end) = month_bounds(prev_year, prev_month);

  w.range_start = w.today;
  w.range_end = w.today;
  if (period == "month") {
    w.range_start = w.month_start;
    w.range_end = w.month_end;
  } else if (period == "week") {
    w.range_start = days_ago(6);
  }
  w.act_start = days_ago(6);
  std::tie(w.cmp_start, w.cmp_end) = comparison_window(w.act_start, w.today);

  w.lo = std::min({w.range_start, w.month_start, w.prev_month_start, w.cmp_start, w.yesterday});
  w.hi = std::max({w.range_end, w.month_end, w.today});
  return w;
}

bool in(const std::string& d, const std::string& a, const std::string& b) { return d >= a && d <= b; }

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

// What one scan of the completed orders gives: each figure is a SUM() in the
// order its statement visits the rows, so a figure has the very bits of its
// statement (a sum of doubles depends on the order of the additions).
struct OverviewScan {
  SqlSum today_net, yesterday_net, range_net, month_net, prev_month_net;
  SqlSum material, fee, marketing, delivery, fixed;
  std::vector<IndexedOrder> indexed;  // in the table's order
};

// Adds the net profit and the costs of the current row, dated `d`, to the
// figures whose windows hold it; returns whether it lies in the chosen range.
bool add_to_figures(OverviewScan& scan, const OverviewWindows& w, const Statement& st, const std::string& d,
                    const SqlNumber& net) {
  if (d == w.today) add_number(scan.today_net, net);
  if (d == w.yesterday) add_number(scan.yesterday_net, net);
  if (in(d, w.month_start, w.month_end)) add_number(scan.month_net, net);
  if (in(d, w.prev_month_start, w.prev_month_end)) add_number(scan.prev_month_net, net);
  const bool in_range = in(d, w.range_start, w.range_end);
  if (in_range) {
    add_number(scan.range_net, net);
    add_number(scan.material, number_at(st, 6));
    add_number(scan.fee, number_at(st, 5));
    add_number(scan.marketing, number_at(st, 8));
    add_number(scan.delivery, number_at(st, 7));
    add_number(scan.fixed, number_at(st, 9));
  }
  return in_range;
}

// The current row as an order of a platform line or an activity window, or
// none when it counts for neither.
std::optional<IndexedOrder> indexed_order(const OverviewWindows& w, const Statement& st, const std::string& d,
                                          const SqlNumber& net, bool in_range) {
  // A platform that is no text cannot be read for a platform line, and
  // equals none of the evaluated platforms' keys.
  if (st.column_type(1) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), 1));
  const std::string_view platform(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 1)));
  const bool evaluated = is_evaluated_platform(platform);
  const bool in_activity = evaluated && in(d, w.act_start, w.today);
  const bool in_comparison = evaluated && in(d, w.cmp_start, w.cmp_end);
  if (!in_range && !in_activity && !in_comparison) return std::nullopt;
  IndexedOrder o;
  o.platform = std::string(platform);
  o.id_class = sort_class(st.column_type(2));
  if (const void* id = sqlite3_column_blob(st.raw(), 2))
    o.order_id.assign(static_cast<const char*>(id), static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 2)));
  o.in_range = in_range;
  o.in_activity = in_activity;
  o.in_comparison = in_comparison;
  o.net = net;
  o.revenue = number_at(st, 4);
  o.fee = number_at(st, 5);
  o.delivery = number_at(st, 7);
  o.marketing = number_at(st, 8);
  o.estimated_type = st.column_type(10);
  if (o.estimated_type == SQLITE_INTEGER || o.estimated_type == SQLITE_FLOAT)
    o.estimated = sqlite3_column_double(st.raw(), 10);
  return o;
}

// Reads the completed orders of the span once. A read that fails partway
// gives no figure rather than a part of one: each figure's statement would
// have failed, and counts as 0; so does every figure when the rows cannot be
// had at all.
OverviewScan scan_overview_rows(Database& db, const OverviewWindows& w) {
  OverviewScan scan;
  auto st = open_overview_rows(db, w.lo, w.hi);
  if (!st) return scan;
  std::string d;
  while (true) {
    auto more = st->step();
    if (!more) return OverviewScan{};
    if (!*more) break;
    if (st->column_type(0) != SQLITE_TEXT) continue;
    d.assign(reinterpret_cast<const char*>(sqlite3_column_text(st->raw(), 0)),
             static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), 0)));
    const SqlNumber net = number_at(*st, 3);
    const bool in_range = add_to_figures(scan, w, *st, d, net);
    if (auto o = indexed_order(w, *st, d, net, in_range)) scan.indexed.push_back(std::move(*o));
  }
  return scan;
}

// Sorts into the index order: platform, then order number (a number sorts
// before a text, a text before a blob; texts and blobs by their bytes).
void sort_in_index_order(std::vector<IndexedOrder>& indexed) {
  std::sort(indexed.begin(), indexed.end(), [](const IndexedOrder& a, const IndexedOrder& b) {
    if (int c = a.platform.compare(b.platform); c != 0) return c < 0;
    if (a.id_class != b.id_class) return a.id_class < b.id_class;
    return a.order_id < b.order_id;
  });
}

// The net profit figures and the period's costs by kind.
void set_net_and_costs(ProfitOverview& o, const OverviewScan& scan) {
  o.today_net = sum_or_zero(scan.today_net);
  o.today_delta = o.today_net - sum_or_zero(scan.yesterday_net);
  o.week_net = sum_or_zero(scan.range_net);
  o.month_net = sum_or_zero(scan.month_net);
  o.month_delta = o.month_net - sum_or_zero(scan.prev_month_net);
  o.cost_breakdown = {{"食材", sum_or_zero(scan.material)},
                      {"佣金", sum_or_zero(scan.fee)},
                      {"推广", sum_or_zero(scan.marketing)},
                      {"配送", sum_or_zero(scan.delivery)},
                      {"固定", sum_or_zero(scan.fixed)}};
}

// The three most profitable dishes of the range and up to three losing ones.
void set_dishes(ProfitOverview& o, Database& db, const OverviewWindows& w) {
  auto dishes = compute_dish_stats(db, w.range_start, w.range_end);
  sort_by_gross_profit(dishes);
  for (const auto& d : dishes) {
    if (o.bottom_dishes.size() >= 3) break;
    if (d.per_unit_profit < 0) o.bottom_dishes.push_back(d);
  }
  if (dishes.size() > 3) dishes.resize(3);
  o.top_dishes = std::move(dishes);
}

// The net profit of a platform's orders in the activity window and in the
// comparison window.
struct Activity {
  std::int64_t orders = 0;
  SqlSum act, cmp;
};

// One platform's orders added up in index order: the sums of its line (the
// orders of the range) and its activity windows.
struct PlatformGroup {
  SqlSum revenue, fee, delivery, marketing;
  SqlMax estimated;
  bool in_range = false;
  Activity activity;
};

PlatformGroup sum_platform_group(std::span<const IndexedOrder> orders) {
  PlatformGroup g;
  for (const IndexedOrder& x : orders) {
    if (x.in_range) {
      g.in_range = true;
      add_number(g.revenue, x.revenue);
      add_number(g.fee, x.fee);
      add_number(g.delivery, x.delivery);
      add_number(g.marketing, x.marketing);
      if (x.estimated_type == SQLITE_TEXT || x.estimated_type == SQLITE_BLOB)
        g.estimated.add_beyond_numbers();
      else if (x.estimated_type != SQLITE_NULL)
        g.estimated.add(x.estimated);
    }
    if (x.in_activity) {
      ++g.activity.orders;
      add_number(g.activity.act, x.net);
    }
    if (x.in_comparison) add_number(g.activity.cmp, x.net);
  }
  return g;
}

// The platform's line with its verdict and reason; none when the maximum of
// its marketing_estimated is NULL (the grouped statement leaves it out).
std::optional<PlatformSummary> platform_line(const std::string& key, const PlatformGroup& g) {
  const std::optional<double> e = g.estimated.value();
  if (!e) return std::nullopt;
  const double r = g.revenue.value(), f = g.fee.value(), d = g.delivery.value(), m = g.marketing.value();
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
  return s;
}

// The platform lines, most profitable first, and each platform's activity
// windows, from the orders in index order.
void set_platforms(ProfitOverview& o, std::map<std::string, Activity, std::less<>>& activity,
                   const std::vector<IndexedOrder>& indexed) {
  bool platform_lines_failed = false;  // a failing group ends the grouped statement
  for (std::size_t i = 0; i < indexed.size();) {
    const std::string& key = indexed[i].platform;
    std::size_t j = i;
    while (j < indexed.size() && indexed[j].platform == key) ++j;
    PlatformGroup g = sum_platform_group(std::span(indexed).subspan(i, j - i));
    if (g.activity.orders > 0) activity.emplace(key, std::move(g.activity));
    i = j;
    if (!g.in_range || platform_lines_failed) continue;
    if (g.revenue.failed() || g.fee.failed() || g.delivery.failed() || g.marketing.failed()) {
      platform_lines_failed = true;
      continue;
    }
    if (auto line = platform_line(key, g)) o.platforms.push_back(std::move(*line));
  }
  std::stable_sort(o.platforms.begin(), o.platforms.end(),
                   [](const PlatformSummary& a, const PlatformSummary& b) { return a.gross_profit > b.gross_profit; });
}

// The promotion advice of the evaluated platforms that had orders in the
// activity window, in a fixed platform order.
void set_activity_advice(ProfitOverview& o, const std::map<std::string, Activity, std::less<>>& activity) {
  for (std::string_view key : {"meituan", "eleme", "wechat", "jd"}) {
    auto it = activity.find(key);
    if (it == activity.end()) continue;
    o.activity_advice.push_back(make_evaluation(key, average_or_zero(it->second.act), average_or_zero(it->second.cmp)));
  }
}

// The one sentence that sums the overview up.
std::string overview_sentence(const ProfitOverview& o) {
  std::vector<std::string> pieces;
  if (o.today_net >= 0)
    pieces.push_back(fmt::format("今天净赚 ¥{:.0f}", o.today_net));
  else
    pieces.push_back(fmt::format("今天亏了 ¥{:.0f}", -o.today_net));
  if (std::fabs(o.today_delta) >= 1)
    pieces.push_back(fmt::format("比昨天{} ¥{:.0f}", o.today_delta < 0 ? "少赚" : "多赚", std::fabs(o.today_delta)));
  if (!o.top_dishes.empty()) pieces.push_back(fmt::format("最赚的菜是{}", o.top_dishes.front().name));
  if (!o.bottom_dishes.empty()) pieces.push_back(fmt::format("{}在亏钱，建议看看定价", o.bottom_dishes.front().name));
  std::string sentence;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) sentence += "，";
    sentence += pieces[i];
  }
  sentence += "。";
  return sentence;
}

}  // namespace

ProfitOverview profit_overview_report(Database& db, std::string_view period) {
  const OverviewWindows windows = overview_windows(period);
  OverviewScan scan = scan_overview_rows(db, windows);
  sort_in_index_order(scan.indexed);

  ProfitOverview o;
  set_net_and_costs(o, scan);
  set_dishes(o, db, windows);
  std::map<std::string, Activity, std::less<>> activity;
  set_platforms(o, activity, scan.indexed);
  set_activity_advice(o, activity);
  o.ai_sentence = overview_sentence(o);
  return o;
}

}  // namespace velmora
