// The statements behind the review statistics: the one pass over the
// reviews of two periods that the dashboard sums up, the negative tags of a
// dimension, the review texts that word counts read, the first-pass figures
// of generated replies and the industry benchmark. All read-only.
//
// Every function runs on a connection the caller has locked (DbState) and
// finalises its statements before it returns. The scans read values straight
// from their statements and match rows by rowid in sorted merges, so that a
// call stays near one pass over each table at 100 000 reviews.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// The reads of dimension rows that the partial index of negative rows
// (idx_rd_negative, db/schema_reviews.cpp) serves alone: the dashboard's
// negative rows in review id order, and the word counts' rows per review of
// one polarity (?1), '负' for the negative counts. Their condition on
// polarity must stay the index's for SQLite to use it.
inline constexpr std::string_view kNegativeDimensionsSql =
    "SELECT review_id, dim FROM review_dimensions WHERE polarity='负' ORDER BY review_id";
inline constexpr std::string_view kDimensionRowsOfPolaritySql =
    "SELECT review_id, COUNT(*) FROM review_dimensions WHERE polarity = ?1 GROUP BY review_id ORDER BY review_id";

// The bounds of the current and the previous period, both ends included.
struct DashboardPeriods {
  std::int64_t cur_start, cur_end, prev_start, prev_end;
};

// The reviews of one platform in the current period, and how many are good.
struct PlatformTally {
  std::string platform;
  std::int64_t total = 0;
  std::int64_t good = 0;
};

// A dimension and how many negative rows of current-period reviews name it.
struct DimensionCount {
  std::string dim;
  std::int64_t count = 0;
};

// A negative tag of one dimension and how often it was found.
struct SubTypeCount {
  std::string sub_type;
  std::int64_t count = 0;
};

// What the dashboard's pass over `reviews` and the negative dimension rows
// sums up. Means are left as sums and counts, summed in row order as AVG
// sums them.
struct DashboardTally {
  std::int64_t total = 0, good = 0, bad = 0, replied = 0;
  std::int64_t prev_total = 0, prev_good = 0, prev_replied = 0;
  std::int64_t stars_n = 0, minutes_n = 0;
  double stars_sum = 0, minutes_sum = 0;
  std::array<std::int64_t, 5> star_dist{};  // 1 star .. 5 stars
  std::vector<PlatformTally> platforms;     // in the order first met
  std::vector<DimensionCount> negative_dimensions;  // counts above 0, in the order first met
};

// Returns the tally of both periods; DbError when a value of a counted row
// cannot be read (a platform or a negative dimension that is not text).
Result<DashboardTally> tally_dashboard(Database& db, const DashboardPeriods& periods);

// Returns the negative tags of a dimension on reviews created in
// [since, until], most frequent first.
Result<std::vector<SubTypeCount>> negative_tag_counts(Database& db, std::string_view dimension, std::int64_t since,
                                                      std::int64_t until);

// Calls `add(text, weight)` for the raw text of every review created since
// `since` that counts, weighted by how often joining it to its dimension
// rows would yield it: once per dimension row of `polarity`, or, with the
// empty polarity, once per dimension row and once when it has none. Reviews
// of weight 0 are skipped. DbError for a counted text that is not text.
Result<void> for_each_weighted_review_text(Database& db, std::int64_t since, std::string_view polarity,
                                           const std::function<void(std::string_view, std::int64_t)>& add);

// Returns how many replies were generated since `since`; 0 when the count
// cannot be read (the first-pass rate then reads as "none").
std::int64_t generated_reply_count(Database& db, std::int64_t since);

// Returns how many replies generated since `since` passed on the first
// attempt; 0 when the sum cannot be read.
std::int64_t first_try_pass_count(Database& db, std::int64_t since);

// Returns the mean benchmark score of a category; none for an unknown
// category or on any database failure (the summary is optional).
std::optional<double> benchmark_average(Database& db, std::string_view category);

}  // namespace velmora
