/*
 * Turns tallies of reviews into dashboard figures and answers the smaller statistics beside them.
 * Both dashboard entry points work out a current and a previous window, have the store tally them
 * under one lock, and pass the tally to dashboard_stats_of, which does no database work.
 * dashboard_stats_json then writes the finished record as text. The other queries follow the same
 * path on a smaller scale: take the time where they need it, lock, then ask the store.
 */
#include "workbench/dashboard.h"

#include <algorithm>
#include <utility>

#include "util/json.h"
#include "util/saturating.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// One second less than 366 days: the longest span dashboard_range accepts.
constexpr std::int64_t kMaxRangeSpan = 31'622'399;

// Returns the start of a window of `days` days that ends at `now`.
std::int64_t window_start(std::int64_t now, std::int64_t days) { return sat_sub(now, sat_mul(days, kSecondsPerDay)); }

// Returns (x ÷ n) × 100, or 0 when n is 0.
double percent(std::int64_t x, std::int64_t n) {
  // Converting before the division keeps the fraction: 3 of 8 gives 37.5, where integer division
  // would give 0.
  return n > 0 ? static_cast<double>(x) / static_cast<double>(n) * 100.0 : 0.0;
}

}  // namespace

DashboardStats dashboard_stats_of(DashboardTally t) {
  DashboardStats s;
  s.total = t.total;
  s.good_rate = percent(t.good, t.total);
  s.bad_rate = percent(t.bad, t.total);
  // The mean has its own divisor, stars_n, and not the total; with none counted it is 0.
  s.avg_score = t.stars_n > 0 ? t.stars_sum / static_cast<double>(t.stars_n) : 0.0;
  s.prev_good_rate = percent(t.prev_good, t.prev_total);
  s.reply_rate = percent(t.replied, t.total);
  s.prev_reply_rate = percent(t.prev_replied, t.prev_total);
  s.star_dist = t.star_dist;
  // Stays empty when no minutes were counted, so that "no figure" differs from an average of 0.
  if (t.minutes_n > 0) s.avg_reply_minutes = t.minutes_sum / static_cast<double>(t.minutes_n);
  // Most mentioned dimension first; equal counts by name.
  s.bad_dimensions = std::move(t.negative_dimensions);
  std::sort(s.bad_dimensions.begin(), s.bad_dimensions.end(),
            [](const auto& x, const auto& y) { return x.count != y.count ? x.count > y.count : x.dim < y.dim; });
  // Platforms in the order a grouping by platform yields them.
  std::sort(t.platforms.begin(), t.platforms.end(),
            [](const auto& x, const auto& y) { return x.platform < y.platform; });
  // Must follow the sort, because the names it compares are moved out here.
  for (auto& p : t.platforms) s.platform_stats.push_back({std::move(p.platform), p.total, percent(p.good, p.total)});
  return s;
}

// For 7 days d is 604800: the current window runs from now - 604800 to now, the previous one from
// now - 1209600 to now - 604800. One clock reading anchors all four bounds.
Result<DashboardStats> dashboard(DbState& state, std::int64_t range_days) {
  const std::int64_t now = unix_now();
  const std::int64_t d = sat_mul(range_days, kSecondsPerDay);
  const std::int64_t start = sat_sub(now, d);
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto tally, tally_dashboard(*db, {start, now, sat_sub(start, d), start}));
  return dashboard_stats_of(std::move(tally));
}

// The previous window has the same span and ends where this one starts: 1000 to 4600 is set beside
// -2600 to 1000. A span of 0 is accepted. Bounds too far apart for 64 bits saturate to a huge span
// and are refused, and both checks run before the lock is taken.
Result<DashboardStats> dashboard_range(DbState& state, std::int64_t start_ts, std::int64_t end_ts) {
  const std::int64_t span = sat_sub(end_ts, start_ts);
  if (span < 0) return fail(AppError::unknown("结束时间不能早于开始时间"));
  if (span > kMaxRangeSpan) return fail(AppError::unknown("自定义时段不能超过 365 天，请缩短范围"));
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto tally, tally_dashboard(*db, {start_ts, end_ts, sat_sub(start_ts, span), start_ts}));
  return dashboard_stats_of(std::move(tally));
}

Result<std::vector<SubTypeCount>> dashboard_dimension_detail(DbState& state, std::string_view dimension,
                                                             std::int64_t range_days) {
  const std::int64_t now = unix_now();
  const std::int64_t since = window_start(now, range_days);
  auto db = state.lock();
  return negative_tag_counts(*db, dimension, since, now);
}

// Both counts are taken under one lock, so they describe the same state. The early return avoids
// dividing by zero, and its -1.0 can't be confused with 0, which means replies exist but none
// passed at first try. With 3 of 4 passed the result is 75.
double first_pass_rate(DbState& state, std::int64_t range_days) {
  const std::int64_t since = window_start(unix_now(), range_days);
  auto db = state.lock();
  const std::int64_t count = generated_reply_count(*db, since);
  if (count <= 0) return -1.0;
  const std::int64_t passed = first_try_pass_count(*db, since);
  return static_cast<double>(passed) / static_cast<double>(count) * 100.0;
}

std::optional<double> benchmark_summary(DbState& state, std::string_view category) {
  auto db = state.lock();
  // A blank category is answered without running a statement.
  if (is_blank(category)) return std::nullopt;
  return benchmark_average(*db, category);
}

std::string dashboard_stats_json(const DashboardStats& s) {
  Json dims = Json::array();
  for (const auto& d : s.bad_dimensions) {
    Json o = Json::object();
    o["dim"] = d.dim;
    o["count"] = d.count;
    dims.push_back(std::move(o));
  }
  Json platforms = Json::array();
  for (const auto& p : s.platform_stats) {
    Json o = Json::object();
    o["platform"] = p.platform;
    o["total"] = p.total;
    o["good_rate"] = p.good_rate;
    platforms.push_back(std::move(o));
  }
  Json j = Json::object();
  j["total"] = s.total;
  j["good_rate"] = s.good_rate;
  j["bad_rate"] = s.bad_rate;
  j["avg_score"] = s.avg_score;
  j["prev_good_rate"] = s.prev_good_rate;
  j["bad_dimensions"] = std::move(dims);
  j["platform_stats"] = std::move(platforms);
  // A missing average is written as null, so the key is present in every record.
  j["avg_reply_minutes"] = s.avg_reply_minutes ? Json(*s.avg_reply_minutes) : Json(nullptr);
  j["reply_rate"] = s.reply_rate;
  j["prev_reply_rate"] = s.prev_reply_rate;
  j["star_dist"] = s.star_dist;
  return json_dump(j);
}

}  // namespace velmora
