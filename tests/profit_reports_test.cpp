/*
 * Drives the profit commands end to end through a test app and compares the answers with figures
 * worked out by hand or by separate SQL statements. Tests insert orders and dishes straight into
 * the app's database, set the derived cost and profit columns by SQL, then call a command by name
 * with JSON arguments or call the report function directly. The fixtures share one app, a fixed
 * clock and a fixed time zone, so "today" is the same day on each run. Dish photo recognition adds
 * a fake chat server whose replies are queued before the command is called. Where floating-point
 * sums matter, results are compared bit by bit, because the order of additions changes the last
 * digits.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "profit/dish_cost_photos.h"
#include "profit/overview_report.h"
#include "profit/profit_csv_export.h"
#include "profit/reports.h"
#include "support/chat_test.h"
#include "support/fake_chat_server.h"
#include "support/files.h"
#include "support/profit_rows.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "util/calendar.h"
#include "util/time.h"

// Order rows are written with designated initializers that name only the
// fields a case cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace velmora;
using namespace velmora::testing;
using OJson = nlohmann::ordered_json;

namespace {

// 2025-01-15 12:00 in Shanghai: a January today, so the previous month is
// December of 2024.
constexpr std::int64_t kNow = 1736913600;

// Member order matters here: the time zone is set before the app is constructed and, as members
// are destroyed in reverse order, restored only after the app is gone.
class ProfitReports : public ::testing::Test {
 protected:
  void SetUp() override { set_clock_for_tests(kNow); }
  // Waits for the app's tasks first, so that none of them is still running when the fixed clock is
  // taken away.
  void TearDown() override {
    app.wait_tasks();
    set_clock_for_tests(std::nullopt);
  }

  // Calls a command that is expected to succeed and returns its parsed answer. The ordered JSON
  // type keeps the keys in the order they were sent, which lets tests compare whole dumps as text.
  // A failed command is reported with its answer but does not stop the test here.
  OJson ok(const std::string& cmd, const OJson& args) {
    Answer a = app.call(cmd, args.dump());
    EXPECT_TRUE(a.ok) << cmd << ": " << a.json;
    return OJson::parse(a.json);
  }
  // The guard is released on return, so a test holds no lock while it runs SQL through the
  // reference or calls the next command.
  Database& db() {
    auto g = app.state().lock();
    return *g;
  }
  std::int64_t order(const OrderRow& r) { return insert_order(db(), r); }
  // A completed order of one day with its derived figures set directly.
  void day_order(const std::string& platform, const std::string& day, double net, double revenue = 0,
                 const std::string& status = "completed") {
    // The order time is noon, well away from midnight, so the day given is also the day by which
    // the reports select the order.
    std::int64_t id = order(
        {.platform = platform, .order_time = day + " 12:00:00", .merchant_revenue = revenue, .order_status = status});
    // std::to_string writes six decimals, which is enough for the plain amounts used with this
    // helper. Tests that compare to the last bit use net_order instead.
    exec("UPDATE profit_orders SET net_profit = " + std::to_string(net) + " WHERE id = " + std::to_string(id));
  }
  // Returns void because ASSERT_TRUE needs it. A failure leaves only this helper, and the calling
  // test goes on with whatever rows are there.
  void exec(const std::string& sql) {
    auto r = db().exec(sql);
    ASSERT_TRUE(r) << r.error().text_form();
  }

  ScopedEnv tz{"TZ", "Asia/Shanghai"};
  TestApp app;
};

// --- CSV export -----------------------------------------------------------

TEST_F(ProfitReports, ExportWritesTheKnownBytes) {
  // Each export test gets its own directory, because the file name depends only on the date range
  // and would otherwise collide between tests and runs.
  TempDir tmp;
  // The export takes its folder from the system temporary directory, which follows TMPDIR on
  // Unix-like systems.
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  // This order is inserted first but is the later of the two exported ones, so the expected file
  // also proves that rows are sorted by order time and not by insertion.
  order({.platform = "meituan", .order_time = "2024-01-02 10:00:00", .merchant_revenue = 2.5, .platform_fee = 2.5});
  order({.platform = "eleme",
         .order_time = "2024-01-01 09:30:00",
         .merchant_revenue = 30.0,
         .platform_fee = 3.0,
         .order_status = "refunded"});
  order({.platform = "jd", .order_time = "2024-02-01 09:00:00"});  // outside the range
  order({.platform = "wechat", .order_time = "2024-01-03 08:00:00", .platform_fee = Cell{nullptr}});  // unreadable
  // The amounts are picked for rounding to two decimals. The double nearest to 1.005 lies just
  // below it and prints as 1.00; 0.125 is an exact tie and goes to the even digit, giving 0.12 and
  // -0.12.
  exec("UPDATE profit_orders SET gross_profit = -0.125, net_profit = 0.125, material_cost = 1.005 WHERE platform = "
       "'meituan'");

  // The requested format is xlsx, yet the file written is CSV with a .csv name: the format
  // argument does not change the result.
  OJson path = ok("profit_export", {{"start", "2024-01-01"}, {"end", "2024-01-31"}, {"format", "xlsx"}});
  const auto expected_path = tmp.path() / "velmora_profit_20240101_20240131.csv";
  EXPECT_EQ(path.get<std::string>(), expected_path.string());
  // The refunded order is exported like a completed one, with its status in the last column. The
  // platform fee is written in its shortest form (3 and 2.5) while the other amounts have two
  // decimals. The order whose fee is NULL is left out, and the export still succeeds.
  EXPECT_EQ(read_file(expected_path), "平台,订单时间,商家实收,平台佣金,食材成本,配送成本,推广成本,毛利,净利,状态\n"
                                      "eleme,2024-01-01 09:30:00,30.00,3,0.00,0.00,0.00,0.00,0.00,refunded\n"
                                      "meituan,2024-01-02 10:00:00,2.50,2.5,1.00,0.00,0.00,-0.12,0.12,completed\n");

  // An empty range leaves only the header, in the same file name scheme.
  OJson empty = ok("profit_export", {{"start", "2030-01-01"}, {"end", "2030-01-02"}, {"format", "csv"}});
  EXPECT_EQ(read_file(empty.get<std::string>()),
            "平台,订单时间,商家实收,平台佣金,食材成本,配送成本,推广成本,毛利,净利,状态\n");
  // Only the two files: the temporary ones were renamed into place.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 2);
}

// The export's target name is already taken by a symbolic link. Renaming a finished temporary file
// over it replaces the link itself, whereas opening the name for writing would have followed it
// and overwritten victim.txt.
TEST_F(ProfitReports, ExportReplacesAPlantedLinkAndQuotesTextFields) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const auto target = tmp.path() / "victim.txt";
  {
    std::ofstream(target) << "keep me";
  }
  // Must be the exact name the export derives from the range below, or the link would not be in
  // its way.
  const auto csv = tmp.path() / "velmora_profit_20240101_20240131.csv";
  std::filesystem::create_symlink(target, csv);

  // Starts with an equals sign, which a spreadsheet would read as a formula, so an apostrophe is
  // put in front. The field also holds quotes, so it is wrapped in quotes and the inner ones are
  // doubled.
  order({.platform = "=HYPERLINK(\"x\")", .order_time = "2024-01-05 10:00:00"});
  order({.platform = "a,b", .order_time = "2024-01-06 10:00:00"});
  // The platform gets the apostrophe for its leading @ but no quotes, since it holds no comma,
  // quote or line break. The status is quoted because of its line break.
  order({.platform = "@x", .order_time = "2024-01-07 10:00:00", .order_status = "line\nbreak"});
  ok("profit_export", {{"start", "2024-01-01"}, {"end", "2024-01-31"}, {"format", "csv"}});

  // The old content proves that nothing was written through the link, and the next check that the
  // name now belongs to a file of its own.
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(csv));
  EXPECT_EQ(read_file(csv), "平台,订单时间,商家实收,平台佣金,食材成本,配送成本,推广成本,毛利,净利,状态\n"
                            "\"'=HYPERLINK(\"\"x\"\")\",2024-01-05 10:00:00,0.00,0,0.00,0.00,0.00,0.00,0.00,completed\n"
                            "\"a,b\",2024-01-06 10:00:00,0.00,0,0.00,0.00,0.00,0.00,0.00,completed\n"
                            "'@x,2024-01-07 10:00:00,0.00,0,0.00,0.00,0.00,0.00,0.00,\"line\nbreak\"\n");
}

// Checks the number formats on a row built by hand, without the database. Ties go to the even
// digit: 0.125 becomes 0.12 and 0.375 becomes 0.38. Negative zero keeps its sign, and 1e21 is
// written out in full.
TEST_F(ProfitReports, ExportNumberForms) {
  ExportRow r{.platform = "meituan",
              .order_time = "t",
              .merchant_revenue = 2.5,
              .platform_fee = 0.1,
              .material_cost = 0.125,
              .delivery_cost = -3.5,
              .marketing_cost = 1e21,
              .gross_profit = 0.375,
              .net_profit = -0.0,
              .order_status = "completed"};
  EXPECT_EQ(export_csv_line(r), "meituan,t,2.50,0.1,0.12,-3.50,1000000000000000000000.00,0.38,-0.00,completed");
  // The fee has its own format, shortest form and no fixed decimals, and it too must not switch to
  // an exponent for large values.
  r.platform_fee = 1e21;
  EXPECT_NE(export_csv_line(r).find(",1000000000000000000000,"), std::string::npos);
  // Only the digits of each date reach the file name: 2024-1-5 gives 202415 with no zero padding,
  // and a text without digits leaves its part empty.
  EXPECT_EQ(profit_export_file_name("2024-1-5", "x"), "velmora_profit_202415_.csv");
}

TEST_F(ProfitReports, ExportIntoAMissingFolderIsAnIoError) {
  ScopedEnv tmpdir("TMPDIR", "/nonexistent-velmora-dir");
  // No orders exist, but an empty range still writes a header, so the missing folder is reached
  // all the same.
  Answer a = app.call("profit_export", R"({"start":"2024-01-01","end":"2024-01-31","format":"csv"})");
  // temp_directory_path refuses a missing folder, or the write fails: either way an error, nothing crashes.
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.json.find("写入文件失败"), std::string::npos) << a.json;
}

// --- Period query ----------------------------------------------------------

TEST_F(ProfitReports, QuerySumsCompletedOrdersAndRefundRate) {
  // Days 1 to 8 get one order each, six on meituan and two on eleme, which the platform filter
  // below relies on.
  for (int i = 0; i < 8; ++i)
    order({.platform = i < 6 ? "meituan" : "eleme",
           .order_time = "2024-03-0" + std::to_string(i + 1) + " 12:00:00",
           .merchant_revenue = 10.0,
           .platform_fee = 1.0});
  // The revenue of 99 would show up at once in the total of 80 if a refunded or cancelled order
  // were added to the sums.
  order({.order_time = "2024-03-02 10:00:00", .merchant_revenue = 99.0, .order_status = "refunded"});
  order({.order_time = "2024-03-03 10:00:00", .merchant_revenue = 99.0, .order_status = "refunded"});
  order({.order_time = "2024-03-03 10:00:00", .merchant_revenue = 99.0, .order_status = "cancelled"});
  // Only completed orders get figures. With eight of them each total is eight times the value set
  // here, for example 8 x 6 = 48 gross profit.
  exec("UPDATE profit_orders SET material_cost=1, delivery_cost=2, marketing_cost=0.5, fixed_allocation=0.25, "
       "gross_profit=6, net_profit=5 WHERE order_status='completed'");

  OJson all = ok("profit_query", {{"start", "2024-03-01"}, {"end", "2024-03-31"}});
  // The refund rate divides refunded by completed orders, 2 / 8 = 0.25, not by all orders. The
  // cancelled order counts on neither side.
  EXPECT_EQ(all.dump(),
            R"({"start":"2024-03-01","end":"2024-03-31","platform":null,"order_count":8,"total_revenue":80.0,)"
            R"("total_platform_fee":8.0,"total_material":8.0,"total_delivery":16.0,"total_marketing":4.0,)"
            R"("total_fixed":2.0,"gross_profit":48.0,"net_profit":40.0,"refund_rate":0.25,"top_dishes":[]})");

  // The refund rate is filtered by platform as well: neither refunded order belongs to eleme, so
  // its rate is 0 although the overall rate is not.
  OJson eleme = ok("profit_query", {{"start", "2024-03-01"}, {"end", "2024-03-31"}, {"platform", "eleme"}});
  EXPECT_EQ(eleme["platform"], "eleme");
  EXPECT_EQ(eleme["order_count"], 2);
  EXPECT_EQ(eleme["refund_rate"], 0.0);
  // A range whose start lies after its end is no error. It matches no order and yields zero
  // counts.
  OJson none = ok("profit_query", {{"start", "2024-03-31"}, {"end", "2024-03-01"}, {"platform", nullptr}});
  EXPECT_EQ(none["order_count"], 0);
  EXPECT_EQ(none["platform"], nullptr);
}

// The period sums are added up while the dish statistics read the rows; they
// must equal, to the bit, what one SQL statement over the same rows gives,
// whatever the stored values are (text in a number column, NULL, integers,
// sums whose value depends on the order of the additions).
TEST_F(ProfitReports, QuerySumsEqualTheStatementToTheBit) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(7);
  // The mix covers text that is no number or only starts with one, a blob, NULL and negative zero.
  // 1e16 and -1e16 swallow small terms depending on when they are added, two 1e308 overflow to
  // infinity, and 9007199254740993 is 2^53 + 1, which a double cannot hold.
  const char* values[] = {"1e16",    "-1e16", "0.1", "0.2",   "1",     "-3",   "'abc'",   "'12abc'",         "' 7 '",
                          "X'3132'", "NULL",  "2.5", "1e308", "1e308", "-0.0", "'9e999'", "9007199254740993"};
  // Completed appears three times so that about three fifths of the rows enter the sums. Refunded
  // rows feed only the refund rate, and cancelled rows must have no effect.
  const char* statuses[] = {"completed", "completed", "completed", "refunded", "cancelled"};
  const char* platforms[] = {"meituan", "eleme", "jd"};
  std::string sql;
  for (int i = 0; i < 300; ++i) {
    auto v = [&] { return std::string(values[rng() % std::size(values)]); };
    // The order numbers count down while the row ids count up. Reading through an index on the
    // order number would therefore add the values in another order than reading the table, and the
    // bit comparison would notice.
    sql += "INSERT INTO profit_orders (platform, order_id_platform, order_time, merchant_revenue, platform_fee, "
           "order_status, items_json, batch_id, material_cost, delivery_cost, marketing_cost, fixed_allocation, "
           "gross_profit, net_profit) VALUES ('" +
           std::string(platforms[rng() % 3]) + "','" + std::to_string(1000 - i) + "','2024-03-" +
           std::to_string(10 + rng() % 15) + " 12:00:00'," + v() + "," + v() + ",'" + statuses[rng() % 5] +
           "','[]',1," + v() + "," + v() + "," + v() + "," + v() + "," + v() + "," + v() + ");";
  }
  exec(sql);

  // The reference the report is held to: one pass over the rows of the range, with each sum
  // restricted to completed orders by its CASE. Both statuses stay in the WHERE clause so that
  // refunded orders can be counted in the same pass.
  const std::string statement =
      "SELECT COUNT(CASE WHEN order_status='completed' THEN 1 END), COUNT(CASE WHEN order_status='refunded' THEN 1 "
      "END), COALESCE(SUM(CASE WHEN order_status='completed' THEN merchant_revenue END),0), COALESCE(SUM(CASE WHEN "
      "order_status='completed' THEN platform_fee END),0), COALESCE(SUM(CASE WHEN order_status='completed' THEN "
      "material_cost END),0), COALESCE(SUM(CASE WHEN order_status='completed' THEN delivery_cost END),0), "
      "COALESCE(SUM(CASE WHEN order_status='completed' THEN marketing_cost END),0), COALESCE(SUM(CASE WHEN "
      "order_status='completed' THEN fixed_allocation END),0), COALESCE(SUM(CASE WHEN order_status='completed' THEN "
      "gross_profit END),0), COALESCE(SUM(CASE WHEN order_status='completed' THEN net_profit END),0) FROM "
      "profit_orders WHERE order_status IN ('completed','refunded') AND date(order_time) >= ?1 AND date(order_time) "
      "<= ?2";
  // Compares one window and one optional platform with the statement. SCOPED_TRACE names the
  // combination in a failure message, since all nine run through the same lines.
  auto check = [&](const std::string& start, const std::string& end, const std::optional<std::string>& platform) {
    SCOPED_TRACE(start + " " + end + " " + platform.value_or("-"));
    // The report function is called directly. Through the command the doubles would pass through
    // JSON text, which has no form for infinity or NaN.
    const ProfitSummary got = profit_query_report(db(), start, end, platform);
    auto st = db().prepare(statement + (platform ? " AND platform = ?3" : ""));
    ASSERT_TRUE(st);
    st->bind(1, start).bind(2, end);
    if (platform) st->bind(3, *platform);
    // An aggregate without GROUP BY returns exactly one row even when nothing matches, so a
    // missing row means an error and not an empty range.
    auto more = st->step();
    ASSERT_TRUE(more && *more);
    // A sum that comes back as NULL counts as 0, for instance when infinities of both signs meet
    // and the result is NaN, which SQLite stores as NULL.
    auto num = [&](int i) { return st->real(i) ? *st->real(i) : 0.0; };
    // Comparing the bit patterns tells 0.0 from -0.0 and lets no last-digit difference pass,
    // unlike a comparison with a tolerance.
    auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
    EXPECT_EQ(got.order_count, *st->int64(0));
    const double want[] = {num(2), num(3), num(4), num(5), num(6), num(7), num(8), num(9)};
    const double have[] = {got.total_revenue,   got.total_platform_fee, got.total_material, got.total_delivery,
                           got.total_marketing, got.total_fixed,        got.gross_profit,   got.net_profit};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bits(have[i]), bits(want[i])) << i << ": " << have[i] << " vs " << want[i];
    // Without a completed order the rate is defined as 0, which avoids a division by zero even if
    // refunded orders exist.
    const double rate = *st->int64(0) >= 1 ? static_cast<double>(*st->int64(1)) / static_cast<double>(*st->int64(0))
                                           : 0;
    EXPECT_EQ(bits(got.refund_rate), bits(rate));
  };
  // The rows lie between 03-10 and 03-24, so the windows cover all of them, a part of them and
  // none.
  for (const auto& [start, end] : std::vector<std::pair<std::string, std::string>>{
           {"2024-03-01", "2024-03-31"}, {"2024-03-12", "2024-03-15"}, {"2024-04-01", "2024-04-30"}}) {
    check(start, end, std::nullopt);
    check(start, end, "eleme");
    // No row belongs to this platform, so the filter must give zeros in each window.
    check(start, end, "douyin");
  }
}

TEST_F(ProfitReports, QueryTopDishesByGrossProfitOverEveryPlatform) {
  // Dish costs are unknown: food cost is 60 %, so gross profit is 40 % of revenue.
  const std::pair<const char*, double> dishes[] = {{"甲", 125}, {"乙", 200}, {"丙", 200}, {"丁", 25}};
  // The expected gross profits are 50, 80, 80 and 10, so the cheapest dish falls out of the top
  // three.
  for (const auto& [name, revenue] : dishes)
    order({.platform = "eleme",
           .order_time = "2024-03-02 12:00:00",
           .items_json = OJson::array({{{"name", name}, {"qty", 1}, {"price", revenue}}}).dump()});
  // The platform filter matches none of the orders, hence the order count of 0, yet the dish
  // ranking still lists dishes: it does not apply the filter.
  OJson r = ok("profit_query", {{"start", "2024-03-01"}, {"end", "2024-03-31"}, {"platform", ""}});
  EXPECT_EQ(r["order_count"], 0);
  ASSERT_EQ(r["top_dishes"].size(), 3u);
  std::vector<std::string> names;
  for (const auto& d : r["top_dishes"]) names.push_back(d["name"]);
  // Two dishes tie at 80 and their order is left open, so both arrangements pass. Only the third
  // place is fixed.
  EXPECT_TRUE((names == std::vector<std::string>{"乙", "丙", "甲"}) ||
              (names == std::vector<std::string>{"丙", "乙", "甲"}));
  EXPECT_EQ(r["top_dishes"][2]["gross_profit"], 50.0);
}

// --- Dish statistics ---------------------------------------------------------

TEST_F(ProfitReports, DishStatsFiguresAndReasons) {
  // Known dishes use their stored cost instead of the estimate. The later figures show that the
  // first amount alone is the material cost: 2 portions at 10 cost 20, and the second amount does
  // not enter.
  insert_dish(db(), "黄焖鸡米饭", 10, 1);
  insert_dish(db(), "凉拌黄瓜", 5, 0);
  insert_dish(db(), "赠品汤", 1, 0);
  insert_dish(db(), "白送饮料", 1, 0);
  auto items = [](OJson lines) { return lines.dump(); };
  order({.order_time = "2024-03-01 12:00:00",
         .items_json = items(
             {{{"name", "黄焖鸡米饭"}, {"qty", 2}, {"price", 20}}, {{"name", "凉拌黄瓜"}, {"qty", 1}, {"price", 4}}})});
  // The first name differs from the known dish only by a space. The thousand portions of the
  // unknown dish make the share of the others tiny, which the low-sales sentences further down
  // depend on.
  order({.order_time = "2024-03-02 12:00:00",
         .items_json = items({{{"name", "黄焖鸡 米饭"}, {"qty", 1}, {"price", 22}},
                              {{"name", "新品"}, {"qty", 1000}, {"price", 10}},
                              {{"name", "白送饮料"}, {"qty", 2}, {"price", 0}}})});
  // A quantity may be fractional and is summed as it is; it is cut to a whole number only in the
  // sentence.
  order({.order_time = "2024-03-03 12:00:00", .items_json = items({{{"name", "赠品汤"}, {"qty", 3.7}, {"price", 0}}})});
  // Unreadable items must cost only this order its dishes and not fail the whole report.
  order({.order_time = "2024-03-03 12:00:00", .items_json = std::string("not json")});
  // The refunded order raises the dish's refund rate but adds nothing to its sales or revenue.
  order({.order_time = "2024-03-04 12:00:00",
         .order_status = "refunded",
         .items_json = items({{{"name", "凉拌黄瓜"}, {"qty", 1}, {"price", 4}}})});
  order({.order_time = "2024-03-04 12:00:00",
         .order_status = "cancelled",
         .items_json = items({{{"name", "取消菜"}, {"qty", 1}, {"price", 4}}})});

  OJson list = ok("profit_dish_stats", {{"start", "2024-03-01"}, {"end", "2024-03-31"}});
  std::map<std::string, OJson> by_name;
  for (const auto& d : list) by_name[d["name"]] = d;
  // The cancelled order's dish must not appear, and the spelling with the space is listed apart
  // from the one without, which gives six records.
  ASSERT_EQ(by_name.size(), 6u) << list.dump();
  std::string expected = R"({"name":"黄焖鸡米饭","sales":2.0,"revenue":40.0,"material_cost":20.0,"gross_profit":20.0,)"
                         R"("per_unit_profit":10.0,"avg_price":20.0,"material_cost_ratio":0.5,"sales_share":SHARE,)"
                         R"("refund_rate":0.0,"estimated":false,"reason":null})";
  // The sold portions of completed orders add up to 2 + 1 + 1 + 1000 + 2 + 3.7 = 1009.7. The share
  // has many digits, so the same division is printed by the same JSON library and put into the
  // expected text.
  expected.replace(expected.find("SHARE"), 5, OJson(2 / 1009.7).dump());
  EXPECT_EQ(by_name["黄焖鸡米饭"].dump(), expected);
  EXPECT_EQ(by_name["黄焖鸡 米饭"]["material_cost"], 10.0);  // same dish key, own record
  // No cost is stored for this dish, so 60 % of its revenue is assumed: 1000 x 10 x 0.6 = 6000,
  // and the record is marked as estimated.
  EXPECT_EQ(by_name["新品"]["material_cost"], 6000.0);
  EXPECT_EQ(by_name["新品"]["estimated"], true);
  // Food cost 125 % of revenue, one refunded order of two: the refund rule first.
  EXPECT_EQ(by_name["凉拌黄瓜"]["refund_rate"], 0.5);
  EXPECT_EQ(by_name["凉拌黄瓜"]["reason"], "凉拌黄瓜 退款率 50%，先查后厨/出餐");
  // Revenue 0, a small share of sales: 3.7 portions print as 3.
  EXPECT_EQ(by_name["赠品汤"]["reason"], "赠品汤 一周只卖 3 份，固定成本摊下来每份亏，卖不动就下架");
  EXPECT_EQ(by_name["白送饮料"]["reason"], "白送饮料 一周只卖 2 份，固定成本摊下来每份亏，卖不动就下架");
}

// With only two portions sold in all, each sold dish has half of the sales. The low-sales rule
// that won in the previous test does not apply, and the later rules become visible.
TEST_F(ProfitReports, DishReasonRulesInOrder) {
  insert_dish(db(), "贵菜", 5, 0);
  insert_dish(db(), "送的", 1, 0);
  // The third dish is listed with quantity 0, which tests the divisions by the number sold.
  order({.order_time = "2024-03-01 12:00:00",
         .items_json = OJson::array({{{"name", "贵菜"}, {"qty", 1}, {"price", 4}},
                                     {{"name", "送的"}, {"qty", 1}, {"price", 0}},
                                     {{"name", "零份"}, {"qty", 0}, {"price", 9}}})
                           .dump()});
  // Start and end are the same day, and the order of that day is found: both bounds are inclusive.
  OJson list = ok("profit_dish_stats", {{"start", "2024-03-01"}, {"end", "2024-03-01"}});
  std::map<std::string, OJson> by_name;
  for (const auto& d : list) by_name[d["name"]] = d;
  // Cost 5 on a price of 4 is 125 %, and with no refunds the food-cost rule is the first to match.
  EXPECT_EQ(by_name["贵菜"]["reason"], "贵菜 食材成本占售价 125%，建议换配菜或涨 2 元");
  // A price of 0 has no cost ratio, so the price rule speaks. The 1.3 agrees with the mean of the
  // three average prices 4, 0 and 0, the unsold dish included.
  EXPECT_EQ(by_name["送的"]["reason"], "送的 卖 0.0 元，同类普遍 1.3 元，涨 2 元顾客没感觉，利润能翻倍");
  EXPECT_EQ(by_name["零份"]["per_unit_profit"], 0.0);
  EXPECT_EQ(by_name["零份"]["reason"], nullptr);
  // A range without orders answers with an empty list, not with null or an error.
  EXPECT_EQ(ok("profit_dish_stats", {{"start", "2024-04-01"}, {"end", "2024-04-30"}}), OJson::array());
}

// --- Activity evaluation -------------------------------------------------------

TEST_F(ProfitReports, ActivityEvaluationWindowsAndSentences) {
  // The averages are per order, not per day: the two activity orders give (10 + 6) / 2 = 8. The
  // comparison window ends the day before the start and is one day shorter than the activity
  // window, but at least one day long.
  day_order("meituan", "2024-03-10", 10);
  day_order("meituan", "2024-03-11", 6);
  day_order("meituan", "2024-03-09", 4);   // comparison day of a 2-day window ending 03-11
  day_order("meituan", "2024-03-08", 100);  // outside it
  day_order("douyin", "2024-03-10", -3);
  OJson e = ok("profit_activity_eval", {{"platform", "meituan"}, {"start", "2024-03-10"}, {"end", "2024-03-11"}});
  EXPECT_EQ(e.dump(), R"({"platform":"meituan","act_avg":8.0,"prev_avg":4.0,"diff":4.0,"verdict":"继续做",)"
                      R"("text":"美团外卖 活动期单均净利 ¥8.0，对比期 ¥4.0（继续做）"})");

  // A one-day window still gets one comparison day, 03-09. The 100 of the day before that would
  // have pulled the average up to 52.
  OJson same = ok("profit_activity_eval", {{"platform", "meituan"}, {"start", "2024-03-10"}, {"end", "2024-03-10"}});
  EXPECT_EQ(same["prev_avg"], 4.0);
  // The comparison window has no orders and counts as 0, so the difference is -3 and the verdict
  // negative. This platform has no display name, so its key is printed.
  OJson dy = ok("profit_activity_eval", {{"platform", "douyin"}, {"start", "2024-03-10"}, {"end", "2024-03-10"}});
  EXPECT_EQ(dy["text"], "douyin 活动期单均净利 ¥-3.0，对比期 ¥0.0（建议取消或改小力度）");
  // With no platform named, orders of both platforms are averaged: (10 - 3) / 2 = 3.5 against 4, a
  // small loss that is enough for the negative verdict.
  OJson all = ok("profit_activity_eval", {{"platform", ""}, {"start", "2024-03-10"}, {"end", "2024-03-10"}});
  EXPECT_EQ(all["text"], " 活动期单均净利 ¥3.5，对比期 ¥4.0（建议取消或改小力度）");
  // Start after end: one day before start is the comparison window, the activity window is empty.
  OJson rev = ok("profit_activity_eval", {{"platform", "meituan"}, {"start", "2024-03-10"}, {"end", "2024-03-01"}});
  EXPECT_EQ(rev["act_avg"], 0.0);
  EXPECT_EQ(rev["prev_avg"], 4.0);
}

// --- Overview -------------------------------------------------------------------

TEST_F(ProfitReports, OverviewOfAnEmptyDatabase) {
  // All figures must be present as zeros, the five cost kinds in their fixed order, and the
  // sentence keeps only its first part when there is nothing to compare or name.
  OJson o = ok("profit_overview", {{"period", ""}});
  EXPECT_EQ(o.dump(),
            R"({"today_net":0.0,"today_delta":0.0,"week_net":0.0,"month_net":0.0,"month_delta":0.0,)"
            R"("cost_breakdown":[["食材",0.0],["佣金",0.0],["推广",0.0],["配送",0.0],["固定",0.0]],)"
            R"("top_dishes":[],"bottom_dishes":[],"activity_advice":[],"platforms":[],"ai_sentence":"今天净赚 ¥0。"})");
}

TEST_F(ProfitReports, OverviewFiguresInJanuary) {
  // Today 2025-01-15, yesterday 01-14; the week runs 01-09..01-15; the month before is December 2024.
  day_order("meituan", "2025-01-15", 120);
  // The figures are chosen so that each window has its own sum. The month holds 120 + 90 + 7 +
  // 1000 = 1217, and December 500 + 100 = 600, which gives the month difference of 617.
  day_order("meituan", "2025-01-14", 90);
  day_order("eleme", "2025-01-10", 7);
  day_order("meituan", "2025-01-02", 1000);
  day_order("meituan", "2024-12-31", 500);
  day_order("meituan", "2024-12-01", 100);
  // The last day of November is just outside the previous month; the huge amount would make a
  // wrong bound obvious.
  day_order("meituan", "2024-11-30", 99999);
  day_order("meituan", "2025-01-15", 5000, 0, "refunded");
  insert_dish(db(), "凉拌黄瓜", 9, 0);
  // This order has no net profit set, so it leaves the net sums alone, but it does count as a
  // third meituan order in the activity average. The first dish has an estimated profit of 20, the
  // second loses 9 - 6 = 3.
  order({.order_time = "2025-01-15 11:00:00",
         .items_json = OJson::array({{{"name", "酸菜鱼"}, {"qty", 1}, {"price", 50}},
                                     {{"name", "凉拌黄瓜"}, {"qty", 1}, {"price", 6}}})
                           .dump()});

  OJson today = ok("profit_overview", {{"period", "day"}});
  EXPECT_EQ(today["today_net"], 120.0);
  EXPECT_EQ(today["today_delta"], 30.0);
  // The field follows the requested period: for a day it equals today's net, for a week it is 120
  // + 90 + 7 = 217, for a month the month's sum. The today and month figures have fields of their
  // own.
  EXPECT_EQ(today["week_net"], 120.0);
  EXPECT_EQ(today["month_net"], 1217.0);
  EXPECT_EQ(today["month_delta"], 617.0);
  EXPECT_EQ(today["ai_sentence"], "今天净赚 ¥120，比昨天多赚 ¥30，最赚的菜是酸菜鱼，凉拌黄瓜在亏钱，建议看看定价。");
  EXPECT_EQ(today["bottom_dishes"].size(), 1u);
  EXPECT_EQ(ok("profit_overview", {{"period", "week"}})["week_net"], 217.0);
  EXPECT_EQ(ok("profit_overview", {{"period", "month"}})["week_net"], 1217.0);

  // Activity: meituan and eleme have orders in the last seven days, in the fixed platform order.
  const OJson& advice = today["activity_advice"];
  ASSERT_EQ(advice.size(), 2u);
  EXPECT_EQ(advice[0]["platform"], "meituan");
  EXPECT_EQ(advice[0]["act_avg"], 70.0);  // (120 + 90 + 0) / 3 over 01-09..01-15
  EXPECT_EQ(advice[0]["prev_avg"], 0.0);  // 01-03..01-08 is empty; 01-02 lies before it
  EXPECT_EQ(advice[1]["platform"], "eleme");
}

TEST_F(ProfitReports, OverviewSentencePieces) {
  // Both days are losses and differ by only 0.6, so the sentence leaves out the comparison with
  // yesterday.
  day_order("jd", "2025-01-15", -35.4);
  day_order("jd", "2025-01-14", -36.0);
  EXPECT_EQ(ok("profit_overview", {{"period", ""}})["ai_sentence"], "今天亏了 ¥35。");
  // Now today is 12 worse than yesterday, which is large enough to be mentioned, and the amount is
  // printed without its sign.
  exec("UPDATE profit_orders SET net_profit = -23.4 WHERE order_time LIKE '2025-01-14%'");
  EXPECT_EQ(ok("profit_overview", {{"period", ""}})["ai_sentence"], "今天亏了 ¥35，比昨天少赚 ¥12。");
}

TEST_F(ProfitReports, OverviewPlatformLines) {
  // Adds one completed order for a platform. The marketing cost is a derived column and is set
  // afterwards by SQL, while the flag that marks it as estimated is part of the inserted row.
  auto platform_order = [&](const std::string& p, double r, double f, double m, std::int64_t est) {
    std::int64_t id = order({.platform = p,
                             .order_time = "2025-01-15 12:00:00",
                             .merchant_revenue = r,
                             .platform_fee = f,
                             .marketing_estimated = est});
    exec("UPDATE profit_orders SET marketing_cost = " + std::to_string(m) + " WHERE id = " + std::to_string(id));
  };
  // The gross profit here is revenue minus fee, delivery and marketing, without food cost: 600,
  // 550, 0, 1400, 1900 and -5 in the order of these calls. The answer lists the platforms from
  // highest to lowest.
  platform_order("meituan", 800, 160, 40, 0);
  platform_order("eleme", 800, 160, 90, 1);
  platform_order("douyin", 0, 0, 0, 0);
  platform_order("wechat", 2000, 600, 0, 0);
  platform_order("jd", 2000, 100, 0, 0);
  platform_order("custom", 100, 10, 95, 0);
  OJson p = ok("profit_overview", {{"period", ""}})["platforms"];
  ASSERT_EQ(p.size(), 6u);
  // Like meituan this platform has a single order, but it is not called low in volume, so that
  // rule looks at revenue and not at the number of orders.
  EXPECT_EQ(p[0].dump(), R"({"name":"京东外卖","revenue":2000.0,"gross_profit":1900.0,"rate":95.0,"verdict":"盈利",)"
                         R"("reason":"费率正常","marketing_estimated":false})");
  // The fee takes 600 of 2000, which is 30 %. The 20 % of meituan and eleme below does not trigger
  // this reason.
  EXPECT_EQ(p[1]["reason"], "平台抽成 30%，费率偏高");
  EXPECT_EQ(p[2].dump(), R"({"name":"美团外卖","revenue":800.0,"gross_profit":600.0,"rate":75.0,"verdict":"盈利",)"
                         R"("reason":"单量偏少，可尝试提升曝光或客单价","marketing_estimated":false})");
  // Marketing is 90 of 800, or 11.25 %, printed without decimals. The revenue equals that of
  // meituan, so the marketing rule is checked before the low-volume one.
  EXPECT_EQ(p[3]["reason"], "推广费占 11%，营销投入偏高，建议收缩投放");
  EXPECT_EQ(p[3]["rate"], 68.75);
  EXPECT_EQ(p[3]["marketing_estimated"], true);
  // Zero revenue would make the rate a division by zero. It is reported as 0 with a verdict of its
  // own.
  EXPECT_EQ(p[4].dump(), R"({"name":"douyin","revenue":0.0,"gross_profit":0.0,"rate":0.0,"verdict":"无数据",)"
                         R"("reason":"暂无有效订单","marketing_estimated":false})");
  // The costs of 10 + 95 exceed the revenue of 100 by 5, so the platform is a loss and comes last,
  // after the one without data.
  EXPECT_EQ(p[5]["verdict"], "亏损");
}

TEST_F(ProfitReports, OverviewWeekIsTodayAndTheSixDaysBefore) {
  day_order("meituan", "2025-01-15", 2);
  day_order("meituan", "2025-01-09", 1);
  day_order("meituan", "2025-01-08", 1000);  // seven days ago: outside the week
  // Of the three orders only 2 + 1 lie inside the week.
  EXPECT_EQ(ok("profit_overview", {{"period", "week"}})["week_net"], 3.0);
}

// The overview's figures, each worked out as its own SQL statement would add
// it up: the net and cost sums in table order, the platform lines and the
// activity averages in the order of the (platform, order number) index.
class OverviewStatements : public ProfitReports {
 protected:
  // A completed order with a chosen order number and net profit.
  void net_order(const std::string& platform, const std::string& order_id, const std::string& day, double net) {
    std::int64_t id = order({.platform = platform, .order_id = order_id, .order_time = day + " 12:00:00"});
    // fmt writes a double in the shortest form that reads back as the same value, so the stored
    // figure has exactly the bits the test asked for.
    exec(fmt::format("UPDATE profit_orders SET net_profit = {} WHERE id = {}", net, id));
  }
  // Runs a statement that returns one number, binding the parameters as ?1, ?2 and so on in the
  // order given. An average over no rows is NULL and becomes 0, which is also how the report shows
  // an empty window.
  double number(const std::string& sql, const std::vector<std::string>& params) {
    auto st = db().prepare(sql);
    EXPECT_TRUE(st);
    for (std::size_t i = 0; i < params.size(); ++i) st->bind(static_cast<int>(i + 1), params[i]);
    auto more = st->step();
    EXPECT_TRUE(more && *more);
    return st->is_null(0) ? 0.0 : *st->real(0);
  }
  double sum_net(const std::string& start, const std::string& end) {
    return number(
        "SELECT COALESCE(SUM(net_profit),0) FROM profit_orders WHERE order_status='completed' AND date(order_time) "
        ">= ?1 AND date(order_time) <= ?2",
        {start, end});
  }
  double sum_column(const std::string& column, const std::string& start, const std::string& end) {
    return number("SELECT COALESCE(SUM(" + column +
                      "),0) FROM profit_orders WHERE order_status='completed' AND date(order_time) >= ?1 AND "
                      "date(order_time) <= ?2",
                  {start, end});
  }
  // The platform is parameter 3 although it comes first in the text, so the dates keep the same
  // places as in the other statements.
  double average(const std::string& platform, const std::string& start, const std::string& end) {
    return number("SELECT AVG(net_profit) FROM profit_orders WHERE platform=?3 AND order_status='completed' AND "
                  "date(order_time) >= ?1 AND date(order_time) <= ?2",
                  {start, end, platform});
  }
  static std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

  // Compares every figure of the overview of `period` (range [start, end])
  // with its statement, to the bit. Today is 2025-01-15.
  void expect_statements(const std::string& period, const std::string& start, const std::string& end) {
    SCOPED_TRACE("period " + period);
    // All figures of one call are checked together, since they are worked out from the same rows
    // and a change for one sum can disturb the order of additions in another.
    const ProfitOverview o = profit_overview_report(db(), period);
    const double today = sum_net("2025-01-15", "2025-01-15");
    // The month runs to its last day although today is only the 15th.
    const double month = sum_net("2025-01-01", "2025-01-31");
    EXPECT_EQ(bits(o.today_net), bits(today)) << o.today_net << " vs " << today;
    // The expected difference is formed from two finished sums. Adding up one signed series
    // instead could round differently.
    EXPECT_EQ(bits(o.today_delta), bits(today - sum_net("2025-01-14", "2025-01-14")));
    EXPECT_EQ(bits(o.week_net), bits(sum_net(start, end)));
    EXPECT_EQ(bits(o.month_net), bits(month));
    EXPECT_EQ(bits(o.month_delta), bits(month - sum_net("2024-12-01", "2024-12-31")));
    // The order must match the fixed order of the cost breakdown: food, fee, marketing, delivery,
    // fixed costs.
    const char* columns[] = {"material_cost", "platform_fee", "marketing_cost", "delivery_cost", "fixed_allocation"};
    ASSERT_EQ(o.cost_breakdown.size(), 5u);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(bits(o.cost_breakdown[i].second), bits(sum_column(columns[i], start, end))) << columns[i];

    std::vector<PlatformSummary> lines;
    // MAX over the flag marks a platform as estimated as soon as one of its orders in the range
    // is.
    auto st = db().prepare(
        "SELECT platform, COALESCE(SUM(merchant_revenue),0), COALESCE(SUM(platform_fee),0), "
        "COALESCE(SUM(delivery_cost),0), COALESCE(SUM(marketing_cost),0), MAX(marketing_estimated) FROM profit_orders "
        "WHERE order_status='completed' AND date(order_time) >= ?1 AND date(order_time) <= ?2 GROUP BY platform");
    ASSERT_TRUE(st);
    st->bind(1, start).bind(2, end);
    while (*st->step()) {
      const double r = *st->real(1), f = *st->real(2), d = *st->real(3), m = *st->real(4);
      // The subtractions must run in the same order as in the report, because each step rounds and
      // the result is compared to the bit.
      lines.push_back({.name = platform_display_name(*st->text(0)),
                       .revenue = r,
                       .gross_profit = r - f - d - m,
                       .marketing_estimated = *st->real(5) > 0});
    }
    // A stable sort keeps platforms with equal gross profit in the order in which the statement
    // returned them, so ties have a defined place.
    std::stable_sort(lines.begin(), lines.end(), [](const PlatformSummary& a, const PlatformSummary& b) {
      return a.gross_profit > b.gross_profit;
    });
    ASSERT_EQ(o.platforms.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(o.platforms[i].name, lines[i].name);
      EXPECT_EQ(bits(o.platforms[i].revenue), bits(lines[i].revenue)) << lines[i].name;
      EXPECT_EQ(bits(o.platforms[i].gross_profit), bits(lines[i].gross_profit)) << lines[i].name;
      EXPECT_EQ(o.platforms[i].marketing_estimated, lines[i].marketing_estimated) << lines[i].name;
    }

    // The activity advice agrees with the evaluation command over the same window.
    std::size_t next = 0;
    // Advice comes in this fixed order of keys and not by profit. The random rows also contain
    // douyin, for which no advice is expected.
    for (const std::string key : {"meituan", "eleme", "wechat", "jd"}) {
      // A platform without a completed order in the last seven days gets no advice and must not
      // use up a position in the list.
      if (number("SELECT COUNT(*) FROM profit_orders WHERE platform=?1 AND order_status='completed' AND "
                 "date(order_time) >= ?2 AND date(order_time) <= ?3",
                 {key, "2025-01-09", "2025-01-15"}) == 0)
        continue;
      // Stops before the index below could run past the end when advice is missing.
      ASSERT_LT(next, o.activity_advice.size());
      const ActivityEvaluation& e = o.activity_advice[next++];
      EXPECT_EQ(e.platform, key);
      EXPECT_EQ(bits(e.act_avg), bits(average(key, "2025-01-09", "2025-01-15"))) << key;
      // The six days before the activity window: the comparison is one day shorter than the seven
      // days it is set against.
      EXPECT_EQ(bits(e.prev_avg), bits(average(key, "2025-01-03", "2025-01-08"))) << key;
      const ActivityEvaluation cmd = evaluate_activity(db(), key, "2025-01-09", "2025-01-15");
      EXPECT_EQ(bits(e.diff), bits(cmd.diff)) << key;
      EXPECT_EQ(e.verdict, cmd.verdict) << key;
    }
    // Catches advice beyond the expected platforms, which the loop alone would not see.
    EXPECT_EQ(next, o.activity_advice.size());
  }
};

TEST_F(OverviewStatements, TodayNetIsTheStatementsSum) {
  // Added up in table order the three give 53.5; per platform (eleme, jd,
  // meituan) they would give 53.49999999999999.
  net_order("meituan", "m1", "2025-01-15", 14.26);
  net_order("eleme", "e1", "2025-01-15", 10.66);
  net_order("jd", "j1", "2025-01-15", 28.58);
  const ProfitOverview o = profit_overview_report(db(), "");
  EXPECT_EQ(o.today_net, 53.5);
  // Shows why the last bit matters: 53.5 is printed as 54, while 53.49999999999999 would be
  // printed as 53. Yesterday has no orders, so the difference is the same amount.
  EXPECT_EQ(o.ai_sentence, "今天净赚 ¥54，比昨天多赚 ¥54。");
  expect_statements("", "2025-01-15", "2025-01-15");
}

TEST_F(OverviewStatements, EqualWindowsGiveAZeroDifference) {
  // Both windows hold 12.55, 2.72 and 1.77 in order-number order, which is
  // how the averages add them up; by day the activity window would run
  // 12.55, 1.77, 2.72 and end 8.9e-16 lower.
  net_order("meituan", "a3", "2025-01-12", 1.77);
  // The order numbers a1, a2, a3 run against the insertion order and differ from the order of the
  // days, so the three possible orders of addition can be told apart.
  net_order("meituan", "a2", "2025-01-15", 2.72);
  net_order("meituan", "a1", "2025-01-09", 12.55);
  net_order("meituan", "b1", "2025-01-03", 12.55);
  net_order("meituan", "b2", "2025-01-04", 2.72);
  net_order("meituan", "b3", "2025-01-05", 1.77);
  const ProfitOverview o = profit_overview_report(db(), "week");
  ASSERT_EQ(o.activity_advice.size(), 1u);
  // Must be exactly zero. The verdict hangs on the sign of the difference, so a rounding error of
  // 8.9e-16 below zero could turn it around.
  EXPECT_EQ(o.activity_advice[0].diff, 0.0);
  EXPECT_EQ(o.activity_advice[0].verdict, "继续做");
  expect_statements("week", "2025-01-09", "2025-01-15");
}

// Many orders whose sums depend on the order of the additions, over every
// window of the three periods, on five platforms, with order numbers that
// sort otherwise than the rows are stored.
TEST_F(OverviewStatements, EveryFigureEqualsItsStatementToTheBit) {
  // The seed is fixed so that a failing run can be repeated.
  std::mt19937_64 rng(11);
  const char* values[] = {"14.26", "10.66", "28.58", "12.55", "2.72",  "1.77", "0.1",   "0.2",
                          "0.3",   "3",     "-7.35", "1e16",  "-1e16", "NULL", "'4.5'", "99.99"};
  const char* platforms[] = {"meituan", "eleme", "jd", "wechat", "douyin"};
  const char* statuses[] = {"completed", "completed", "completed", "refunded", "cancelled"};
  std::string sql;
  for (int i = 0; i < 400; ++i) {
    auto v = [&] { return std::string(values[rng() % std::size(values)]); };
    // The days reach back 0 to 49 days from today, to 2024-11-27. This fills today, yesterday, the
    // week, both months and a few days of November that belong to none of the windows.
    const CivilDate day = add_days(CivilDate{2025, 1, 15}, -static_cast<std::int64_t>(rng() % 50));
    // The random first part shuffles the sorting of the order numbers, and the appended row
    // counter keeps them unique. C++ does not fix the order in which the arguments are evaluated,
    // so another toolchain may produce other rows from the same seed; the checks still hold
    // because they compare with SQL and not with constants.
    sql += fmt::format(
        "INSERT INTO profit_orders (platform, order_id_platform, order_time, merchant_revenue, platform_fee, "
        "order_status, items_json, batch_id, material_cost, delivery_cost, marketing_cost, fixed_allocation, "
        "net_profit, marketing_estimated) VALUES ('{}','{}-{}','{} 12:00:00',{},{},'{}','[]',1,{},{},{},{},{},{});",
        platforms[rng() % 5], rng() % 1000, i, format_iso_date(day), v(), v(), statuses[rng() % 5], v(), v(), v(), v(),
        v(), rng() % 2);
  }
  exec(sql);
  expect_statements("", "2025-01-15", "2025-01-15");
  expect_statements("week", "2025-01-09", "2025-01-15");
  expect_statements("month", "2025-01-01", "2025-01-31");
}

// --- Settlement calibration ------------------------------------------------------

TEST_F(ProfitReports, SettlementCases) {
  // The difference is the settlement minus the revenue of completed orders, and the rate is that
  // difference over the settlement: 10000 - 9500 = 500, or 5 %.
  order({.platform = "meituan", .order_time = "2024-05-03 12:00:00", .merchant_revenue = 9500.0});
  // If refunded revenue were counted, meituan's total would be 10200 and the sign of its
  // difference would flip.
  order({.platform = "meituan",
         .order_time = "2024-05-04 12:00:00",
         .merchant_revenue = 700.0,
         .order_status = "refunded"});
  order({.platform = "eleme", .order_time = "2024-05-03 12:00:00", .merchant_revenue = 9850.0});
  order({.platform = "jd", .order_time = "2024-05-03 12:00:00", .merchant_revenue = 10300.0});
  order({.platform = "wechat", .order_time = "2024-05-03 12:00:00", .merchant_revenue = 9800.0});
  // The cases sit around the tolerance: 1.5 % is accurate and exactly 2 % is not. A platform
  // without orders is off by 100 %, and a settlement of 0 has no rate, so it is reported as 0 and
  // accurate despite the difference.
  struct Case {
    std::string platform;
    double settlement;
    double diff, rate;
    bool accurate;
    std::string reason;
  } cases[] = {
      {"meituan", 10000, 500, 0.05, false,
       "反推实收比结算低 ¥500（5.0%），多半是推广费估低或退款漏算，建议更新美团外卖月度推广费"},
      {"eleme", 10000, 150, 0.015, true, "估算准确，无需调整"},
      {"jd", 10000, -300, -0.03, false, "反推实收比结算高 ¥300（3.0%），多半是退款/赔付未计入，建议核对退款单"},
      {"wechat", 10000, 200, 0.02, false,
       "反推实收比结算低 ¥200（2.0%），多半是推广费估低或退款漏算，建议更新微信小店月度推广费"},
      {"douyin", 10000, 10000, 1, false,
       "反推实收比结算低 ¥10000（100.0%），多半是推广费估低或退款漏算，建议更新douyin月度推广费"},
      {"jd", 0, -10300, 0, true, "估算准确，无需调整"},
  };
  for (const auto& c : cases) {
    // The argument key is written in camel case while the keys of the answer use underscores.
    OJson r = ok("profit_settlement_calibrate", {{"platform", c.platform},
                                                 {"start", "2024-05-01"},
                                                 {"end", "2024-05-31"},
                                                 {"settlementRevenue", c.settlement}});
    EXPECT_EQ(r["platform"], c.platform);
    EXPECT_EQ(r["period_start"], "2024-05-01");
    // The rates come from divisions, so these checks allow the few units in the last place that
    // EXPECT_DOUBLE_EQ grants.
    EXPECT_DOUBLE_EQ(r["diff"].get<double>(), c.diff) << c.platform;
    EXPECT_DOUBLE_EQ(r["diff_rate"].get<double>(), c.rate) << c.platform;
    EXPECT_EQ(r["accurate"], c.accurate) << c.platform;
    EXPECT_EQ(r["reason"], c.reason);
  }
}

// --- Dish-cost recognition ---------------------------------------------------------

TEST(DishCostAnswer, ReadsTolerantly) {
  // The text from the first opening to the last closing bracket is read as one JSON array, so
  // fences and chatter around it do no harm, but two arrays with words between them give nothing.
  // One entry with a wrong type or a repeated key discards the whole list, not just that dish.
  struct Case {
    std::string answer;
    // Decides which amount wins when a dish has both: the price for a menu (20), the cost
    // otherwise (3). If the preferred key is absent or null, other keys are tried, and a missing
    // or negative amount ends as 0.
    bool menu;
    // A null name falls back to the next key, while an empty one does not and drops the dish.
    // Names are trimmed, the full-width space U+3000 included. An empty string here means that no
    // dish was read.
    std::string expected;  // names and amounts, "name=amount;"
  } cases[] = {
      {"```json\n[{\"name\":\"宫保鸡丁\",\"cost\":8.5}]\n```", false, "宫保鸡丁=8.5;"},
      {"好的，识别如下：[{\"name\":\" 鱼香肉丝\u3000\",\"cost\":7}] 以上。", false, "鱼香肉丝=7;"},
      {"no brackets", false, ""},
      {"] before [", false, ""},
      {"[{\"name\":\"a\",\"cost\":1}] and [{\"name\":\"b\",\"cost\":2}]", false, ""},
      {"[{\"name\":\"a\",\"cost\":\"1\"}]", false, ""},
      {"[{\"name\":\"a\",\"cost\":1},{\"name\":\"b\",\"cost\":\"2\"}]", false, ""},
      {"[{\"name\":\"a\",\"name\":\"b\"}]", false, ""},
      {"[{\"name\":5}]", false, ""},
      {"[\"a\"]", false, ""},
      {"[{\"dish\":\"回锅肉\",\"成本\":9}]", false, "回锅肉=9;"},
      {"[{\"name\":\"\",\"dish\":\"回锅肉\",\"cost\":9}]", false, ""},
      {"[{\"name\":null,\"dish\":\"回锅肉\",\"cost\":null,\"售价\":20}]", false, "回锅肉=20;"},
      {"[{\"name\":\"x\",\"cost\":3,\"price\":20}]", false, "x=3;"},
      {"[{\"name\":\"x\",\"cost\":3,\"price\":20}]", true, "x=20;"},
      {"[{\"name\":\"x\",\"金额\":4}]", true, "x=4;"},
      {"[{\"name\":\"x\"}]", true, "x=0;"},
      {"[{\"name\":\"x\",\"cost\":-2}]", false, "x=0;"},
      {"[{\"name\":\"x\",\"cost\":2,\"note\":[1,\"y\"],\"qty\":\"2\"}]", false, "x=2;"},
      {"[]", false, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& d : read_recognized_dishes(c.answer, c.menu)) {
      // A stream prints 7 and 8.5 without trailing zeros, which keeps the expected texts short.
      std::ostringstream os;
      os << d.name << "=" << d.material_cost << ";";
      got += os.str();
      // The answers never supply a packing cost, so it stays 0 for each dish.
      EXPECT_EQ(d.packing_cost, 0.0);
    }
    EXPECT_EQ(got, c.expected) << c.answer;
  }
  // The comparison is exact and case-sensitive. Other values are not rejected but treated as a
  // cost sheet.
  EXPECT_TRUE(is_menu_photo("menu"));
  EXPECT_FALSE(is_menu_photo("Menu"));
  EXPECT_FALSE(is_menu_photo(""));
}

// The prompts as the merchant's chat model must read them, byte for byte.
constexpr std::string_view kCostSheetPromptText =
    "你是一个外卖商家助手。这张图是商家的「菜品成本表/进货单」，上面列着菜品名和对应的【食材成本】。请识别图中所有菜品，返回 JSON 数组，每个元素含：name(菜品名，字符串), cost(每份食材成本，数字)。只输出 JSON 数组本体，不要任何解释、不要 markdown 代码块、不要多余文字。";
// Differs from the cost sheet prompt in the kind of sheet, the amount to look for and its key,
// price instead of cost, which is the key the reader prefers for a menu.
constexpr std::string_view kMenuPromptText =
    "你是一个外卖商家助手。这张图是商家的「菜单」，上面列着菜品名和对应的【售价】。请识别图中所有菜品，返回 JSON 数组，每个元素含：name(菜品名，字符串), price(每份售价，数字)。只输出 JSON 数组本体，不要任何解释、不要 markdown 代码块、不要多余文字。";
constexpr std::string_view kUserText = "请按系统要求，把这张图里的菜品识别成 JSON 数组返回。";

// Adds a local chat server to the profit fixture. It is destroyed before the app, as a derived
// member goes before those of the base, and TearDown has already waited for the app's tasks by
// then.
class DishCostRecognition : public ProfitReports {
 protected:
  // Saves a provider that points at the fake server and returns its id. The modality decides
  // whether it may be given a photo.
  std::string add_provider(const std::string& modality) {
    return save_test_provider(
        app, {.name = "看图", .model_id = "gpt-4o", .base_url = server.base_url(), .modality = modality});
  }
  // Reads the provider's monthly token counter, which shows whether a call was charged and to
  // which provider.
  std::int64_t tokens_used(const std::string& id) {
    auto st = db().prepare("SELECT token_used_month FROM model_providers WHERE id = ?1");
    st->bind(1, id);
    EXPECT_TRUE(*st->step());
    return *st->int64(0);
  }
  std::int64_t dish_rows() {
    auto st = db().prepare("SELECT COUNT(*) FROM dishes");
    EXPECT_TRUE(*st->step());
    return *st->int64(0);
  }

  FakeChatServer server;
};

TEST_F(DishCostRecognition, MenuPhotoThroughAMultimodalProvider) {
  const std::string id = add_provider("multimodal");
  // The reply carries both a price and a cost, so the 48 in the result proves that the menu rule
  // was used. The 321 is the token usage the server reports.
  server.enqueue(FakeReply::completion("```json\n[{\"name\":\"酸菜鱼\",\"price\":48,\"cost\":20}]\n```", "stop", 321));
  OJson r = ok("profit_recognize_dish_cost", {{"imageB64", "data:image/png;base64,AAAA"}, {"photoType", "menu"}});
  EXPECT_EQ(r.dump(), R"([{"name":"酸菜鱼","material_cost":48.0,"packing_cost":0.0}])");
  ASSERT_EQ(server.requests().size(), 1u);
  auto body = nlohmann::json::parse(server.requests()[0].body);
  EXPECT_EQ(body["messages"][0]["content"], std::string(kMenuPromptText));
  // The user text and the image are searched for in the whole dumped body, so the test does not
  // fix their place in the message. This works because the JSON library leaves non-ASCII text
  // unescaped by default.
  EXPECT_NE(body.dump().find(kUserText), std::string::npos);
  EXPECT_NE(body.dump().find("data:image/png;base64,AAAA"), std::string::npos);
  EXPECT_EQ(body["max_tokens"], 1500);
  EXPECT_EQ(tokens_used(id), 321);
  // Recognition only returns suggestions and must not store any dish by itself.
  EXPECT_EQ(dish_rows(), 0);
}

TEST_F(DishCostRecognition, CostSheetPromptAndFailures) {
  // Only a text provider: nothing can read the photo.
  add_provider("text");
  Answer none = app.call("profit_recognize_dish_cost", R"({"imageB64":"x","photoType":"cost"})");
  EXPECT_FALSE(none.ok);
  // The command fails before anything is sent: a provider that reads only text is never offered
  // the photo.
  EXPECT_TRUE(server.requests().empty());

  const std::string id = add_provider("multimodal");
  server.enqueue(FakeReply::completion("[{\"name\":\"a\",\"cost\":\"3\"}]", "stop", 40));
  // Written with a capital letter, so this is not the menu type and the cost sheet prompt is sent.
  OJson r = ok("profit_recognize_dish_cost", {{"imageB64", "x"}, {"photoType", "Menu"}});
  // The model's amount is a string, which makes its answer unusable. That is an empty list and not
  // an error, and the 40 tokens are still charged because the call itself went through.
  EXPECT_EQ(r, OJson::array());
  ASSERT_EQ(server.requests().size(), 1u);
  auto body = nlohmann::json::parse(server.requests()[0].body);
  EXPECT_EQ(body["messages"][0]["content"], std::string(kCostSheetPromptText));
  EXPECT_NE(body.dump().find(kUserText), std::string::npos);
  EXPECT_EQ(tokens_used(id), 40);

  // A server error: the router's error comes back, no usage recorded.
  server.set_default(FakeReply::error(401, "bad key"));
  // The counter must stay at 40 afterwards, since a refused request has no usage to add.
  Answer bad = app.call("profit_recognize_dish_cost", R"({"imageB64":"x","photoType":"menu"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(tokens_used(id), 40);
  // The photo type is a required argument. Leaving it out is an error, not a silent choice of the
  // cost sheet.
  Answer missing = app.call("profit_recognize_dish_cost", R"({"imageB64":"x"})");
  EXPECT_FALSE(missing.ok);
}

TEST(DishCostPrompts, ExactTexts) {
  EXPECT_EQ(dish_cost_system_prompt(false), kCostSheetPromptText);
  EXPECT_EQ(dish_cost_system_prompt(true), kMenuPromptText);
  EXPECT_EQ(dish_cost_user_text(), kUserText);
  // The sizes count UTF-8 bytes, three for each Chinese character or full-width mark: the user
  // text has 23 of those and 6 ASCII characters, 69 + 6 = 75. They catch an edit made to both the
  // prompt and its copy in this test.
  EXPECT_EQ(kCostSheetPromptText.size(), 376u);
  EXPECT_EQ(kMenuPromptText.size(), 346u);
  EXPECT_EQ(kUserText.size(), 75u);
}

}  // namespace
