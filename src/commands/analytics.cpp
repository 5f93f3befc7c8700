/*
 * Answers the six analytics commands from the reviews, review_dimensions, generate_stats and
 * industry_benchmark tables. A command body reads its arguments, stops if one failed, and calls a
 * query function, which takes the DbState lock for its reads; the result is then turned into a
 * JSON answer. Both dashboard commands only work out two adjacent periods and share
 * compute_dashboard_stats for the rest. Some read errors end a call, while others are replaced by
 * a fallback value, so check which kind a query belongs to before changing it.
 */
#include "commands/analytics.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>

#include <sqlite3.h>

#include "commands/args.h"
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
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  // The fold over the comma operator runs strictly left to right, so the first value is bound to
  // ?1, the second to ?2 and so on; the SQL has to number its parameters in the order of the
  // arguments.
  int pos = 1;
  (stmt->bind(pos++, binds), ...);
  auto more = stmt->step();
  if (!more) return fail(std::move(more.error()));
  if (!*more) return fail(AppError::db_error("Query returned no rows"));
  // The statement is handed over standing on its first row, so the caller reads columns at once;
  // another step would move past that row.
  return std::move(*stmt);
}

// Returns column 0 of the first row as an integer.
Result<std::int64_t> count_in(Database& db, std::string_view sql, std::int64_t a, std::int64_t b) {
  auto row = first_row(db, sql, a, b);
  if (!row) return fail(std::move(row.error()));
  return row->int64(0);
}

// Returns (x ÷ n) × 100, or 0 when n is 0.
double percent(std::int64_t x, std::int64_t n) {
  // Both counts become double before the division, since integer division would cut 3 of 4 down to
  // 0. Here 3 of 4 gives 75.0.
  return n > 0 ? static_cast<double>(x) / static_cast<double>(n) * 100.0 : 0.0;
}

// Like the other review queries of the dashboard, this one includes both ends of the period: a
// review created exactly at ?1 or at ?2 counts.
constexpr std::string_view kCountSql = "SELECT COUNT(*) FROM reviews WHERE created_at >= ?1 AND created_at <= ?2";
constexpr std::string_view kGoodSql =
    "SELECT COUNT(*) FROM reviews WHERE created_at >= ?1 AND created_at <= ?2 AND main_type='好'";
constexpr std::string_view kBadSql =
    "SELECT COUNT(*) FROM reviews WHERE created_at >= ?1 AND created_at <= ?2 AND main_type='差'";
// AVG over no rows is NULL, which COALESCE turns into 0, so a period without rated reviews has an
// average of 0.
constexpr std::string_view kAvgStarsSql =
    "SELECT COALESCE(AVG(stars),0) FROM reviews WHERE created_at >= ?1 AND created_at <= ?2 AND stars IS NOT NULL";
// Unlike COUNT, SUM over no rows yields NULL rather than 0, so this column has to be read as an
// optional value.
constexpr std::string_view kPrevGoodSql =
    "SELECT SUM(CASE WHEN main_type='好' THEN 1 ELSE 0 END) FROM reviews WHERE created_at >= ?1 AND created_at <= ?2";
constexpr std::string_view kRepliedSql =
    "SELECT COUNT(*) FROM reviews WHERE created_at >= ?1 AND created_at <= ?2 AND reply_text IS NOT NULL AND "
    "replied_at IS NOT NULL";
// Fractional ratings are rounded to whole stars before grouping: 4.4 joins the 4-star group and
// 4.5 the 5-star group. The cast makes the group key an integer, which the reader expects.
constexpr std::string_view kStarDistSql =
    "SELECT CAST(ROUND(stars) AS INTEGER) AS s, COUNT(*) FROM reviews WHERE created_at >= ?1 AND created_at <= ?2 "
    "AND stars IS NOT NULL GROUP BY s";
