#include "workbench/dashboard_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace velmora {

namespace {

// Prepares a statement, binds the values to ?1, ?2, ... and steps to its
// first row; a statement without a row is an error too.
template <typename... Binds>
Result<Statement> first_row(Database& db, std::string_view sql, const Binds&... binds) {
  ASSIGN_OR_RETURN(auto stmt, db.prepare(sql));
  int pos = 1;
  (stmt.bind(pos++, binds), ...);
  ASSIGN_OR_RETURN(const bool more, stmt.step());
  if (!more) return fail(AppError::db_error("Query returned no rows"));
  return stmt;
}

// Returns the text of a column without copying it; valid until the next step.
std::string_view column_view(const Statement& row, int i) {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(row.raw(), i));
  return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(row.raw(), i)));
}

// Returns the text of a TEXT value without copying it; valid until the next
// step. For values taken with sqlite3_column_value under the DbState lock.
std::string_view value_text(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

// The dashboard reads each review of the two periods once and the negative
// dimension rows once, and sums the figures up in code; this keeps a call
// near one table scan however many figures there are. Each figure keeps the
// meaning of its own statement: the yes/no facts of a row are SQLite's own
// expressions (packed into the bits of column 0, where IS never gives NULL),
// the minutes to the first reply are SQLite's expression, the star bucket is
// SQLite's ROUND then CAST, and means are summed in row order as AVG sums.
enum RowFlag : std::int64_t {
  kInCurrent = 1,    // start <= created_at <= end of the current period
  kInPrevious = 2,   // ... of the previous period
  kGood = 4,         // main_type 好
  kBad = 8,          // main_type 差
  kReplied = 16,     // reply_text and replied_at both set
  kHasStars = 32,    // stars set (column 1)
};
constexpr std::string_view kDashboardRowsSql =
    "SELECT (created_at >= ?1 AND created_at <= ?2) + 2 * (created_at >= ?3 AND created_at <= ?4)\n"
    " + 4 * (main_type IS '好') + 8 * (main_type IS '差')\n"
    " + 16 * (reply_text IS NOT NULL AND replied_at IS NOT NULL) + 32 * (stars IS NOT NULL),\n"
    "stars,\n"
    "CASE WHEN replied_at IS NOT NULL AND replied_at > created_at THEN (replied_at - created_at) / 60.0 END,\n"
    "platform, rowid\n"
    "FROM reviews WHERE created_at >= ?5 AND created_at <= ?6";

// Returns CAST(ROUND(r) AS INTEGER) as SQLite computes it.
std::int64_t sqlite_round_to_integer(double r) {
  if (std::isnan(r)) return 0;  // never stored: SQLite keeps NaN as NULL
  constexpr double kLargest = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  if (r >= 0 && r < kLargest - 1)
    r = static_cast<double>(static_cast<std::int64_t>(r + 0.5));
  else if (r < 0 && -r < kLargest - 1)
    r = -static_cast<double>(static_cast<std::int64_t>(-r + 0.5));
  // Larger magnitudes are whole numbers already.
  if (r <= static_cast<double>(std::numeric_limits<std::int64_t>::min()))
    return std::numeric_limits<std::int64_t>::min();
  if (r >= kLargest) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

// Finds the rowids of reviews by their text id, for ids asked for in
// ascending order (SQLite's BINARY order, as "ORDER BY review_id" yields
// them): the review ids are stepped in the same order from the primary key's
// index, so that matching them is one merge of two sorted scans instead of a
// hash lookup per row, whose table outgrows the processor caches at 100 000
// reviews.
class ReviewRowids {
 public:
  static Result<ReviewRowids> open(Database& db) {
    ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT id, rowid FROM reviews ORDER BY id"));
    return ReviewRowids(std::move(stmt));
  }

  // Returns the rowid of the review whose id is `id` (byte for byte), or
  // none. `id` must not sort before the id of the previous call.
  Result<std::optional<std::int64_t>> find(std::string_view id) {
    for (;;) {
      if (!current_) {
        if (done_) return std::optional<std::int64_t>();
        ASSIGN_OR_RETURN(const bool more, stmt_.step());
        if (!more) {
          done_ = true;
          return std::optional<std::int64_t>();
        }
        // An id that is not text equals no text id.
        sqlite3_value* v = sqlite3_column_value(stmt_.raw(), 0);
        if (sqlite3_value_type(v) != SQLITE_TEXT) continue;
        current_ = value_text(v);
        rowid_ = sqlite3_column_int64(stmt_.raw(), 1);
      }
      const int order = current_->compare(id);
      if (order > 0) return std::optional<std::int64_t>();
      if (order == 0) return std::optional<std::int64_t>(rowid_);
      current_.reset();
    }
  }

 private:
  explicit ReviewRowids(Statement stmt) : stmt_(std::move(stmt)) {}

  Statement stmt_;
  std::optional<std::string_view> current_;  // valid until the next step
  std::int64_t rowid_ = 0;
  bool done_ = false;
};

// Values by review rowid, looked up in the ascending rowid order in which a
// scan of `reviews` steps its rows (any other order works too, slower).
// Several entries may share a rowid: find gives the first, and the others
// follow it.
template <typename V>
class ByRowid {
 public:
  // `entries` need not be sorted.
  explicit ByRowid(std::vector<std::pair<std::int64_t, V>> entries) : entries_(std::move(entries)) {
    std::sort(entries_.begin(), entries_.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  // Returns the index of the rowid's entry, or npos.
  std::size_t find(std::int64_t rowid) {
    // A few steps on from the last entry found, else a binary search.
    constexpr std::size_t kSteps = 8;
    std::size_t from = rowid < last_ ? 0 : cursor_;
    last_ = rowid;
    for (std::size_t k = 0; k < kSteps && from < entries_.size() && entries_[from].first < rowid; ++k) ++from;
    if (from < entries_.size() && entries_[from].first < rowid)
      from = static_cast<std::size_t>(std::lower_bound(entries_.begin() + static_cast<std::ptrdiff_t>(from),
                                                       entries_.end(), rowid,
                                                       [](const auto& e, std::int64_t r) { return e.first < r; }) -
                                      entries_.begin());
    cursor_ = from;
    return from < entries_.size() && entries_[from].first == rowid ? from : npos;
  }

  std::int64_t rowid(std::size_t i) const { return entries_[i].first; }
  const V& value(std::size_t i) const { return entries_[i].second; }

  static constexpr std::size_t npos = SIZE_MAX;

 private:
  std::vector<std::pair<std::int64_t, V>> entries_;  // by rowid
  std::size_t cursor_ = 0;
  std::int64_t last_ = INT64_MIN;
};

// The negative dimension rows: each names its review by rowid and a
// dimension (by index into `names`, or kUnreadable when its dim is not text).
// Read in review id order from the partial index of negative rows, and
// matched to the reviews' rowids in one merge with the primary key's index.
struct NegativeDimensions {
  static constexpr std::uint32_t kUnreadable = UINT32_MAX;
  std::vector<std::string> names;
  ByRowid<std::uint32_t> rows{{}};
  std::optional<AppError> unreadable;  // the read error of the first such dim
};

Result<NegativeDimensions> load_negative_dimensions(Database& db) {
  NegativeDimensions out;
  std::vector<std::pair<std::int64_t, std::uint32_t>> rows;
  ASSIGN_OR_RETURN(auto rowids, ReviewRowids::open(db));
  ASSIGN_OR_RETURN(auto stmt, db.prepare(kNegativeDimensionsSql));
  RETURN_IF_ERROR(stmt.for_each_row([&](Statement& row) -> Result<void> {
    // A review id that is not text equals no review id.
    sqlite3_value* review_id = sqlite3_column_value(row.raw(), 0);
    if (sqlite3_value_type(review_id) != SQLITE_TEXT) return {};
    ASSIGN_OR_RETURN(const auto rowid, rowids.find(value_text(review_id)));
    if (!rowid) return {};
    std::uint32_t dim = NegativeDimensions::kUnreadable;
    sqlite3_value* dim_value = sqlite3_column_value(row.raw(), 1);
    if (sqlite3_value_type(dim_value) == SQLITE_TEXT) {
      const std::string_view name = value_text(dim_value);
      auto known = std::find(out.names.begin(), out.names.end(), name);
      if (known == out.names.end()) known = out.names.insert(out.names.end(), std::string(name));
      dim = static_cast<std::uint32_t>(known - out.names.begin());
    } else if (!out.unreadable) {
      out.unreadable = row.text(1).error();  // an error only if its review is in the period
    }
    rows.emplace_back(*rowid, dim);
    return {};
  }));
  out.rows = ByRowid<std::uint32_t>(std::move(rows));
  return out;
}

using Periods = DashboardPeriods;

// What the pass over `reviews` sums up, and which negative dimension rows
// belong to reviews of the current period.
struct ReviewTally : DashboardTally {
  std::vector<bool> dimension_in_period;  // per entry of NegativeDimensions::rows

  void add_stars(double stars) {
    ++stars_n;
    stars_sum += stars;
    const std::int64_t star = sqlite_round_to_integer(stars);
    if (star >= 1 && star <= 5) ++star_dist[static_cast<std::size_t>(star - 1)];
  }

  void add_platform(std::string_view platform, bool is_good) {
    auto tally = std::find_if(platforms.begin(), platforms.end(),
                              [platform](const PlatformTally& t) { return t.platform == platform; });
    if (tally == platforms.end()) tally = platforms.insert(platforms.end(), PlatformTally{std::string(platform)});
    ++tally->total;
    tally->good += is_good;
  }

  // Marks the negative dimension rows of the review at `rowid`, one of the
  // current period.
  void mark_review(NegativeDimensions& negative, std::int64_t rowid) {
    if (negative.rows.empty()) return;
    if (dimension_in_period.empty()) dimension_in_period.assign(negative.rows.size(), false);
    for (std::size_t i = negative.rows.find(rowid); i < negative.rows.size() && negative.rows.rowid(i) == rowid; ++i)
      dimension_in_period[i] = true;
  }
};

// The reviews of either period, and perhaps some between them.
void bind_review_window(Statement& stmt, const Periods& p, int first) {
  stmt.bind(first, std::min(p.cur_start, p.prev_start)).bind(first + 1, std::max(p.cur_end, p.prev_end));
}

// The tally with every per-row fact worked out by SQLite: exact for any
// stored value, and the one that reports an unreadable platform.
Result<ReviewTally> tally_reviews_in_sql(Database& db, NegativeDimensions& negative, const Periods& p) {
  ASSIGN_OR_RETURN(auto stmt, db.prepare(kDashboardRowsSql));
  stmt.bind(1, p.cur_start).bind(2, p.cur_end).bind(3, p.prev_start).bind(4, p.prev_end);
  bind_review_window(stmt, p, 5);
  ReviewTally t;
  sqlite3_stmt* raw = stmt.raw();
  RETURN_IF_ERROR(stmt.for_each_row([&](Statement& row) -> Result<void> {
    const std::int64_t f = sqlite3_column_int64(raw, 0);
    const bool is_good = (f & kGood) != 0;
    if (f & kInPrevious) {
      ++t.prev_total;
      t.prev_good += is_good;
      t.prev_replied += (f & kReplied) != 0;
    }
    if (!(f & kInCurrent)) return {};
    ++t.total;
    t.good += is_good;
    t.bad += (f & kBad) != 0;
    t.replied += (f & kReplied) != 0;
    if (f & kHasStars) t.add_stars(sqlite3_column_double(raw, 1));
    if (row.column_type(2) != SQLITE_NULL) {  // replied after creation
      ++t.minutes_n;
      t.minutes_sum += sqlite3_column_double(raw, 2);
    }
    if (row.column_type(3) != SQLITE_TEXT) return fail(row.text(3).error());
    t.add_platform(column_view(row, 3), is_good);
    t.mark_review(negative, sqlite3_column_int64(raw, 4));
    return {};
  }));
  return t;
}

// The same rows in the same order, with the facts worked out here from the
// stored values, for rows as the application writes them: an integer
// created_at and replied_at, a numeric or missing stars, a text platform.
// None at the first other row (or any failure), so that the caller runs
// tally_reviews_in_sql instead; SQLite's expressions on such values
// (comparisons across storage classes, integer overflow, text read as a
// number) are left to SQLite.
std::optional<ReviewTally> tally_reviews_plain(Database& db, NegativeDimensions& negative, const Periods& p) {
  auto stmt = db.prepare("SELECT created_at, main_type, reply_text, replied_at, stars, platform, rowid FROM reviews "
                         "WHERE created_at >= ?1 AND created_at <= ?2");
  if (!stmt) return std::nullopt;  // tally_reviews_in_sql then runs and reports the failure
  bind_review_window(*stmt, p, 1);
  ReviewTally t;
  sqlite3_stmt* raw = stmt->raw();
  // Each column is taken once as a value and read through sqlite3_value_*,
  // which take no connection mutex (the column functions take it on every
  // call). Such reads are not thread-safe in SQLite's terms; the DbState
  // lock the caller holds is the only way to the connection.
  auto column = [raw](int i) { return sqlite3_column_value(raw, i); };
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::nullopt;
    if (!*more) break;
    sqlite3_value* created_value = column(0);
    if (sqlite3_value_type(created_value) != SQLITE_INTEGER) return std::nullopt;
    const std::int64_t created = sqlite3_value_int64(created_value);
    sqlite3_value* replied_value = column(3);
    const int replied_type = sqlite3_value_type(replied_value);
    if (replied_type != SQLITE_NULL && replied_type != SQLITE_INTEGER) return std::nullopt;
    // main_type IS '好' / '差': the same text, byte for byte.
    sqlite3_value* main_type = column(1);
    const std::string_view type_text = sqlite3_value_type(main_type) == SQLITE_TEXT ? value_text(main_type)
                                                                                    : std::string_view();
    const bool is_good = type_text == "好";
    const bool replied = sqlite3_value_type(column(2)) != SQLITE_NULL && replied_type != SQLITE_NULL;
    if (created >= p.prev_start && created <= p.prev_end) {
      ++t.prev_total;
      t.prev_good += is_good;
      t.prev_replied += replied;
    }
    if (created < p.cur_start || created > p.cur_end) continue;
    ++t.total;
    t.good += is_good;
    t.bad += type_text == "差";
    t.replied += replied;
    sqlite3_value* stars = column(4);
    const int stars_type = sqlite3_value_type(stars);
    if (stars_type == SQLITE_INTEGER || stars_type == SQLITE_FLOAT)
      t.add_stars(sqlite3_value_double(stars));
    else if (stars_type != SQLITE_NULL)
      return std::nullopt;
    if (replied_type == SQLITE_INTEGER) {
      const std::int64_t replied_at = sqlite3_value_int64(replied_value);
      std::int64_t seconds = 0;
      if (replied_at > created) {
        if (__builtin_sub_overflow(replied_at, created, &seconds)) return std::nullopt;
        ++t.minutes_n;
        t.minutes_sum += static_cast<double>(seconds) / 60.0;
      }
    }
    sqlite3_value* platform = column(5);
    if (sqlite3_value_type(platform) != SQLITE_TEXT) return std::nullopt;
    t.add_platform(value_text(platform), is_good);
    t.mark_review(negative, sqlite3_value_int64(column(6)));
  }
  return t;
}

}  // namespace

Result<DashboardTally> tally_dashboard(Database& db, const DashboardPeriods& periods) {
  ASSIGN_OR_RETURN(auto negative, load_negative_dimensions(db));
  std::optional<ReviewTally> plain = tally_reviews_plain(db, negative, periods);
  ReviewTally t;
  if (plain) {
    t = std::move(*plain);
  } else {
    ASSIGN_OR_RETURN(t, tally_reviews_in_sql(db, negative, periods));
  }
  std::vector<std::int64_t> dim_counts(negative.names.size(), 0);
  for (std::size_t i = 0; i < t.dimension_in_period.size(); ++i) {
    if (!t.dimension_in_period[i]) continue;
    const std::uint32_t dim = negative.rows.value(i);
    if (dim == NegativeDimensions::kUnreadable) return fail(std::move(*negative.unreadable));
    ++dim_counts[dim];
  }
  DashboardTally out = std::move(static_cast<DashboardTally&>(t));
  for (std::size_t i = 0; i < dim_counts.size(); ++i)
    if (dim_counts[i] > 0) out.negative_dimensions.push_back({negative.names[i], dim_counts[i]});
  return out;
}

Result<std::vector<SubTypeCount>> negative_tag_counts(Database& db, std::string_view dimension, std::int64_t since,
                                                      std::int64_t until) {
  ASSIGN_OR_RETURN(auto stmt,
                   db.prepare("SELECT rd.tag, COUNT(*) FROM review_dimensions rd\n"
                              "JOIN reviews r ON rd.review_id = r.id\n"
                              "WHERE rd.dim = ?1 AND rd.polarity='负' AND r.created_at >= ?2 AND r.created_at <= ?3\n"
                              "GROUP BY rd.tag ORDER BY COUNT(*) DESC"));
  stmt.bind(1, dimension).bind(2, since).bind(3, until);
  std::vector<SubTypeCount> out;
  RETURN_IF_ERROR(stmt.for_each_row([&out](Statement& row) -> Result<void> {
    ASSIGN_OR_RETURN(auto tag, row.text(0));
    ASSIGN_OR_RETURN(auto n, row.int64(1));
    out.push_back({std::move(tag), n});
    return {};
  }));
  return out;
}

// The texts are those of the reviews created since the window start. The
// dimension rows per review are counted first and each text is read once
// and weighted, so that the cost stays one pass over each table.
Result<void> for_each_weighted_review_text(Database& db, std::int64_t since, std::string_view polarity,
                                           const std::function<void(std::string_view, std::int64_t)>& add) {
  std::vector<std::pair<std::int64_t, std::int64_t>> weights;  // (review rowid, dimension rows)
  {
    // The rows per review id, in id order, matched to the reviews' rowids.
    // Without a polarity they come from the review-id index alone.
    ASSIGN_OR_RETURN(auto rowids, ReviewRowids::open(db));
    ASSIGN_OR_RETURN(auto dims, polarity.empty() ? db.prepare("SELECT review_id, COUNT(*) FROM review_dimensions "
                                                              "GROUP BY review_id ORDER BY review_id")
                                                 : db.prepare(kDimensionRowsOfPolaritySql));
    if (!polarity.empty()) dims.bind(1, polarity);
    RETURN_IF_ERROR(dims.for_each_row([&](Statement& row) -> Result<void> {
      sqlite3_value* review_id = sqlite3_column_value(row.raw(), 0);
      if (sqlite3_value_type(review_id) != SQLITE_TEXT) return {};  // equals no review id
      ASSIGN_OR_RETURN(const auto rowid, rowids.find(value_text(review_id)));
      if (rowid) weights.emplace_back(*rowid, sqlite3_column_int64(row.raw(), 1));
      return {};
    }));
  }
  ByRowid<std::int64_t> weight_of(std::move(weights));
  ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT rowid, raw_text FROM reviews WHERE created_at >= ?1"));
  stmt.bind(1, since);
  // The columns are read as values (the rowid aside), as in the dashboard.
  return stmt.for_each_row([&](Statement& row) -> Result<void> {
    std::int64_t weight = 0;
    if (!weight_of.empty()) {
      const std::size_t i = weight_of.find(sqlite3_column_int64(row.raw(), 0));
      if (i != ByRowid<std::int64_t>::npos) weight = weight_of.value(i);
    }
    if (polarity.empty() && weight == 0) weight = 1;
    if (weight == 0) return {};
    sqlite3_value* text = sqlite3_column_value(row.raw(), 1);
    if (sqlite3_value_type(text) != SQLITE_TEXT) return fail(row.text(1).error());
    add(value_text(text), weight);
    return {};
  });
}

std::int64_t generated_reply_count(Database& db, std::int64_t since) {
  auto row = first_row(db, "SELECT COUNT(*) FROM generate_stats WHERE created_at >= ?1", since);
  return row ? row->int64(0).value_or(0) : 0;
}

std::int64_t first_try_pass_count(Database& db, std::int64_t since) {
  auto row = first_row(db, "SELECT COALESCE(SUM(passed_first_try),0) FROM generate_stats WHERE created_at >= ?1",
                       since);
  return row ? row->int64(0).value_or(0) : 0;
}

std::optional<double> benchmark_average(Database& db, std::string_view category) {
  auto stmt = db.prepare("SELECT AVG(avg_score) FROM industry_benchmark WHERE category = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, category);
  auto more = stmt->step();
  if (!more || !*more) return std::nullopt;
  return stmt->opt_real(0).value_or(std::nullopt);
}

}  // namespace velmora
