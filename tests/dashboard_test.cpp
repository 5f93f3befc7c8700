/*
 * Calls the dashboard, word count and rate commands by name on a test app and compares their JSON
 * answers, mostly as exact text. Cases write reviews and dimension rows straight into the database
 * first, and tests built on Analytics run with the clock fixed at kNow, so the edges of each
 * rangeDays window are known to the second. Small sets have literal answers; generated sets are
 * checked against a second, plainer calculation, either one SQL statement per figure or a fresh
 * app fed with the joined texts. The last tests look at the query plan of the negative dimension
 * reads and at which missing argument an error names.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/review_rows.h"
#include "support/test_env.h"
#include "util/time.h"
#include "workbench/dashboard.h"
#include "workbench/dashboard_store.h"

// Review rows are written with designated initializers that name only the
// fields a case cares about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace velmora;
using namespace velmora::testing;

namespace {

// The present for the fixture's tests; window edges below are written as offsets from it.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kDay = 86400;
// Compared as text, so key order and the .0 of whole-valued rates count too. The average reply
// time is null when there is no reply to time, while the rates and the average score fall back to
// 0.0.
constexpr const char* kEmptyDashboard =
    R"({"total":0,"good_rate":0.0,"bad_rate":0.0,"avg_score":0.0,"prev_good_rate":0.0,"bad_dimensions":[],)"
    R"("platform_stats":[],"avg_reply_minutes":null,"reply_rate":0.0,"prev_reply_rate":0.0,"star_dist":[0,0,0,0,0]})";

class Analytics : public ::testing::Test {
 protected:
  // The app member is constructed before SetUp runs, so the fixed clock applies from the first
  // call in a test, not during construction.
  void SetUp() override { set_clock_for_tests(kNow); }
  // The clock override is global and outlives the fixture object, so it has to be withdrawn for
  // the tests that follow.
  void TearDown() override { set_clock_for_tests(std::nullopt); }

  // Returns the raw answer text, because several cases check how numbers are written and not just
  // their values.
  std::string range(std::int64_t start, std::int64_t end) {
    Answer a = app.call("dashboard_range",
                        "{\"startTs\":" + std::to_string(start) + ",\"endTs\":" + std::to_string(end) + "}");
    EXPECT_TRUE(a.ok) << a.json;
    return a.json;
  }
  // gtest's ASSERT macros work only in functions that return void, so a failed call is recorded
  // here and its error text still goes back to the caller's comparison.
  std::string call_ok(const std::string& name, const std::string& args) {
    Answer a = app.call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args << " " << a.json;
    return a.json;
  }

  TestApp app;
};

TEST_F(Analytics, EmptyDatabaseDashboardIsNeutral) {
  EXPECT_EQ(call_ok("dashboard", R"({"rangeDays":30})"), kEmptyDashboard);
  EXPECT_EQ(range(0, 100), kEmptyDashboard);
}

TEST_F(Analytics, DashboardRangeFiguresOfAKnownSet) {
  const std::int64_t s = 1'600'000'000, e = s + 1000;  // previous period: [s - 1000, s]
  auto& st = app.state();
  // The three current reviews wait 90, 30 and 0 seconds for a reply. The zero wait counts as
  // replied but not towards the average, so the reply rate is 100 while the average is (1.5 + 0.5)
  // / 2 = 1.0 minutes.
  insert_review(st, {.id = "r1",
                     .main_type = "好",
                     .stars = 4.5,
                     .platform = "美团",
                     .reply_text = "谢谢",
                     .created_at = s,
                     .replied_at = s + 90});
  // Half stars round up: 4.5 goes to the fifth slot of star_dist and 2.5 to the third, which with
  // the 1 of r3 gives [1,0,1,0,1]. The average uses the unrounded values, 8 / 3.
  insert_review(st, {.id = "r2",
                     .main_type = "差",
                     .stars = 2.5,
                     .platform = "美团",
                     .reply_text = "抱歉",
                     .created_at = s + 10,
                     .replied_at = s + 40});
  // Created exactly at the end of the period, which is inclusive.
  insert_review(st, {.id = "r3",
                     .main_type = "差",
                     .stars = 1,
                     .platform = "大众点评",
                     .reply_text = "抱歉",
                     .created_at = e,
                     .replied_at = e});
  // Previous period only.
  insert_review(st, {.id = "p1", .main_type = "好", .created_at = s - 100});
  // A reply counts only with both a text and a time. p2 lacks the time and p3 the text, so of the
  // four previous reviews only r1 is replied, giving 25.0; r1 and p1 are 好, giving 50.0.
  insert_review(st, {.id = "p2", .main_type = "中", .reply_text = "好的", .created_at = s - 50});
  insert_review(st, {.id = "p3", .main_type = "差", .created_at = s - 1000, .replied_at = s - 900});  // no reply text
  // Outside both periods.
  insert_review(st, {.id = "o1", .main_type = "好", .stars = 5, .created_at = e + 1, .replied_at = e + 2});
  // One second before the previous period begins, as o1 is one second after the current one ends.
  insert_review(st, {.id = "o2", .main_type = "好", .created_at = s - 1001});
  // Dimension rows are counted, not reviews, so these two rows of one review make 口味 come out as
  // 2.
  insert_dimension(st, "r2", "口味", "负", "太咸");
  insert_dimension(st, "r2", "口味", "负", "太油");
  insert_dimension(st, "r3", "包装", "负");
  // Must not count because it is positive; the two rows after it are negative but belong to
  // reviews outside the current period.
  insert_dimension(st, "r3", "服务", "正");
  insert_dimension(st, "p1", "配送", "负");
  insert_dimension(st, "o1", "包装", "负");

  auto j = nlohmann::ordered_json::parse(range(s, e));
  // The order of the platforms is not part of this check, so they are taken out and compared as a
  // sorted list.
  auto platforms = j["platform_stats"];
  j.erase("platform_stats");
  // Current: r1, r2, r3. Previous: r1 (at s, in both), p1, p2, p3.
  EXPECT_EQ(j.dump(),
            R"({"total":3,"good_rate":33.33333333333333,"bad_rate":66.66666666666666,"avg_score":2.6666666666666665,)"
            R"("prev_good_rate":50.0,"bad_dimensions":[{"dim":"口味","count":2},{"dim":"包装","count":1}],)"
            R"("avg_reply_minutes":1.0,"reply_rate":100.0,"prev_reply_rate":25.0,"star_dist":[1,0,1,0,1]})");
  std::vector<std::string> rows;
  for (const auto& p : platforms) rows.push_back(p.dump());
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"platform":"大众点评","total":1,"good_rate":0.0})",
                                            R"({"platform":"美团","total":2,"good_rate":50.0})"}));
  // Rates and whole numbers are written as the JSON writer writes doubles.
  const std::string text = range(s, e);
  // The closing brace ties the match to a platform entry, where good_rate is the last key; the
  // overall good_rate is followed by a comma.
  EXPECT_NE(text.find(R"("good_rate":50.0})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("reply_rate":100.0,)"), std::string::npos) << text;
}

// The dashboard's figures by their definitions: one statement per figure.
DashboardStats dashboard_by_definition(DbState& state, std::int64_t cs, std::int64_t ce, std::int64_t ps,
                                       std::int64_t pe) {
  // Held until the function returns, so the statements all see the same rows. Callers run the
  // command before or after this function, not while it holds the lock.
  auto db = state.lock();
  // Binds the two ends of a period as ?1 and ?2. A lambda that returns a statement cannot use
  // ASSERT, so bad SQL throws and gtest reports the exception as a failure.
  auto query = [&](const std::string& sql, std::int64_t a, std::int64_t b) {
    auto stmt = db->prepare(sql);
    if (!stmt) throw std::runtime_error(stmt.error().message);
    stmt->bind(1, a).bind(2, b);
    return std::move(*stmt);
  };
  // SQL NULL becomes an empty optional. COUNT and COALESCE(..., 0) do not yield NULL, so their
  // results are dereferenced directly; SUM and AVG over no rows do, so those callers keep the
  // optional or use value_or.
  auto scalar = [&](const std::string& sql, std::int64_t a, std::int64_t b) {
    auto stmt = query(sql, a, b);
    EXPECT_TRUE(*stmt.step());
    return stmt.is_null(0) ? std::optional<double>() : std::optional<double>(*stmt.real(0));
  };
  // Both ends are inclusive, so a review exactly on the shared boundary counts in the current and
  // in the previous period.
  const std::string period = " FROM reviews WHERE created_at >= ?1 AND created_at <= ?2";
  const std::string count = "SELECT COUNT(*)" + period;
  const std::string replied = count + " AND reply_text IS NOT NULL AND replied_at IS NOT NULL";
  DashboardStats s;
  s.total = static_cast<std::int64_t>(*scalar(count, cs, ce));
  const double good = *scalar(count + " AND main_type='好'", cs, ce);
  const double bad = *scalar(count + " AND main_type='差'", cs, ce);
  s.avg_score = *scalar("SELECT COALESCE(AVG(stars),0)" + period + " AND stars IS NOT NULL", cs, ce);
  const double prev_total = *scalar(count, ps, pe);
  const double prev_good =
      scalar("SELECT SUM(CASE WHEN main_type='好' THEN 1 ELSE 0 END)" + period, ps, pe).value_or(0);
  const double prev_replied = *scalar(replied, ps, pe);
  const double cur_replied = *scalar(replied, cs, ce);
  const double total = static_cast<double>(s.total);
  // Divides before multiplying, because the answers are compared as text: 1 / 3 * 100 prints
  // 33.33333333333333, but 100 / 3 prints 33.333333333333336.
  s.good_rate = total > 0 ? good / total * 100 : 0;
  s.bad_rate = total > 0 ? bad / total * 100 : 0;
  s.prev_good_rate = prev_total > 0 ? prev_good / prev_total * 100 : 0;
  s.reply_rate = total > 0 ? cur_replied / total * 100 : 0;
  s.prev_reply_rate = prev_total > 0 ? prev_replied / prev_total * 100 : 0;
  // ROUND sends halves away from zero, so 1.5 counts as 2 and 4.5 as 5. Results outside 1 to 5
  // have no slot in star_dist and are skipped.
  for (auto st =
           query("SELECT CAST(ROUND(stars) AS INTEGER) AS s, COUNT(*)" + period + " AND stars IS NOT NULL GROUP BY s",
                 cs, ce);
       *st.step();)
    if (*st.int64(0) >= 1 && *st.int64(0) <= 5) s.star_dist[static_cast<std::size_t>(*st.int64(0) - 1)] = *st.int64(1);
  // The join yields one row per dimension row, so a review with two negative rows for a dimension
  // adds two.
  for (auto st = query("SELECT rd.dim, COUNT(*) FROM review_dimensions rd JOIN reviews r ON rd.review_id = r.id "
                       "WHERE rd.polarity='负' AND r.created_at >= ?1 AND r.created_at <= ?2 "
                       "GROUP BY rd.dim ORDER BY COUNT(*) DESC",
                       cs, ce);
       *st.step();)
    s.bad_dimensions.push_back({*st.text(0), *st.int64(1)});
  // Equal counts come in no defined order; the command orders them by name.
  std::stable_sort(s.bad_dimensions.begin(), s.bad_dimensions.end(),
                   [](const auto& x, const auto& y) { return x.count != y.count ? x.count > y.count : x.dim < y.dim; });
  for (auto st = query(
           "SELECT platform, COUNT(*), SUM(CASE WHEN main_type='好' THEN 1 ELSE 0 END)" + period + " GROUP BY platform",
           cs, ce);
       *st.step();) {
    // GROUP BY yields no empty groups, so n is at least 1 and the division needs no guard.
    const double n = static_cast<double>(*st.int64(1));
    s.platform_stats.push_back({*st.text(0), *st.int64(1), static_cast<double>(*st.int64(2)) / n * 100});
  }
  // Dividing by 60.0 keeps fractions of a minute. Replies at or before the review's own time are
  // left out, and if none remain AVG is NULL and the field stays empty.
  s.avg_reply_minutes = scalar("SELECT AVG((replied_at - created_at) / 60.0)" + period +
                                   " AND replied_at IS NOT NULL AND replied_at > created_at",
                               cs, ce);
  return s;
}

TEST_F(Analytics, DashboardMatchesPerFigureStatementsOnGeneratedReviews) {
  std::mt19937 rng(7);
  // The standard fixes the output of mt19937 but not what its distributions make of it, so a plain
  // remainder gives the same data with every standard library.
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* types[] = {"好", "中", "差"};
  const char* platforms[] = {"美团", "淘宝闪购", "大众点评", "抖音外卖", "京东外卖", "其他"};
  const char* dims[] = {"口味", "包装", "配送", "服务", "性价比", "环境"};
  const char* polarities[] = {"正", "负", "中"};
  auto& st = app.state();
  // One transaction for the whole set; otherwise each insert would commit by itself and slow the
  // test down.
  exec_sql(st, "BEGIN");
  for (int i = 0; i < 400; ++i) {
    // Spread over ten days, so the shorter windows cut through the data while the 30-day one takes
    // in all of it.
    const std::int64_t created = kNow - pick(10 * kDay);
    ReviewRow r{.id = "g" + std::to_string(i), .created_at = created};
    r.main_type = pick(8) == 0 ? std::nullopt : std::optional<std::string>(types[pick(3)]);
    // Half steps from 1.0 to 5.0; about one review in five keeps no rating.
    if (pick(5) != 0) r.stars = 1.0 + 0.5 * pick(9);
    r.platform = platforms[pick(6)];
    if (pick(3) != 0) r.reply_text = "谢谢";
    // Gives -600 to 6599 seconds, so some replies lie before their review and must stay out of the
    // average wait while still counting as replied. Text and time are drawn separately, so either
    // may be missing.
    if (pick(3) != 0) r.replied_at = created + pick(7200) - 600;
    insert_review(st, r);
    for (int k = pick(4); k > 0; --k) insert_dimension(st, r.id, dims[pick(6)], polarities[pick(3)], "t");
  }
  // Odd values the columns accept: fractional instants, a text reply time, a
  // review exactly on a period boundary.
  const std::string now = std::to_string(kNow), week_ago = std::to_string(kNow - 7 * kDay);
  // odd1 waits 50.25 seconds. odd2 is created half a second inside the three-day window; SQLite
  // sorts its text time above any number but reads it as 0 in arithmetic, so it passes the
  // later-than filter with a huge negative wait. odd3 lies exactly on the seven-day edge and
  // belongs to both periods.
  exec_sql(st,
           "INSERT INTO reviews (id, raw_text, main_type, platform, created_at, replied_at, reply_text, stars) VALUES "
           "('odd1','x','好','美团'," +
               now + " - 100.5," + now +
               " - 50.25,'r',2.5),"
               "('odd2','x',NULL,'其他'," +
               now +
               " - 259199.5,'later','r',NULL),"
               "('odd3','x','差','美团'," +
               week_ago + "," + now + ",NULL,4.5);");
  insert_dimension(st, "odd1", "口味", "负");
  insert_dimension(st, "odd3", "服务", "负");
  exec_sql(st, "COMMIT");
  auto by_definition = [&](std::int64_t cs, std::int64_t ce, std::int64_t ps, std::int64_t pe) {
    // Both sides are compared as JSON text, so a difference in the last digit of a rate or in the
    // order of a list fails as well.
    return dashboard_stats_json(dashboard_by_definition(st, cs, ce, ps, pe));
  };
  // With 0 days both periods shrink to the single second kNow.
  for (std::int64_t days : {0, 1, 3, 7, 30}) {
    const std::int64_t d = days * kDay;
    EXPECT_EQ(call_ok("dashboard", "{\"rangeDays\":" + std::to_string(days) + "}"),
              by_definition(kNow - d, kNow, kNow - 2 * d, kNow - d))
        << days;
  }
  // A three-day range, a single instant and a range that ends 99 seconds after now. The previous
  // period has the same length and ends where the current one starts.
  for (auto [start, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {kNow - 5 * kDay, kNow - 2 * kDay}, {kNow - 3 * kDay, kNow - 3 * kDay}, {kNow - 12345, kNow + 99}}) {
    EXPECT_EQ(range(start, end), by_definition(start, end, start - (end - start), start)) << start << ".." << end;
  }
}

// Rows as the application writes them are summed up in code; a window with
// any other stored value is left to SQLite's expressions. Both must give the
// figures of the per-figure statements.
TEST_F(Analytics, DashboardOfOrdinaryAndOddRowsMatchesTheStatements) {
  std::mt19937 rng(3);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* types[] = {"好", "中", "差"};
  const char* platforms[] = {"美团", "淘宝闪购", "其他"};
  auto& st = app.state();
  exec_sql(st, "BEGIN");
  for (int i = 0; i < 200; ++i) {
    const std::int64_t created = kNow - pick(4 * kDay);
    ReviewRow r{.id = "g" + std::to_string(i), .created_at = created};
    r.main_type = pick(6) == 0 ? std::nullopt : std::optional<std::string>(types[pick(3)]);
    if (pick(4) != 0) r.stars = 1.0 + 0.5 * pick(9);
    r.platform = platforms[pick(3)];
    if (pick(3) != 0) r.reply_text = "谢谢";
    if (pick(3) != 0) r.replied_at = created + pick(7200) - 600;
    insert_review(st, r);
    if (pick(2) == 0) insert_dimension(st, r.id, "口味", "负");
  }
  exec_sql(st, "COMMIT");
  // Runs the command and the per-figure statements over one range; the label tells which row was
  // present when they differ.
  auto expect_statements_figures = [&](std::int64_t start, std::int64_t end, const std::string& label) {
    EXPECT_EQ(range(start, end),
              dashboard_stats_json(dashboard_by_definition(st, start, end, start - (end - start), start)))
        << label;
  };
  // A baseline with integer times only, before an odd row joins the window.
  expect_statements_figures(kNow - 2 * kDay, kNow, "ordinary rows");
  const std::string now = std::to_string(kNow);
  // In order: a fractional creation time, a text reply time, a fractional reply time, and a
  // difference too large for 64 bits.
  const std::string odd_rows[] = {
      "('odd', 'x', '好', '美团', " + now + " - 0.5, NULL, NULL, 3)",
      "('odd', 'x', '差', '其他', " + now + " - 1, 'later', 'r', NULL)",
      "('odd', 'x', '好', '美团', " + now + " - 1, " + now + " - 0.25, 'r', 5)",
      // replied_at - created_at does not fit in 64 bits: SQLite goes on in floating point.
      "('odd', 'x', '好', '美团', -100, 9223372036854775807, 'r', 1)",
  };
  // One odd row at a time, deleted again after its checks, so a mismatch points to a single stored
  // value.
  for (const std::string& values : odd_rows) {
    exec_sql(st, "INSERT INTO reviews (id, raw_text, main_type, platform, created_at, replied_at, reply_text, stars) "
                 "VALUES " +
                     values);
    expect_statements_figures(kNow - 2 * kDay, kNow, values);
    // Only the last row, created at -100, falls into this range. For the others it is empty, and
    // both calculations must agree on that answer too.
    expect_statements_figures(-1000, 0, values);
    exec_sql(st, "DELETE FROM reviews WHERE id = 'odd'");
  }
}

// 31,622,400 seconds are exactly 366 days: that span is refused, and one second less still
// answers.
TEST_F(Analytics, DashboardRangeSpanLimits) {
  const std::int64_t s = 1'600'000'000;
  insert_review(app.state(), {.id = "at-start", .main_type = "好", .stars = 4, .created_at = s});

  const std::string reversed = R"({"message":"结束时间不能早于开始时间","retryable":false})";
  const std::string too_long = R"({"message":"自定义时段不能超过 365 天，请缩短范围","retryable":false})";
  // The extreme pairs guard the arithmetic. INT64_MAX - INT64_MIN would wrap to -1 and look
  // reversed, yet must be reported as too long; for a range starting at INT64_MIN the start of the
  // previous period lies below what 64 bits can hold.
  struct Case {
    std::int64_t start, end;
    const std::string* error;  // nullptr: answers
  } cases[] = {
      {s, s - 1, &reversed},
      {s, s, nullptr},
      {s, s + 31'622'399, nullptr},
      {s, s + 31'622'400, &too_long},
      {INT64_MIN, INT64_MAX, &too_long},
      {INT64_MAX, INT64_MIN, &reversed},
      {INT64_MIN, INT64_MIN + 10, nullptr},
      {INT64_MAX - 10, INT64_MAX, nullptr},
      {INT64_MIN, INT64_MIN, nullptr},
  };
  for (const auto& c : cases) {
    Answer a = app.call("dashboard_range",
                        "{\"startTs\":" + std::to_string(c.start) + ",\"endTs\":" + std::to_string(c.end) + "}");
    // Rows without an expected error only have to answer; their figures are not checked here.
    EXPECT_EQ(a.ok, c.error == nullptr) << c.start << ".." << c.end;
    if (c.error) {
      EXPECT_EQ(a.json, *c.error);
    }
  }
  // A single-instant period: the review at startTs is in the current and the previous period.
  auto j = nlohmann::json::parse(range(s, s));
  EXPECT_EQ(j["total"], 1);
  EXPECT_EQ(j["good_rate"], 100.0);
  EXPECT_EQ(j["prev_good_rate"], 100.0);
  EXPECT_EQ(j["star_dist"], nlohmann::json::parse("[0,0,0,1,0]"));
}

TEST_F(Analytics, DashboardDaysWindowAndExtremes) {
  auto& st = app.state();
  insert_review(st, {.id = "now", .main_type = "差", .created_at = kNow});
  insert_review(st, {.id = "second-before", .main_type = "好", .created_at = kNow - 1});
  insert_review(st, {.id = "day-edge", .main_type = "好", .created_at = kNow - kDay});
  insert_review(st, {.id = "prev", .main_type = "中", .created_at = kNow - kDay - 1});

  auto dash = [&](const std::string& days) {
    return nlohmann::json::parse(call_ok("dashboard", "{\"rangeDays\":" + days + "}"));
  };
  auto zero = dash("0");  // only the very second of now, in both periods
  EXPECT_EQ(zero["total"], 1);
  EXPECT_EQ(zero["bad_rate"], 100.0);
  // The review at now is also the only one in the previous period, and it is 差.
  EXPECT_EQ(zero["prev_good_rate"], 0.0);
  auto one = dash("1");  // [now - 1 day, now]; previous [now - 2 days, now - 1 day]
  EXPECT_EQ(one["total"], 3);
  // The previous day holds day-edge, shared with the current period, and prev, so one of two is 好.
  EXPECT_EQ(one["prev_good_rate"], 50.0);
  // A negative count puts the start after now, which makes the window empty instead of an error.
  EXPECT_EQ(dash("-1")["total"], 0);
  // The extremes saturate; every review is inside the widest window.
  EXPECT_EQ(dash("9223372036854775807")["total"], 4);
  EXPECT_EQ(call_ok("dashboard", R"({"rangeDays":-9223372036854775808})"), kEmptyDashboard);
  // A fraction is refused, not cut down to 1.
  EXPECT_FALSE(app.call("dashboard", R"({"rangeDays":1.5})").ok);
}

TEST_F(Analytics, DashboardFailsOnUnreadableRowsOfTheCurrentPeriodOnly) {
  // Rows of the previous period and outside both periods are never read as platform or dimension.
  insert_review(app.state(), {.id = "prev", .platform = std::nullopt, .created_at = kNow - kDay - 1});
  insert_review(app.state(), {.id = "old", .created_at = kNow - 5 * kDay});
  insert_dimension(app.state(), "old", "口味", "负");
  // At this point the only dimension row belongs to old, which is outside both periods.
  exec_sql(app.state(), "UPDATE review_dimensions SET dim = NULL");
  EXPECT_TRUE(app.call("dashboard", R"({"rangeDays":1})").ok);

  // The same NULL on a review inside the current period must fail the whole command; no partial
  // answer comes back.
  insert_review(app.state(), {.id = "cur", .created_at = kNow});
  insert_dimension(app.state(), "cur", "包装", "负");
  exec_sql(app.state(), "UPDATE review_dimensions SET dim = NULL WHERE review_id = 'cur'");
  Answer dim = app.call("dashboard", R"({"rangeDays":1})");
  EXPECT_FALSE(dim.ok);
  EXPECT_NE(dim.json.find("Invalid column type Null"), std::string::npos) << dim.json;

  // The broken dimension row goes first, so the NULL platform is the only thing left that can
  // fail.
  exec_sql(app.state(), "DELETE FROM review_dimensions; UPDATE reviews SET platform = NULL WHERE id = 'cur'");
  Answer platform = app.call("dashboard", R"({"rangeDays":1})");
  EXPECT_FALSE(platform.ok);
  EXPECT_NE(platform.json.find("Invalid column type Null"), std::string::npos) << platform.json;
  EXPECT_NE(platform.json.find("platform"), std::string::npos) << platform.json;
}

TEST_F(Analytics, DimensionDetailCountsNegativeTagsInWindow) {
  auto& st = app.state();
  insert_review(st, {.id = "a", .created_at = kNow - 10});
  insert_review(st, {.id = "b", .created_at = kNow - 7 * kDay});  // exactly at since
  insert_review(st, {.id = "future", .created_at = kNow + 10});
  insert_review(st, {.id = "old", .created_at = kNow - 7 * kDay - 1});
  insert_dimension(st, "a", "口味", "负", "太咸");
  insert_dimension(st, "b", "口味", "负", "太咸");
  insert_dimension(st, "b", "口味", "负", "太淡");
  insert_dimension(st, "a", "口味", "正", "好吃");
  insert_dimension(st, "a", "包装", "负", "漏了");
  insert_dimension(st, "future", "口味", "负", "太淡");
  insert_dimension(st, "old", "口味", "负", "太淡");

  // 太咸 counts once each from a and b, and 太淡 once from b, whose creation time is exactly the start
  // of the window. The positive row, the other dimension, the future review and the one a second
  // too old add nothing.
  EXPECT_EQ(call_ok("dashboard_dimension_detail", R"({"dimension":"口味","rangeDays":7})"),
            R"([{"sub_type":"太咸","count":2},{"sub_type":"太淡","count":1}])");
  EXPECT_EQ(call_ok("dashboard_dimension_detail", R"({"dimension":"外观","rangeDays":7})"), "[]");
  EXPECT_EQ(call_ok("dashboard_dimension_detail", R"({"dimension":"口味","rangeDays":-9223372036854775808})"), "[]");
  // The widest window reaches "old" but never the future review; equal counts come in either order.
  auto wide = nlohmann::json::parse(
      call_ok("dashboard_dimension_detail", R"({"dimension":"口味","rangeDays":9223372036854775807})"));
  // old adds a second 太淡, so both tags stand at 2; only the counts are checked because the tie
  // leaves the order open.
  ASSERT_EQ(wide.size(), 2u);
  for (const auto& item : wide) EXPECT_EQ(item["count"], 2) << wide.dump();

  insert_dimension(st, "a", "口味", "负");  // a NULL tag cannot be read as text
  Answer a = app.call("dashboard_dimension_detail", R"({"dimension":"口味","rangeDays":7})");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.json.find("Invalid column type Null"), std::string::npos) << a.json;
}

TEST_F(Analytics, FirstPassRate) {
  const char* args = R"({"rangeDays":7})";
  // -1.0 means that the window holds no generation at all, which keeps it apart from a real rate
  // of 0.
  EXPECT_EQ(call_ok("first_pass_rate", args), "-1.0");
  // The review itself dates from second 1, so the windows below can find rows only by the time
  // stored in generate_stats.
  insert_review(app.state(), {.id = "r", .created_at = 1});
  const std::int64_t since = kNow - 7 * kDay;
  std::string sql;
  int n = 0;
  // The first row sits exactly on the start of the window and the last one a second before it.
  for (auto [passed, at] :
       std::vector<std::pair<int, std::int64_t>>{{1, since}, {1, kNow}, {0, kNow - 5}, {1, kNow - 1}, {0, since - 1}}) {
    sql += "INSERT INTO generate_stats (id, review_id, attempts, total_ms, passed_first_try, created_at) VALUES ('g" +
           std::to_string(++n) + "','r',1,5," + std::to_string(passed) + "," + std::to_string(at) + ");";
  }
  exec_sql(app.state(), sql);
  // Three of the four rows inside the window passed. The widest window adds the failed fifth row,
  // which makes it 3 of 5, or 60.0.
  EXPECT_EQ(call_ok("first_pass_rate", args), "75.0");
  EXPECT_EQ(call_ok("first_pass_rate", R"({"rangeDays":9223372036854775807})"), "60.0");
  EXPECT_EQ(call_ok("first_pass_rate", R"({"rangeDays":-9223372036854775808})"), "-1.0");
  EXPECT_EQ(call_ok("first_pass_rate", R"({"rangeDays":-1})"), "-1.0");
}

TEST_F(Analytics, BenchmarkSummary) {
  exec_sql(app.state(), "INSERT INTO industry_benchmark (category, dim, avg_score) VALUES "
                        "('测试类','口味',4.0),('测试类','包装',4.5),('测试类','配送',5.0),('测试类','服务',3.5),"
                        "('测试类','性价比',4.0),('测试类','环境',3.0),('另一类','口味',4.3);");
  // The mean of the six dimension scores, 24 / 6; the row of the other category must not enter it.
  EXPECT_EQ(call_ok("benchmark_summary", R"({"category":"测试类"})"), "4.0");
  EXPECT_EQ(call_ok("benchmark_summary", R"({"category":"另一类"})"), "4.3");
  // The category must match exactly: a leading space is not trimmed, and no match answers null,
  // not 0.
  for (const char* c : {"", "  ", "\u3000", " 测试类", "没有的类"})
    EXPECT_EQ(call_ok("benchmark_summary", std::string(R"({"category":")") + c + "\"}"), "null") << c;
}

class WordFreq : public Analytics {
 protected:
  // An empty polarity applies no filter: a review then counts once per dimension row, or once if
  // it has none. Any other value takes only the dimension rows with that polarity.
  std::string words(const std::string& polarity, std::int64_t days = 7) {
    return call_ok("word_freq", "{\"rangeDays\":" + std::to_string(days) + ",\"polarity\":\"" + polarity + "\"}");
  }
  // The default time is now, which lies inside the window.
  void review(const std::string& id, const std::string& text, std::int64_t at = kNow) {
    insert_review(app.state(), {.id = id, .raw_text = text, .created_at = at});
  }
};

TEST_F(WordFreq, CountsNeighbouringPairsOfKeptCharacters) {
  EXPECT_EQ(words(""), "[]");
  // The pairs are 好吃, 吃好, 好吃. The single 吃好 is left out, so a pair has to occur at least twice to
  // be listed.
  review("a", "好吃好吃！");
  EXPECT_EQ(words(""), R"([["好吃",2]])");
  exec_sql(app.state(), "DELETE FROM reviews");
  review("a", "Good, good");  // Go oo od dg go oo od: no case folding
  // Pairs with equal counts are listed in the order of their text.
  EXPECT_EQ(words(""), R"([["od",2],["oo",2]])");
}

TEST_F(WordFreq, CharacterClasses) {
  // A pair that bridges two repeats, such as éc in café café, occurs once and is not listed. A
  // single character forms no pair at all.
  struct Case {
    const char* text;
    const char* answer;
  } cases[] = {
      {"½Ⅻ ½Ⅻ", R"([["½Ⅻ",2]])"},  // No and Nl
      {"٣٤-٣٤", R"([["٣٤",2]])"},  // Nd outside ASCII
      {"café café", R"([["af",2],["ca",2],["fé",2]])"},  // Alphabetic letters
      {"😀😀😀 。。！！", "[]"},  // emoji and punctuation dropped
      {"好😀吃，好 吃", R"([["好吃",2]])"},  // dropped characters do not separate
      {"\xff\xfe好吃\xff好吃", R"([["好吃",2]])"},  // invalid bytes are dropped
      {"a", "[]"},
  };
  for (const auto& c : cases) {
    exec_sql(app.state(), "DELETE FROM reviews");
    review("r", c.text);
    EXPECT_EQ(words(""), c.answer) << c.text;
  }
}

TEST_F(WordFreq, PolarityJoinCountsEveryArrival) {
  review("neg", "好吃好吃");
  review("pos", "难吃难吃");
  review("old", "好吃好吃", kNow - 7 * kDay - 1);
  insert_dimension(app.state(), "neg", "口味", "负");
  insert_dimension(app.state(), "neg", "包装", "负");
  insert_dimension(app.state(), "pos", "口味", "正");
  // "neg" arrives once per negative row.
  EXPECT_EQ(words("负"), R"([["好吃",4],["吃好",2]])");
  // The filter picks dimension rows, so the negative review does not show up here.
  EXPECT_EQ(words("正"), R"([["难吃",2]])");
  EXPECT_EQ(words("中"), "[]");
  // Without a filter the two rows of neg still double its pairs. 吃好 occurs once in the text and
  // reaches 2 only through that weight.
  EXPECT_EQ(words(""), R"([["好吃",4],["吃好",2],["难吃",2]])");
  // old has no dimension row and arrives once, adding 2 to 好吃 and 1 to 吃好.
  EXPECT_EQ(words("", 9223372036854775807), R"([["好吃",6],["吃好",3],["难吃",2]])");
  EXPECT_EQ(words("", INT64_MIN), "[]");
}

TEST_F(WordFreq, WeightsMatchTheJoinOfReviewsAndDimensions) {
  // The texts the join of each review with its dimension rows yields, counted
  // again as plain reviews without dimensions, must give the same answer.
  std::mt19937 rng(11);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* phrases[] = {"好吃", "太咸了", "送得快", "包装好", "下次再来", "一般般", "Good", "辣"};
  const char* polarities[] = {"正", "负", "中"};
  exec_sql(app.state(), "BEGIN");
  for (int i = 0; i < 60; ++i) {
    std::string text;
    for (int k = pick(4) + 1; k > 0; --k) text += phrases[pick(8)];
    // Whole-day offsets put some reviews exactly on the seven-day edge, which counts as inside.
    review("w" + std::to_string(i), text, kNow - pick(10) * kDay);
    for (int k = pick(4); k > 0; --k)
      insert_dimension(app.state(), "w" + std::to_string(i), "口味", polarities[pick(3)]);
  }
  exec_sql(app.state(), "COMMIT");
  // x matches no dimension row, so both sides must give the empty answer.
  for (const char* polarity : {"", "正", "负", "中", "x"}) {
    std::vector<std::string> texts;
    {
      // The inner block releases the database before words() below calls the app, which needs it
      // too.
      auto db = app.state().lock();
      auto st = db->prepare("SELECT r.raw_text FROM reviews r LEFT JOIN review_dimensions rd ON rd.review_id=r.id "
                            "WHERE r.created_at >= ?1 AND (?2='' OR rd.polarity=?2)");
      st->bind(1, kNow - 7 * kDay).bind(2, std::string(polarity));
      while (*st->step()) texts.push_back(*st->text(0));
    }
    // A fresh app for each polarity, so texts from the previous round do not add to the counts.
    TestApp plain;
    exec_sql(plain.state(), "BEGIN");
    for (std::size_t i = 0; i < texts.size(); ++i)
      insert_review(plain.state(), {.id = "p" + std::to_string(i), .raw_text = texts[i], .created_at = kNow});
    exec_sql(plain.state(), "COMMIT");
    Answer expected = plain.call("word_freq", R"({"rangeDays":7,"polarity":""})");
    EXPECT_EQ(words(polarity), expected.json) << polarity;
  }
}

TEST_F(WordFreq, DimensionRowsOfNoReviewAddNothing) {
  // Ids inserted out of their sorted order; dimension rows whose review id
  // sorts before, between and after every review's, or is not text (rows a
  // database written without foreign key checks may hold).
  exec_sql(app.state(), "PRAGMA foreign_keys=OFF");
  review("m", "好吃好吃");
  review("b", "难吃难吃");
  // Has no dimension row, so it is missing from the negative counts and arrives once in the
  // unfiltered ones.
  review("mm", "送得快送得快");
  for (const char* id : {"a", "b", "l", "m", "mmm", "z"}) insert_dimension(app.state(), id, "口味", "负");
  // The blob holds the same byte as the id m, but SQLite does not treat a blob and a text as
  // equal. If it matched, 好吃 would count 4 below.
  exec_sql(app.state(), "INSERT INTO review_dimensions (id, review_id, dim, polarity, tag) "
                        "VALUES ('blob', x'6d', '口味', '负', 't')");
  EXPECT_EQ(words("负"), R"([["好吃",2],["难吃",2]])");
  EXPECT_EQ(words(""), R"([["好吃",2],["得快",2],["送得",2],["难吃",2]])");
}

TEST_F(WordFreq, KeepsFortyTerms) {
  std::string text;
  // Sixty consecutive characters make 59 different pairs, each seen twice because two reviews
  // carry the text. That is well above the forty terms kept.
  for (char32_t c = 0x4E00; c < 0x4E00 + 60; ++c) {
    // Builds the three-byte UTF-8 form by hand: U+4E00 becomes E4 B8 80. The closing 0 ends the
    // string for the append below.
    char buf[4] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                   static_cast<char>(0x80 | (c & 0x3F)), 0};
    text += buf;
  }
  review("a", text);
  review("b", text);
  review("c", "一丁一丁一丁");  // 一丁 three times: first
  auto j = nlohmann::json::parse(words(""));
  ASSERT_EQ(j.size(), 40u);
  // Two from the long texts and three from the short one.
  EXPECT_EQ(j[0], nlohmann::json::parse(R"(["一丁",5])"));
  for (std::size_t i = 1; i < j.size(); ++i) EXPECT_EQ(j[i][1], 2);
}

TEST_F(WordFreq, UnreadableTextFails) {
  review("a", "好吃好吃");
  // Invalid bytes inside a text value are merely dropped, but a value stored as a blob fails the
  // whole command.
  exec_sql(app.state(), "UPDATE reviews SET raw_text = x'e5a5bd'");
  Answer a = app.call("word_freq", R"({"rangeDays":7,"polarity":""})");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.json.find("Invalid column type Blob"), std::string::npos) << a.json;
}

// The dashboard and the negative word counts read every negative dimension
// row: each must read only the partial index of those rows, not every row.
TEST_F(Analytics, NegativeDimensionReadsUseTheirPartialIndex) {
  auto db = app.state().lock();
  // A null polarity means that the statement has no parameter to bind.
  const std::pair<std::string_view, const char*> cases[] = {
      {kNegativeDimensionsSql, nullptr},  // the dashboard
      {kDimensionRowsOfPolaritySql, "负"},  // the word counts, as bound for the negative rows
  };
  for (const auto& [sql, polarity] : cases) {
    // EXPLAIN QUERY PLAN describes the access path without running the query; the description is
    // in the fourth column, index 3.
    auto plan = db->prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    ASSERT_TRUE(plan) << sql;
    // Bound before the first step, because whether the partial index fits depends on the value of
    // the parameter.
    if (polarity) plan->bind(1, polarity);
    std::vector<std::string> details;
    while (*plan->step()) details.push_back(*plan->text(3));
    // COVERING means that the index alone supplies the columns, without lookups in the table. The
    // list must have exactly one entry, so an extra scan or a sort step fails too.
    EXPECT_EQ(details, std::vector<std::string>{"SCAN review_dimensions USING COVERING INDEX idx_rd_negative"}) << sql;
  }
}

}  // namespace

namespace {

// The commands of several arguments read them in a fixed order: with every
// argument missing, the error names the first one.
TEST(WorkbenchArgumentOrder, FirstUnreadableArgumentNamesTheError) {
  // Built without the fixture and its fixed clock, since these calls fail while reading their
  // arguments and the time plays no part.
  TestApp app;
  const std::vector<std::pair<std::string, std::string>> cases = {{"dashboard_range", "startTs"},
                                                                  {"dashboard_dimension_detail", "dimension"},
                                                                  {"word_freq", "rangeDays"},
                                                                  {"set_review_status", "id"},
                                                                  {"confirm_pending", "id"},
                                                                  {"analyze_themes", "rangeDays"},
                                                                  {"dashboard_ai_summary", "rangeDays"}};
  for (const auto& [name, key] : cases) {
    Answer a = app.call(name, "{}");
    EXPECT_FALSE(a.ok) << name;
    EXPECT_NE(a.json.find("invalid args `" + key + "` for command `" + name + "`"), std::string::npos)
        << name << " " << a.json;
  }
}

}  // namespace