// The count is of review_dimensions rows, not of reviews: a review with negative rows in three
// dimensions adds one to each of the three.
constexpr std::string_view kBadDimensionsSql =
    "SELECT rd.dim, COUNT(*) FROM review_dimensions rd\n"
    "JOIN reviews r ON rd.review_id = r.id\n"
    "WHERE rd.polarity='负' AND r.created_at >= ?1 AND r.created_at <= ?2\n"
    "GROUP BY rd.dim ORDER BY COUNT(*) DESC";
constexpr std::string_view kPlatformSql =
    "SELECT platform, COUNT(*), SUM(CASE WHEN main_type='好' THEN 1 ELSE 0 END)\n"
    "FROM reviews WHERE created_at >= ?1 AND created_at <= ?2 GROUP BY platform";
// Dividing by 60.0 keeps the fraction, so a reply after 90 seconds counts as 1.5 minutes. Replies
// not later than the review itself are left out, and a period without a usable reply yields NULL.
constexpr std::string_view kReplyMinutesSql =
    "SELECT AVG((replied_at - created_at) / 60.0) FROM reviews\n"
    "WHERE created_at >= ?1 AND created_at <= ?2\n"
    "AND replied_at IS NOT NULL AND replied_at > created_at";

// Runs a grouped statement over [a, b] and hands each row to `on_row`, which
// returns an empty result or the row's read error.
template <typename OnRow>
Result<void> each_row(Database& db, std::string_view sql, std::int64_t a, std::int64_t b, OnRow&& on_row) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, a).bind(2, b);
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    // The first row that cannot be read ends the scan, and its error becomes the result; rows
    // handed over earlier have already changed what on_row writes to.
    if (auto r = on_row(*stmt); !r) return r;
  }
}

}  // namespace

