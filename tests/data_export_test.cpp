// The sealed data export: document content, the written file and its failures.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/build_keys.h"
#include "core/sealed_pack.h"
#include "support/answers.h"
#include "support/files.h"
#include "support/review_rows.h"
#include "support/test_env.h"
#include "util/time.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace velmora;
using namespace velmora::testing;
namespace fs = std::filesystem;

namespace {

// The pinned clock value in seconds; it comes back in the exported documents as
// "exported_at":1700000000, so the expected texts below change with it.
constexpr std::int64_t kNow = 1'700'000'000;

// Each test gets its own folder and application. run_export goes through the same command call as
// a client would, and open_export reverses the sealing, so a test can check the answer, the file
// on disk and the plaintext separately.
class DataExport : public ::testing::Test {
 protected:
  // The app member is constructed before SetUp runs, so the application starts on the unpinned
  // clock; the fixed time covers what happens inside the test body.
  void SetUp() override { set_clock_for_tests(kNow); }
  void TearDown() override { set_clock_for_tests(std::nullopt); }

  // The arguments are built as JSON rather than pasted together, so quotes or backslashes in the
  // path are escaped properly.
  Answer run_export(const fs::path& path) {
    return app.call("export_vlmdata", nlohmann::json({{"savePath", path.string()}}).dump());
  }
  // The plaintext document of an export file, opened with the build's key.
  static std::string open_export(const fs::path& path) {
    // The checks here are EXPECT, because ASSERT cannot be used in a function that returns a
    // value. When the pack does not open, the result is an empty string, so the caller's own
    // comparison fails as well instead of reading a missing value.
    std::string sealed = read_file(path);
    EXPECT_TRUE(sealed.starts_with("VAZOVE1"));
    auto plain = open_pack(pack_bytes_of(sealed), build_pack_key());
    EXPECT_TRUE(plain.has_value());
    return plain ? std::string(plain->begin(), plain->end()) : std::string();
  }

  TempDir dir;
  TestApp app;
};

TEST_F(DataExport, FreshDatabase) {
  // The name has characters outside ASCII, so the path must survive the JSON arguments, the file
  // system and the answer unchanged.
  const fs::path path = dir.path() / "备份.vlmdata";
  Answer a = run_export(path);
  ASSERT_TRUE(a.ok) << a.json;
  const std::string doc = open_export(path);
  // "bytes" counts the sealed file, not the document: sealing adds a fixed 55 bytes, so a document
  // of 1000 bytes gives 1055. The path is pasted in without escaping here, which holds as long as
  // the folder name needs none.
  EXPECT_EQ(a.json, R"({"bytes":)" + std::to_string(doc.size() + 55) +
                        R"(,"review_count":0,"kb_count":10,"profit_count":0,"saved_path":")" + path.string() + "\"}");
  EXPECT_EQ(fs::file_size(path), doc.size() + 55);

  // ordered_json keeps the keys in document order. The plain json type sorts them, and the
  // comparison below could then not tell one order from another.
  auto v = nlohmann::ordered_json::parse(doc);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "exported_at", "app_version", "store", "reviews",
                                            "shop_kb", "review_themes", "review_dimensions", "profit_orders",
                                            "cost_settings", "dishes"}));
  // With no profile saved, "store" is null rather than an empty object. The text is compared
  // directly because a parsed value would hide spacing and key order.
  EXPECT_TRUE(doc.starts_with(
      R"({"schema_version":1,"exported_at":1700000000,"app_version":"2.0.0","store":null,"reviews":[],"shop_kb":[{)"))
      << doc;
  EXPECT_EQ(v["shop_kb"].size(), 10u);
  // An empty table is still present as [], neither left out nor null, so a reader can rely on
  // every one of these keys.
  for (const char* k : {"review_themes", "review_dimensions", "profit_orders", "cost_settings", "dishes"})
    EXPECT_EQ(v[k], nlohmann::ordered_json::array()) << k;
}

