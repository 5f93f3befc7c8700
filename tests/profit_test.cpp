/*
 * Checks the profit code at two levels: JSON commands sent to an application instance, and direct
 * calls to the calendar, dish-name, cost-lookup, item-parsing and recalculation functions. A
 * command case usually inserts rows into the database, sends a command, then reads its answer or
 * the stored derived columns. Results depend on the clock and the time zone, which tests pin
 * first. The in-memory lookup, the one-pass recalculation and the item parser are held to slower
 * counterparts written here. Money is mostly compared exactly, so expected expressions must keep
 * their order of operations.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "profit/dish_cost_table.h"
#include "profit/dish_names.h"
#include "profit/order_items.h"
#include "profit/recalc.h"
#include "support/profit_rows.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "util/calendar.h"
#include "util/json.h"
#include "util/time.h"

// Order rows are written with designated initializers that name only the
// fields a case cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace velmora;
using namespace velmora::testing;

namespace {

// ASSERT_TRUE needs a void function and returns from this helper alone: a failing statement is
// recorded as a fatal failure, but the calling test carries on with its next line.
void exec_sql_on(Database& db, const std::string& sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r) << r.error().text_form();
}

// 2024-04-01 04:00 in Shanghai, still 2024-03-31 in UTC.
constexpr std::int64_t kNow = 1711915200;

// Fixture for the cases that need a database. The members are built before SetUp runs, so the
// application is constructed before the clock is pinned; whatever a test does afterwards sees kNow
// until it sets another time.
class Profit : public ::testing::Test {
 protected:
  void SetUp() override { set_clock_for_tests(kNow); }
  // Removes the override, including any later time the test set itself, so that it does not carry
  // over into the next test of the process.
  void TearDown() override { set_clock_for_tests(std::nullopt); }

  // Sends a command that is expected to succeed and returns its parsed answer. It returns a value,
  // so it can use only EXPECT: a refused command is reported with its answer and the test goes on
  // with the error JSON.
  nlohmann::json ok(const std::string& cmd, const std::string& args = "{}") {
    Answer a = app.call(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.json;
    return nlohmann::json::parse(a.json);
  }
  // Returns the number of orders the command says it wrote. The default range is wide enough for
  // the order dates used in this fixture. The dates are pasted into the JSON unescaped, so pass
  // plain date text. If the command is refused, the answer is an object, and reading it as an
  // integer throws and ends the test.
  std::int64_t recalc(const std::string& start = "2000-01-01", const std::string& end = "2100-01-01") {
    return ok("profit_recalc", R"({"start":")" + start + R"(","end":")" + end + R"("})").get<std::int64_t>();
  }
  Database& db() { return *guard_db(); }
  std::int64_t order(const OrderRow& r) { return insert_order(db(), r); }
  DerivedRow derived(std::int64_t id) { return derived_of(db(), id); }

  // Declared before app on purpose: members are built in order and destroyed in reverse, so the
  // zone is in place for the whole life of the application.
  ScopedTz tz{"Asia/Shanghai"};
  TestApp app;

 private:
  // Tests run on one thread and never hold the lock across a command, so the
  // connection is used directly between calls.
  Database* guard_db() {
    // The guard ends with this function, so the returned pointer is used after the lock has been
    // released. That is what lets a test mix db() with commands.
    auto g = app.state().lock();
    return &*g;
  }
};

// ---------------------------------------------------------------- calendar

TEST(Calendar, DatesDaysAndArithmetic) {
  EXPECT_EQ(parse_iso_date("2024-02-29"), (CivilDate{2024, 2, 29}));
  // The form is strict: four, two and two ASCII digits joined by hyphens, with nothing around
  // them, and a day that exists. 2023-02-29 has the right shape but 2023 is no leap year; the last
  // entry uses full-width digits.
  for (const char* bad : {"2023-02-29", "2024-2-01", "2024-02-1", " 2024-02-01", "2024-02-01 ", "2024/02/01", "",
                          "2024-13-01", "2024-00-10", "2024-01-32", "２０２４-01-01"})
    EXPECT_FALSE(parse_iso_date(bad)) << bad;
  EXPECT_EQ(format_iso_date({7, 3, 5}), "0007-03-05");

  // The last argument stands in for today, so these cases need no clock. It is used when a text
  // cannot be read as a date.
  const CivilDate today{2024, 4, 1};
  EXPECT_EQ(days_between("2024-01-01", "2024-01-31", today), 30);
  // The result is signed. Going back from March 1 to February 28 passes February 29, hence -2 and
  // not -1.
  EXPECT_EQ(days_between("2024-03-01", "2024-02-28", today), -2);
  EXPECT_EQ(days_between("\u3000 2023-12-31\t", "2024-01-01", today), 1);  // trimmed, U+3000 included
  EXPECT_EQ(days_between("2024-03-22", "not a date", today), 10);           // unreadable counts as today
  EXPECT_EQ(days_in_month("2024-02-10", today), 29);
  EXPECT_EQ(days_in_month("2023-02-10", today), 28);
  // 1900 is divisible by 100 but not by 400, so it has no leap day; 2000, divisible by 400, has
  // one.
  EXPECT_EQ(days_in_month("1900-02-10", today), 28);
  EXPECT_EQ(days_in_month("2000-02-10", today), 29);
  EXPECT_EQ(days_in_month("2024-03-05T10:00:00", today), 30);  // April, today's month
  EXPECT_EQ(add_days({2023, 12, 31}, 1), (CivilDate{2024, 1, 1}));
  EXPECT_EQ(add_days({2024, 3, 1}, -1), (CivilDate{2024, 2, 29}));
  // The day before the epoch has a negative day number, so this round trip guards the division and
  // rounding on that side of zero.
  EXPECT_EQ(civil_from_days(days_from_civil({1969, 12, 31})), (CivilDate{1969, 12, 31}));
  EXPECT_EQ(days_from_civil({1970, 1, 1}), 0);
}

// The overloads without a today argument take it from the clock and the zone. The same instant
// gives April 1 in one zone and March 31 in the other, so the fallback month has 30 or 31 days and
// the distance from March 1 is 31 or 30.
TEST(Calendar, TodayIsTheLocalDateOfTheClock) {
  // This is a plain TEST without the fixture, so it pins the clock itself and clears it at the
  // end.
  set_clock_for_tests(kNow);
  {
    ScopedTz tz("Asia/Shanghai");
    EXPECT_EQ(local_today(), (CivilDate{2024, 4, 1}));
    EXPECT_EQ(days_in_month("?"), 30);
    EXPECT_EQ(days_between("2024-03-01", "?"), 31);
  }
  {
    ScopedTz tz("UTC");
    EXPECT_EQ(local_today(), (CivilDate{2024, 3, 31}));
    EXPECT_EQ(days_in_month("?"), 31);
    EXPECT_EQ(days_between("2024-03-01", "?"), 30);
  }
  set_clock_for_tests(std::nullopt);
}

// ---------------------------------------------------------------- dish names

TEST(DishNames, Normalize) {
  // A bracketed group runs from an opening bracket to the first closing one, without nesting: in
  // "a(b(c)d)e" the part "(b(c)" goes and "ad)e" is left. Both ASCII and full-width brackets
  // count. Letters are lowered but not folded to another width, so full-width letters stay
  // full-width.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"黄焖鸡米饭（大份）", "黄焖鸡米饭"},
      {"黄焖鸡 米饭(大份)", "黄焖鸡米饭"},
      {"Coke (330ml) Zero", "cokezero"},
      {"a(b(c)d)e", "ad)e"},
      {"（套餐）", ""},
      {"鸡腿(加辣", "鸡腿(加辣"},                 // an unmatched "(" and what follows stay
      {"鸡腿)加辣(", "鸡腿)加辣("},
      {"\u3000 ÀÉÎ Ωmega\u00a0Straße\t", "àéîωmegastraße"},  // full lower-casing; every white space goes
      {"İstanbul", "i\u0307stanbul"},              // the root locale's full mapping
      {"ＡＢＣ饭", "ａｂｃ饭"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_dish_name(c.in), c.out) << c.in;
}

// Blank text, text made of digits and signs alone, and certain payment or order-time words are not
// dish names. One real letter or character beside the digits is enough to make a name, as "12:00
// 套餐" and "3-4人餐" show.
TEST(DishNames, NotADishName) {
  for (const char* t : {"", "   ", "2024-03-05 12:00", "2024/03/05 12:00:00", "12:00:00 20240305", "12.5", "支付宝",
                        "订单时间", "下单", "完成时间", "+-*", "２０２４"})
    EXPECT_TRUE(is_not_dish_name(t)) << t;
  for (const char* t : {"A套餐", "可乐", "Coke", " 鸡腿 ", "12:00 套餐", "T-bone", "3-4人餐"})
    EXPECT_FALSE(is_not_dish_name(t)) << t;
}

// Insertion order matters here, because among several matches the first row wins. An equal name is
// looked for before one that merely contains the key.
TEST_F(Profit, FindDishCostExactThenContainment) {
  EXPECT_FALSE(find_dish_cost(db(), "可乐"));  // empty table
  // The stored name keeps its bracketed part when it is compared; only the key has been
  // normalised. This row can therefore be reached by containment but not by equality.
  insert_dish(db(), "黄焖鸡米饭（大份）", 8, 1);
  insert_dish(db(), "Coke Zero", 2, 0.5);
  insert_dish(db(), "可乐", 1.5, 0);
  insert_dish(db(), "可乐", 9, 9);
  insert_dish(db(), "50%折扣饭", 3, 0);

  // Callers normalise the name before the lookup, so the lambda goes through the same two steps.
  auto cost = [&](const char* name) { return find_dish_cost(db(), normalize_dish_name(name)); };
  auto c = cost("黄焖鸡米饭");  // not equal to the stored name, but contained in it
  ASSERT_TRUE(c);
  EXPECT_EQ(c->material_cost, 8);
  c = cost("COKE  zero");  // blanks stripped, ASCII lowered on the stored side
  ASSERT_TRUE(c);
  EXPECT_EQ(c->material_cost, 2);
  c = cost("可乐");  // two dishes of one name: the first
  ASSERT_TRUE(c);
  EXPECT_EQ(c->material_cost, 1.5);
  c = cost("（套餐）");  // empty key: the first dish of the table
  ASSERT_TRUE(c);
  EXPECT_EQ(c->material_cost, 8);
  c = cost("%折扣");  // LIKE wildcards in the key act as wildcards
  ASSERT_TRUE(c);
  EXPECT_EQ(c->material_cost, 3);
  EXPECT_FALSE(cost("宫保鸡丁"));
}

// The lookup as the two statements it replaces put it, to hold the in-memory
// table to: the first equal name with readable costs, else the first LIKE match.
std::optional<DishCost> dish_cost_by_sql(Database& db, std::string_view key) {
  // Runs one statement for the key and returns the costs of its first row. No row, a failed step
  // and an unreadable cost all come back as nullopt, so the caller cannot tell them apart.
  auto first = [&](const char* sql) -> std::optional<DishCost> {
    auto st = db.prepare(sql);
    if (!st) return std::nullopt;
    st->bind(1, key);
    auto more = st->step();
    // A step can also fail because the pattern is longer than SQLite's LIKE limit. That counts as
    // no match here, which the lowered-limit cases below depend on.
    if (!more || !*more) return std::nullopt;
    auto m = st->real(0), p = st->real(1);
    if (!m || !p) return std::nullopt;
    return DishCost{*m, *p};
  };
  // An equal name whose costs cannot be read does not end the search: nullopt falls through to the
  // containment statement. There the first match is often the same row again, and then the result
  // is none.
  if (auto exact =
          first("SELECT material_cost, packing_cost FROM dishes WHERE lower(replace(name,' ','')) = ?1 LIMIT 1"))
    return exact;
  return first(
      "SELECT material_cost, packing_cost FROM dishes WHERE lower(replace(name,' ','')) LIKE '%' || ?1 || '%' LIMIT 1");
}

TEST_F(Profit, DishCostTableMatchesTheStatements) {
  // Names SQLite reads differently from their bytes, wildcards, case, a NUL,
  // unreadable costs, and an equal name whose costs cannot be read.
  exec_sql_on(db(), "INSERT INTO dishes (name, material_cost, packing_cost, created_at, updated_at) VALUES "
                    "('麻婆豆腐', NULL, 1, 0, 0),"
                    "('Coke Zero', 2, 0.5, 0, 0),"
                    "('麻婆豆腐（大份）', 7, 1, 0, 0),"
                    "(CAST(X'C0AF' AS TEXT) || '饭', 4, 0, 0, 0),"
                    "(CAST(X'EFBFBE' AS TEXT) || '汤', 5, 0, 0, 0),"
                    "(CAST(X'61006263' AS TEXT), 6, 0, 0, 0),"
                    "('A_B 100%', 8, 0, 0, 0),"
                    "('鸡排', 'x', 0, 0, 0),"
                    "('鸡排饭', 9, 0, 0, 0),"
                    "('', 10, 0, 0, 0),"
                    "('ÀÉ饭', 11, 0, 0, 0),"
                    "(CAST(X'80' AS TEXT) || 'x', 12, 0, 0, 0)");
  // The keys include text that is not valid UTF-8, such as the first two bytes of 饭, since the
  // table has to treat it as SQLite does. Keys holding a NUL are built with an explicit length;
  // from a plain literal they would be cut at the NUL.
  const std::vector<std::string> keys = {"麻婆豆腐",
                                         "麻婆",
                                         "豆腐（大份）",
                                         "coke",
                                         "COKE",
                                         "cokezero",
                                         "zero",
                                         "o",
                                         "饭",
                                         "\xEF\xBF\xBD",
                                         "\xC0\xAF饭",
                                         "\xEF\xBF\xBE",
                                         "汤",
                                         "a",
                                         std::string("a\0bc", 4),
                                         std::string("\0", 1),
                                         "bc",
                                         "a_b",
                                         "a_b100%",
                                         "%",
                                         "_",
                                         "a%0",
                                         "鸡排",
                                         "排",
                                         "",
                                         "àé饭",
                                         "ÀÉ",
                                         "é",
                                         "\x80",
                                         "x",
                                         "\xE9\xA5",
                                         "不存在",
                                         "  "};
  // Loaded after the inserts, so it holds the rows above. Its find takes no connection, while
  // find_dish_cost goes to the database for the same key.
  const DishCostTable table = DishCostTable::load(db());
  // Two missing results count as equal. Costs are compared exactly, because both sides should
  // return the stored numbers without computing on them.
  auto same = [](const std::optional<DishCost>& a, const std::optional<DishCost>& b) {
    return a.has_value() == b.has_value() &&
           (!a || (a->material_cost == b->material_cost && a->packing_cost == b->packing_cost));
  };
  auto show = [](const std::optional<DishCost>& c) { return c ? std::to_string(c->material_cost) : "none"; };
  for (const auto& key : keys) {
    const auto want = dish_cost_by_sql(db(), key);
    EXPECT_TRUE(same(table.find(key), want)) << key << ": " << show(table.find(key)) << " vs " << show(want);
    EXPECT_TRUE(same(find_dish_cost(db(), key), want)) << key;
  }
  // Every piece of every name, on both paths.
  for (const auto& name : query_texts(db(), "SELECT lower(replace(name,' ','')) FROM dishes")) {
    // Pieces are cut by byte, so many split a multi-byte character. The bound i <= size adds empty
    // keys as well: an eight-byte name gives 9 + 8 + ... + 1 = 45 keys, 9 of them empty.
    for (std::size_t i = 0; i <= name.size(); ++i)
      for (std::size_t n = 0; i + n <= name.size(); ++n) {
        const std::string key = name.substr(i, n);
        EXPECT_TRUE(same(table.find(key), dish_cost_by_sql(db(), key))) << key;
      }
  }

  // A key whose pattern is longer than LIKE's limit matches nothing but an equal name.
  sqlite3_limit(db().raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 8);
  // Loaded again so that this table is built under the lowered limit.
  const DishCostTable limited = DishCostTable::load(db());
  // The limit counts bytes, including the two % signs. The five-letter key makes a pattern of 7
  // and still matches by containment; the seven-letter one makes 9 and is over the limit. 鸡排饭 is 9
  // bytes, 11 with the signs, and is found only because a stored name equals it.
  for (const char* key : {"cokezero", "cokezer", "okeze", "鸡排饭"}) {
    EXPECT_TRUE(same(limited.find(key), dish_cost_by_sql(db(), key))) << key;
  }
  // Under the normal limit this key would be found inside the longer name; here it must give none.
  EXPECT_FALSE(limited.find("cokezer"));
  EXPECT_EQ(limited.find("cokezero")->material_cost, 2);
  // Puts back SQLite's default pattern limit.
  sqlite3_limit(db().raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 50000);
}

// ---------------------------------------------------------------- dish commands

TEST_F(Profit, DishCommands) {
  EXPECT_EQ(ok("profit_list_dishes"), nlohmann::json::array());
  // Each step runs at its own time, so updated_at in the listings shows which command last wrote a
  // row.
  set_clock_for_tests(100);
  EXPECT_TRUE(ok("profit_save_dish", R"({"name":"宫保鸡丁","materialCost":8,"packingCost":0.5})").is_null());
  set_clock_for_tests(200);
  // An empty name and a negative cost are accepted and stored as given.
  EXPECT_TRUE(ok("profit_save_dish", R"({"name":"","materialCost":-1,"packingCost":0})").is_null());
  // The raw text is compared, not parsed JSON, to fix what a parsed comparison would miss: the
  // order of the members and the decimal form of whole numbers, such as 8.0. The newest dish comes
  // first.
  EXPECT_EQ(
      app.call("profit_list_dishes").json,
      R"([{"id":2,"name":"","category":"","material_cost":-1.0,"packing_cost":0.0,"estimated":0,"updated_at":200},)"
      R"({"id":1,"name":"宫保鸡丁","category":"","material_cost":8.0,"packing_cost":0.5,"estimated":0,"updated_at":100}])");

  set_clock_for_tests(300);
  // The ~ delimiter is needed because the name ends in a bracket followed by a quote, which would
  // close a plain raw string early.
  EXPECT_TRUE(
      ok("profit_update_dish", R"~({"id":1,"name":"宫保鸡丁(大)","materialCost":9.25,"packingCost":1})~").is_null());
  // Updating or deleting an id that does not exist succeeds and changes nothing; the listing below
  // shows that no row 99 was created.
  EXPECT_TRUE(ok("profit_update_dish", R"({"id":99,"name":"x","materialCost":1,"packingCost":1})").is_null());
  EXPECT_TRUE(ok("profit_delete_dish", R"({"id":2})").is_null());
  EXPECT_TRUE(ok("profit_delete_dish", R"({"id":2})").is_null());
  EXPECT_EQ(app.call("profit_list_dishes").json,
            R"~([{"id":1,"name":"宫保鸡丁(大)","category":"","material_cost":9.25,"packing_cost":1.0,"estimated":0,)~"
            R"("updated_at":300}])");

  // A number sent as a string is refused rather than converted, and the error text names the
  // argument as the caller spelled it.
  Answer bad = app.call("profit_save_dish", R"({"name":"x","materialCost":"8","packingCost":0})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.json.find("materialCost"), std::string::npos) << bad.json;
  Answer missing = app.call("profit_update_dish", R"({"name":"x","materialCost":1,"packingCost":1})");
  EXPECT_FALSE(missing.ok);
}

TEST_F(Profit, UnrecordedDishes) {
  // Builds the items text of an order in the object form. Quantity and price are fillers, as this
  // command looks at names.
  auto items = [](std::vector<std::string> names) {
    nlohmann::json a = nlohmann::json::array();
    for (auto& n : names) a.push_back({{"name", n}, {"qty", 1}, {"price", 0}});
    return Cell(a.dump());
  };
  EXPECT_EQ(ok("profit_unrecorded_dishes"), nlohmann::json::array());
  // Of these seven names two remain: 可乐, trimmed of its blanks, and A套餐. The others are what
  // is_not_dish_name turns down.
  order({.items_json = items({" 可乐 ", "A套餐", "支付宝", "12.5", "2024-03-05 12:00", "", "订单时间"})});
  order({.order_status = "cancelled", .items_json = items({"Coke", "黄焖鸡", "可乐"})});
  // Cancelled orders contribute names, refunded ones do not: this name is missing from the
  // expected list.
  order({.order_status = "refunded", .items_json = items({"只在退款单里"})});
  // Here broken entries are skipped one by one and 鸡腿饭 is still listed. This differs from
  // parse_order_items, which gives up the whole list for one bad entry.
  order({.items_json = Cell(std::string(R"([{"name":"鸡腿饭","qty":1,"price":0},{"name":5},"x",{"title":"a"}])"))});
  // Items text that is no array, is not JSON or starts with a byte-order mark adds no names, and
  // it does not fail the command.
  order({.items_json = Cell(std::string(R"({"name":"不是数组"})"))});
  order({.items_json = Cell(std::string("不是 JSON"))});
  order({.items_json = Cell(std::string("\xEF\xBB\xBF[{\"name\":\"带标记\",\"qty\":1,\"price\":0}]"))});
  order({.items_json = items({"Coke Zero", "coke", "鸡腿饭(大)"})});
  // A prefix sorts before its extensions; bytes order ASCII before CJK.
  EXPECT_EQ(ok("profit_unrecorded_dishes"),
            nlohmann::json({"A套餐", "Coke", "Coke Zero", "coke", "可乐", "鸡腿饭", "鸡腿饭(大)", "黄焖鸡"}));

  insert_dish(db(), "黄焖鸡米饭", 8, 1);  // 黄焖鸡 is only part of it: still listed
  insert_dish(db(), "COKE", 1, 0);         // key "coke" covers Coke and coke
  insert_dish(db(), "鸡腿饭 （中）", 1, 0);  // key 鸡腿饭 covers 鸡腿饭 and 鸡腿饭(大)
  EXPECT_EQ(ok("profit_unrecorded_dishes"), nlohmann::json({"A套餐", "Coke Zero", "可乐", "黄焖鸡"}));

  // NULL items text is treated differently from unreadable JSON: it makes the whole command fail,
  // with an error marked as not retryable.
  order({.items_json = Cell(nullptr)});
  Answer a = app.call("profit_unrecorded_dishes");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(nlohmann::json::parse(a.json)["retryable"], false);
}

// ---------------------------------------------------------------- fixed costs and settings

TEST_F(Profit, FixedCostCommands) {
  EXPECT_EQ(ok("profit_list_fixed"), nlohmann::json::array());
  // The second entry shows what is stored without checks: an unknown cost type, an empty name, a
  // negative amount and a period kind that has no divisor of its own in the allocation.
  for (const char* args :
       {R"({"costType":"rent","name":"房租","amount":12000,"periodType":"year","startDate":"2024-01-01"})",
        R"({"costType":"x","name":"","amount":-5.5,"periodType":"week","startDate":"2024-03-01"})"})
    EXPECT_TRUE(ok("profit_save_fixed", args).is_null());
  EXPECT_EQ(
      app.call("profit_list_fixed").json,
      R"([{"id":2,"cost_type":"x","name":"","amount":-5.5,"period_type":"week","start_date":"2024-03-01"},)"
      R"({"id":1,"cost_type":"rent","name":"房租","amount":12000.0,"period_type":"year","start_date":"2024-01-01"}])");
  EXPECT_EQ(query_int(db(), "SELECT created_at FROM fixed_costs WHERE id=1"), kNow);
  // The command passes no end date, so the column stays NULL, which the recalculation reads as
  // still running.
  EXPECT_EQ(query_int(db(), "SELECT end_date IS NULL FROM fixed_costs WHERE id=1"), 1);
  EXPECT_TRUE(ok("profit_delete_fixed", R"({"id":1})").is_null());
  EXPECT_TRUE(ok("profit_delete_fixed", R"({"id":42})").is_null());
  EXPECT_EQ(ok("profit_list_fixed").size(), 1u);
}

TEST_F(Profit, SavingACostSettingUpsertsAndRecalculatesEveryOrder) {
  EXPECT_EQ(ok("profit_get_cost_settings"), nlohmann::json::array());
  EXPECT_TRUE(ok("profit_save_cost_setting",
                 R"({"platform":"meituan","monthlyMarketingFee":100,"foodCostRate":0.5,"monthlyFixedCost":0})")
                  .is_null());  // no orders

  // Two orders almost a century apart show that saving a setting recalculates without a narrow
  // date range. The refunded one shows that orders which are not completed stay untouched.
  const auto a = order({.order_time = "2001-01-01 08:00:00", .merchant_revenue = 100.0});
  const auto b = order({.order_time = "2099-12-31 23:00:00", .merchant_revenue = 50.0});
  const auto refunded = order({.merchant_revenue = 10.0, .order_status = "refunded"});
  // Moves the clock so that recalculated_at and updated_at can come only from the saves below.
  set_clock_for_tests(kNow + 60);
  EXPECT_TRUE(ok("profit_save_cost_setting",
                 R"({"platform":"meituan","monthlyMarketingFee":300.5,"foodCostRate":0.4,"monthlyFixedCost":7})")
                  .is_null());
  EXPECT_TRUE(ok("profit_save_cost_setting",
                 R"({"platform":"douyin","monthlyMarketingFee":0,"foodCostRate":0.6,"monthlyFixedCost":0})")
                  .is_null());
  EXPECT_EQ(app.call("profit_get_cost_settings").json,
            R"([{"platform":"douyin","monthly_marketing_fee":0.0,"food_cost_rate":0.6,"monthly_fixed_cost":0.0},)"
            R"({"platform":"meituan","monthly_marketing_fee":300.5,"food_cost_rate":0.4,"monthly_fixed_cost":7.0}])");
  // The second save for this platform must replace the first row instead of adding another one.
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM cost_settings WHERE platform='meituan' AND merchant_id=''"), 1);
  EXPECT_EQ(query_int(db(), "SELECT updated_at FROM cost_settings WHERE platform='meituan'"), kNow + 60);
  // The saved rate takes no part: food cost stays 0.6 × revenue.
  EXPECT_EQ(derived(a).material_cost, 0.6 * 100.0);
  EXPECT_EQ(derived(a).recalculated_at, kNow + 60);
  EXPECT_EQ(derived(b).material_cost, 0.6 * 50.0);
  EXPECT_EQ(derived(refunded).recalculated_at, std::nullopt);
}

// ---------------------------------------------------------------- recalculation

TEST_F(Profit, MaterialCostFromItems) {
  // Material cost has two sources: per-item costs when the items text can be read and is not
  // empty, and otherwise 0.6 of the revenue.
  insert_dish(db(), "宫保鸡丁", 8, 0.5);
  const auto empty = order({.merchant_revenue = 30.0, .items_json = Cell(std::string("[]"))});
  const auto not_json = order({.merchant_revenue = 30.0, .items_json = Cell(std::string("宫保鸡丁x2"))});
  // The quantity is a string, so the list counts as unreadable even though its dish is known. The
  // order falls back to 0.6 × 30 = 18.
  const auto bad_item = order(
      {.merchant_revenue = 30.0, .items_json = Cell(std::string(R"([{"name":"宫保鸡丁","qty":"2","price":1}])"))});
  const auto bom =
      order({.merchant_revenue = 30.0, .items_json = Cell(std::string("\xEF\xBB\xBF[[\"宫保鸡丁\",1,0]]"))});
  // One item in object form with an extra member, one in array form. The first name loses its
  // bracketed part and finds the dish, so its price of 99 plays no role; the second has no dish
  // and is costed from its price.
  const auto mixed = order({.merchant_revenue = 30.0,
                            .items_json = Cell(std::string(
                                R"([{"name":"宫保鸡丁（大份）","qty":2,"price":99,"sku":"x"},["没有的菜",3,4.5]])"))});
  const auto zero = order({.merchant_revenue = 0.0});
  EXPECT_EQ(recalc(), 6);

  for (auto id : {empty, not_json, bad_item, bom}) EXPECT_EQ(derived(id).material_cost, 0.6 * 30.0) << id;
  // This is (8 + 0.5) × 2 = 17 for the known dish plus 4.5 × 3 × 0.6 = 8.1 for the other, 25.1 in
  // all. It is written as a sum from 0.0 in item order so that rounding matches exactly.
  EXPECT_EQ(derived(mixed).material_cost, 0.0 + (8 + 0.5) * 2.0 + 4.5 * 3.0 * 0.6);
  const auto z = derived(zero);
  EXPECT_EQ(z.material_cost, 0.0);
  // With no revenue the margin is set to 0 instead of being divided out.
  EXPECT_EQ(z.gross_margin, 0.0);
}

TEST_F(Profit, MarketingFromFeeOrRatio) {
  // Ratios used when a platform has no fee history. Platform names are compared with their case,
  // so the capitalised spelling gets the general 0.03 and not 0.06.
  struct Case {
    const char* platform;
    double ratio;
  } defaults[] = {{"douyin", 0.06}, {"jd", 0.04},     {"wechat", 0.04}, {"meituan", 0.03},
                  {"eleme", 0.03},  {"Douyin", 0.03}, {"自营", 0.03}};
  std::vector<std::int64_t> ids;
  for (const auto& c : defaults)
    ids.push_back(order({.platform = c.platform, .merchant_revenue = 200.0, .discount_amount = 5.0}));
  // History on another platform: a refunded order with its own fee counts too, at any date.
  order({.platform = "小程序",
         .order_time = "2019-01-01 10:00:00",
         .merchant_revenue = 400.0,
         .marketing_fee = 10.0,
         .order_status = "refunded"});
  // The fee is stored as an integer to show that integer-stored money is read as well. A positive
  // fee is used as it stands and the order is marked as not estimated.
  const auto paid = order({.platform = "小程序", .merchant_revenue = 100.0, .marketing_fee = std::int64_t{20}});
  // A fee of -1 is not positive, so it is neither used for this order nor summed into the
  // platform's history.
  const auto own = order({.platform = "小程序", .merchant_revenue = 50.0, .marketing_fee = -1.0});
  // The 2019 order lies outside this range and is not recalculated, yet its fee and revenue still
  // enter the ratio.
  recalc("2024-03-01", "2024-03-31");

  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto d = derived(ids[i]);
    // The discount is added to the estimate. For a ratio of 0.06 this gives 5 + 12 = 17, so the
    // gross profit is 200 - 120 - 17 = 63 and the margin 0.315.
    EXPECT_EQ(d.marketing_cost, 5.0 + defaults[i].ratio * 200.0) << defaults[i].platform;
    EXPECT_EQ(d.marketing_estimated, 1);
    EXPECT_EQ(d.gross_profit, 200.0 - 0.6 * 200.0 - 0.0 - d.marketing_cost);
    EXPECT_EQ(d.gross_margin, d.gross_profit / 200.0);
  }
  EXPECT_EQ(derived(paid).marketing_cost, 20.0);
  EXPECT_EQ(derived(paid).marketing_estimated, 0);
  // The history sums are 30 in fees over 500 in revenue, a ratio of 0.06, which makes 3 for this
  // order's revenue of 50.
  EXPECT_EQ(derived(own).marketing_cost, (10.0 + 20.0) / (400.0 + 100.0) * 50.0);
  EXPECT_EQ(derived(own).marketing_estimated, 1);
}

TEST_F(Profit, FixedAllocationByDay) {
  insert_fixed_cost(db(), 12000, "year", "2024-01-01");
  std::vector<std::int64_t> day;  // 2024-04-10: a 30-day month, four completed orders
  for (int i = 0; i < 4; ++i) day.push_back(order({.order_time = "2024-04-10 1" + std::to_string(i) + ":00:00"}));
  // On the same day but not completed, so it must not enlarge the number of orders that share the
  // day's cost.
  order({.order_time = "2024-04-10 20:00:00", .order_status = "refunded"});
  const auto t_form = order({.order_time = "2024-04-12T10:00:00"});
  const auto date_only = order({.order_time = "2024-04-11"});
  recalc();
  for (auto id : day) {
    // A yearly 12000 is 1000 a month, 33.33 a day in April and 8.33 for each of the four orders.
    EXPECT_EQ(derived(id).fixed_allocation, 12000.0 / 12 / 30 / 4);
    EXPECT_NEAR(derived(id).fixed_allocation, 8.33, 0.01);
    EXPECT_EQ(derived(id).net_profit, derived(id).gross_profit - 12000.0 / 12 / 30 / 4);
  }
  EXPECT_EQ(derived(t_form).fixed_allocation, 0.0);  // its day is the whole text: no orders on it
  EXPECT_EQ(derived(date_only).fixed_allocation, 1000.0 / 30);
}

TEST_F(Profit, FixedAndPeriodicCostKinds) {
  // A quarterly amount is divided by three and the unknown kind below is used whole, so 150 a
  // month applies on March 5.
  insert_fixed_cost(db(), 300, "quarter", "2024-03-01");
  insert_fixed_cost(db(), 50, "week", "2024-03-01");            // taken as monthly
  insert_fixed_cost(db(), 999, "month", "2024-03-06");           // not started
  insert_fixed_cost(db(), 999, "month", "2024-01-01", "2024-03-04");  // ended
  insert_period_cost(db(), 310, "2024-03-05");                   // NULL end, starts that day: length 1
  insert_period_cost(db(), 20, "2024-03-01", "2024-03-11");      // ten days
  const auto first = order({.order_time = "2024-03-05 09:00:00"});
  recalc();
  const double monthly = 300.0 / 3 + 50.0;
  const double periodic = (310.0 / 1) * 31 + (20.0 / 10) * 31;
  // The monthly part is 150 and the periodic part 9610 + 62, so the day's single order carries
  // 9822 / 31, about 316.84. The periodic sums are scaled to the month first and divided by its
  // days afterwards; the expected value keeps that order for exact equality.
  EXPECT_EQ(derived(first).fixed_allocation, (monthly + periodic) / 31 / 1);

  // Ten days later the open-ended cost counts one tenth per day, and the
  // later monthly cost has started.
  const auto later = order({.order_time = "2024-03-15 09:00:00"});
  // The range covers one day, so the first order keeps its earlier values.
  recalc("2024-03-15", "2024-03-15");
  // The ten-day cost ended on March 11 and drops out. What remains is 150 + 999 + 961 = 2110 over
  // 31 days.
  EXPECT_EQ(derived(later).fixed_allocation, (monthly + 999.0 + (310.0 / 10) * 31) / 31 / 1);
}

TEST_F(Profit, UndatedPeriodEndCountsAsLocalToday) {
  // start 2024-03-01, end unreadable: the length runs to today, 2024-04-01 in Shanghai.
  insert_period_cost(db(), 62, "2024-03-01", "未定");
  // The end date is compared as text when the cost is selected, and its characters sort after
  // digits, so the cost is still running on this day.
  const auto o = order({.order_time = "2024-03-10 12:00:00"});
  recalc();
  // 62 spread over 31 days gives 2 a day.
  EXPECT_EQ(derived(o).fixed_allocation, (62.0 / 31) * 31 / 31 / 1);
  // Overrides the fixture's zone until the test ends. Today moves back one day, the length becomes
  // 30, and the same order now carries 62 / 30, about 2.07.
  ScopedTz utc("UTC");  // there it is still 2024-03-31
  recalc();
  EXPECT_EQ(derived(o).fixed_allocation, (62.0 / 30) * 31 / 31 / 1);
}

TEST_F(Profit, RangeStatusAndFailures) {
  const auto refunded = order({.merchant_revenue = 10.0, .order_status = "refunded"});
  const auto cancelled = order({.merchant_revenue = 10.0, .order_status = "cancelled"});
  // Marks the rows with values no calculation would give here, so that a write to an order that is
  // not completed would show.
  exec_sql_on(db(), "UPDATE profit_orders SET net_profit=42, material_cost=7");
  EXPECT_EQ(recalc("2024-03-06", "2024-03-04"), 0);  // start after end
  EXPECT_EQ(recalc("2025-01-01", "2025-12-31"), 0);  // no orders
  EXPECT_EQ(recalc(), 0);                            // nothing completed
  for (auto id : {refunded, cancelled}) {
    EXPECT_EQ(derived(id).net_profit, 42);
    EXPECT_EQ(derived(id).recalculated_at, std::nullopt);
  }

  const auto good = order({.merchant_revenue = 10.0});
  // Text that is no number in a money column. It stands between two sound rows to show where the
  // run stops.
  const auto bad = order({.merchant_revenue = std::string("12元")});
  const auto after = order({.merchant_revenue = 10.0});
  Answer a = app.call("profit_recalc", R"({"start":"2024-03-05","end":"2024-03-05"})");
  EXPECT_FALSE(a.ok);
  // The stored value would fail again on a second attempt, so the error is marked as not
  // retryable.
  EXPECT_EQ(nlohmann::json::parse(a.json)["retryable"], false);
  EXPECT_EQ(derived(good).recalculated_at, kNow);  // written before the bad row stays written
  EXPECT_EQ(derived(bad).recalculated_at, std::nullopt);
  EXPECT_EQ(derived(after).recalculated_at, std::nullopt);
  // A bad column in a refunded order ends the run too.
  exec_sql_on(db(), "UPDATE profit_orders SET merchant_revenue=1 WHERE id=" + std::to_string(bad));
  // The bad revenue was repaired just before, so this NULL is what ends the next run, although the
  // order holding it would not be recalculated.
  exec_sql_on(db(), "UPDATE profit_orders SET items_json=NULL WHERE id=" + std::to_string(refunded));
  EXPECT_FALSE(app.call("profit_recalc", R"({"start":"2024-03-05","end":"2024-03-05"})").ok);
  EXPECT_FALSE(app.call("profit_recalc", R"({"start":"2024-03-05"})").ok);  // missing argument
}

// ---------------------------------------------------------------- reference

// The recalculation evaluated as its definition reads: every lookup queried
// afresh for every completed order, each write on its own. Returns the
// number of orders written, or -1 when the run ends with an error.
std::int64_t reference_recalc(Database& db, const std::string& start, const std::string& end) {
  // date() yields NULL for a time it cannot read, and NULL fails both comparisons, so such orders
  // fall out of every range.
  auto orders = db.prepare(
      "SELECT id, platform, order_time, merchant_revenue, platform_fee, delivery_fee, packing_fee, discount_amount, "
      "marketing_fee, items_json, order_status FROM profit_orders WHERE date(order_time) >= ?1 AND date(order_time) "
      "<= ?2");
  if (!orders) return -1;
  orders->bind(1, start).bind(2, end);
  std::int64_t written = 0;
  // The outer statement stays open while the loop updates the same table. The updates leave
  // order_time and id alone, so the selection holds, but later orders do see the new
  // marketing_estimated flags in their ratio query.
  for (;;) {
    auto more = orders->step();
    if (!more) return -1;
    if (!*more) break;
    Statement& s = *orders;
    auto id = s.int64(0);
    auto platform = s.text(1);
    auto time = s.text(2);
    auto revenue = s.real(3);
    auto delivery = s.real(5);
    auto discount = s.real(7);
    auto fee = s.real(8);
    auto items_json = s.text(9);
    auto status = s.text(10);
    // The columns are checked before the status is looked at, including platform_fee and
    // packing_fee, which are not used further. One unreadable value therefore ends the run even in
    // a refunded order. Rows written earlier stay written.
    if (!id || !platform || !time || !revenue || !s.real(4) || !delivery || !s.real(6) || !discount || !fee ||
        !items_json || !status)
      return -1;
    if (*status != "completed") continue;
    // The day is the text before the first blank. Without one, find returns npos and the whole
    // text is taken: a bare date works, while "2024-04-12T10:00:00" stays as it is and equals no
    // date below.
    const std::string day = time->substr(0, time->find(' '));

    double material = 0;
    auto items = parse_order_items(*items_json);
    // An unreadable list and an empty one are treated alike, with cost estimated from revenue.
    if (!items || items->empty()) {
      material = 0.6 * *revenue;
    } else {
      // Items are added in stored order. Changing the order or grouping of these sums could change
      // the last bits, which the comparison below would report.
      for (const auto& item : *items) {
        if (auto dish = find_dish_cost(db, normalize_dish_name(item.name)))
          material += (dish->material_cost + dish->packing_cost) * item.qty;
        else
          material += item.price * item.qty * 0.6;
      }
    }

    double amount;
    std::int64_t estimated;
    if (*fee > 0) {
      amount = *fee;
      estimated = 0;
    } else {
      double ratio = default_marketing_ratio(*platform);
      // The history covers the whole table, whatever the date or status. This query must run
      // afresh for each order: a write earlier in the loop can set a flag from 1 to 0, and from
      // then on that order's fee and revenue count.
      auto q = db.prepare(
          "SELECT COALESCE(SUM(marketing_fee),0), COALESCE(SUM(merchant_revenue),0) FROM profit_orders WHERE "
          "platform=?1 AND marketing_estimated=0 AND marketing_fee>0 AND merchant_revenue>0");
      // Unlike the other statements, a failure here does not end the run; the platform's default
      // ratio stays in use.
      if (q) {
        q->bind(1, *platform);
        if (auto row = q->step(); row && *row) {
          auto m = q->real(0), r = q->real(1);
          // Sums without positive revenue keep the default, so nothing is divided by zero.
          if (m && r && *r > 0) ratio = *m / *r;
        }
      }
      amount = ratio * *revenue;
      estimated = 1;
    }
    const double marketing = *discount + amount;
    const double gross = *revenue - material - *delivery - marketing;
    const double margin = *revenue > 0 ? gross / *revenue : 0;

    double monthly = 0;
    // Dates are compared as text, both ends included. A day such as "2024-03-01T10:30:00" sorts
    // after "2024-03-01" and so still selects costs that started on that date.
    auto f = db.prepare(
        "SELECT amount, period_type, start_date, end_date FROM fixed_costs WHERE start_date <= ?1 AND (end_date IS "
        "NULL OR end_date >= ?1)");
    if (!f) return -1;
    f->bind(1, day);
    if (!f->for_each_row([&](Statement& r) {
          auto a = r.real(0);
          auto p = r.text(1);
          // A row with an unreadable column is left out of the sum without ending the run. The two
          // dates are read just for this check.
          if (!a || !p || !r.text(2) || !r.opt_text(3)) return;
          // Kinds other than year and quarter, "week" among them, count as monthly amounts.
          monthly += *p == "year" ? *a / 12 : *p == "quarter" ? *a / 3 : *a;
        }))
      return -1;
    double periodic = 0;
    auto c = db.prepare(
        "SELECT amount, start_date, end_date FROM custom_period_costs WHERE start_date <= ?1 AND (end_date IS NULL "
        "OR end_date >= ?1)");
    if (!c) return -1;
    c->bind(1, day);
    if (!c->for_each_row([&](Statement& r) {
          auto a = r.real(0);
          auto from = r.text(1);
          auto to = r.opt_text(2);
          if (!a || !from || !to) return;
          // An open-ended cost is spread over the days up to the order's day, so its daily share
          // shrinks as time passes: 150 from March 2 is 15 a day on March 12. With an end date the
          // length is fixed.
          std::int64_t length = *to ? days_between(*from, **to) : days_between(*from, day);
          // A cost that starts and ends on one day has length 0 and a reversed one is negative;
          // both are raised to 1, which also keeps the division below valid.
          if (length < 2) length = 1;
          // Scaled up to a month so that it can join the monthly sum, which is divided by the
          // month's days afterwards.
          periodic += (*a / length) * days_in_month(day);
        }))
      return -1;
    double allocation = 0;
    auto n = db.prepare("SELECT COUNT(*) FROM profit_orders WHERE order_status='completed' AND date(order_time)=?1");
    if (n) {
      n->bind(1, day);
      if (auto row = n->step(); row && *row) {
        // No completed orders on the day leaves the allocation at 0. This is how an order time in
        // the T form ends up without fixed cost, as its day text equals no date.
        if (auto count = n->int64(0); count && *count != 0)
          allocation = (monthly + periodic) / days_in_month(day) / *count;
      }
    }

    // The plain ? marks are numbered from left to right, so the ten binds below must follow the
    // order of the columns, with the id last.
    auto u = db.prepare(
        "UPDATE profit_orders SET material_cost=?, delivery_cost=?, marketing_cost=?, gross_profit=?, "
        "gross_margin=?, fixed_allocation=?, net_profit=?, recalculated_at=?, marketing_estimated=? WHERE id=?");
    if (!u) return -1;
    u->bind(1, material).bind(2, *delivery).bind(3, marketing).bind(4, gross).bind(5, margin);
    u->bind(6, allocation).bind(7, gross - allocation).bind(8, unix_now()).bind(9, estimated).bind(10, *id);
    if (!u->run()) return -1;
    ++written;
  }
  return written;
}

// Fills a database with a varied, seeded set of dishes, costs and orders:
// every platform kind, item forms that match exactly, by containment or not
// at all, broken items, odd order times, every status, integer-stored money,
// and marketing flags that disagree with the fee (as a hand-edited database
// may hold), so the run's own writes move orders into a platform's ratio.
void fill_varied(Database& db, unsigned seed, int orders) {
  // One transaction holds all the inserts. An ASSERT failure here leaves this function but not the
  // calling test.
  ASSERT_TRUE(db.exec("BEGIN"));
  // std::mt19937 yields the same sequence for the same seed, so two databases filled with one seed
  // hold the same rows. The draws share this generator, so adding or moving one changes everything
  // drawn after it.
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // An amount from 0 up to one cent below the limit: money(2000) lies between 0.00 and 19.99.
  auto money = [&](int cents) { return static_cast<double>(pick(cents)) / 100.0; };

  // 可乐 appears twice, usually with different costs, so a lookup that does not take the first row
  // would show.
  const char* dishes[] = {"宫保鸡丁", "黄焖鸡米饭（大份）", "Coke Zero", "可乐", "可乐", "鱼香肉丝 饭", "50%折扣饭"};
  for (int i = 0; i < 7; ++i) insert_dish(db, dishes[i], money(2000), money(300), i);
  // The costs below start and end at different points of the order dates, so the set that applies
  // changes from day to day. The undated end and the one-day period reach the special lengths.
  insert_fixed_cost(db, 12000, "year", "2024-01-01");
  insert_fixed_cost(db, 900, "quarter", "2024-02-15", "2024-03-20");
  insert_fixed_cost(db, 3100, "month", "2024-03-01");
  insert_fixed_cost(db, 70, "week", "2024-01-20", "2024-02-10");
  insert_period_cost(db, 500, "2024-02-01", "2024-02-29");
  insert_period_cost(db, 150, "2024-03-02");
  insert_period_cost(db, 80, "2024-01-31", "未定");
  insert_period_cost(db, 40, "2024-03-03", "2024-03-03");

  const char* platforms[] = {"meituan", "eleme", "jd", "wechat", "douyin", "自营小程序"};
  const char* names[] = {"宫保鸡丁", "宫保鸡丁(微辣)", "黄焖鸡米饭", "黄焖鸡", "coke  ZERO", "可乐",
                         "（套餐）", "鱼香肉丝饭",     "没有的菜",   "%折扣",  "Ａ套餐",     "鸡腿\u3000饭"};
  const char* statuses[] = {"completed", "completed", "completed", "completed", "refunded", "cancelled"};
  for (int i = 0; i < orders; ++i) {
    OrderRow o;
    o.platform = platforms[pick(6)];
    const int day = pick(50);  // 2024-01-25 .. 2024-03-14
    const std::string date = format_iso_date(add_days({2024, 1, 25}, day));
    // Hours run from 10 to 21. Moved from +08:00 to UTC they become 2 to 13, so those orders keep
    // their date.
    const std::string clock = std::to_string(10 + pick(12)) + ":30:00";
    switch (pick(12)) {
      case 0: o.order_time = date + "T" + clock; break;
      case 1: o.order_time = date; break;
      case 2: o.order_time = date + " " + clock + "+08:00"; break;  // SQLite moves it to UTC
      // SQLite cannot read this as a date, so these orders are never selected, whatever the range.
      case 3: o.order_time = "昨天 " + clock; break;
      default: o.order_time = date + " " + clock;
    }
    // One order in ten gets a whole number from -10 to 89. The zero and negative ones reach the
    // branch that sets the margin to 0.
    o.merchant_revenue = pick(10) == 0 ? Cell(std::int64_t{pick(100) - 10}) : Cell(money(20000));
    o.delivery_fee = money(800);
    o.discount_amount = pick(3) == 0 ? Cell(money(1000)) : Cell(0.0);
    switch (pick(4)) {
      case 0: o.marketing_fee = money(1500); break;
      case 1: o.marketing_fee = std::int64_t{pick(20)}; break;
      default: o.marketing_fee = 0.0;
    }
    // Drawn independently of the fee, so a positive fee may carry flag 1 or NULL. It enters the
    // ratio only after the run has written 0 for it.
    switch (pick(5)) {
      case 0: o.marketing_estimated = std::int64_t{1}; break;
      case 1: o.marketing_estimated = nullptr; break;
      default: o.marketing_estimated = std::int64_t{0};
    }
    o.order_status = statuses[pick(6)];
    // Three of the eight forms give no usable items: an empty list, text that is not JSON, and a
    // quantity stored as a string.
    switch (pick(8)) {
      case 0: o.items_json = std::string("[]"); break;
      case 1: o.items_json = std::string("不是 JSON"); break;
      case 2: o.items_json = std::string(R"([{"name":"宫保鸡丁","qty":"1","price":3}])"); break;
      default: {
        nlohmann::json a = nlohmann::json::array();
        for (int k = 0, n = 1 + pick(3); k < n; ++k) {
          const char* name = names[pick(12)];
          const double qty = 1 + pick(3), price = money(3000);
          // A flat brace list becomes a JSON array, while a list of name and value pairs becomes
          // an object, so both stored item forms occur.
          if (pick(3) == 0)
            a.push_back({name, qty, price});
          else
            a.push_back({{"name", name}, {"qty", qty}, {"price", price}});
        }
        o.items_json = a.dump();
      }
    }
    insert_order(db, o);
  }
  ASSERT_TRUE(db.exec("COMMIT"));
}

// Every stored column that the recalculation may write, bit for bit.
std::vector<std::string> derived_table(Database& db) {
  // One text line per order in id order, so two databases can be compared line by line.
  std::vector<std::string> rows;
  auto s = db.prepare(
      "SELECT id, material_cost, delivery_cost, marketing_cost, gross_profit, gross_margin, fixed_allocation, "
      "net_profit, recalculated_at, marketing_estimated FROM profit_orders ORDER BY id");
  EXPECT_TRUE(s);
  if (!s) return rows;
  EXPECT_TRUE(s->for_each_row([&](Statement& r) {
    std::string line = std::to_string(*r.int64(0));
    // The bits are written out as integers, so a difference in the last place or between 0.0 and
    // -0.0 shows, which decimal output could hide.
    for (int i = 1; i <= 7; ++i) line += " " + std::to_string(std::bit_cast<std::uint64_t>(*r.real(i)));
    line += r.is_null(8) ? " null" : " " + std::to_string(*r.int64(8));
    line += r.is_null(9) ? " null" : " " + std::to_string(*r.int64(9));
    rows.push_back(line);
  }));
  return rows;
}

// For each seed two databases get the same rows; one goes through the reference above, the other
// through ProfitRecalc::run. Both do a narrow range and then a wide one, so the second run starts
// from flags and values written by the first.
TEST(ProfitReference, OnePassMatchesTheDefinitionOrderByOrder) {
  set_clock_for_tests(kNow);
  ScopedTz tz("Asia/Shanghai");
  for (unsigned seed : {1u, 2u, 3u}) {
    TestApp by_definition, one_pass;
    std::vector<std::string> expected, got;
    std::int64_t expected_count = 0, got_count = 0;
    {
      auto db = by_definition.state().lock();
      fill_varied(*db, seed, 400);
      expected_count = reference_recalc(*db, "2024-02-01", "2024-03-10");
      expected_count += reference_recalc(*db, "2000-01-01", "2100-01-01");
      expected = derived_table(*db);
    }
    {
      auto db = one_pass.state().lock();
      fill_varied(*db, seed, 400);
      auto a = ProfitRecalc::run(*db, "2024-02-01", "2024-03-10");
      auto b = ProfitRecalc::run(*db, "2000-01-01", "2100-01-01");
      // Checked before the counts are read, since a failed run has no value to take.
      ASSERT_TRUE(a && b);
      got_count = *a + *b;
      got = derived_table(*db);
    }
    // Guards against an empty success: if the generator or the range selected few orders, equal
    // results would prove little.
    EXPECT_GT(expected_count, 300);
    EXPECT_EQ(got_count, expected_count) << "seed " << seed;
    // A fatal check, because the loop below indexes both lists by the same position.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "seed " << seed;
  }
  set_clock_for_tests(std::nullopt);
}

// The stored lines as the full JSON reader gives them: the reference for
// parse_order_items, whose plain-form reader must agree with it bit for bit.
// A leading byte-order mark makes no JSON text, though nlohmann's parser
// skips one.
std::optional<std::vector<OrderItem>> items_by_full_reader(const std::string& text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Json doc;
  // Parsing throws on malformed text, on invalid UTF-8 and on numbers too large for a double, such
  // as 1e400. All of these mean that there are no lines.
  try {
    doc = Json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!doc.is_array()) return std::nullopt;
  std::vector<OrderItem> out;
  for (const auto& e : doc) {
    const Json *name, *qty, *price;
    // Objects may have further members and any order; the array form must have exactly three
    // elements. An entry of any other shape makes the whole list unreadable.
    if (e.is_object() && e.contains("name") && e.contains("qty") && e.contains("price")) {
      name = &e["name"], qty = &e["qty"], price = &e["price"];
    } else if (e.is_array() && e.size() == 3) {
      name = &e[0], qty = &e[1], price = &e[2];
    } else {
      return std::nullopt;
    }
    if (!name->is_string() || !qty->is_number() || !price->is_number()) return std::nullopt;
    // Integers become doubles here and may round: 9007199254740993 turns into 9007199254740992. An
    // integer -0 loses its sign, while -0.0 keeps it.
    out.push_back({name->get<std::string>(), qty->get<double>(), price->get<double>()});
  }
  return out;
}

// Every stored text is read alike by parse_order_items (the plain-form
// reader, handing anything else on), by parse_order_items_json and by the
// full JSON reader above: the same lines, bit for bit, or none for all three.
TEST(OrderItems, ReadersAgree) {
  // No expected results are listed; the test asserts agreement alone, so a new text can be added
  // without working out how it reads. The entries cover member order, repeated and extra members,
  // number forms at the limits, escapes, invalid UTF-8, stray text and cut-off input.
  const std::vector<std::string> texts = {
      R"([{"name":"宫保鸡丁","qty":2,"price":18.5}])",
      R"( [ { "price" : 1e2 , "qty" : -0 , "name" : "a" , "sku" : "x", "n": 3 } , ["b", 1, 2.50] ] )",
      "\t[\r\n]\n",
      R"([{"name":"a","qty":1,"price":2,"name":"b","qty":3}])",         // the last of a repeated member wins
      R"([{"name":"a","qty":"1","qty":1,"price":2}])",                  // only the last must be a number
      R"([{"name":"a","qty":-0.0,"price":-0e0}])",                      // negative zeros of decimals stay
      R"([{"name":"a","qty":12345678901234567890123,"price":9007199254740993}])",
      R"([{"name":"a","qty":0.1,"price":2.2250738585072014e-308}])",
      R"([{"name":"a","qty":1e400,"price":1}])",
      R"([{"name":"a","qty":1e-400,"price":1}])",
      R"([{"name":"a\"b","qty":1,"price":2}])",
      R"([{"name":"\u5b9d","qty":1,"price":2}])",
      R"([{"name":"a","qty":1,"price":2,"x":null}])",
      R"([{"name":"a","qty":1,"price":2,"x":{"y":[1]}}])",
      R"([{"na\u006de":"a","qty":1,"price":2}])",
      R"([{"name":"a","qty":1}])",
      R"([{"name":5,"qty":1,"price":2}])",
      R"([["a",1]])",
      R"([["a",1,2,3]])",
      R"([{}])",
      R"([])",
      R"([{"name":"a","qty":01,"price":2}])",
      R"([{"name":"a","qty":1.,"price":2}])",
      R"([{"name":"a","qty":.5,"price":2}])",
      R"([{"name":"a","qty":+1,"price":2}])",
      R"([{"name":"a","qty":1,"price":2},])",
      R"([{"name":"a","qty":1,"price":2}] x)",
      R"([{"name":"a","qty":1,"price":2})",
      R"({"name":"a","qty":1,"price":2})",
      std::string("[{\"name\":\"a\tb\",\"qty\":1,\"price\":2}]"),
      std::string("[{\"name\":\"\xC0\xAF\",\"qty\":1,\"price\":2}]"),
      std::string("[{\"name\":\"\xED\xA0\x80\",\"qty\":1,\"price\":2}]"),
      std::string("[{\"name\":\"\xEF\xBF\xBE\",\"qty\":1,\"price\":2}]"),
      std::string(R"([{"name":"a","qty":1,"price":2}])") + std::string(1, '\0'),
      "\xEF\xBB\xBF[]",
      "",
      "   ",
      "[",
      R"([{"name":"宫保鸡丁","qty":2,"price":0}])",
      R"([{"name":"a","qty":2.5,"price":1e2},{"name":"b","qty":1.0,"price":0.1},{"name":"","qty":0,"price":0.0}])",
      R"([{"name":"x","qty":9007199254740993,"price":18446744073709551617}])",
      R"([{"name":"x","qty":12345678901234567890123,"price":1E5}])",
      R"([{"name":"x","qty":1e+5,"price":2E-3}])",
      R"([{"name":"x","qty":1e-400,"price":1e308}])",
      R"([{"name":"x","qty":1e999,"price":1}])",
      R"([{"name":"x","qty":-0,"price":-1.5}])",
      R"([{"name":"a\"b\u5b8c","qty":1,"price":2}])",
      "[{\"name\":\"a\tb\",\"qty\":1,\"price\":2}]",
      "[{\"name\":\"\xff\",\"qty\":1,\"price\":2}]",
      "[{\"name\":\"\xe5\xae\",\"qty\":1,\"price\":2}]",
      R"([{"name":"x","qty":01,"price":2}])",
      R"([{"name":"x","qty":1.,"price":2}])",
      R"([{"name":"x","qty":.5,"price":2}])",
      R"([{"name":"x","qty":1e,"price":2}])",
      R"([ {"name":"a", "qty":1, "price":2} ])",
      R"([{"name":"a","qty":1,"price":2,"note":"x"}])",
      R"([{"price":2,"qty":1,"name":"a"}])",
      R"([{"name":"a","qty":"1","price":2}])",
      R"([{"name":"a","qty":1,"price":2}]x)",
      R"([{"name":"a","qty":1,"price":2}]])",
      R"([["a",1,2],{"name":"b","qty":3,"price":4}])",
  };
  // The ASSERTs leave just this lambda, so one disagreement does not keep the remaining texts from
  // being checked.
  auto expect_same = [](const std::optional<std::vector<OrderItem>>& got,
                        const std::optional<std::vector<OrderItem>>& want) {
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) return;
    ASSERT_EQ(got->size(), want->size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].name, (*want)[i].name);
      // Compared as bits because == would call 0.0 and -0.0 equal, and the readers must agree on
      // the sign too.
      EXPECT_EQ(std::bit_cast<std::uint64_t>((*got)[i].qty), std::bit_cast<std::uint64_t>((*want)[i].qty));
      EXPECT_EQ(std::bit_cast<std::uint64_t>((*got)[i].price), std::bit_cast<std::uint64_t>((*want)[i].price));
    }
  };
  for (const auto& text : texts) {
    // Adds the text to any failure reported below; the inner traces tell which of the two
    // comparisons it was.
    SCOPED_TRACE(text);
    const auto got = parse_order_items(text);
    {
      SCOPED_TRACE("parse_order_items_json");
      expect_same(got, parse_order_items_json(text));
    }
    {
      SCOPED_TRACE("full reader");
      expect_same(got, items_by_full_reader(text));
    }
  }
}

}  // namespace
