#include "profit/reports.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "profit/dish_cost_table.h"
#include "profit/dish_names.h"
#include "profit/order_items.h"
#include "profit/report_store.h"
#include "profit/sql_aggregates.h"
#include "util/calendar.h"
#include "util/text.h"

namespace velmora {

namespace {

constexpr double kEstimatedFoodRate = 0.6;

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

std::pair<std::string, std::string> comparison_window(std::string_view start, std::string_view end) {
  std::int64_t d = days_between(start, end);
  if (d < 2) d = 1;
  std::string prev_end = shift_date(start, -1);
  std::string prev_start = shift_date(prev_end, 1 - d);
  return {std::move(prev_start), std::move(prev_end)};
}

namespace {

// The period query's count and sums of the completed orders, added up in
// the dish statistics' pass when it reads the same rows in the same order.
struct CompletedSums {
  std::int64_t count = 0;
  std::array<SqlSum, std::size(kDishRowSummedColumns)> sums;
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

  auto st = open_dish_rows(db, start, end, with_sums);
  if (!st) {  // no statistics and no sums, as the statements would give
    pass.completed.reset();
    return pass;
  }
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
      for (std::size_t i = 0; i < std::size(kDishRowSummedColumns); ++i)
        pass.completed->sums[i].add(sqlite3_column_value(st->raw(), kDishRowSummedColumns[i]));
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
  return average_net_profit_or_zero(db, platform, start, end);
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
  // The completed orders' count and sums; none when the sums cannot be had
  // (then every figure stays 0).
  std::optional<CompletedTotals> totals;
  if (pass.completed) {
    const CompletedSums& c = *pass.completed;
    // An overflowing integer sum fails the statement.
    if (std::none_of(c.sums.begin(), c.sums.end(), [](const SqlSum& x) { return x.failed(); })) {
      totals.emplace();
      totals->count = c.count;
      for (std::size_t i = 0; i < c.sums.size(); ++i) totals->sums[i] = c.sums[i].value();
    }
  } else {
    totals = read_completed_totals(db, start, end, platform);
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

SettlementCheck settlement_calibrate(Database& db, std::string_view platform, std::string_view start,
                                     std::string_view end, double settlement_revenue) {
  SettlementCheck c;
  c.platform = std::string(platform);
  c.period_start = std::string(start);
  c.period_end = std::string(end);
  c.reversed_revenue = completed_revenue_or_zero(db, platform, start, end);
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

}  // namespace velmora