TEST_F(DataExport, EveryRowRoundTrips) {
  auto& st = app.state();
  // The profile is a positional array: code, name, platforms, note. The quotes inside the note
  // check that escaping survives both saving and exporting.
  ASSERT_TRUE(app.call("save_store_profile", R"({"profile":["C1","老王面馆","美团,饿了么","备注\"引号\""]})").ok);
  insert_review(
      st,
      {.id = "r1", .raw_text = "太咸了", .main_type = "差", .stars = 2, .created_at = 100, .customer_name = "小李"});
  // The explicit nullopt values override the row helper's defaults. r1 leaves platform unset and
  // is exported with 美团, while r2 must come out with null.
  insert_review(st, {.id = "r2", .main_type = std::nullopt, .platform = std::nullopt, .created_at = 200});
  // The rows mix storage forms on purpose: sentiment is given once as a number and once as text,
  // whole numbers go into real columns, and 1e-7 tests short number output. The second order fills
  // just the required columns, so its other fields show the defaults. The seeded shop_kb rows are
  // deleted first to leave exactly one.
  exec_sql(st,
           "DELETE FROM shop_kb;"
           "INSERT INTO shop_kb (id, kind, key, value, enabled) VALUES ('k1','comp',NULL,'送小菜',0);"
           "INSERT INTO review_themes (review_id, theme, sentiment, created_at) VALUES ('r1','口味偏咸',-1,300);"
           "INSERT INTO review_themes (review_id, theme, sentiment, created_at) VALUES ('r2','分量足','1',301);"
           "INSERT INTO profit_orders (platform, order_id_platform, order_time, order_amount, merchant_revenue,"
           " order_status, items_json, batch_id, gross_margin, net_profit, recalculated_at)"
           " VALUES ('meituan','MT1','2026-03-01 12:00:00',35.5,30,'completed','[{\"name\":\"面\",\"qty\":2}]',1,"
           " 0.1,1e-7,400);"
           "INSERT INTO profit_orders (platform, order_id_platform, order_time, order_status, batch_id)"
           " VALUES ('自营','X2','2026-03-02','cancelled',1);"
           "INSERT INTO cost_settings (merchant_id, platform, monthly_marketing_fee, food_cost_rate,"
           " monthly_fixed_cost, updated_at) VALUES ('','meituan',500,0.35,8000.25,500);"
           "INSERT INTO dishes (name, category, material_cost, packing_cost, unit, estimated, created_at, updated_at)"
           " VALUES ('牛肉面','主食',8.5,1,'碗',1,1,1);");
  insert_dimension(st, "r1", "口味", "负", "偏咸");
  insert_dimension(st, "r2", "配送", "正");

  const fs::path path = dir.path() / "out.vlmdata";
  Answer a = run_export(path);
  ASSERT_TRUE(a.ok) << a.json;
  const std::string doc = open_export(path);
  const std::string saved = nlohmann::json(path.string()).dump();
  EXPECT_EQ(a.json, R"({"bytes":)" + std::to_string(doc.size() + 55) +
                        R"(,"review_count":2,"kb_count":1,"profit_count":2,"saved_path":)" + saved + "}");
  EXPECT_EQ(fs::file_size(path), doc.size() + 55);

  // The literal fixes key order, number form and the choice of columns. Reals keep a decimal part
  // (2 becomes 2.0), both sentiments become strings, and items_json stays a string with escaped
  // quotes instead of a nested array. Columns such as the batch_id of an order or created_at of a
  // dish are not exported, so adding one means editing this text.
  const std::string expected =
      R"({"schema_version":1,"exported_at":1700000000,"app_version":"2.0.0",)"
      R"("store":{"store_code":"C1","store_name":"老王面馆","platforms":"美团,饿了么","note":"备注\"引号\""},)"
      R"("reviews":[{"id":"r1","batch_id":null,"source_image":null,"customer_name":"小李","stars":2.0,)"
      R"("main_type":"差","sub_type":null,"confidence":null,"raw_text":"太咸了","reply_text":null,"platform":"美团",)"
      R"("status":"待处理","is_pending":0,"first_generated_at":null,"handled_at":null,"model_used":null,)"
      R"("tokens_used":0,"created_at":100,"updated_at":null},)"
      R"({"id":"r2","batch_id":null,"source_image":null,"customer_name":null,"stars":null,"main_type":null,)"
      R"("sub_type":null,"confidence":null,"raw_text":"味道不错","reply_text":null,"platform":null,)"
      R"("status":"待处理","is_pending":0,"first_generated_at":null,"handled_at":null,"model_used":null,)"
      R"("tokens_used":0,"created_at":200,"updated_at":null}],)"
      R"("shop_kb":[{"id":"k1","kind":"comp","key":null,"value":"送小菜","enabled":0}],)"
      R"("review_themes":[{"review_id":"r1","theme":"口味偏咸","sentiment":"-1","created_at":300},)"
      R"({"review_id":"r2","theme":"分量足","sentiment":"1","created_at":301}],)"
      R"("review_dimensions":[{"review_id":"r1","dim":"口味","polarity":"负","tag":"偏咸"},)"
      R"({"review_id":"r2","dim":"配送","polarity":"正","tag":null}],)"
      R"("profit_orders":[{"platform":"meituan","order_id_platform":"MT1","order_time":"2026-03-01 12:00:00",)"
      R"("order_amount":35.5,"merchant_revenue":30.0,"platform_fee":0.0,"delivery_fee":0.0,"packing_fee":0.0,)"
      R"("discount_amount":0.0,"marketing_fee":0.0,"refund_amount":0.0,"order_status":"completed",)"
      R"("items_json":"[{\"name\":\"面\",\"qty\":2}]","material_cost":0.0,"delivery_cost":0.0,)"
      R"("marketing_cost":0.0,"gross_profit":0.0,"gross_margin":0.1,"fixed_allocation":0.0,"net_profit":1e-7,)"
      R"("recalculated_at":400},)"
      R"({"platform":"自营","order_id_platform":"X2","order_time":"2026-03-02","order_amount":0.0,)"
      R"("merchant_revenue":0.0,"platform_fee":0.0,"delivery_fee":0.0,"packing_fee":0.0,"discount_amount":0.0,)"
      R"("marketing_fee":0.0,"refund_amount":0.0,"order_status":"cancelled","items_json":"[]","material_cost":0.0,)"
      R"("delivery_cost":0.0,"marketing_cost":0.0,"gross_profit":0.0,"gross_margin":0.0,"fixed_allocation":0.0,)"
      R"("net_profit":0.0,"recalculated_at":null}],)"
      R"("cost_settings":[{"merchant_id":"","platform":"meituan","monthly_marketing_fee":500.0,)"
      R"("food_cost_rate":0.35,"monthly_fixed_cost":8000.25,"updated_at":500}],)"
      R"("dishes":[{"name":"牛肉面","category":"主食","material_cost":8.5,"packing_cost":1.0,"unit":"碗",)"
      R"("estimated":1}]})";
  // Comparing text is stricter than comparing parsed JSON, where 2 and 2.0 are equal and key order
  // can be lost.
  EXPECT_EQ(doc, expected);
}