// Works on a Database the caller has already locked and takes no lock itself. Errors in the total,
// good and bad counts or in the three grouped queries end the call, because the answer would be
// misleading without them; the remaining figures have fallbacks.
Result<DashboardStats> compute_dashboard_stats(Database& db, std::int64_t cur_start, std::int64_t cur_end,
                                               std::int64_t prev_start, std::int64_t prev_end) {
  DashboardStats s;
  auto total = count_in(db, kCountSql, cur_start, cur_end);
  if (!total) return fail(std::move(total.error()));
  auto good = count_in(db, kGoodSql, cur_start, cur_end);
  if (!good) return fail(std::move(good.error()));
  auto bad = count_in(db, kBadSql, cur_start, cur_end);
  if (!bad) return fail(std::move(bad.error()));
  s.total = *total;
  // A failed query leaves avg_score at its initial value, and an unreadable column gives 0.0;
  // neither ends the call.
  if (auto row = first_row(db, kAvgStarsSql, cur_start, cur_end)) s.avg_score = row->real(0).value_or(0.0);

  // The previous period and the replied counts fall back to 0 on any failure.
  const std::int64_t prev_total = count_in(db, kCountSql, prev_start, prev_end).value_or(0);
  std::int64_t prev_good = 0;
  // The two value_or calls cover different cases: the outer Result turns a read error into an
  // empty optional, and the inner optional turns that, or the NULL of a period without reviews,
  // into 0.
  if (auto row = first_row(db, kPrevGoodSql, prev_start, prev_end))
    prev_good = row->opt_int64(0).value_or(std::nullopt).value_or(0);
  const std::int64_t prev_replied = count_in(db, kRepliedSql, prev_start, prev_end).value_or(0);
  const std::int64_t replied = count_in(db, kRepliedSql, cur_start, cur_end).value_or(0);

  // The good and bad rates need not add up to 100, because reviews with another main_type, or
  // none, still count in the total. With 10 reviews, 6 good and 1 bad, the rates are 60 and 10.
  s.good_rate = percent(*good, s.total);
  s.bad_rate = percent(*bad, s.total);
  s.prev_good_rate = percent(prev_good, prev_total);
  s.reply_rate = percent(replied, s.total);
  s.prev_reply_rate = percent(prev_replied, prev_total);

  auto stars = each_row(db, kStarDistSql, cur_start, cur_end, [&s](const Statement& row) -> Result<void> {
    auto star = row.int64(0);
    if (!star) return fail(std::move(star.error()));
    auto n = row.int64(1);
    if (!n) return fail(std::move(n.error()));
    // Star n goes to slot n - 1, so 5 stars land in slot 4. The check keeps the index within 0 to
    // 4; other rounded ratings are dropped, so the slots can add up to less than the total.
    if (*star >= 1 && *star <= 5) s.star_dist[static_cast<std::size_t>(*star - 1)] = *n;
    return {};
  });
  if (!stars) return fail(std::move(stars.error()));

  auto dims = each_row(db, kBadDimensionsSql, cur_start, cur_end, [&s](const Statement& row) -> Result<void> {
    auto dim = row.text(0);
    if (!dim) return fail(std::move(dim.error()));
    auto n = row.int64(1);
    if (!n) return fail(std::move(n.error()));
    // Appending keeps the order of the SQL, with the most frequent dimension first.
    s.bad_dimensions.push_back({std::move(*dim), *n});
    return {};
  });
  if (!dims) return fail(std::move(dims.error()));

  auto platforms = each_row(db, kPlatformSql, cur_start, cur_end, [&s](const Statement& row) -> Result<void> {
    auto platform = row.text(0);
    if (!platform) return fail(std::move(platform.error()));
    auto n = row.int64(1);
    if (!n) return fail(std::move(n.error()));
    // A group has at least one row and the CASE yields 1 or 0 for each, so this SUM is never NULL
    // and a plain integer read is enough.
    auto good_n = row.int64(2);
    if (!good_n) return fail(std::move(good_n.error()));
    s.platform_stats.push_back({std::move(*platform), *n, percent(*good_n, *n)});
    return {};
  });
  if (!platforms) return fail(std::move(platforms.error()));

  // NULL, a read error and a failed query all leave avg_reply_minutes empty, which stays distinct
  // from an average of 0.
  if (auto row = first_row(db, kReplyMinutesSql, cur_start, cur_end))
    s.avg_reply_minutes = row->opt_real(0).value_or(std::nullopt);
  return s;
}

// Compares the last range_days days with the equally long period just before. For 7 days, d is
// 604800: the current period starts at now - 604800 and the previous one at now - 1209600. The
// saturating helpers keep an extreme day count from overflowing.
Result<DashboardStats> dashboard(DbState& state, std::int64_t range_days) {
  const std::int64_t now = unix_now();
  const std::int64_t d = sat_mul(range_days, kSecondsPerDay);
  const std::int64_t start = sat_sub(now, d);
  auto db = state.lock();
  return compute_dashboard_stats(*db, start, now, sat_sub(start, d), start);
}

Result<DashboardStats> dashboard_range(DbState& state, std::int64_t start_ts, std::int64_t end_ts) {
  // The saturating subtraction matters for the checks below: with plain arithmetic, two far-apart
  // timestamps could overflow instead of showing up as a span that is too long.
  const std::int64_t span = sat_sub(end_ts, start_ts);
  if (span < 0) return fail(AppError::unknown("结束时间不能早于开始时间"));
  if (span > kMaxRangeSpan) return fail(AppError::unknown("自定义时段不能超过 365 天，请缩短范围"));
  auto db = state.lock();
  // The previous period has the same span and ends where this one starts. For 1000000 to 1086400
  // the span is 86400, so the previous period runs from 913600 to 1000000. Equal start and end
  // times are accepted and give a span of 0.
  return compute_dashboard_stats(*db, start_ts, end_ts, sat_sub(start_ts, span), start_ts);
}

