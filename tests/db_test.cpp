// Schema, seed rows and migrations: a fresh start, repeated starts, and a
// database in the layout of an earlier release.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <set>

#include "core/settings_commands.h"
#include "db/migrations.h"
#include "db/schema.h"
#include "startup.h"
#include "support/test_env.h"
#include "util/hash_embedding.h"
#include "util/json.h"

using namespace velmora;
using velmora::testing::query_int;
using velmora::testing::query_texts;
using velmora::testing::TempDir;
using velmora::testing::TestApp;

namespace {

// A data folder of its own with XDG_DATA_HOME pointing at it, on which the
// application can be started any number of times, one after another.
class DataFolder {
 public:
  DataFolder() {
    // The old value is copied into a string before setenv, because the pointer from getenv may no
    // longer be valid after the variable changes.
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    // The folder is made here so that a test can open the database file and lay down an old layout
    // before the first start.
    std::filesystem::create_directories(db_path().parent_path());
  }
  // The environment is restored in the destructor body, before dir_ is destroyed. The variable
  // belongs to the whole process, so two of these objects must be nested or used one after
  // another, with the later one destroyed first.
  ~DataFolder() {
    if (old_) {
      setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }
  // This has to be the path that start-up derives from XDG_DATA_HOME; otherwise fixtures and later
  // checks would look at another database than the application.
  std::filesystem::path db_path() const { return dir_.path() / std::string(kAppIdentifier) / "vlm.db"; }

  // Runs start-up once; the app holds the connection until it is destroyed.
  Result<std::unique_ptr<App>> start() {
    // Events are dropped, and the last callback runs each task at once on the calling thread, so
    // no queue or event loop is needed.
    auto app = std::make_unique<App>(
        generate_context(), [](std::string_view, const std::string&) {}, [](std::function<void()> f) { f(); });
    // On failure the local app is destroyed when the function returns, so the caller gets the
    // error without a half-started application beside it.
    if (auto r = init_database(*app); !r) return fail(r.error());
    return app;
  }
  // Starts and stops the application, failing the test when start-up fails.
  void start_once() {
    // A failed ASSERT leaves just this helper, not the test that called it, so the calling test
    // still runs its next lines. The app is released at the end of the function, which lets the
    // same folder be started again.
    auto app = start();
    ASSERT_TRUE(app.has_value()) << app.error().text_form();
  }
  // A connection of its own, for building fixtures and looking afterwards.
  Database open() const { return Database::open(db_path().string()).value(); }

 private:
  TempDir dir_;
  // Empty means that the variable was not set at all, which the destructor restores by unsetting
  // it; a variable set to an empty text is kept as a value.
  std::optional<std::string> old_;
};

std::string first(Database& db, std::string_view sql) {
  auto rows = query_texts(db, sql);
  return rows.empty() ? "<none>" : rows[0];
}

// Everything a start could change: the catalogue and every table's row count.
struct Snapshot {
  // Create texts are included, so a table rebuilt with another constraint differs even when its
  // columns are the same.
  std::vector<std::string> master;
  // Row counts per table name. Cell values are not recorded, so tests that care about content read
  // the rows themselves.
  std::map<std::string, std::int64_t> counts;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(Database& db) {
  Snapshot s;
  // Automatic indexes have a NULL create text, and joining NULL with || would turn the whole line
  // into NULL, hence the ifnull. The ordering makes two snapshots comparable whatever the order of
  // creation.
  s.master = query_texts(db,
                         "SELECT type || '|' || name || '|' || tbl_name || '|' || ifnull(sql, '') FROM sqlite_master "
                         "ORDER BY type, name");
  // Table names come from the catalogue and are quoted as identifiers. SQLite's own
  // sqlite_sequence is counted as well once a table uses AUTOINCREMENT.
  for (const auto& t : query_texts(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    s.counts[t] = query_int(db, "SELECT COUNT(*) FROM \"" + t + "\"");
  return s;
}

// Each table's columns in order, as name|type|notnull|default|pk.
std::vector<std::string> columns(Database& db, const std::string& table) {
  // "notnull" is quoted because it is also an SQL keyword. A default appears as its SQL text, so a
  // text default keeps its quotes: source TEXT DEFAULT 'app' reads "source|TEXT|0|'app'|0", and a
  // column without one shows "-". The table name is pasted into the query and must not contain a
  // quote.
  return query_texts(db,
                     "SELECT name || '|' || type || '|' || \"notnull\" || '|' || ifnull(dflt_value, '-') || '|' || pk "
                     "FROM pragma_table_info('" +
                         table + "') ORDER BY cid");
}

// A looser comparison than Snapshot, for a migrated database against a new one. Columns are a set,
// because a column added by a migration may stand at another place, and create texts are left out
// because their wording may differ while the layout agrees.
struct Layout {
  std::map<std::string, std::set<std::string>> tables;  // column sets
  std::set<std::string> indexes;                        // name on table
  bool operator==(const Layout&) const = default;
};

// Automatic indexes are included, so a lost PRIMARY KEY or UNIQUE constraint shows up here
// although no create text is compared. The columns inside an index are not.
Layout layout(Database& db) {
  Layout l;
  for (const auto& t : query_texts(db, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
    auto cols = columns(db, t);
    l.tables[t] = std::set<std::string>(cols.begin(), cols.end());
  }
  for (const auto& i : query_texts(db, "SELECT name || ' on ' || tbl_name FROM sqlite_master WHERE type = 'index'"))
    l.indexes.insert(i);
  return l;
}

// True when the statements run without error.
bool accepted(Database& db, std::string_view sql) { return db.exec(sql).has_value(); }

// The order counts: both a new and a migrated database are compared with this list as a vector.
// emotion stands last because a migration appends it to the main table. A new reviews column has
// to be added here at the position it really gets.
const std::vector<std::string> kReviewColumns = {
    "id|TEXT|0|-|1",
    "batch_id|TEXT|0|-|0",
    "source_image|TEXT|0|-|0",
    "customer_name|TEXT|0|-|0",
    "stars|REAL|0|-|0",
    "main_type|TEXT|0|-|0",
    "type_conflict|INTEGER|0|0|0",
    "sub_type|TEXT|0|-|0",
    "confidence|REAL|0|-|0",
    "raw_text|TEXT|1|-|0",
    "reply_text|TEXT|0|-|0",
    "platform|TEXT|0|-|0",
    "source|TEXT|0|'app'|0",
    "status|TEXT|0|'待处理'|0",
    "is_pending|INTEGER|0|0|0",
    "first_generated_at|INTEGER|0|-|0",
    "handled_at|INTEGER|0|-|0",
    "replied_at|INTEGER|0|-|0",
    "model_used|TEXT|0|-|0",
    "tokens_used|INTEGER|0|0|0",
    "created_at|INTEGER|1|-|0",
    "updated_at|INTEGER|0|-|0",
    "emotion|INTEGER|1|0|0",
};

}  // namespace

// ---------------------------------------------------------------------------
// Fresh database

TEST(Seed, FreshStartHasEverySeedRow) {
  TestApp t;
  // The guard from lock() gives access to the connection and is held to the end of the test, so
  // the checks below go straight to the database and not through commands.
  auto db = t.state().lock();
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM industry_benchmark"), 24);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM shop_kb"), 10);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM app_config"), 10);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM knowledge"), 6);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM installed_skills"), 4);
  // For a blob, length() counts bytes, and typeof rules out a text of the same length. The GLOB
  // pattern matches any character outside 0-9 and a-f, so NOT GLOB with length 64 accepts just a
  // full lowercase hexadecimal hash.
  EXPECT_EQ(
      query_int(*db, "SELECT COUNT(*) FROM knowledge WHERE length(embedding) = 2048 AND typeof(embedding) = 'blob' "
                     "AND length(content_hash) = 64 AND content_hash NOT GLOB '*[^0-9a-f]*'"),
      6);
}

TEST(Seed, BenchmarkScores) {
  TestApp t;
  auto db = t.state().lock();
  const char* dims[] = {"口味", "包装", "配送", "服务", "性价比", "环境"};
  // Each list follows the order of dims. Four categories with six scores each make up the 24 rows
  // that the first test counts.
  const std::map<std::string, std::vector<double>> expected = {
      {"奶茶", {4.5, 4.6, 4.2, 4.5, 4.1, 4.3}},
      {"快餐", {4.3, 4.4, 4.0, 4.2, 4.4, 4.0}},
      {"米粉", {4.4, 4.3, 4.1, 4.3, 4.2, 4.1}},
      {"正餐", {4.5, 4.2, 4.0, 4.4, 4.0, 4.4}},
  };
  for (const auto& [cat, scores] : expected) {
    for (int d = 0; d < 6; ++d) {
      auto st = db->prepare("SELECT avg_score FROM industry_benchmark WHERE category = ?1 AND dim = ?2");
      st->bind(1, cat).bind(2, dims[d]);
      ASSERT_TRUE(st->step().value()) << cat << dims[d];
      // Exact equality on doubles is fine here: the value is stored and read back without
      // arithmetic, so it equals the same literal.
      EXPECT_EQ(st->real(0).value(), scores[d]) << cat << dims[d];
      // A second step without a row proves that the pair of category and dimension is there once.
      EXPECT_FALSE(st->step().value());
    }
  }
}

TEST(Seed, SettingsDefaults) {
  TestApp t;
  {
    // The guard ends with this inner block, before the calls below reach the database on their
    // own.
    auto db = t.state().lock();
    // updated_at IS NULL selects the defaults that nobody has saved over. Ordering by rowid checks
    // the order of insertion too, so moving a default in the seed list changes this result.
    EXPECT_EQ(query_texts(*db, "SELECT key || '=' || value FROM app_config WHERE updated_at IS NULL ORDER BY rowid"),
              (std::vector<std::string>{"schema_version=1", "route_mode=ordered_fallback", "batch_max_per_image=15",
                                        "reminder_hours=24", "theme=light", "default_tone=诚恳", "comp_strategy=标准",
                                        "default_platform=", "active_category_skill=", "shop_category="}));
  }
  // The answer is JSON text, so the value arrives with its quotes: the version is the string "1"
  // and not a number.
  EXPECT_EQ(t.call("get_config_value", R"({"key":"schema_version"})").json, "\"1\"");
  EXPECT_EQ(t.call("get_config_value", R"({"key":"route_mode"})").json, "\"ordered_fallback\"");
}

TEST(Seed, ShopKnowledgeRowsByteForByte) {
  TestApp t;
  auto db = t.state().lock();
  // id, kind, key and the SHA-256 of the value.
  const std::vector<std::string> expected = {
      "comp-1|comp|补偿-小菜|d97a1f0208a6b829de72e5e768734250159e7fd39ace3f284510d14e0efcb125",
      "comp-2|comp|补偿-满减券|55e9a593f82288be408bfb83a0521e559eee9fb04a96be9ef9c2840e3818d0bd",
      "comp-3|comp|补偿-免配送费|fe2a431a4904a494f1c2e2ecff07f98d8ca39cde6f5b05a712148263acc535d3",
      "promo-1|promo|爆品B|515d372ac0f1fb9bfa7198dced0cbdd7381660d32decacb19a05b20fd0802d4a",
      "red-1|redline|禁套话|230b87cd5625b4f3d871624dd92f3e6fbc8e63443d9e5e1fcfb4ae86f56dc469",
      "red-2|redline|禁虚假|042a8a10f4881346be0b7b0263969e54dfb8207e6b617bc32b37e8c07b0b02f6",
      "red-3|redline|禁承诺|57d43bfd3aa52f2fb377712a96cf704d246b55dd9f2155c40c969eb0bf1cb89a",
      "craft-1|craft|工艺-红烧肉|db191f8e0ea21cda506c2cce11cf430fb532f00ea8cb2acaab16bf1214ee87aa",
      "craft-2|craft|招牌-排骨|88555eca353c6afe7be080233886da80819110266a7459c3ab34d83975f8a6a0",
      "craft-3|craft|品牌故事|cd507802f3e4e58389338705e66b77fee35a77d9bf544765b95a43487532f8c8",
  };
  // The last column joins two NULL tests into one number: it is 1 when neither time is set, which
  // is how these seed rows differ from rows saved later. rowid again gives the insertion order.
  auto st = db->prepare("SELECT id, kind, key, value, enabled, created_at IS NULL AND updated_at IS NULL FROM shop_kb "
                        "ORDER BY rowid");
  std::vector<std::string> got;
  while (st->step().value()) {
    // Hashes stand in for the long values, so a single changed byte, even a different quotation
    // mark, fails the test. After a deliberate change to a text its hash has to be computed again.
    got.push_back(st->text(0).value() + "|" + st->text(1).value() + "|" + st->text(2).value() + "|" +
                  sha256_hex(st->text(3).value()));
    EXPECT_EQ(st->int64(4).value(), 1);
    EXPECT_EQ(st->int64(5).value(), 1);
  }
  EXPECT_EQ(got, expected);
  // Two values are also checked in plain text, which gives a readable failure where a hash would
  // tell little. This one is the text that must return after deletion in a later test.
  EXPECT_EQ(first(*db, "SELECT value FROM shop_kb WHERE id = 'promo-1'"), "招牌芋泥波波奶茶（第二杯半价）");
  EXPECT_EQ(first(*db, "SELECT value FROM shop_kb WHERE id = 'red-3'"), "不承诺\"绝对\"\"100%\"等绝对化用语");
}

TEST(Seed, KnowledgePassagesCarryHashAndEmbedding) {
  TestApp t;
  auto db = t.state().lock();
  const std::vector<std::string> expected = {
      "kb-seed-1|流量运营|平台规则-自然曝光2026.md|cf3b5893a884b98bd71bc4f2aea8bae2734665b123468184f06022459ac260f7",
      "kb-seed-2|扶持政策|繁盛计划返佣说明.md|d5290323b778d14f9e87ea5d4e98312bd46d1c66a49d02f489899608e89d017a",
      "kb-seed-3|佣金账期|阶梯佣金与账期.md|cd64ce9e83c4da9ed2ec16942f70bd0fbdf74defb747d9631cc9aa181af94073",
      "kb-seed-4|规则合规|活动文案合规边界.md|b3e8f40864a5b42d3ba5de4ee78112f3c4d458d1a9ef6992e453ce04bc14d5e9",
      "kb-seed-5|工具使用|免费AI工具开通.md|e166ecb3d252b88232ef338c17cc469ef96821776835bf0a1bc2362c19e8c05f",
      "kb-seed-6|客诉处理|恶意差评申诉指引.md|cff9fb809c2c56cede551a74fe41ffa12170e436ca0ab51a50cfdf927b4ea5aa",
  };
  auto st = db->prepare(
      "SELECT id, category, source_doc, raw_text, content_hash, embedding, version, effective_date, skill_id IS NULL, "
      "created_at FROM knowledge ORDER BY id");
  std::vector<std::string> got;
  while (st->step().value()) {
    const std::string text = st->text(3).value();
    got.push_back(st->text(0).value() + "|" + st->text(1).value() + "|" + st->text(2).value() + "|" + sha256_hex(text));
    // The stored hash must be that of the stored text, whatever the text is. The list above
    // separately fixes what the text is.
    EXPECT_EQ(st->text(4).value(), sha256_hex(text));
    // The embedding is computed again from the text and compared byte for byte. Changing the
    // embedding function changes both sides here, but rows already stored in a user's database
    // would keep the old bytes.
    EXPECT_EQ(st->blob(5).value(), embedding_to_bytes(hash_embedding(text)));
    EXPECT_EQ(st->text(6).value(), "2026-08");
    EXPECT_EQ(st->text(7).value(), "2026-08-01");
    EXPECT_EQ(st->int64(8).value(), 1);
    // Unlike the shop_kb seed rows, these carry a creation time. It depends on when the start ran,
    // so just its sign is checked.
    EXPECT_GT(st->int64(9).value(), 0);
  }
  EXPECT_EQ(got, expected);
}

TEST(Seed, CategorySkillsAndTheirManifests) {
  TestApp t;
  auto db = t.state().lock();
  // id, name, category, and SHA-256 of description, reply_system_prompt,
  // brand_adapt and good_review_hook.
  const std::vector<std::vector<std::string>> expected = {
      {"cate.milktea.v1", "奶茶店专属技能", "奶茶", "d03ec1f2391bc6365dec0187d771e992581c4c20ecbac1e7003bffa43542996a",
       "4c45c26a896325fa311a369d2379b7b7ddd9fc8232fc05caceba6bbc977f2a8d",
       "b4f61c1bdd9092ee17c47b6731875dc48453a1ebc0d8f98f3e06a85e46dcf02b",
       "a97be45782b501d19807b483d97c55eb004026940f5d52167130889500fdd07d"},
      {"cate.luosifen.v1", "螺蛳粉店专属技能", "螺蛳粉",
       "de8927b24e088a24f23ebb6e6368f484e0f72bd8043c76822c1a35318c126265",
       "c3ae99a63fd531c563e9800a1d6f7326bbcd87fce1b22fad2fefef4ec378523e",
       "c8a85ad852f6ad1bd50b7eac9c10d2b3af72b69d4e2d999655232c14acc0ec8f",
       "438f52c65ef50e25ea75779b0f9c8508780a1ae9167f83e4d2deccd24c7fc459"},
      {"cate.fastfood.v1", "快餐店通用技能", "快餐", "54782dbcd989b9d546169f2337c3ef66d4ab2679afe3d5b2694760fb7ed7d243",
       "fca218c95b099f9b642e939cf8be30042452013dca6435140707c8e0c33d966e",
       "148e7ae3b9fff9f7e2475bbbe907659a40e75c2b20c55f396a1151bf4e4248ca",
       "be32c7d0514b01a42dee66bcf17b193a45832f8aa63acfd3409b68bb75f31cef"},
      {"cate.noodles.v1", "面条店专属技能", "面条", "9e3168dfc66a553381b23f89ace3805ac9d0fd09d77e49293839f5210b5929ae",
       "8340246f7db21e1ae39d12f86dafe21689e865a0a222afaa658265927588756c",
       "e37ed59501440eabb35352a2f78e9e02ba0343af2a04a3f7f0b24071ea60fa2b",
       "9dc8b595f8999803352413e183955d7fa24dd50d8a23a33eb92d80fd931c6706"},
  };
  auto st = db->prepare(
      "SELECT id, name, category, description, manifest, version, scope, enabled, package_version FROM installed_skills "
      "ORDER BY rowid");
  std::size_t i = 0;
  while (st->step().value()) {
    // Stops before expected[i] would read past the end when there are too many rows; the
    // comparison of i after the loop catches too few.
    ASSERT_LT(i, expected.size());
    const auto& e = expected[i++];
    EXPECT_EQ(st->text(0).value(), e[0]);
    EXPECT_EQ(st->text(1).value(), e[1]);
    EXPECT_EQ(st->text(2).value(), e[2]);
    EXPECT_EQ(sha256_hex(st->text(3).value()), e[3]);
    EXPECT_EQ(st->text(5).value(), "1.0.0");
    EXPECT_EQ(st->text(6).value(), "reply");
    EXPECT_EQ(st->int64(7).value(), 1);
    EXPECT_EQ(st->text(8).value(), "seed");
    const std::string manifest = st->text(4).value();
    // The parser rejects repeated keys, which an ordinary parse would silently merge, so the size
    // of 3 really means three keys in the text.
    auto doc = json_parse_no_duplicates(manifest).value();
    ASSERT_EQ(doc.size(), 3u);
    auto it = doc.begin();
    // Walking the object checks key order, which needs a type that keeps it: sorted by name,
    // brand_adapt would come first.
    EXPECT_EQ(it.key(), "reply_system_prompt");
    EXPECT_EQ(sha256_hex(it.value().get<std::string>()), e[4]);
    ++it;
    EXPECT_EQ(it.key(), "brand_adapt");
    EXPECT_EQ(sha256_hex(it.value().get<std::string>()), e[5]);
    ++it;
    EXPECT_EQ(it.key(), "good_review_hook");
    EXPECT_EQ(sha256_hex(it.value().get<std::string>()), e[6]);
    // Compact, with Chinese written as itself.
    EXPECT_EQ(manifest.find("\\u"), std::string::npos);
    // A quote, a colon and a space would follow each other in indented or spaced output, so this
    // search shows that the manifest is written without padding.
    EXPECT_EQ(manifest.find("\": "), std::string::npos);
  }
  EXPECT_EQ(i, expected.size());
  // Reading one field through json_extract shows that SQLite itself can parse the stored text, not
  // just the C++ parser.
  EXPECT_EQ(first(*db, "SELECT json_extract(manifest, '$.good_review_hook') FROM installed_skills WHERE id = "
                       "'cate.fastfood.v1'"),
            "好评引导复购/领券：下次用券更划算，常来呀~");
}

TEST(Schema, SecondStartChangesNothing) {
  // Start-up runs the schema, seed and migration steps each time, so every step has to do nothing
  // when its work is already done. The snapshot would show an object created again, a rewritten
  // create text or a doubled seed row.
  DataFolder folder;
  folder.start_once();
  Snapshot before;
  {
    // The inner block closes this connection before the next start, so the application opens the
    // file without another user.
    Database db = folder.open();
    before = snapshot(db);
  }
  folder.start_once();
  Database db = folder.open();
  EXPECT_EQ(snapshot(db), before);
}

TEST(Schema, StoredCreateTextsHoldTheSearchedValues) {
  TestApp t;
  auto db = t.state().lock();
  // SQLite keeps the text of CREATE TABLE in its catalogue, so a value admitted by a CHECK can be
  // searched for there. The search includes the quotes, so the spelling and quoting in the schema
  // text matter and not just the list it describes.
  EXPECT_NE(first(*db, "SELECT sql FROM sqlite_master WHERE name = 'reviews'").find("'京东外卖'"), std::string::npos);
  EXPECT_NE(first(*db, "SELECT sql FROM sqlite_master WHERE name = 'shop_kb'").find("'craft'"), std::string::npos);
  EXPECT_EQ(columns(*db, "reviews"), kReviewColumns);
  // SQLite keeps this setting per connection and not in the file. Without it on the application's
  // connection, the cascades and reference checks of the schema would not act.
  EXPECT_EQ(query_int(*db, "PRAGMA foreign_keys"), 1);
}

// The main batch leaves out exactly what the migrations add.
TEST(Schema, MigrationsAddExactlyTheirPartToTheMainBatch) {
  // No seed or application is involved: the main batch is run alone, the catalogue is noted, and
  // then the migrations are run on top. Whatever the two steps both define would be missing from
  // the difference.
  Database db = Database::open(":memory:").value();
  ASSERT_TRUE(db.exec(main_schema_sql()));
  auto before = query_texts(db, "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master");
  std::set<std::string> before_set(before.begin(), before.end());
  ASSERT_TRUE(run_migrations(db));
  std::set<std::string> added_or_changed;
  for (const auto& row : query_texts(db, "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master")) {
    // A row counts when its exact text was not there before, which covers new objects and altered
    // create texts alike. The cut at the second space leaves type and name: "table reviews CREATE
    // TABLE ..." becomes "table reviews". That is why reviews and profit_orders are listed
    // although the main batch creates them.
    if (!before_set.count(row)) added_or_changed.insert(row.substr(0, row.find(' ', row.find(' ') + 1)));
  }
  EXPECT_EQ(added_or_changed,
            (std::set<std::string>{"table telemetry", "index idx_telemetry_event", "index idx_telemetry_ts",
                                   "table review_themes", "index idx_themes_review", "index idx_themes_theme",
                                   "table platform_mappings", "index idx_platmap_from", "table platform_field_maps",
                                   "index idx_pfm_key", "index idx_rl_main_created", "table reviews",
                                   "table profit_orders"}));
  // Adding a column appends it, so the last column of each table is the one a migration brought.
  EXPECT_EQ(columns(db, "reviews").back(), "emotion|INTEGER|1|0|0");
  EXPECT_EQ(columns(db, "profit_orders").back(), "marketing_estimated|INTEGER|0|0|0");
  EXPECT_EQ(columns(db, "platform_field_maps").back(), "doc_type_key|TEXT|1|''|0");
}

TEST(Schema, ReviewSideConstraints) {
  TestApp t;
  auto db = t.state().lock();
  // Stars go in half steps from 1 to 5: 4.5 passes, 4.3 is no half step, and 0.5 and 5.5 are half
  // steps outside the range. NULL passes because a CHECK fails on false and not on NULL. The
  // platform 饿了么 is refused under the current list, which is why old rows need converting.
  struct Case {
    const char* values;
    bool ok;
  } cases[] = {
      {"('s45', 4.5, '美团', 't', 1)", true},        {"('s1', 1, '淘宝闪购', 't', 1)", true},
      {"('snull', NULL, '京东外卖', 't', 1)", true}, {"('s43', 4.3, '美团', 't', 1)", false},
      {"('s05', 0.5, '美团', 't', 1)", false},       {"('s55', 5.5, '美团', 't', 1)", false},
      {"('eleme', 4, '饿了么', 't', 1)", false},     {"('notext', 4, '美团', NULL, 1)", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accepted(*db, std::string("INSERT INTO reviews (id, stars, platform, raw_text, created_at) VALUES ") +
                                c.values),
              c.ok)
        << c.values;
  // Just the required columns are given, so the next query shows the defaults; main_type and
  // platform have none and stay NULL.
  ASSERT_TRUE(db->exec("INSERT INTO reviews (id, raw_text, created_at) VALUES ('bare', 'x', 1)"));
  EXPECT_EQ(first(*db, "SELECT status || '|' || ifnull(main_type, 'N') || '|' || ifnull(platform, 'N') || '|' || "
                       "source || '|' || emotion || '|' || type_conflict FROM reviews WHERE id = 'bare'"),
            "待处理|N|N|app|0|0");

  // Dimension rows go with their review; theme rows stay; the other
  // dependants keep a review from being deleted.
  ASSERT_TRUE(
      db->exec("INSERT INTO review_dimensions (id, review_id, dim, polarity) VALUES ('d1', 's45', '口味', '正');"
               "INSERT INTO review_themes (review_id, theme, sentiment, created_at) VALUES ('s45', '味道', 1, 1);"
               "INSERT INTO review_themes (review_id, theme, sentiment, created_at) VALUES ('nope', '包装', -1, 1);"));
  // Two different refusals: the first row names a review that does not exist, the second names an
  // existing review but a dimension outside the list.
  EXPECT_FALSE(accepted(*db, "INSERT INTO review_dimensions (id, review_id, dim) VALUES ('d2', 'nope', '口味')"));
  EXPECT_FALSE(accepted(*db, "INSERT INTO review_dimensions (id, review_id, dim) VALUES ('d3', 's45', '价格')"));
  // s45 has one dimension row and one theme row at this point, so this delete shows both
  // behaviours at once.
  ASSERT_TRUE(db->exec("DELETE FROM reviews WHERE id = 's45'"));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM review_dimensions"), 0);
  // The first theme row belonged to the deleted review and the second to one that never existed,
  // so themes are not tied to reviews. Both sentiments were inserted as numbers and are stored as
  // text, which is what a reader of the column has to expect.
  EXPECT_EQ(query_texts(*db, "SELECT sentiment || typeof(sentiment) FROM review_themes ORDER BY id"),
            (std::vector<std::string>{"1text", "-1text"}));
  ASSERT_TRUE(db->exec("INSERT INTO internal_todo (id, review_id, action) VALUES ('t1', 's1', '内部话术隔离')"));
  EXPECT_EQ(first(*db, "SELECT status FROM internal_todo"), "待处理");
  // The to-do row refers to s1 without a cascade, so whoever deletes a review has to remove such
  // rows first.
  EXPECT_FALSE(accepted(*db, "DELETE FROM reviews WHERE id = 's1'"));
}

TEST(Schema, SettingsAndProfitDefaults) {
  TestApp t;
  auto db = t.state().lock();
  EXPECT_TRUE(accepted(*db, "INSERT INTO shop_kb (id, kind) VALUES ('c', 'craft')"));
  EXPECT_FALSE(accepted(*db, "INSERT INTO shop_kb (id, kind) VALUES ('o', 'other')"));
  ASSERT_TRUE(db->exec("INSERT INTO model_providers (id, modality) VALUES ('p', 'text')"));
  // The weight prints as 1.0 because the column is real, while the whole-number defaults print
  // without a decimal part. A provider starts disabled until it is switched on.
  EXPECT_EQ(first(*db, "SELECT enabled || '|' || weight || '|' || priority FROM model_providers"), "0|1.0|0");
  EXPECT_FALSE(accepted(*db, "INSERT INTO model_providers (id, modality) VALUES ('q', 'vision')"));
  EXPECT_FALSE(accepted(*db, "INSERT INTO installed_skills (id, scope, installed_at) VALUES ('x', 'other', 1)"));
  EXPECT_TRUE(
      accepted(*db, "INSERT INTO store_profile (id, store_code, store_name, created_at) VALUES (1, 'a', 'b', 1)"));
  // The same values that were accepted under id 1 are refused under id 2, so code that saves a
  // profile has to update the existing row instead of adding one.
  EXPECT_FALSE(
      accepted(*db, "INSERT INTO store_profile (id, store_code, store_name, created_at) VALUES (2, 'a', 'b', 1)"));

  ASSERT_TRUE(db->exec("INSERT INTO profit_orders (platform, order_id_platform, order_time, order_status, batch_id) "
                       "VALUES ('meituan', 'A1', '2026-08-01 12:00:00', 'completed', 1)"));
  // Adding the amounts checks their defaults in one go: a single NULL would make the sum NULL, and
  // a default other than zero would show in it. Code that totals orders can therefore add these
  // columns without guarding against NULL on rows that omit them.
  EXPECT_EQ(first(*db, "SELECT (order_amount + merchant_revenue + platform_fee + delivery_fee + packing_fee + "
                       "discount_amount + marketing_fee + refund_amount + material_cost + delivery_cost + "
                       "marketing_cost + gross_profit + gross_margin + fixed_allocation + net_profit) || '|' || "
                       "items_json || '|' || ifnull(recalculated_at, 'N') || '|' || marketing_estimated "
                       "FROM profit_orders"),
            "0.0|[]|N|0");
  // An order is identified by platform and platform order number together. A later batch cannot
  // insert the same order again, while the next statement shows that another platform may use the
  // same number.
  EXPECT_FALSE(accepted(*db, "INSERT INTO profit_orders (platform, order_id_platform, order_time, order_status, "
                             "batch_id) VALUES ('meituan', 'A1', 'x', 'completed', 2)"));
  EXPECT_TRUE(accepted(*db, "INSERT INTO profit_orders (platform, order_id_platform, order_time, order_status, "
                            "batch_id) VALUES ('eleme', 'A1', 'x', 'completed', 2)"));
  ASSERT_TRUE(db->exec("INSERT INTO cost_settings (platform, updated_at) VALUES ('meituan', 1)"));
  EXPECT_EQ(
      first(*db, "SELECT food_cost_rate || '|' || merchant_id || '|' || monthly_marketing_fee FROM cost_settings"),
      "0.6||0.0");
  // A second row for the platform is refused while the merchant is left at its default, so saving
  // costs again has to replace the row.
  EXPECT_FALSE(accepted(*db, "INSERT INTO cost_settings (platform, updated_at) VALUES ('meituan', 2)"));
  ASSERT_TRUE(db->exec("INSERT INTO platform_field_maps (platform_key, platform_name, canonical_field, source_column, "
                       "created_at) VALUES ('mine', '我的', 'order_id', '订单号', 1)"));
  EXPECT_EQ(first(*db, "SELECT '[' || doc_type_key || ']' FROM platform_field_maps"), "[]");
  ASSERT_TRUE(db->exec("INSERT INTO platform_mappings (platform_from, platform_to, created_at) VALUES ('a', 'b', 1)"));
  // One source platform has one target: 'a' already maps to 'b', so mapping it to 'c' as well is
  // refused.
  EXPECT_FALSE(
      accepted(*db, "INSERT INTO platform_mappings (platform_from, platform_to, created_at) VALUES ('a', 'c', 1)"));
  ASSERT_TRUE(db->exec("INSERT INTO dishes (name, created_at, updated_at) VALUES ('黄焖鸡', 1, 1)"));
  EXPECT_EQ(first(*db, "SELECT unit || '|' || estimated || '|' || material_cost FROM dishes"), "份|0|0.0");
}

TEST(Seed, ChangedRowsStayAndDeletedRowsComeBack) {
  DataFolder folder;
  folder.start_once();
  {
    Database db = folder.open();
    // The edits cover both kinds of change, altered values and deleted rows, across tables with
    // different keys. The benchmark row is found by category and dimension, the others by id or
    // key.
    ASSERT_TRUE(db.exec("UPDATE shop_kb SET value = '我的红线' WHERE id = 'red-1';"
                        "DELETE FROM shop_kb WHERE id = 'promo-1';"
                        "DELETE FROM knowledge WHERE id = 'kb-seed-5';"
                        "UPDATE installed_skills SET enabled = 0 WHERE id = 'cate.noodles.v1';"
                        "DELETE FROM industry_benchmark WHERE category = '米粉' AND dim = '环境';"
                        "UPDATE app_config SET value = '风趣', updated_at = 5 WHERE key = 'default_tone';"));
  }
  folder.start_once();
  Database db = folder.open();
  // Seeding fills in rows whose key is missing and leaves existing ones alone. A user's wording
  // and a disabled skill therefore last, while a deleted seed row returns at the next start;
  // disabling, not deleting, is what keeps one out of use.
  EXPECT_EQ(first(db, "SELECT value FROM shop_kb WHERE id = 'red-1'"), "我的红线");
  EXPECT_EQ(first(db, "SELECT value FROM shop_kb WHERE id = 'promo-1'"), "招牌芋泥波波奶茶（第二杯半价）");
  // The passage comes back complete with its embedding, so restoring uses the same path as the
  // first seeding.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM knowledge WHERE id = 'kb-seed-5' AND length(embedding) = 2048"), 1);
  EXPECT_EQ(query_int(db, "SELECT enabled FROM installed_skills WHERE id = 'cate.noodles.v1'"), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM industry_benchmark"), 24);
  EXPECT_EQ(first(db, "SELECT value FROM app_config WHERE key = 'default_tone'"), "风趣");
}

TEST(Migrations, EnsureColumnAddsOnce) {
  Database db = Database::open(":memory:").value();
  ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('x');"));
  // The table already holds a row, and SQLite needs a default that is not NULL to add a NOT NULL
  // column to it.
  ASSERT_TRUE(ensure_column(db, "t", "b", "TEXT NOT NULL DEFAULT ''"));
  // The second call asks for another type and still succeeds without changing anything: a column
  // counts as present by its name alone. Altering the definition of an existing column therefore
  // needs a rebuild, not this function.
  ASSERT_TRUE(ensure_column(db, "t", "b", "INTEGER"));
  EXPECT_EQ(columns(db, "t"), (std::vector<std::string>{"a|TEXT|0|-|0", "b|TEXT|1|''|0"}));
  // A missing table must be reported as an error, not mistaken for a table that merely lacks the
  // column.
  auto missing = ensure_column(db, "no_such_table", "b", "TEXT");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::DbError);
  EXPECT_NE(missing.error().message.find("no such table"), std::string::npos);
}

// ---------------------------------------------------------------------------
// A database of an earlier release

namespace {

// The layout of an earlier release: reviews whose platform list has 饿了么
// and lacks 淘宝闪购 and 京东外卖, with reply_style and without
// type_conflict, replied_at and emotion; shop_kb without 'craft'; the older
// provider, knowledge, skill, order, mapping and field-map tables; and the
// leftovers of an interrupted rebuild of another program version.
constexpr std::string_view kOldReleaseSql = R"SQL(
CREATE TABLE reviews (
  id TEXT PRIMARY KEY,
  batch_id TEXT,
  source_image TEXT,
  customer_name TEXT,
  stars REAL CHECK(CAST(stars*2 AS INTEGER) = stars*2 AND stars BETWEEN 1 AND 5),
  main_type TEXT CHECK(main_type IN ('好','中','差')),
  sub_type TEXT,
  confidence REAL,
  raw_text TEXT NOT NULL,
  reply_text TEXT,
  platform TEXT CHECK(platform IN ('美团','饿了么','大众点评','抖音外卖','其他')),
  source TEXT DEFAULT 'app',
  status TEXT DEFAULT '待处理',
  is_pending INTEGER DEFAULT 0,
  first_generated_at INTEGER,
  handled_at INTEGER,
  model_used TEXT,
  tokens_used INTEGER DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER,
  reply_style TEXT
);
CREATE INDEX idx_reviews_platform ON reviews(platform);
CREATE TABLE review_dimensions (
  id TEXT PRIMARY KEY,
  review_id TEXT NOT NULL REFERENCES reviews(id) ON DELETE CASCADE,
  dim TEXT CHECK(dim IN ('口味','包装','配送','服务','性价比','环境')),
  polarity TEXT CHECK(polarity IN ('正','负','中')),
  tag TEXT
);
CREATE TABLE internal_todo (
  id TEXT PRIMARY KEY,
  review_id TEXT NOT NULL REFERENCES reviews(id),
  action TEXT,
  detail TEXT,
  status TEXT CHECK(status IN ('待处理','已处理','已忽略')) DEFAULT '待处理',
  created_at INTEGER,
  done_at INTEGER
);
CREATE TABLE merchant_reply_library (
  id TEXT PRIMARY KEY,
  review_id TEXT REFERENCES reviews(id),
  text TEXT NOT NULL,
  is_merchant_added INTEGER DEFAULT 1,
  created_at INTEGER NOT NULL
);
CREATE TABLE shop_kb (
  id TEXT PRIMARY KEY,
  kind TEXT CHECK(kind IN ('info','comp','promo','blacklist','redline')),
  key TEXT,
  value TEXT,
  enabled INTEGER DEFAULT 1,
  created_at INTEGER,
  updated_at INTEGER
);
CREATE TABLE app_config (key TEXT PRIMARY KEY, value TEXT, updated_at INTEGER);
CREATE TABLE model_providers (
  id TEXT PRIMARY KEY, name TEXT, api_key TEXT, base_url TEXT, priority INTEGER DEFAULT 0,
  modality TEXT CHECK(modality IN ('text','multimodal')), enabled INTEGER DEFAULT 0, is_offline INTEGER DEFAULT 0,
  token_limit_month INTEGER DEFAULT 0, token_used_month INTEGER DEFAULT 0, rpm_limit INTEGER DEFAULT 0,
  weight REAL DEFAULT 1.0, created_at INTEGER, updated_at INTEGER
);
CREATE TABLE knowledge (
  id TEXT PRIMARY KEY, raw_text TEXT NOT NULL, embedding BLOB, version TEXT, effective_date TEXT, source_doc TEXT,
  category TEXT, content_hash TEXT, created_at INTEGER NOT NULL
);
CREATE TABLE skills (
  id TEXT PRIMARY KEY, name TEXT, version TEXT, category TEXT, description TEXT, system_prompt TEXT, tools TEXT,
  trigger_keywords TEXT, enabled_by_default INTEGER DEFAULT 1, enabled INTEGER DEFAULT 1, package_version TEXT,
  imported_at INTEGER
);
CREATE TABLE profit_orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT, platform TEXT NOT NULL, order_id_platform TEXT NOT NULL,
  order_time TEXT NOT NULL, order_amount REAL DEFAULT 0, merchant_revenue REAL DEFAULT 0, platform_fee REAL DEFAULT 0,
  delivery_fee REAL DEFAULT 0, packing_fee REAL DEFAULT 0, discount_amount REAL DEFAULT 0,
  refund_amount REAL DEFAULT 0, order_status TEXT NOT NULL, items_json TEXT DEFAULT '[]', batch_id INTEGER NOT NULL,
  material_cost REAL DEFAULT 0, delivery_cost REAL DEFAULT 0, marketing_cost REAL DEFAULT 0,
  gross_profit REAL DEFAULT 0, gross_margin REAL DEFAULT 0, fixed_allocation REAL DEFAULT 0,
  net_profit REAL DEFAULT 0, recalculated_at INTEGER
);
CREATE TABLE platform_mappings (id INTEGER PRIMARY KEY AUTOINCREMENT, old_key TEXT, new_key TEXT);
CREATE TABLE platform_field_maps (
  id INTEGER PRIMARY KEY AUTOINCREMENT, platform_key TEXT NOT NULL, platform_name TEXT NOT NULL,
  canonical_field TEXT NOT NULL, source_column TEXT NOT NULL, created_at INTEGER NOT NULL
);
CREATE TABLE reviews_new (id TEXT PRIMARY KEY, half_copied TEXT);
CREATE TABLE shop_kb_new (id TEXT PRIMARY KEY);

INSERT INTO reviews (id, batch_id, customer_name, stars, main_type, sub_type, raw_text, reply_text, platform, source,
                     status, is_pending, first_generated_at, handled_at, model_used, tokens_used, created_at,
                     updated_at, reply_style)
VALUES ('r1', 'b1', '小王', 2, '差', '配送慢', '送了两个小时', '抱歉让您久等了', '饿了么', 'app', '已处理', 0, 100, 200,
        'prov-1', 88, 100, 200, '诚恳'),
       ('r2', NULL, NULL, 4.5, '好', NULL, '味道不错', NULL, '美团', 'excel', NULL, 1, NULL, NULL, NULL, 0, 300,
        NULL, NULL),
       ('r3', 'b1', '老李', NULL, '中', NULL, '一般般', '谢谢', '饿了么', 'app', '待处理', 0, NULL, NULL, 'prov-2',
        12, 400, 400, '风趣'),
       ('r4', NULL, NULL, 1, '差', NULL, '没有平台', NULL, NULL, 'app', '已忽略', 0, NULL, 500, NULL, 0, 500, 500,
        NULL);
INSERT INTO review_dimensions VALUES ('d1', 'r1', '配送', '负', '慢'), ('d2', 'r1', '口味', '正', NULL),
                                     ('d3', 'r3', '包装', '中', NULL);
INSERT INTO internal_todo VALUES ('t1', 'r1', '内部话术隔离', '我们会查后厨', NULL, 100, NULL),
                                 ('t2', 'r3', '内部话术隔离', '让店长处理', '已处理', 400, 450);
INSERT INTO merchant_reply_library VALUES ('l1', 'r1', '抱歉让您久等了', 1, 100), ('l2', NULL, '谢谢支持', 1, 50);
INSERT INTO shop_kb VALUES ('comp-1', 'comp', '补偿-小菜', '我改过的补偿', 1, 10, 20),
                           ('mine-1', 'info', '营业时间', '10点到22点', 0, 30, 40);
INSERT INTO app_config VALUES ('default_tone', '专业官方', 99);
INSERT INTO model_providers (id, name, base_url, modality, enabled) VALUES ('prov-1', '旧模型', 'http://x', 'text', 1);
INSERT INTO knowledge (id, raw_text, category, created_at) VALUES ('mine-k', '自己的知识', '其他', 7);
INSERT INTO skills (id, name) VALUES ('s1', '旧技能');
INSERT INTO profit_orders (platform, order_id_platform, order_time, order_amount, merchant_revenue, order_status,
                           batch_id)
VALUES ('meituan', 'M1', '2026-07-01 12:00:00', 30, 25.5, 'completed', 1);
INSERT INTO platform_mappings (old_key, new_key) VALUES ('a', 'b');
INSERT INTO platform_field_maps (platform_key, platform_name, canonical_field, source_column, created_at)
VALUES ('mine', '我的平台', 'order_id', '单号', 5);
INSERT INTO reviews_new VALUES ('r1', 'partial');
)SQL";

// The review columns an earlier release already had, for comparing rows.
constexpr std::string_view kOldReviewRowSql =
    "SELECT quote(id) || quote(batch_id) || quote(source_image) || quote(customer_name) || quote(stars) || "
    "quote(main_type) || quote(sub_type) || quote(confidence) || quote(raw_text) || quote(reply_text) || "
    "quote(source) || quote(is_pending) || quote(first_generated_at) || quote(handled_at) || quote(model_used) || "
    "quote(tokens_used) || quote(created_at) || quote(updated_at) FROM reviews ORDER BY id";

// This has to run before the first start on the folder, because the old script creates its tables
// unconditionally and would fail on existing ones. The connection closes on return, leaving the
// file free for the application.
void make_old_release(DataFolder& folder) {
  Database db = folder.open();
  ASSERT_TRUE(db.exec(kOldReleaseSql));
}

}  // namespace