TEST_F(DataExport, ReplacesTheTargetOnlyWhenComplete) {
  const fs::path path = dir.path() / "x.vlmdata";
  ASSERT_TRUE(run_export(path).ok);
  const std::string first = read_file(path);

  // A second export replaces the file.
  exec_sql(app.state(), "DELETE FROM shop_kb");
  Answer second = run_export(path);
  ASSERT_TRUE(second.ok);
  EXPECT_NE(read_file(path), first);
  // The count falls from 10 to 0, which shows that the second export read the database again.
  EXPECT_EQ(nlohmann::json::parse(second.json)["kb_count"], 0);

  // A read that fails writes nothing and leaves the old file.
  const std::string kept = read_file(path);
  // The table accepts a NULL category but the export does not, so the failure comes from reading,
  // before the target may be touched.
  exec_sql(app.state(), "INSERT INTO dishes (name, category, material_cost, created_at, updated_at)"
                        " VALUES ('面', NULL, 1, 1, 1)");
  Answer bad = run_export(path);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(read_file(path), kept);
  // The bad row has to go, or the next export would fail on it and not on the folder.
  exec_sql(app.state(), "DELETE FROM dishes");

  // A target that cannot be replaced (a folder) fails and leaves no stray file.
  const fs::path folder = dir.path() / "folder.vlmdata";
  fs::create_directory(folder);
  // rfind with position 0 is a prefix test: the path and the fixed wording are checked, while the
  // system's reason after the colon is left open.
  EXPECT_EQ(error_message(run_export(folder)).rfind("写入文件失败（" + folder.string() + "）：", 0), 0u);
  EXPECT_TRUE(fs::is_directory(folder));
  std::size_t files = 0;
  // A leftover is recognised by a leading dot in its name; each comparison adds 0 or 1 to the
  // count.
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.path().filename().string().starts_with(".");
  EXPECT_EQ(files, 0u);
}

