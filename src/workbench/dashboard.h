// Review statistics and dashboards: figures over the reviews of a time
// window (the dashboard with the previous period beside it, negative tags of
// one dimension, the first-pass rate) and the industry benchmark of a shop
// category. All read-only; the statements are in dashboard_store.
//
// Windows come from the page as day counts or timestamps; the arithmetic on
// them saturates (util/saturating.h), so every signed 64-bit input answers.
// Each body reads the clock once and locks DbState only for its statements;
// the dashboard holds the lock across all of its statements so that one
// answer reflects one state of the database.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/error.h"
#include "db/connection.h"
#include "workbench/dashboard_store.h"

namespace velmora {

struct PlatformStat {
  std::string platform;
  std::int64_t total = 0;
  double good_rate = 0;
};

// The dashboard of one period beside the period just before it. Rates are
// percentages 0..100 (divided first, then multiplied by 100).
struct DashboardStats {
  std::int64_t total = 0;
  double good_rate = 0;
  double bad_rate = 0;
  double avg_score = 0;
  double prev_good_rate = 0;
  std::vector<DimensionCount> bad_dimensions;
  std::vector<PlatformStat> platform_stats;
  std::optional<double> avg_reply_minutes;
  double reply_rate = 0;
  double prev_reply_rate = 0;
  std::array<std::int64_t, 5> star_dist{};  // 1 star .. 5 stars
};

// Returns the dashboard figures of a tally: rates divided first, then
// multiplied by 100; dimensions by count, then name; platforms by name.
DashboardStats dashboard_stats_of(DashboardTally tally);

// Returns the dashboard of the last range_days days up to now.
Result<DashboardStats> dashboard(DbState& state, std::int64_t range_days);

// Returns the dashboard of [start_ts, end_ts]; Unknown when the end lies
// before the start or the span is 366 days or longer.
Result<DashboardStats> dashboard_range(DbState& state, std::int64_t start_ts, std::int64_t end_ts);

// Returns the negative tags of a dimension in the window, most frequent first.
Result<std::vector<SubTypeCount>> dashboard_dimension_detail(DbState& state, std::string_view dimension,
                                                             std::int64_t range_days);

// Returns the share (0..100) of generated replies in the window that passed
// on the first attempt; -1.0 when there are none. Never fails.
double first_pass_rate(DbState& state, std::int64_t range_days);

// Returns the mean benchmark score of a category; none for a blank or
// unknown category or on any database failure.
std::optional<double> benchmark_summary(DbState& state, std::string_view category);

// Returns the compact JSON of the dashboard record.
std::string dashboard_stats_json(const DashboardStats& stats);

}  // namespace velmora
