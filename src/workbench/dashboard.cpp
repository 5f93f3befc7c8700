#include "workbench/dashboard.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <sqlite3.h>

#include "core/args.h"
#include "util/json.h"
#include "util/saturating.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// One second less than 366 days: the longest span dashboard_range accepts.
constexpr std::int64_t kMaxRangeSpan = 31'622'399;
constexpr std::size_t kMaxWordTerms = 40;

// Returns the start of a window of `days` days that ends at `now`.
std::int64_t window_start(std::int64_t now, std::int64_t days) { return sat_sub(now, sat_mul(days, kSecondsPerDay)); }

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

// Returns (x ÷ n) × 100, or 0 when n is 0.
double percent(std::int64_t x, std::int64_t n) {
  return n > 0 ? static_cast<double>(x) / static_cast<double>(n) * 100.0 : 0.0;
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

constexpr std::string_view kNegativeDimensionsSql =
    "SELECT review_id, dim FROM review_dimensions WHERE polarity='负' ORDER BY review_id";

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

struct PlatformTally {
  std::string platform;
  std::int64_t total = 0;
  std::int64_t good = 0;
};

// The bounds of both periods, both ends included.
struct Periods {
  std::int64_t cur_start, cur_end, prev_start, prev_end;
};

// What the pass over `reviews` sums up.
struct ReviewTally {
  std::int64_t total = 0, good = 0, bad = 0, replied = 0;
  std::int64_t prev_total = 0, prev_good = 0, prev_replied = 0;
  std::int64_t stars_n = 0, minutes_n = 0;
  double stars_sum = 0, minutes_sum = 0;  // summed in row order, as AVG does
  std::array<std::int64_t, 5> star_dist{};
  std::vector<PlatformTally> platforms;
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
  if (!stmt) return std::nullopt;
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

Result<DashboardStats> compute_dashboard_stats(Database& db, std::int64_t cur_start, std::int64_t cur_end,
                                               std::int64_t prev_start, std::int64_t prev_end) {
  ASSIGN_OR_RETURN(auto negative, load_negative_dimensions(db));
  const Periods periods{cur_start, cur_end, prev_start, prev_end};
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

  DashboardStats s;
  s.total = t.total;
  s.good_rate = percent(t.good, t.total);
  s.bad_rate = percent(t.bad, t.total);
  s.avg_score = t.stars_n > 0 ? t.stars_sum / static_cast<double>(t.stars_n) : 0.0;
  s.prev_good_rate = percent(t.prev_good, t.prev_total);
  s.reply_rate = percent(t.replied, t.total);
  s.prev_reply_rate = percent(t.prev_replied, t.prev_total);
  s.star_dist = t.star_dist;
  if (t.minutes_n > 0) s.avg_reply_minutes = t.minutes_sum / static_cast<double>(t.minutes_n);
  // Most mentioned dimension first; equal counts by name.
  for (std::size_t i = 0; i < dim_counts.size(); ++i)
    if (dim_counts[i] > 0) s.bad_dimensions.push_back({negative.names[i], dim_counts[i]});
  std::sort(s.bad_dimensions.begin(), s.bad_dimensions.end(),
            [](const auto& x, const auto& y) { return x.count != y.count ? x.count > y.count : x.dim < y.dim; });
  // Platforms in the order a grouping by platform yields them.
  std::sort(t.platforms.begin(), t.platforms.end(),
            [](const auto& x, const auto& y) { return x.platform < y.platform; });
  for (auto& p : t.platforms) s.platform_stats.push_back({std::move(p.platform), p.total, percent(p.good, p.total)});
  return s;
}

Result<DashboardStats> dashboard(DbState& state, std::int64_t range_days) {
  const std::int64_t now = unix_now();
  const std::int64_t d = sat_mul(range_days, kSecondsPerDay);
  const std::int64_t start = sat_sub(now, d);
  auto db = state.lock();
  return compute_dashboard_stats(*db, start, now, sat_sub(start, d), start);
}

Result<DashboardStats> dashboard_range(DbState& state, std::int64_t start_ts, std::int64_t end_ts) {
  const std::int64_t span = sat_sub(end_ts, start_ts);
  if (span < 0) return fail(AppError::unknown("结束时间不能早于开始时间"));
  if (span > kMaxRangeSpan) return fail(AppError::unknown("自定义时段不能超过 365 天，请缩短范围"));
  auto db = state.lock();
  return compute_dashboard_stats(*db, start_ts, end_ts, sat_sub(start_ts, span), start_ts);
}

Result<std::vector<SubTypeCount>> dashboard_dimension_detail(DbState& state, std::string_view dimension,
                                                             std::int64_t range_days) {
  const std::int64_t now = unix_now();
  const std::int64_t since = window_start(now, range_days);
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto stmt,
                   db->prepare("SELECT rd.tag, COUNT(*) FROM review_dimensions rd\n"
                               "JOIN reviews r ON rd.review_id = r.id\n"
                               "WHERE rd.dim = ?1 AND rd.polarity='负' AND r.created_at >= ?2 AND r.created_at <= ?3\n"
                               "GROUP BY rd.tag ORDER BY COUNT(*) DESC"));
  stmt.bind(1, dimension).bind(2, since).bind(3, now);
  std::vector<SubTypeCount> out;
  RETURN_IF_ERROR(stmt.for_each_row([&out](Statement& row) -> Result<void> {
    ASSIGN_OR_RETURN(auto tag, row.text(0));
    ASSIGN_OR_RETURN(auto n, row.int64(1));
    out.push_back({std::move(tag), n});
    return {};
  }));
  return out;
}

namespace {

// True for the characters a term is made of: Unicode Alphabetic or a number
// category (Nd, Nl, No), and the CJK ideographs U+4E00..U+9FFF always.
bool is_term_char_uncached(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c >= 0x4E00 && c <= 0x9FFF) return true;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// is_term_char_uncached of every character of the Basic Multilingual Plane,
// one bit each (8 KiB), worked out once: review texts are nearly all made of
// these, and their punctuation would otherwise cost two ICU calls each.
class BmpTermChars {
 public:
  BmpTermChars() {
    for (char32_t c = 0; c < 0x10000; ++c)
      if (is_term_char_uncached(c)) bits_[c >> 6] |= std::uint64_t{1} << (c & 63);
  }
  bool contains(char32_t c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }

 private:
  std::array<std::uint64_t, 0x10000 / 64> bits_{};
};

bool is_term_char(char32_t c) {
  static const BmpTermChars bmp;
  return c < 0x10000 ? bmp.contains(c) : is_term_char_uncached(c);
}

// A term as two scalar values packed into one key (21 bits each). No term
// character is U+0000, so no key is 0.
using TermKey = std::uint64_t;

// Counts per term: an open-addressing table of (key, count) pairs, key 0
// marking an empty entry, at most half full. One review adds dozens of
// terms, nearly all of them already present, so a lookup that touches one
// cache line matters more than anything else here.
class TermCounts {
 public:
  void add(TermKey key, std::int64_t weight) {
    if ((size_ + 1) * 2 > entries_.size()) grow();
    Entry& e = entries_[find(key)];
    if (e.key == 0) {
      e.key = key;
      ++size_;
    }
    e.count += weight;
  }

  template <typename F>
  void for_each(F&& f) const {
    for (const Entry& e : entries_)
      if (e.key != 0) f(e.key, e.count);
  }

 private:
  struct Entry {
    TermKey key = 0;
    std::int64_t count = 0;
  };

  std::size_t find(TermKey key) const {
    const std::size_t mask = entries_.size() - 1;
    for (std::size_t i = (key * 0x9E3779B97F4A7C15ull) >> shift_;; i = (i + 1) & mask)
      if (entries_[i].key == key || entries_[i].key == 0) return i;
  }

  void grow() {
    std::vector<Entry> old = std::move(entries_);
    const std::size_t capacity = old.empty() ? 4096 : old.size() * 2;
    entries_.assign(capacity, Entry{});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (const Entry& e : old)
      if (e.key != 0) entries_[find(e.key)] = e;
  }

  std::vector<Entry> entries_;  // a power of two in size
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

// Adds `weight` to the count of every pair of neighbouring kept characters.
void count_terms(std::string_view text, std::int64_t weight, TermCounts& counts) {
  char32_t prev = 0;
  bool have_prev = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c = 0;
    if (b < 0x80) {
      c = b;
      ++i;
    } else {
      const std::size_t len = utf8_valid_sequence_length(text, i);
      if (len == 0) {  // a byte that starts no character is dropped like a symbol
        ++i;
        continue;
      }
      c = b & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      i += len;
    }
    if (!is_term_char(c)) continue;
    if (have_prev) counts.add((static_cast<TermKey>(prev) << 21) | c, weight);
    prev = c;
    have_prev = true;
  }
}

std::string term_text(TermKey key) {
  std::string s = encode_utf8(static_cast<char32_t>(key >> 21));
  s += encode_utf8(static_cast<char32_t>(key & 0x1FFFFF));
  return s;
}

}  // namespace

// The texts are those of the reviews created since the window start, each
// as often as joining it to its dimension rows would yield it: once per
// dimension row of the polarity asked for, or, with the empty polarity, once
// per dimension row and once when it has none. The rows per review are
// counted first and each text is read once and weighted, so that the cost
// stays one pass over each table.
Result<std::vector<WordCount>> word_freq(DbState& state, std::int64_t range_days, std::string_view polarity) {
  const std::int64_t since = window_start(unix_now(), range_days);
  auto db = state.lock();
  std::vector<std::pair<std::int64_t, std::int64_t>> weights;  // (review rowid, dimension rows)
  {
    // The rows per review id, in id order, matched to the reviews' rowids.
    // Without a polarity they come from the review-id index alone.
    ASSIGN_OR_RETURN(auto rowids, ReviewRowids::open(*db));
    ASSIGN_OR_RETURN(auto dims, polarity.empty()
                                    ? db->prepare("SELECT review_id, COUNT(*) FROM review_dimensions "
                                                  "GROUP BY review_id ORDER BY review_id")
                                    : db->prepare("SELECT review_id, COUNT(*) FROM review_dimensions "
                                                  "WHERE polarity = ?1 GROUP BY review_id ORDER BY review_id"));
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
  ASSIGN_OR_RETURN(auto stmt, db->prepare("SELECT rowid, raw_text FROM reviews WHERE created_at >= ?1"));
  stmt.bind(1, since);
  TermCounts counts;
  // The columns are read as values (the rowid aside), as in the dashboard.
  RETURN_IF_ERROR(stmt.for_each_row([&](Statement& row) -> Result<void> {
    std::int64_t weight = 0;
    if (!weight_of.empty()) {
      const std::size_t i = weight_of.find(sqlite3_column_int64(row.raw(), 0));
      if (i != ByRowid<std::int64_t>::npos) weight = weight_of.value(i);
    }
    if (polarity.empty() && weight == 0) weight = 1;
    if (weight == 0) return {};
    sqlite3_value* text = sqlite3_column_value(row.raw(), 1);
    if (sqlite3_value_type(text) != SQLITE_TEXT) return fail(row.text(1).error());
    count_terms(value_text(text), weight, counts);
    return {};
  }));
  std::vector<std::pair<TermKey, std::int64_t>> kept;
  counts.for_each([&kept](TermKey key, std::int64_t n) {
    if (n >= 2) kept.emplace_back(key, n);
  });
  // Highest count first; equal counts by code points, so an answer never
  // depends on the hash map's order.
  std::sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) {
    return x.second != y.second ? x.second > y.second : x.first < y.first;
  });
  if (kept.size() > kMaxWordTerms) kept.resize(kMaxWordTerms);
  std::vector<WordCount> out;
  out.reserve(kept.size());
  for (const auto& [key, n] : kept) out.emplace_back(term_text(key), n);
  return out;
}