// Breaks one dimension's negative rows down by tag, the most frequent tag first. A dimension
// without such rows gives an empty list, not an error.
Result<std::vector<SubTypeCount>> dashboard_dimension_detail(DbState& state, std::string_view dimension,
                                                             std::int64_t range_days) {
  const std::int64_t now = unix_now();
  const std::int64_t since = window_start(now, range_days);
  auto db = state.lock();
  auto stmt = db->prepare(
      "SELECT rd.tag, COUNT(*) FROM review_dimensions rd\n"
      "JOIN reviews r ON rd.review_id = r.id\n"
      "WHERE rd.dim = ?1 AND rd.polarity='负' AND r.created_at >= ?2 AND r.created_at <= ?3\n"
      "GROUP BY rd.tag ORDER BY COUNT(*) DESC");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, dimension).bind(2, since).bind(3, now);
  std::vector<SubTypeCount> out;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return out;
    auto tag = stmt->text(0);
    if (!tag) return fail(std::move(tag.error()));
    auto n = stmt->int64(1);
    if (!n) return fail(std::move(n.error()));
    out.push_back({std::move(*tag), *n});
  }
}

namespace {

// True for the characters a term is made of: Unicode Alphabetic or a number
// category (Nd, Nl, No), and the CJK ideographs U+4E00..U+9FFF always.
bool is_term_char(char32_t c) {
  // ASCII is settled here without calling ICU; the result is the one ICU's properties would give,
  // since only letters and digits qualify below 0x80.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c >= 0x4E00 && c <= 0x9FFF) return true;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A term as two scalar values packed into one key (21 bits each).
using TermKey = std::uint64_t;
using TermCounts = std::unordered_map<TermKey, std::int64_t>;

// Counts every pair of neighbouring kept characters of the text.
void count_terms(std::string_view text, TermCounts& counts) {
  // The previous character starts fresh for each text, so a pair never joins two reviews. Pairs
  // overlap: "很好吃" counts 很好 and 好吃, and "aaa" counts "aa" twice.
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
      // The mask strips the length marker from the lead byte, and each following byte adds six
      // bits. For 好, the bytes E5 A5 BD have len 3 and mask 0x0F: 0x5, then 0x165, then 0x597D.
      c = b & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      i += len;
    }
    // A skipped character leaves prev untouched, so the characters on both sides of it still form
    // a pair: "好，吃" counts 好吃.
    if (!is_term_char(c)) continue;
    // The first character takes the high bits, so comparing two keys as numbers compares the first
    // characters and then the second ones; word_freq relies on this to order equal counts.
    if (have_prev) ++counts[(static_cast<TermKey>(prev) << 21) | c];
    prev = c;
    have_prev = true;
  }
}

std::string term_text(TermKey key) {
  std::string s = encode_utf8(static_cast<char32_t>(key >> 21));
  // The mask keeps the low 21 bits, which hold the second character of the pair.
  s += encode_utf8(static_cast<char32_t>(key & 0x1FFFFF));
  return s;
}

}  // namespace

Result<std::vector<WordCount>> word_freq(DbState& state, std::int64_t range_days, std::string_view polarity) {
  const std::int64_t since = window_start(unix_now(), range_days);
  auto db = state.lock();
  // The LEFT JOIN keeps reviews that have no review_dimensions row. Their rd.polarity is NULL,
  // which equals no polarity, so a filter such as '负' leaves them out.
  auto stmt = db->prepare(
      "SELECT r.raw_text FROM reviews r\n"
      "LEFT JOIN review_dimensions rd ON rd.review_id=r.id\n"
      "WHERE r.created_at >= ?1 AND (?2='' OR rd.polarity=?2)");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, since).bind(2, polarity);
  TermCounts counts;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    // The type is checked before the raw read below, because sqlite3_column_text would silently
    // convert a number to text. The error is taken from text(0), so this line depends on text(0)
    // failing for every column that is not text. One such row ends the whole call.
    if (stmt->column_type(0) != SQLITE_TEXT) return fail(std::move(stmt->text(0).error()));
    // The text is read in place, without a copy. SQLite may free or reuse this buffer at the next
    // step, so count_terms has to finish with it within this pass, and it keeps only packed keys.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt->raw(), 0));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt->raw(), 0));
    count_terms(std::string_view(p ? p : "", n), counts);
  }
  std::vector<std::pair<TermKey, std::int64_t>> kept;
  // A term seen just once is dropped, so short or sparse texts can give an empty list.
  for (const auto& [key, n] : counts)
    if (n >= 2) kept.emplace_back(key, n);
  // Highest count first; equal counts by code points, so an answer never
  // depends on the hash map's order.
  std::sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) {
    return x.second != y.second ? x.second > y.second : x.first < y.first;
  });
  // The cut comes after the sort, so the terms that remain are the most frequent ones.
  if (kept.size() > kMaxWordTerms) kept.resize(kMaxWordTerms);
  std::vector<WordCount> out;
  out.reserve(kept.size());
  for (const auto& [key, n] : kept) out.emplace_back(term_text(key), n);
  return out;
}

