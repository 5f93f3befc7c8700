// Generation building blocks: the progress payload, the retry temperature,
// the platform choice and the writers of a review's dependent rows.
#include <gtest/gtest.h>

#include "replies/generation.h"
#include "replies/review_store.h"
#include "support/test_env.h"
#include "util/time.h"

using namespace velmora;
using velmora::testing::TestApp;

namespace {

std::int64_t count(TestApp& app, const std::string& sql) { return velmora::testing::query_int(app.state(), sql); }

void insert_review(TestApp& app, const std::string& id) {
  auto db = app.state().lock();
  auto r = db->exec("INSERT INTO reviews (id, raw_text, created_at) VALUES ('" + id + "', '好吃', 1)");
  ASSERT_TRUE(r) << r.error().message;
}

}  // namespace

TEST(GenerateProgress, PayloadMembersInOrder) {
  // The text is compared whole, so member order, the lack of spaces and the unquoted numbers all
  // count.
  EXPECT_EQ(generate_progress_json({1, 2, 0, "generating"}),
            R"({"attempt":1,"total":2,"elapsed_ms":0,"status":"generating"})");
  EXPECT_EQ(generate_progress_json({2, 2, 1534, "fallback"}),
            R"({"attempt":2,"total":2,"elapsed_ms":1534,"status":"fallback"})");
}

TEST(RetryTemperature, SinglePrecisionStepCappedAtOne) {
  EXPECT_EQ(retry_temperature(0.7f), 0.85f);
  // Widening shows exactly which float came out: the one nearest 0.85, which does not equal the
  // double 0.85.
  EXPECT_EQ(static_cast<double>(retry_temperature(0.7f)), 0.8500000238418579);
  // 0.9 plus the step of 0.15 would be 1.05, so the cap applies.
  EXPECT_EQ(retry_temperature(0.9f), 1.0f);
  EXPECT_EQ(retry_temperature(1.0f), 1.0f);
  EXPECT_EQ(retry_temperature(0.0f), 0.15f);
}

TEST(ChooseReviewPlatform, FirstCandidateThatNamesAPlatform) {
  using Opt = std::optional<std::string_view>;
  // 其他 counts as naming no platform, so the search moves on to the next candidate; it is also the
  // fallback when none is left.
  EXPECT_EQ(choose_review_platform({Opt("其他"), Opt("美团")}), "美团");
  EXPECT_EQ(choose_review_platform({std::nullopt, Opt("")}), "其他");
  // Some names are mapped on the way out: 饿了么 gives 淘宝闪购, and 抖音 below gives 抖音外卖.
  EXPECT_EQ(choose_review_platform({Opt("饿了么")}), "淘宝闪购");
  EXPECT_EQ(choose_review_platform({std::nullopt, Opt("美团")}), "美团");
  EXPECT_EQ(choose_review_platform({Opt("其他"), Opt("抖音")}), "抖音外卖");
  EXPECT_EQ(choose_review_platform({Opt("京东外卖"), Opt("美团")}), "京东外卖");
  EXPECT_EQ(choose_review_platform({std::nullopt, std::nullopt, Opt("大众点评")}), "大众点评");
  EXPECT_EQ(choose_review_platform({}), "其他");
}

TEST(ReviewRowWriters, DimensionsTodosAndStats) {
  TestApp app;
  // A fixed clock lets the queries below compare created_at exactly.
  set_clock_for_tests(1700000000);
  insert_review(app, "r1");
  {
    // This guard ends with the block, before the counts below go through app.state() again.
    auto db = app.state().lock();
    // The list is split at slashes. The repeated C1配送 gives two rows with ids of their own and
    // G6会回购 gives none, so this call and the next leave two rows together.
    ASSERT_TRUE(insert_review_dimensions(*db, "r1", "C1配送/G6会回购/C1配送"));
    ASSERT_TRUE(insert_review_dimensions(*db, "r1", "G6会回购"));
    ASSERT_TRUE(insert_internal_todos(*db, "r1", {"已上报店长核查", "内部复盘"}));
    ASSERT_TRUE(insert_internal_todos(*db, "r1", {}));
    ASSERT_TRUE(insert_generate_stats(*db, "r1", 2, 1534, false));
  }
  // The set time is not tied to the app object, so it has to be undone here or later tests would
  // see it.
  set_clock_for_tests(std::nullopt);

  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM review_dimensions WHERE review_id='r1' AND dim='配送' AND "
                       "polarity='负' AND tag='C1配送'"),
            2);
  EXPECT_EQ(count(app, "SELECT COUNT(DISTINCT id) FROM review_dimensions"), 2);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM internal_todo WHERE review_id='r1' AND action='内部话术隔离' AND "
                       "status='待处理' AND created_at=1700000000 AND done_at IS NULL AND "
                       "detail IN ('已上报店长核查','内部复盘')"),
            2);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM generate_stats WHERE review_id='r1' AND attempts=2 AND "
                       "total_ms=1534 AND passed_first_try=0 AND created_at=1700000000"),
            1);
}

TEST(ReviewRowWriters, MissingReviewIsRefused) {
  TestApp app;
  auto db = app.state().lock();
  auto dims = insert_review_dimensions(*db, "nope", "C2口味");
  ASSERT_FALSE(dims);
  EXPECT_EQ(dims.error().code, ErrorCode::DbError);
  EXPECT_EQ(dims.error().message, "FOREIGN KEY constraint failed");
  EXPECT_FALSE(insert_internal_todos(*db, "nope", {"内部复盘"}));
  EXPECT_FALSE(insert_generate_stats(*db, "nope", 1, 10, true));
  // A refused writer must leave no row behind. The query uses the guard this test still holds.
  for (const char* table : {"review_dimensions", "internal_todo", "generate_stats"}) {
    auto st = db->prepare(std::string("SELECT COUNT(*) FROM ") + table);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->int64(0), 0) << table;
  }
}