TEST(Migrations, OldReleaseReachesTheCurrentLayoutWithoutLosingRows) {
  // The layout a new database gets, to compare against.
  Layout current;
  {
    // The reference database lives in its own block. Its destructor restores XDG_DATA_HOME before
    // the second folder saves and changes it, so the two do not mix.
    DataFolder fresh;
    fresh.start_once();
    Database db = fresh.open();
    current = layout(db);
  }

  DataFolder folder;
  make_old_release(folder);
  std::vector<std::string> old_reviews;
  {
    Database db = folder.open();
    // quote() keeps NULL, numbers and text apart in the joined line. The query leaves out
    // platform, status and reply_style, which the migration changes or drops, so the result must
    // be equal before and after.
    old_reviews = query_texts(db, kOldReviewRowSql);
  }
  // A fatal check, because the later comparison with old_reviews would also hold for two empty
  // results.
  ASSERT_EQ(old_reviews.size(), 4u);

  {
    // The block ends the application before the file is inspected, so what follows reads what was
    // really written.
    auto app = folder.start();
    ASSERT_TRUE(app.has_value()) << app.error().text_form();
    DbState& state = *(*app)->db_state();
    // Settings missing from the old database are filled with defaults, while the tone the user had
    // chosen stays.
    EXPECT_EQ(get_config_value(state, "schema_version"), "1");
    EXPECT_EQ(get_config_value(state, "route_mode"), "ordered_fallback");
    EXPECT_EQ(get_config_value(state, "default_tone"), "专业官方");
    auto db = state.lock();
    // Dropping a referenced table with enforcement on would delete or be blocked by its dependent
    // rows, so a rebuild is sensitive to this setting. Start-up must end with it on, and the
    // second query lists any reference left without its review.
    EXPECT_EQ(query_int(*db, "PRAGMA foreign_keys"), 1);
    EXPECT_TRUE(query_texts(*db, "SELECT \"table\" FROM pragma_foreign_key_check").empty());
  }

  Database db = folder.open();
  // Every review is there with its values; 饿了么 reads 淘宝闪购.
  EXPECT_EQ(query_texts(db, kOldReviewRowSql), old_reviews);
  // r1 and r3 change from 饿了么 to 淘宝闪购, and r2's missing status becomes 待处理. r4 keeps its NULL
  // platform, so an unknown platform is not given a made-up value. The added columns hold 0 or
  // NULL for old rows.
  EXPECT_EQ(query_texts(db, "SELECT id || ':' || ifnull(platform, 'N') || ':' || status || ':' || emotion || ':' || "
                            "type_conflict || ':' || ifnull(replied_at, 'N') FROM reviews ORDER BY id"),
            (std::vector<std::string>{"r1:淘宝闪购:已处理:0:0:N", "r2:美团:待处理:0:0:N", "r3:淘宝闪购:待处理:0:0:N",
                                      "r4:N:已忽略:0:0:N"}));
  // The rebuilt table matches a new one in column order too, with reply_style gone and emotion
  // last.
  EXPECT_EQ(columns(db, "reviews"), kReviewColumns);
  EXPECT_NE(first(db, "SELECT sql FROM sqlite_master WHERE name = 'reviews'").find("'京东外卖'"), std::string::npos);
  EXPECT_TRUE(
      accepted(db, "INSERT INTO reviews (id, platform, raw_text, created_at) VALUES ('jd', '京东外卖', 'x', 1)"));
  // The rows that reference reviews are untouched.
  EXPECT_EQ(query_texts(db, "SELECT id || review_id || dim FROM review_dimensions ORDER BY id"),
            (std::vector<std::string>{"d1r1配送", "d2r1口味", "d3r3包装"}));
  // t1 had no status and gets the default; t2 keeps the one it had.
  EXPECT_EQ(query_texts(db, "SELECT id || ':' || status FROM internal_todo ORDER BY id"),
            (std::vector<std::string>{"t1:待处理", "t2:已处理"}));
  // main_type is new in this table. It stays NULL, even for l1, whose review does have a type.
  EXPECT_EQ(query_texts(db, "SELECT id || ':' || ifnull(main_type, 'N') FROM merchant_reply_library ORDER BY id"),
            (std::vector<std::string>{"l1:N", "l2:N"}));
  // The cascade still works on the rebuilt table.
  ASSERT_TRUE(db.exec("PRAGMA foreign_keys=ON; DELETE FROM review_dimensions WHERE review_id = 'r3';"
                      "DELETE FROM internal_todo WHERE review_id = 'r3'; DELETE FROM reviews WHERE id = 'r3';"));
  // r3 and its dependants are put back so that the later counts still include it. The new row
  // holds just the required values, so the detailed comparison with old_reviews must stay above
  // this point.
  ASSERT_TRUE(
      db.exec("INSERT INTO reviews (id, raw_text, created_at) VALUES ('r3', '一般般', 400);"
              "INSERT INTO review_dimensions VALUES ('d3', 'r3', '包装', '中', NULL);"
              "INSERT INTO internal_todo VALUES ('t2', 'r3', '内部话术隔离', '让店长处理', '已处理', 400, 450);"));

  // shop_kb keeps its rows and now admits craft; the craft seed rows wait for
  // the next start, because the seed runs before the migration.
  EXPECT_NE(first(db, "SELECT sql FROM sqlite_master WHERE name = 'shop_kb'").find("'craft'"), std::string::npos);
  // comp-1 has the id of a seed row but keeps the user's text and time, because seeding skips ids
  // that exist.
  EXPECT_EQ(
      query_texts(db, "SELECT id || '|' || value || '|' || enabled || '|' || ifnull(created_at, 'N') FROM shop_kb "
                      "WHERE id IN ('comp-1', 'mine-1') ORDER BY id"),
      (std::vector<std::string>{"comp-1|我改过的补偿|1|10", "mine-1|10点到22点|0|30"}));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM shop_kb WHERE kind = 'craft'"), 0);
  // Eight rows are the seven seed rows that are not craft, with comp-1 in its edited form, plus
  // the user's own mine-1.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM shop_kb"), 8);

  // The other old tables.
  EXPECT_EQ(first(db, "SELECT '[' || model_id || ']' FROM model_providers WHERE id = 'prov-1'"), "[]");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM knowledge WHERE id = 'mine-k' AND skill_id IS NULL"), 1);
  EXPECT_EQ(
      query_int(db, "SELECT COUNT(*) FROM skills WHERE id = 's1' AND related_skills IS NULL AND how_to_use IS NULL "
                    "AND user_pain_points IS NULL"),
      1);
  // The existing amounts survive, and the two columns that the old table lacked take their
  // defaults.
  EXPECT_EQ(first(db, "SELECT order_id_platform || '|' || merchant_revenue || '|' || marketing_fee || '|' || "
                      "marketing_estimated FROM profit_orders"),
            "M1|25.5|0.0|0");
  // The old mapping table had entirely different columns, so its row is not carried over. The
  // field-map table below lacked just one column and keeps its row.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM platform_mappings"), 0);
  EXPECT_EQ(first(db, "SELECT platform_key || '[' || doc_type_key || ']' FROM platform_field_maps"), "mine[]");
  // The leftovers of the interrupted rebuilds are gone.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('reviews_new', 'shop_kb_new')"), 0);

  // Same tables, columns and indexes as a new database.
  Layout migrated = layout(db);
  // Names are compared first, so a missing or extra table is reported by name before the columns
  // are checked one table at a time.
  std::set<std::string> current_tables, migrated_tables;
  for (const auto& [table, cols] : current.tables) current_tables.insert(table);
  for (const auto& [table, cols] : migrated.tables) migrated_tables.insert(table);
  EXPECT_EQ(migrated_tables, current_tables);
  // Indexing the map creates an empty set for a table that is missing, which then shows as a
  // difference instead of stopping the test.
  for (const auto& [table, cols] : current.tables) EXPECT_EQ(migrated.tables[table], cols) << table;
  EXPECT_EQ(migrated.indexes, current.indexes);

  // Second start: the craft seed rows arrive, the layout stays.
  Snapshot after_first = snapshot(db);
  folder.start_once();
  Snapshot after_second = snapshot(db);
  // Just the catalogue is compared at this start, because the row counts are expected to grow by
  // the craft seed rows.
  EXPECT_EQ(after_second.master, after_first.master);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM shop_kb WHERE kind = 'craft'"), 3);
  EXPECT_EQ(query_texts(db, kOldReviewRowSql).size(), 5u);  // r1..r4 and jd

  // Third start: nothing changes at all.
  folder.start_once();
  // By now the schema and the seed rows have both settled, so row counts are compared as well as
  // the catalogue.
  EXPECT_EQ(snapshot(db), after_second);
}