// Returns -1.0 when the window has no generate_stats rows or their count cannot be read, which
// keeps "no data" apart from 0.0, the rate when nothing passed at the first try. With 3 of 4
// passed the result is 75.0.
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

// An empty result covers a blank category, a failed query and a category without scores alike; in
// the last case AVG still returns one row, holding NULL. Callers cannot tell these cases apart.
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
  // The key is written even without a value, as null, so a reader can tell "no reply to measure"
  // from an average near zero.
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
  // Each term becomes a two-element array instead of an object, such as ["好吃",12], in the order
  // word_freq returned.
  for (const auto& [term, n] : *r) arr.push_back(Json::array({term, n}));
  return answer_json(arr);
}

}  // namespace

// The false in each entry makes invoke_handler run the body on the calling thread and respond
// before it returns, so a slow query holds up that thread. Each body reads all its arguments first
// and tests failed() before it uses one.
void register_analytics_commands(std::vector<CommandSpec>& table) {
  table.push_back({"dashboard", false, [](Args& a) {
                     auto& st = a.state();
                     auto days = a.integer("rangeDays");
                     if (a.failed()) return a.failure_answer();
                     return respond_with_dashboard_stats(dashboard(st, days));
                   }});
  table.push_back({"dashboard_range", false, [](Args& a) {
                     auto& st = a.state();
                     auto start = a.integer("startTs");
                     auto end = a.integer("endTs");
                     if (a.failed()) return a.failure_answer();
                     return respond_with_dashboard_stats(dashboard_range(st, start, end));
                   }});
  table.push_back({"dashboard_dimension_detail", false, [](Args& a) {
                     auto& st = a.state();
                     auto dimension = a.text("dimension");
                     auto days = a.integer("rangeDays");
                     if (a.failed()) return a.failure_answer();
                     return respond_with_sub_type_counts(dashboard_dimension_detail(st, dimension, days));
                   }});
  table.push_back({"word_freq", false, [](Args& a) {
                     auto& st = a.state();
                     auto days = a.integer("rangeDays");
                     auto polarity = a.text("polarity");
                     if (a.failed()) return a.failure_answer();
                     return respond_with_word_counts(word_freq(st, days, polarity));
                   }});
  table.push_back({"first_pass_rate", false, [](Args& a) {
                     auto& st = a.state();
                     auto days = a.integer("rangeDays");
                     if (a.failed()) return a.failure_answer();
                     // first_pass_rate has no error path, so its -1.0 reaches the caller inside a
                     // successful answer.
                     return to_answer(Result<double>(first_pass_rate(st, days)));
                   }});
  table.push_back({"benchmark_summary", false, [](Args& a) {
                     auto& st = a.state();
                     auto category = a.text("category");
                     if (a.failed()) return a.failure_answer();
                     return to_answer(Result<std::optional<double>>(benchmark_summary(st, category)));
                   }});
}

}  // namespace velmora