TEST_F(DataExport, SymbolicLinkAtTargetIsReplacedNotFollowed) {
  const fs::path victim = dir.path() / "victim.txt";
  std::ofstream(victim) << "keep me";
  const fs::path link = dir.path() / "export.vlmdata";
  fs::create_symlink(victim, link);
  // Writing through the link would overwrite victim.txt. The export must put a regular file in
  // place of the link itself, which the three checks below establish from both sides.
  ASSERT_TRUE(run_export(link).ok);
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_FALSE(open_export(link).empty());
}

TEST_F(DataExport, MissingFolderIsNotCreated) {
  const fs::path path = dir.path() / "no" / "such" / "out.vlmdata";
  // The whole message is compared, including the system's text for error 2. Checking the outermost
  // folder "no" is enough, since "such" could not exist without it.
  EXPECT_EQ(error_message(run_export(path)),
            "写入文件失败（" + path.string() + "）：No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

TEST_F(DataExport, WrongStoredTypesFailTheWholeExport) {
  // SQLite stores each of these rows although the value does not fit the exported field: NULL for
  // an amount, text that cannot become a number, a blob for a sentiment and NULL for a flag. One
  // such value must fail the export rather than be skipped or replaced by a default.
  const char* const breakers[] = {
      "INSERT INTO profit_orders (platform, order_id_platform, order_time, order_status, batch_id, order_amount)"
      " VALUES ('p','1','t','completed',1,NULL)",
      "INSERT INTO profit_orders (platform, order_id_platform, order_time, order_status, batch_id, net_profit)"
      " VALUES ('p','2','t','completed',1,'十块')",
      "INSERT INTO review_themes (review_id, theme, sentiment, created_at) VALUES ('r','t',X'00',1)",
      "INSERT INTO shop_kb (id, kind, key, value, enabled) VALUES ('n','comp',NULL,'v',NULL)",
  };
  for (const char* sql : breakers) {
    // The savepoint keeps the cases apart. The row is uncommitted while the export runs, so it is
    // visible just to the connection that inserted it.
    exec_sql(app.state(), "SAVEPOINT s; " + std::string(sql));
    const fs::path path = dir.path() / "never.vlmdata";
    Answer a = run_export(path);
    EXPECT_FALSE(a.ok) << sql;
    EXPECT_FALSE(fs::exists(path)) << sql;
    // ROLLBACK TO undoes the insert but leaves the savepoint open; RELEASE then closes it, so the
    // next round starts outside a transaction.
    exec_sql(app.state(), "ROLLBACK TO s; RELEASE s;");
  }
}

}  // namespace