TEST(Migrations, FailedRebuildLeavesTheOldTableWhole) {
  DataFolder folder;
  make_old_release(folder);
  {
    // A platform that the current list does not admit stops the rebuild.
    Database db = folder.open();
    // The stored create text is edited directly so that the old table admits one more platform.
    // The doubled quotes stand for single ones, so '其他' becomes '其他','口碑' inside the CHECK list.
    ASSERT_TRUE(db.exec("PRAGMA writable_schema = ON;"
                        "UPDATE sqlite_master SET sql = replace(sql, '''其他''', '''其他'',''口碑''') "
                        "WHERE name = 'reviews';"
                        "PRAGMA writable_schema = OFF;"));
  }
  {
    // A new connection is needed: the table definition is read when a connection loads the schema,
    // so the edited CHECK applies from here on.
    Database db = folder.open();
    ASSERT_TRUE(db.exec("INSERT INTO reviews (id, raw_text, platform, created_at) VALUES ('r5', 'x', '口碑', 1)"));
  }
  auto app = folder.start();
  // Start-up has to stop with the constraint error. Dropping or altering r5 to get past it would
  // lose data without telling the user.
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().code, ErrorCode::DbError);
  EXPECT_NE(app.error().message.find("CHECK constraint failed"), std::string::npos) << app.error().message;

  Database db = folder.open();
  // The four old rows and r5 are all there, and the next line shows that r1 and r3 still read 饿了么,
  // so the conversion was undone together with the copy.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM reviews"), 5);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM reviews WHERE platform = '饿了么'"), 2);
  // The dimension rows would vanish through the cascade if the old table had been emptied or
  // dropped with enforcement on.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM review_dimensions"), 3);
  // The missing platform in the create text shows that this is still the old table and not a new
  // one holding the old rows.
  EXPECT_EQ(first(db, "SELECT sql FROM sqlite_master WHERE name = 'reviews'").find("'京东外卖'"), std::string::npos);
  // Nothing of the rebuild stayed: the leftover of the earlier version is as it was.
  EXPECT_EQ(query_texts(db, "SELECT id || half_copied FROM reviews_new"), (std::vector<std::string>{"r1partial"}));
}