double first_pass_rate(DbState& state, std::int64_t range_days) {
  const std::int64_t since = window_start(unix_now(), range_days);
  auto db = state.lock();
  auto count_row = first_row(*db, "SELECT COUNT(*) FROM generate_stats WHERE created_at >= ?1", since);
  const std::int64_t count = count_row ? count_row->int64(0).value_or(0) : 0;
  if (count <= 0) return -1.0;
  std::int64_t passed = 0;
  if (auto row = first_row(*db, "SELECT COALESCE(SUM(passed_first_try),0) FROM generate_stats WHERE created_at >= ?1",
                           since))
    passed = row->int64(0).value_or(0);
  return static_cast<double>(passed) / static_cast<double>(count) * 100.0;
}

std::optional<double> benchmark_summary(DbState& state, std::string_view category) {
  auto db = state.lock();
  if (is_blank(category)) return std::nullopt;
  auto stmt = db->prepare("SELECT AVG(avg_score) FROM industry_benchmark WHERE category = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, category);
  auto more = stmt->step();
  if (!more || !*more) return std::nullopt;
  return stmt->opt_real(0).value_or(std::nullopt);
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
  j["avg_reply_minutes"] = s.avg_reply_minutes ? Json(*s.avg_reply_minutes) : Json(nullptr);
  j["reply_rate"] = s.reply_rate;
  j["prev_reply_rate"] = s.prev_reply_rate;
  j["star_dist"] = s.star_dist;
  return json_dump(j);
}

namespace {

Answer respond_with_dashboard_stats(const Result<DashboardStats>& r) {
  if (!r) return answer_error(r.error());
  return Answer{true, dashboard_stats_json(*r)};
}

Answer respond_with_sub_type_counts(const Result<std::vector<SubTypeCount>>& r) {
  if (!r) return answer_error(r.error());
  Json arr = Json::array();
  for (const auto& c : *r) {
    Json o = Json::object();
    o["sub_type"] = c.sub_type;
    o["count"] = c.count;
    arr.push_back(std::move(o));
  }
  return answer_json(arr);
}

Answer respond_with_word_counts(const Result<std::vector<WordCount>>& r) {
  if (!r) return answer_error(r.error());
  Json arr = Json::array();
  for (const auto& [term, n] : *r) arr.push_back(Json::array({term, n}));
  return answer_json(arr);
}

}  // namespace

void register_analytics_commands(CommandList& table) {
  table.push_back({"dashboard", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto days = a.integer("rangeDays");
                     if (a.failed()) return a.failure_answer();
                     return respond_with_dashboard_stats(dashboard(st, days));
                   }});
  table.push_back({"dashboard_range", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto start = a.integer("startTs");
                     auto end = a.integer("endTs");
                     if (a.failed()) return a.failure_answer();
                     return respond_with_dashboard_stats(dashboard_range(st, start, end));
                   }});
  table.push_back({"dashboard_dimension_detail", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto dimension = a.text("dimension");
                     auto days = a.integer("rangeDays");
                     if (a.failed()) return a.failure_answer();
                     return respond_with_sub_type_counts(dashboard_dimension_detail(st, dimension, days));
                   }});
  table.push_back({"word_freq", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto days = a.integer("rangeDays");
                     auto polarity = a.text("polarity");
                     if (a.failed()) return a.failure_answer();
                     return respond_with_word_counts(word_freq(st, days, polarity));
                   }});
  table.push_back({"first_pass_rate", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto days = a.integer("rangeDays");
                     if (a.failed()) return a.failure_answer();
                     return to_answer(Result<double>(first_pass_rate(st, days)));
                   }});
  table.push_back({"benchmark_summary", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto category = a.text("category");
                     if (a.failed()) return a.failure_answer();
                     return to_answer(Result<std::optional<double>>(benchmark_summary(st, category)));
                   }});
}

}  // namespace velmora
