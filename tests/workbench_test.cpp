/*
 * Drives the review commands by name, with their arguments as JSON text, and checks the answers
 * and the rows left in the database. A test puts in rows with insert_review or plain SQL, runs a
 * command through the TestApp, then reads the answer as raw text, as parsed JSON or through a
 * query. Raw text is compared where key order, number form or escapes matter, since parsing would
 * hide them. Three tests also call the list functions directly and hold the text written from the
 * rows against the text written from the records. Time stamps can be predicted because the fixture
 * sets the clock before each test body and clears it afterwards.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "db/settings.h"
#include "support/review_rows.h"
#include "support/test_env.h"
#include "util/time.h"
#include "workbench/review_flow.h"

// Review rows are written with designated initializers that name only the
// fields a case cares about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace velmora;
using namespace velmora::testing;

namespace {

// A round number, so an offset can be read straight off a stored stamp: kNow + 3 shows up as
// 1700000003.
constexpr std::int64_t kNow = 1'700'000'000;

class Workbench : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture's members before it calls SetUp, so app is constructed while the
  // clock is not yet set.
  void SetUp() override { set_clock_for_tests(kNow); }
  // The clock setting outlives the fixture object, so without this reset it would carry over into
  // later tests of the same process.
  void TearDown() override { set_clock_for_tests(std::nullopt); }

  // The ids of a JSON list of review records, in order.
  static std::vector<std::string> ids_of(const Answer& a) {
    // The ASSERT macros need a function that returns void. This one returns a list, so a failed
    // answer is only recorded and parsing goes on.
    EXPECT_TRUE(a.ok) << a.json;
    std::vector<std::string> ids;
    for (const auto& r : nlohmann::json::parse(a.json)) ids.push_back(r["id"].get<std::string>());
    return ids;
  }

  std::string column(const std::string& sql) { return query_text(app.state(), sql); }

  TestApp app;
};

using Ids = std::vector<std::string>;

TEST_F(Workbench, ListReviewsNewestFirstWithAndWithoutFilter) {
  // Runs before the first insert, so it covers the empty table: an empty list is an answer, with
  // or without a filter.
  for (const char* args : {"{}", R"({"statusFilter":"已处理"})"}) EXPECT_EQ(app.call("list_reviews", args).json, "[]");

  // The rows go in as old, new, mid, so neither the insertion order nor its reverse gives the
  // expected new, mid, old.
  insert_review(app.state(), {.id = "old", .status = "已处理", .created_at = 100});
  insert_review(app.state(), {.id = "new", .status = "待处理", .created_at = 300});
  insert_review(app.state(), {.id = "mid", .status = "已处理", .created_at = 200});

  // A missing filter, a null one and an empty string must all give this full list.
  const Ids all = {"new", "mid", "old"};
  EXPECT_EQ(ids_of(app.call("list_reviews")), all);
  EXPECT_EQ(ids_of(app.call("list_reviews", R"({"statusFilter":null})")), all);
  EXPECT_EQ(ids_of(app.call("list_reviews", R"({"statusFilter":""})")), all);
  EXPECT_EQ(ids_of(app.call("list_reviews", R"({"statusFilter":"已处理"})")), (Ids{"mid", "old"}));
  // The filter is compared as given: no trimming, no check against the statuses.
  EXPECT_EQ(app.call("list_reviews", R"({"statusFilter":"已处理 "})").json, "[]");
  EXPECT_EQ(app.call("list_reviews", R"({"statusFilter":"done"})").json, "[]");

  Answer bad = app.call("list_reviews", R"({"statusFilter":5})");
  EXPECT_FALSE(bad.ok);
  // rfind with position 0 tests for a prefix: the result is 0 only if the text starts that way.
  // The error is itself a JSON string, hence the leading escaped quote, and the rest of the
  // message is left open.
  EXPECT_EQ(bad.json.rfind("\"invalid args `statusFilter` for command `list_reviews`: invalid type: integer `5`", 0),
            0u)
      << bad.json;
}

// The whole answer is compared as text because nlohmann::json sorts object keys when it parses,
// which would hide a change in their order.
TEST_F(Workbench, ReviewRecordHasAllKeysInOrder) {
  // As a spreadsheet import leaves it: no reply, no model, never changed.
  insert_review(app.state(), {.id = "r1",
                              .raw_text = "包装\"破\"了\n",
                              .main_type = "差",
                              .stars = 4,
                              .platform = "美团",
                              .created_at = 1234,
                              .customer_name = "小王"});
  // main_type and platform are set to nullopt explicitly to get NULL. The text and status expected
  // for r2 come from the defaults of the row helper.
  insert_review(app.state(),
                {.id = "r2", .main_type = std::nullopt, .stars = 4.5, .platform = std::nullopt, .created_at = 1000});
  // Stars are written with a fraction even when whole, so the 4 stored above must read 4.0. Quotes
  // and the line break in raw_text appear as JSON escapes.
  EXPECT_EQ(app.call("list_reviews").json,
            R"([{"id":"r1","batch_id":null,"source_image":null,"customer_name":"小王","stars":4.0,)"
            R"("main_type":"差","sub_type":null,"confidence":null,"raw_text":"包装\"破\"了\n","reply_text":null,)"
            R"("platform":"美团","status":"待处理","is_pending":0,"first_generated_at":null,"handled_at":null,)"
            R"("model_used":null,"tokens_used":0,"created_at":1234,"updated_at":null},)"
            R"({"id":"r2","batch_id":null,"source_image":null,"customer_name":null,"stars":4.5,)"
            R"("main_type":null,"sub_type":null,"confidence":null,"raw_text":"味道不错","reply_text":null,)"
            R"("platform":null,"status":"待处理","is_pending":0,"first_generated_at":null,"handled_at":null,)"
            R"("model_used":null,"tokens_used":0,"created_at":1000,"updated_at":null}])");
}

TEST_F(Workbench, UnreadableRowFailsTheWholeList) {
  insert_review(app.state(), {.id = "good", .created_at = 1});
  // Each statement breaks one column: NULL where a value is required, a blob in a text column, or
  // text in an integer column. A NULL first_generated_at would be fine, as other tests show, so
  // that one needs a wrong type.
  const char* breakers[] = {
      "UPDATE reviews SET status = NULL WHERE id = 'bad'",
      "UPDATE reviews SET raw_text = x'00ff' WHERE id = 'bad'",
      "UPDATE reviews SET tokens_used = NULL WHERE id = 'bad'",
      "UPDATE reviews SET first_generated_at = 'soon' WHERE id = 'bad'",
  };
  // The bad row is deleted and inserted afresh in each round, so just one column is broken at a
  // time. The good row stays throughout and must not be returned on its own.
  for (const char* sql : breakers) {
    exec_sql(app.state(), "DELETE FROM reviews WHERE id = 'bad'");
    insert_review(app.state(), {.id = "bad", .created_at = 2});
    exec_sql(app.state(), sql);
    Answer a = app.call("list_reviews");
    EXPECT_FALSE(a.ok) << sql;
    auto err = nlohmann::json::parse(a.json);
    EXPECT_NE(err["message"].get<std::string>().find("Invalid column type"), std::string::npos) << a.json;
    EXPECT_EQ(err["retryable"], false);
  }
}

// The list written straight from the rows must be the text the records
// give, byte for byte: every column kind set and NULL, escapes, bytes that
// are not UTF-8, numbers of every form, and rows of equal created_at (kept
// in the order the sorting statement gives them).
TEST_F(Workbench, ListTextEqualsTheRecordsWritten) {
  const char* columns =
      "INSERT INTO reviews (id, batch_id, source_image, customer_name, stars, main_type, sub_type, confidence, "
      "raw_text, reply_text, platform, status, is_pending, first_generated_at, handled_at, model_used, tokens_used, "
      "created_at, updated_at) VALUES ";
  // Row a fills every column and holds both ends of int64, b is NULL wherever it can be, and c has
  // empty strings, zeros and broken UTF-8. Rows a, b, c and f share created_at 50, while e and d
  // lie far above and just below zero.
  exec_sql(app.state(),
           std::string(columns) +
               "('a', 'b1', 'img.png', '小\"王\"', 4, '差', '口味/包装', 0.1, "
               "'q\"b\\s/ \n\t\r' || char(1) || char(31) || char(127) || '😀é好', '谢谢！', '美团', '已处理', 1, "
               "-5, 9223372036854775807, 'p-1', -9223372036854775808, 50, 7),"
               "('b', NULL, NULL, NULL, NULL, NULL, NULL, NULL, '', NULL, NULL, '待处理', 0, NULL, NULL, NULL, 0, "
               "50, NULL),"
               "('c', '', '', CAST(x'ff41c3' AS TEXT), 1.5, '好', '', 1e21, CAST(x'e5a5bd00e5' AS TEXT), '', "
               "'其他', '已忽略', 0, 0, 0, '', 3, 50, 0),"
               "('d', NULL, NULL, NULL, 5, '中', NULL, 1e-7, 'x', NULL, '京东外卖', '已处理', 0, NULL, NULL, NULL, "
               "0, -3, NULL),"
               "('e', NULL, NULL, NULL, 2, NULL, NULL, -0.0, 'y', NULL, NULL, '待处理', 0, NULL, NULL, NULL, 0, "
               "9000000000, NULL),"
               "('f', NULL, NULL, NULL, 3, NULL, NULL, 1e999, 'z', NULL, NULL, '已处理', 0, NULL, NULL, NULL, 0, "
               "50, NULL)");
  // No filter gives all six rows, the next two give a, d, f and b, e, and the last matches no
  // status, so the two writers must also agree on an empty list.
  for (std::optional<std::string> filter : {std::optional<std::string>(), std::optional<std::string>("已处理"),
                                            std::optional<std::string>("待处理"), std::optional<std::string>("无")}) {
    auto records = list_reviews(app.state(), filter);
    ASSERT_TRUE(records);
    auto json = list_reviews_json(app.state(), filter);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, review_list_json(*records)) << filter.value_or("(none)");
  }
  // e has the largest time, 9000000000, which does not fit in 32 bits. Then come the four rows at
  // 50 in stored order, and d at -3 is last, so negative times must sort below positive ones.
  EXPECT_EQ(ids_of(app.call("list_reviews")), (Ids{"e", "a", "b", "c", "f", "d"}));
  // The escapes themselves, as the record writer gives them.
  const std::string all = app.call("list_reviews").json;
  EXPECT_NE(all.find(R"("raw_text":"q\"b\\s/ \n\t\r\u0001\u001f)"
                     "\x7f"
                     R"(😀é好")"),
            std::string::npos)
      << all;
  // The stored bytes are ff 41 c3. The two that are not valid UTF-8 each become U+FFFD and the A
  // between them survives. The literal is split before the A because A is a hex digit and would
  // otherwise be read as part of \xBD.
  EXPECT_NE(all.find("\"customer_name\":\"\xEF\xBF\xBD"
                     "A\xEF\xBF\xBD\""),
            std::string::npos);
  EXPECT_NE(all.find(R"("stars":4.0,)"), std::string::npos);
  // SQLite reads 1e999 as infinity, which JSON cannot express, so row f must show null.
  EXPECT_NE(all.find(R"("confidence":null,"raw_text":"z")"), std::string::npos);
}

// The list's own sorting against the statement's ORDER BY, over spans of
// time that take it zero to six passes: one time for every row, a few
// days, and the whole range of int64. Many rows share each time, so ties
// keep the stored order across every pass.
TEST_F(Workbench, ListOrderMatchesTheStatementOverEverySpanOfTime) {
  // The first span is 0 wide and the second is 1700259200 - 1699999999 = 259201 seconds. The width
  // of the third does not fit in a signed 64-bit integer, so a plain signed subtraction would
  // overflow.
  const std::vector<std::vector<std::string>> spans = {
      {"7"},
      {"1700000000", "1700086399", "1700259200", "1699999999"},
      {"-9223372036854775808", "9223372036854775807", "0", "-1", "4294967296", "1"},
  };
  for (const auto& times : spans) {
    exec_sql(app.state(), "DELETE FROM reviews");
    std::string sql = "INSERT INTO reviews (id, raw_text, status, created_at) VALUES ";
    for (std::size_t i = 0; i < 600; ++i) {
      // The index repeats every five rows. With four times it runs 0, 3, 2, 1, 0, so 240 of the
      // 600 rows share the first time and neighbouring rows are seldom in order already.
      const std::string& t = times[(i * 7 + i / 5) % times.size()];
      sql += (i ? ",('" : "('") + std::to_string(i) + "', 'x', '待处理', " + t + ")";
    }
    exec_sql(app.state(), sql);
    auto records = list_reviews(app.state(), std::nullopt);
    ASSERT_TRUE(records);
    auto json = list_reviews_json(app.state(), std::nullopt);
    ASSERT_TRUE(json);
    // The ids are the row numbers, so any two tied rows that change places make the texts differ.
    // The first time of the span tells which one failed.
    EXPECT_EQ(*json, review_list_json(*records)) << times.front();
  }
}

// A list of several megabytes is written by several threads, each its own
// run of rows: the runs must meet exactly, with the rows in order.
TEST_F(Workbench, LongListTextEqualsTheRecordsWritten) {
  // 24 rows of 640 KiB of text with quotes to escape: a list of about 15 MB.
  exec_sql(app.state(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 24) "
                        "INSERT INTO reviews (id, raw_text, status, created_at) "
                        "SELECT 'r' || i, i || replace(hex(zeroblob(131072)), '00', '好\"'), '待处理', i % 5 FROM n");
  auto records = list_reviews(app.state(), std::nullopt);
  ASSERT_TRUE(records);
  auto json = list_reviews_json(app.state(), std::nullopt);
  ASSERT_TRUE(json);
  // Each pair of zeros turns into four stored bytes, five once the quote is escaped: 131072 * 5 *
  // 24 is 15728640 bytes. The floor of 8 MiB makes the test fail if the data ever shrinks to a
  // short list. Times are i % 5, so ties occur here too.
  EXPECT_GT(json->size(), std::size_t{8} << 20);
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing both texts of some 15 MB.
  EXPECT_TRUE(*json == review_list_json(*records));
}

// With several unreadable rows the error is that of the first row in the
// listed order (newest first), whatever order the rows are stored in.
TEST_F(Workbench, ListErrorNamesTheFirstUnreadableRowListed) {
  insert_review(app.state(), {.id = "older", .created_at = 1});
  insert_review(app.state(), {.id = "newer", .created_at = 2});
  // The two rows are broken in different columns, so the message reveals which was met first. The
  // older row is stored first and would have named status.
  exec_sql(app.state(), "UPDATE reviews SET status = NULL WHERE id = 'older';"
                        "UPDATE reviews SET raw_text = x'00' WHERE id = 'newer'");
  Answer a = app.call("list_reviews");
  EXPECT_FALSE(a.ok);
  // Columns count from zero in the order of the record's keys, which puts raw_text at 8.
  EXPECT_NE(a.json.find("Invalid column type Blob at index: 8, name: raw_text"), std::string::npos) << a.json;
  // A created_at that is not an integer fails the list as well.
  exec_sql(app.state(),
           "DELETE FROM reviews WHERE id = 'newer'; UPDATE reviews SET status = '待处理', created_at = 1.5");
  // The remaining row has its status repaired, so created_at is the only fault left. SQLite keeps
  // 1.5 as a real number, since turning it into an integer would lose the half.
  a = app.call("list_reviews");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.json.find("name: created_at"), std::string::npos) << a.json;
}

TEST_F(Workbench, StatusChangesStampHandledAndFirstReply) {
  insert_review(app.state(), {.id = "r", .created_at = 1});
  // Joins the status and the three stamps into one text. IFNULL is needed because || with a NULL
  // operand makes the whole result NULL.
  auto stamps = [&] {
    return column("SELECT status || ',' || IFNULL(handled_at,'-') || ',' || IFNULL(replied_at,'-') || ',' || "
                  "IFNULL(updated_at,'-') FROM reviews WHERE id = 'r'");
  };
  // The clock moves on by one second before each change, so the last digit of a stamp tells which
  // call wrote it.
  set_clock_for_tests(kNow + 1);
  EXPECT_EQ(app.call("set_review_status", R"({"id":"r","status":"已处理"})").json, "null");
  EXPECT_EQ(stamps(), "已处理,1700000001,1700000001,1700000001");
  set_clock_for_tests(kNow + 2);
  EXPECT_EQ(app.call("set_review_status", R"({"id":"r","status":"待处理"})").json, "null");
  // Leaving 已处理 clears handled_at, but replied_at keeps the time of the first change to 已处理. The
  // next step sets handled_at to ...003 and still leaves replied_at at ...001.
  EXPECT_EQ(stamps(), "待处理,-,1700000001,1700000002");
  set_clock_for_tests(kNow + 3);
  EXPECT_EQ(app.call("set_review_status", R"({"id":"r","status":"已处理"})").json, "null");
  EXPECT_EQ(stamps(), "已处理,1700000003,1700000001,1700000003");
  set_clock_for_tests(kNow + 4);
  EXPECT_EQ(app.call("set_review_status", R"({"id":"r","status":"已忽略"})").json, "null");
  EXPECT_EQ(stamps(), "已忽略,-,1700000001,1700000004");

  // A trailing space, an unknown word and an empty status are all refused, so the value is neither
  // trimmed nor replaced by a default.
  for (const char* status : {"已处理 ", "done", ""}) {
    Answer a = app.call("set_review_status", std::string(R"({"id":"r","status":")") + status + "\"}");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"({"message":"这条评价的状态只能是「待处理 / 已处理 / 已忽略」之一","retryable":false})");
  }
  EXPECT_EQ(stamps(), "已忽略,-,1700000001,1700000004");

  // An unknown id is not an error, and the count below shows that no row is created for it.
  EXPECT_EQ(app.call("set_review_status", R"({"id":"nobody","status":"已处理"})").json, "null");
  EXPECT_EQ(column("SELECT COUNT(*) FROM reviews"), "1");

  Answer missing = app.call("set_review_status", R"({"id":"r"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json,
            "\"invalid args `status` for command `set_review_status`: command set_review_status missing required key "
            "status\"");
}

// Adds helpers that build a review with one row in each related table and count what is left of
// it. Ids are pasted into the SQL text, so they must not contain a single quote.
class DeleteReview : public Workbench {
 protected:
  // A review with a row in every dependent table, and a theme row.
  void add_review_with_dependants(const std::string& id) {
    insert_review(app.state(), {.id = id, .created_at = 1});
    insert_dimension(app.state(), id, "口味", "负", "太咸");
    // The keys are derived from the review id, such as lib-a and lib-b, so several reviews can be
    // set up in one test without clashing.
    exec_sql(app.state(),
             "INSERT INTO merchant_reply_library (id, review_id, text, main_type, created_at) VALUES ('lib-" + id +
                 "','" + id +
                 "','谢谢','好',1);"
                 "INSERT INTO internal_todo (id, review_id, action, detail, created_at) VALUES ('todo-" +
                 id + "','" + id +
                 "','内部话术隔离','x',1);"
                 "INSERT INTO generate_stats (id, review_id, attempts, total_ms, passed_first_try, created_at) "
                 "VALUES ('gs-" +
                 id + "','" + id +
                 "',1,10,1,1);"
                 "INSERT INTO review_themes (review_id, theme, sentiment, created_at) VALUES ('" +
                 id + "','口味',-1,1);");
  }
  std::string rows_of(const std::string& id) {
    return column("SELECT (SELECT COUNT(*) FROM reviews WHERE id='" + id + "') || (SELECT COUNT(*) FROM " +
                  "review_dimensions WHERE review_id='" + id + "') || (SELECT COUNT(*) FROM merchant_reply_library " +
                  "WHERE review_id='" + id + "') || (SELECT COUNT(*) FROM internal_todo WHERE review_id='" + id +
                  "') || (SELECT COUNT(*) FROM generate_stats WHERE review_id='" + id + "') || (SELECT COUNT(*) " +
                  "FROM review_themes WHERE review_id='" + id + "')");
  }
};

TEST_F(DeleteReview, RemovesReviewAndDependentRowsButKeepsThemes) {
  add_review_with_dependants("a");
  add_review_with_dependants("b");
  EXPECT_EQ(rows_of("a"), "111111");
  EXPECT_EQ(app.call("delete_review", R"({"id":"a"})").json, "null");
  EXPECT_EQ(rows_of("a"), "000001");
  // The second review shows that the deletes are limited to the given id.
  EXPECT_EQ(rows_of("b"), "111111");
  EXPECT_EQ(app.call("delete_review", R"({"id":"a"})").json, "null");  // nothing left: no error
}

TEST_F(DeleteReview, FailureRollsEverythingBack) {
  add_review_with_dependants("a");
  // A row elsewhere that still references the review makes the last delete fail.
  exec_sql(app.state(),
           "CREATE TABLE pinned (review_id TEXT REFERENCES reviews(id)); INSERT INTO pinned VALUES ('a');");
  Answer a = app.call("delete_review", R"({"id":"a"})");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.json.find("FOREIGN KEY constraint failed"), std::string::npos) << a.json;
  // The dependent rows must be back as well, not just the review, so the deletes that ran before
  // the failing one were undone with it.
  EXPECT_EQ(rows_of("a"), "111111");
  // The connection is usable again afterwards.
  exec_sql(app.state(), "DELETE FROM pinned");
  // Once the reference is gone the same call succeeds, which it could not do if the failed attempt
  // had left its transaction open.
  EXPECT_EQ(app.call("delete_review", R"({"id":"a"})").json, "null");
  EXPECT_EQ(rows_of("a"), "000001");
}

TEST_F(Workbench, OverdueLeavesOutExactlyTheThresholdAndOtherKinds) {
  const std::int64_t h = 3600;
  // Ids give the age of first_generated_at. created_at runs in another order, so the expected 30h,
  // 25h, 24h can only come from sorting by the first generation, oldest first.
  insert_review(app.state(), {.id = "25h", .main_type = "差", .created_at = 1, .first_generated_at = kNow - 25 * h});
  insert_review(app.state(), {.id = "30h", .main_type = "差", .created_at = 2, .first_generated_at = kNow - 30 * h});
  insert_review(app.state(), {.id = "24h", .main_type = "差", .created_at = 3, .first_generated_at = kNow - 24 * h});
  insert_review(
      app.state(),
      {.id = "ignored", .main_type = "差", .status = "已忽略", .created_at = 4, .first_generated_at = kNow - 25 * h});
  insert_review(app.state(),
                {.id = "neutral", .main_type = "中", .created_at = 5, .first_generated_at = kNow - 25 * h});
  // Without a first_generated_at there is no age to measure, so this row must not turn up for any
  // hour count.
  insert_review(app.state(), {.id = "imported", .main_type = "差", .created_at = 6});

  // The threshold is kNow - 86400 and the comparison is strict: the row exactly 24 hours old is
  // left out. The ignored and neutral rows are old enough but have the wrong status or type.
  EXPECT_EQ(ids_of(app.call("overdue_reviews", R"({"hours":24})")), (Ids{"30h", "25h"}));
  EXPECT_EQ(ids_of(app.call("overdue_reviews", R"({"hours":0})")), (Ids{"30h", "25h", "24h"}));
  // A negative hour count puts the threshold in the future.
  EXPECT_EQ(ids_of(app.call("overdue_reviews", R"({"hours":-1})")), (Ids{"30h", "25h", "24h"}));
  // The extremes saturate instead of overflowing.
  EXPECT_EQ(app.call("overdue_reviews", R"({"hours":9223372036854775807})").json, "[]");
  EXPECT_EQ(ids_of(app.call("overdue_reviews", R"({"hours":-9223372036854775808})")), (Ids{"30h", "25h", "24h"}));

  // A string, a fraction, one more than the int64 maximum and a missing key are all refused while
  // the arguments are read.
  for (const char* args : {R"({"hours":"24"})", R"({"hours":24.5})", R"({"hours":9223372036854775808})", "{}"}) {
    Answer a = app.call("overdue_reviews", args);
    EXPECT_FALSE(a.ok) << args;
    EXPECT_EQ(a.json.rfind("\"invalid args `hours` for command `overdue_reviews`: ", 0), 0u) << a.json;
  }
}

TEST_F(Workbench, PendingDiffSplitsByBlankReply) {
  // Spaces around real text do not make a reply blank. The next rows do count as blank: an
  // ideographic space alone, an empty string and NULL.
  insert_review(app.state(), {.id = "replied", .main_type = "差", .reply_text = " 抱歉 ", .created_at = 1});
  insert_review(app.state(), {.id = "ideographic", .main_type = "差", .reply_text = "\u3000", .created_at = 2});
  insert_review(app.state(), {.id = "empty", .main_type = "差", .reply_text = "", .created_at = 3});
  insert_review(app.state(), {.id = "none", .main_type = "差", .created_at = 4});
  insert_review(app.state(), {.id = "late", .main_type = "差", .reply_text = "抱歉", .created_at = 5});
  // This row and the next have a reply but must appear in neither list, one for its type and the
  // other for its status.
  insert_review(app.state(), {.id = "good", .main_type = "好", .reply_text = "谢谢", .created_at = 6});
  insert_review(app.state(),
                {.id = "done", .main_type = "差", .status = "已处理", .reply_text = "抱歉", .created_at = 7});

  Answer a = app.call("pending_diff");
  ASSERT_TRUE(a.ok) << a.json;
  // Checked on the raw text because the parsed object would no longer show that has_reply comes
  // first, or that id leads each record.
  EXPECT_EQ(a.json.rfind("{\"has_reply\":[{\"id\":\"late\",", 0), 0u) << a.json;
  auto j = nlohmann::json::parse(a.json);
  Ids has, no;
  for (const auto& r : j["has_reply"]) has.push_back(r["id"]);
  for (const auto& r : j["no_reply"]) no.push_back(r["id"]);
  EXPECT_EQ(has, (Ids{"late", "replied"}));
  EXPECT_EQ(no, (Ids{"none", "empty", "ideographic"}));

  // Asking again gives the same text, so the call does not use up or mark the rows it reports.
  EXPECT_EQ(app.call("pending_diff").json, a.json);
  exec_sql(app.state(), "DELETE FROM reviews");
  EXPECT_EQ(app.call("pending_diff").json, R"({"has_reply":[],"no_reply":[]})");
}

TEST_F(Workbench, DismissedListKeepsEachIdOnce) {
  EXPECT_EQ(app.call("get_dismissed").json, "[]");
  EXPECT_EQ(app.call("dismiss_review", R"({"id":"a"})").json, "null");
  EXPECT_EQ(app.call("dismiss_review", R"({"id":"a"})").json, "null");
  EXPECT_EQ(app.call("dismiss_review", R"({"id":"b"})").json, "null");
  EXPECT_EQ(app.call("get_dismissed").json, R"(["a","b"])");

  // Writes the stored setting directly to bring about values the commands would not produce. The
  // lock lives only inside the lambda, so it is released before the next command runs. A failed
  // ASSERT_TRUE leaves the lambda, not the test.
  auto store = [&](const std::string& value) {
    auto db = app.state().lock();
    ASSERT_TRUE(set_config(*db, "dismissed_reviews", value));
  };
  // Unreadable stored values read as the empty list.
  for (const char* value : {"", "  \u3000", "not json", "[1,2]", R"(["a"] x)", R"({"a":1})"}) {
    store(value);
    EXPECT_EQ(app.call("get_dismissed").json, "[]") << value;
  }
  // Dismissing on top of an unreadable value starts from an empty list, so the old content is
  // replaced by the new id alone.
  store("[1,2]");
  EXPECT_EQ(app.call("dismiss_review", R"({"id":"c"})").json, "null");
  EXPECT_EQ(app.call("get_dismissed").json, R"(["c"])");
  // Reading returns stored duplicates as they are. The next dismissal rewrites the list without
  // them, so x, x, y plus an empty id becomes x, y and the empty string, which is accepted as an
  // id.
  store(R"( ["x","x","y"] )");
  EXPECT_EQ(app.call("get_dismissed").json, R"(["x","x","y"])");
  EXPECT_EQ(app.call("dismiss_review", R"({"id":""})").json, "null");
  EXPECT_EQ(app.call("get_dismissed").json, R"(["x","y",""])");
  // Dismissing hides nothing from the lists.
  insert_review(app.state(), {.id = "x", .main_type = "差", .created_at = 1});
  EXPECT_EQ(ids_of(app.call("list_reviews")), (Ids{"x"}));
}

TEST_F(Workbench, ConfirmPendingStoresValidStarsOnly) {
  // stars_arg is a piece of JSON with its own leading comma, so an empty string leaves the key out
  // altogether. stored is the expected text of the field in the list.
  struct Case {
    const char* stars_arg;
    const char* stored;
  } cases[] = {
      {R"(,"stars":4.5)", "4.5"}, {R"(,"stars":4)", "4.0"},     {R"(,"stars":1)", "1.0"},
      {R"(,"stars":5)", "5.0"},   {R"(,"stars":4.3)", "null"},  {R"(,"stars":0)", "null"},
      {R"(,"stars":6)", "null"},  {R"(,"stars":null)", "null"}, {"", "null"},
  };
  insert_review(app.state(), {.id = "r", .stars = 3, .created_at = 1, .customer_name = "旧名", .is_pending = 1});
  for (const auto& c : cases) {
    // Stars go back to 3 before each case, so an expected null proves that a refused or missing
    // value clears the old rating instead of keeping it.
    exec_sql(app.state(), "UPDATE reviews SET is_pending = 1, stars = 3");
    Answer a = app.call("confirm_pending", std::string(R"({"id":"r","customerName":" 新名 ")") + c.stars_arg + "}");
    EXPECT_EQ(a.json, "null");
    Answer list = app.call("list_reviews");
    // Takes the text between the key, which is 8 characters long, and the next comma. Parsed
    // numbers would not do, since 4 and 4.0 compare equal. The table has one row, so the first
    // match is the right one.
    const auto at = list.json.find("\"stars\":") + 8;
    EXPECT_EQ(list.json.substr(at, list.json.find(',', at) - at), c.stored) << c.stars_arg;
    auto rec = nlohmann::json::parse(list.json)[0];
    EXPECT_EQ(rec["is_pending"], 0);
    // The name is stored with its surrounding spaces, so it is not trimmed.
    EXPECT_EQ(rec["customer_name"], " 新名 ");
    EXPECT_EQ(rec["updated_at"], kNow);
  }
  EXPECT_EQ(app.call("confirm_pending", R"({"id":"r"})").json, "null");
  // The loop left a name in the row, so NULL here shows that an omitted customerName erases it.
  EXPECT_EQ(column("SELECT IFNULL(customer_name,'NULL') || IFNULL(stars,'NULL') FROM reviews"), "NULLNULL");
  EXPECT_EQ(app.call("confirm_pending", R"({"id":"nobody","stars":4})").json, "null");
}

}  // namespace
