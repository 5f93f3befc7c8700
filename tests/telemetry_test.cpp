/*
 * Checks the telemetry commands from recording to querying, against a fresh App in each test. Most
 * rows go in through record_event under a pinned clock, which makes their time stamps predictable.
 * Where a command cannot produce the wanted rows, or its answer would not show a column, the test
 * goes to the database itself. Those direct accesses hold the state lock in a scope that ends
 * before the next command is called.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/answers.h"
#include "support/clock_pin.h"
#include "support/test_env.h"
#include "util/json.h"
#include "util/time.h"

using namespace velmora;
using velmora::testing::ClockPin;
using velmora::testing::ok_json;
using velmora::testing::TestApp;

TEST(Telemetry, RecordOnlyEventStoresNulls) {
  TestApp t;
  ClockPin clock(1700000000);
  EXPECT_EQ(t.call("record_event", R"({"event":"open_page"})").json, "null");
  EXPECT_EQ(t.call("record_event", R"({"event":"","source":null,"payload":null})").json, "null");
  auto db = t.state().lock();
  // Read by SQL because the query command leaves the payload out of its answer.
  auto st = db->prepare(
      "SELECT event, source IS NULL, target IS NULL, reason IS NULL, payload IS NULL, ts, typeof(ts) FROM telemetry "
      "ORDER BY id");
  ASSERT_TRUE(st.has_value());
  // Absent members and explicit nulls must be stored alike, and an empty event name is accepted.
  for (const char* event : {"open_page", ""}) {
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->text(0).value(), event);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(st->int64(i).value(), 1) << i;
    EXPECT_EQ(st->text(5).value(), "1700000000");
    EXPECT_EQ(st->text(6).value(), "text");
  }
}

TEST(Telemetry, QueryAnswersNewestFirstWithoutPayload) {
  TestApp t;
  {
    ClockPin clock(1700000000);
    t.call("record_event", R"({"event":"a","source":"s1","target":"t1","reason":"r1","payload":"{\"big\":1}"})");
    t.call("record_event", R"({"event":"b","payload":"secret-ish"})");
  }
  auto a = t.call("query_telemetry", "{}");
  ASSERT_TRUE(a.ok);
  // Both rows have the same time stamp, so ts alone cannot account for the order: the later row
  // comes first.
  EXPECT_EQ(a.json, R"([{"id":2,"event":"b","source":null,"target":null,"reason":null,"ts":"1700000000"},)"
                    R"({"id":1,"event":"a","source":"s1","target":"t1","reason":"r1","ts":"1700000000"}])");
}

TEST(Telemetry, EmptyTableAndClockBeforeEpoch) {
  TestApp t;
  EXPECT_EQ(t.call("query_telemetry", R"({"limit":null})").json, "[]");
  // A time before the epoch is stored as 0, not as a negative number.
  ClockPin clock(-100);
  t.call("record_event", R"({"event":"x"})");
  EXPECT_EQ(ok_json(t.call("query_telemetry", "{}"))[0]["ts"], "0");
}

TEST(Telemetry, LimitIsClamped) {
  TestApp t;
  {
    auto db = t.state().lock();
    // 5005 rows are five more than the largest answer allowed, so the upper bound shows. One
    // statement replaces as many calls.
    ASSERT_TRUE(db->exec(R"SQL(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5005)
      INSERT INTO telemetry (event, ts) SELECT 'e' || i, '1' FROM n;)SQL"));
  }
  struct Case {
    const char* args;
    std::size_t rows;
  } cases[] = {
      {"{}", 200},           {R"({"limit":null})", 200},  {R"({"limit":0})", 1},         {R"({"limit":-7})", 1},
      {R"({"limit":3})", 3}, {R"({"limit":9999})", 5000}, {R"({"limit":100000})", 5000},
  };
  for (const auto& c : cases) {
    auto rows = ok_json(t.call("query_telemetry", c.args));
    EXPECT_EQ(rows.size(), c.rows) << c.args;
    // The newest row leads whatever the limit, so it is the oldest rows that are cut off.
    EXPECT_EQ(rows[0]["event"], "e5005") << c.args;
  }
}

TEST(Telemetry, StoredValueOfAnotherClassFailsTheWholeQuery) {
  TestApp t;
  t.call("record_event", R"({"event":"fine"})");
  {
    auto db = t.state().lock();
    // SQLite keeps a blob as a blob whatever the column's affinity, so this ts is not text even
    // though its bytes read "01".
    ASSERT_TRUE(db->exec("INSERT INTO telemetry (event, ts) VALUES ('bad', X'3031')"));
  }
  // The good row is not answered on its own: one unreadable value turns the whole answer into an
  // error.
  auto a = t.call("query_telemetry", "{}");
  ASSERT_FALSE(a.ok);
  auto err = Json::parse(a.json);
  ASSERT_TRUE(err.is_object());
  EXPECT_EQ(err["retryable"], false);
  EXPECT_NE(err["message"].get<std::string>().find("Blob"), std::string::npos) << a.json;
}

TEST(Telemetry, ArgumentFailures) {
  TestApp t;
  auto missing = t.call("record_event", R"({"source":"s"})");
  ASSERT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("invalid args `event` for command `record_event`"), std::string::npos) << missing.json;
  auto bad_limit = t.call("query_telemetry", R"({"limit":"5"})");
  ASSERT_FALSE(bad_limit.ok);
  EXPECT_NE(bad_limit.json.find("invalid args `limit` for command `query_telemetry`"), std::string::npos);
  auto bad_source = t.call("record_event", R"({"event":"e","source":5})");
  ASSERT_FALSE(bad_source.ok);
  // The refused calls must not have left a row behind.
  EXPECT_EQ(t.call("query_telemetry", "{}").json, "[]");
}