TEST(Migrations, RecoversAfterInterruptedRebuildFromAnotherVersion) {
  // A rebuild stopped after its new table was made: the stale copy is
  // replaced by a complete one.
  DataFolder folder;
  make_old_release(folder);
  {
    Database db = folder.open();
    // The stale copy has another shape and holds r1 alone. It can neither be filled further nor be
    // taken for a finished copy.
    ASSERT_TRUE(db.exec("DROP TABLE reviews_new; CREATE TABLE reviews_new (id TEXT PRIMARY KEY, raw_text TEXT);"
                        "INSERT INTO reviews_new VALUES ('r1', '送了两个小时');"));
  }
  folder.start_once();
  Database db = folder.open();
  // Four rows, not one: the data came from reviews itself, and the stale copy was discarded.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM reviews"), 4);
  EXPECT_EQ(columns(db, "reviews"), kReviewColumns);
}

TEST(Migrations, SmallerOldLayouts) {
  // Only a few tables are old: the provider without model ids, a review with
  // an unknown status and a reply_style column, an older platform map.
  DataFolder folder;
  // The folder is first brought to the current layout and then partly set back, so each migration
  // has to judge its own table rather than rely on a version for the whole database.
  folder.start_once();
  {
    Database db = folder.open();
    // The last statements cut the status CHECK out of the stored create text; the search text must
    // match the schema's wording exactly, or replace() changes nothing. The row 'a' is added
    // before that and has the default status.
    ASSERT_TRUE(db.exec(
        "INSERT INTO model_providers (id, modality) VALUES ('p', 'text');"
        "UPDATE model_providers SET model_id = NULL;"
        "ALTER TABLE reviews ADD COLUMN reply_style TEXT;"
        "INSERT INTO reviews (id, raw_text, created_at, reply_style) VALUES ('a', 'x', 1, '诚恳');"
        "PRAGMA writable_schema = ON;"
        "UPDATE sqlite_master SET sql = replace(sql, ' CHECK(status IN (''待处理'',''已处理'',''已忽略''))', '') "
        "WHERE name = 'reviews';"
        "PRAGMA writable_schema = OFF;"));
  }
  {
    // Reopening loads the altered definition, without which the unknown status of row 'b' would
    // still be refused.
    Database db = folder.open();
    ASSERT_TRUE(db.exec("INSERT INTO reviews (id, raw_text, created_at, status) VALUES ('b', 'y', 2, '乱写');"
                        "DROP TABLE platform_mappings; CREATE TABLE platform_mappings (id INTEGER PRIMARY KEY, k TEXT);"
                        "INSERT INTO platform_mappings VALUES (1, 'z');"));
  }
  folder.start_once();
  Database db = folder.open();
  EXPECT_EQ(first(db, "SELECT '[' || model_id || ']' FROM model_providers"), "[]");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_table_info('reviews') WHERE name = 'reply_style'"), 0);
  // The unknown status is mapped to the default 待处理 and the row itself is kept. For 'a' the same
  // value was already there.
  EXPECT_EQ(query_texts(db, "SELECT id || status FROM reviews ORDER BY id"),
            (std::vector<std::string>{"a待处理", "b待处理"}));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM platform_mappings"), 0);
  // The table with the unknown layout was replaced, not just emptied: it now has the current
  // column.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_table_info('platform_mappings') WHERE name = 'platform_from'"),
            1);
}

// The clean-ups run at every start; on a large table a scan of it would make
// every start slower, so each must read only its partial index.
TEST(Migrations, StatusCleanupsReadOnlyTheirPartialIndex) {
  TestApp t;
  auto db = t.state().lock();
  // The expected plans are SQLite's own wording, so they may need adjusting when the library
  // changes its plan text. The index name is what matters: a partial index holds just the rows
  // that need cleaning, so a scan of it costs little when there are none.
  const std::pair<std::string_view, std::string> cases[] = {
      {kReviewStatusCleanupSql, "SCAN reviews USING INDEX idx_reviews_status_unknown"},
      {kTodoStatusCleanupSql, "SCAN internal_todo USING INDEX idx_internal_todo_status_unknown"},
  };
  for (const auto& [sql, expected] : cases) {
    // The plan is asked for the exact statement that start-up uses, since the planner picks a
    // partial index when the WHERE clause matches the index condition. Rewording one without the
    // other would bring back the full scan.
    auto plan = db->prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    ASSERT_TRUE(plan) << sql;
    std::vector<std::string> details;
    while (*plan->step()) details.push_back(*plan->text(3));
    // Comparing the whole list also rules out an additional step, such as a second scan or a
    // temporary sort.
    EXPECT_EQ(details, std::vector<std::string>{expected}) << sql;
  }
}

TEST(Statement, ReadColumnsTakesEachInTurn) {
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db);
  // Eight columns feed six targets, because the array of three takes three columns. The whole
  // numbers 1 and 3 in that group check that an integer column can be read into a double.
  auto st = db->prepare("SELECT 'a', NULL, 7, 2.5, 1, 2.25, 3, NULL");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  std::string text;
  // Both optionals start with a value, so the NULL columns have to clear them; if they were merely
  // skipped, "?" and 5 would remain.
  std::optional<std::string> no_text = "?";
  std::int64_t whole = 0;
  double real = 0;
  double reals[3] = {};
  std::optional<std::int64_t> no_whole = 5;
  // Targets are matched by position alone: reals takes columns 4 to 6, counted from 0, and
  // no_whole therefore gets column 7. Adding a column to a query means adding its target at the
  // same place.
  ASSERT_TRUE(st->read_columns(text, no_text, whole, real, reals, no_whole));
  EXPECT_EQ(text, "a");
  EXPECT_EQ(no_text, std::nullopt);
  EXPECT_EQ(whole, 7);
  EXPECT_EQ(real, 2.5);
  EXPECT_EQ(reals[0], 1.0);
  EXPECT_EQ(reals[1], 2.25);
  EXPECT_EQ(reals[2], 3.0);
  EXPECT_EQ(no_whole, std::nullopt);

  // A column of another class ends the read with its error; later fields stay as they were.
  auto st2 = db->prepare("SELECT 'a', 'x', 3");
  ASSERT_TRUE(st2);
  ASSERT_TRUE(*st2->step());
  std::string first;
  std::int64_t second = 0;
  std::int64_t third = -1;
  // Column 1 holds text but its target is a whole number, so reading stops there. first has
  // already been assigned, which means that a failed read can leave the targets partly filled and
  // none of them should be used.
  auto r = st2->read_columns(first, second, third);
  ASSERT_FALSE(r);
  EXPECT_EQ(first, "a");
  EXPECT_EQ(third, -1);
  // Columns are counted from 0, so index 1 is the 'x'. The comma in the searched text keeps an
  // index such as 10 from matching.
  EXPECT_NE(r.error().message.find("at index: 1,"), std::string::npos) << r.error().message;
}
