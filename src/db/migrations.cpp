#include "db/migrations.h"

#include "db/schema.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

namespace {

// Reads one integer; none when prepare, step or the read fails.
std::optional<std::int64_t> try_count(Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto v = st->int64(0);
  if (!v) return std::nullopt;
  return *v;
}

// A count probe: a failed probe counts as 0, so the step's action runs.
std::int64_t count_probe(Database& db, std::string_view sql) { return try_count(db, sql).value_or(0); }

// A CREATE-text probe: a failed probe (no row included) gives the empty text.
std::string text_probe(Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return {};
  auto row = st->step();
  if (!row || !*row) return {};
  auto v = st->text(0);
  return v ? std::move(*v) : std::string();
}

// Runs a table rebuild batch in one transaction with foreign keys off, so
// that dropping the old table leaves the rows that reference it untouched
// and a failure anywhere leaves the old table as it was.
Result<void> rebuild(Database& db, std::string_view batch) {
  (void)db.exec("PRAGMA foreign_keys=OFF");
  Result<void> result;
  {
    auto tx = Transaction::begin(db);
    if (!tx) {
      result = fail(tx.error());
    } else {
      result = db.exec(batch);
      if (result) result = tx->commit();
    }
  }  // a transaction that did not commit rolls back here
  (void)db.exec("PRAGMA foreign_keys=ON");
  return result;
}

std::string shop_kb_rebuild_sql() {
  std::string sql = "DROP TABLE IF EXISTS shop_kb_new;\nCREATE TABLE shop_kb_new (\n";
  sql += kShopKbColumnsSql;
  sql += "\n);\n";
  sql += R"SQL(INSERT INTO shop_kb_new (id, kind, key, value, enabled, created_at, updated_at)
  SELECT id, kind, key, value, enabled, created_at, updated_at FROM shop_kb;
DROP TABLE shop_kb;
ALTER TABLE shop_kb_new RENAME TO shop_kb;
CREATE INDEX IF NOT EXISTS idx_shopkb_kind ON shop_kb(kind);
)SQL";
  return sql;
}

// The old platform 饿了么 is now 淘宝闪购; it is mapped during the copy,
// because the old table's own CHECK may not admit the new name.
std::string reviews_rebuild_sql() {
  std::string sql = "DROP TABLE IF EXISTS reviews_new;\nCREATE TABLE reviews_new (\n";
  sql += kReviewsColumnsSql;
  sql += ",\n  emotion INTEGER NOT NULL DEFAULT 0\n);\n";
  sql += R"SQL(INSERT INTO reviews_new (id, batch_id, source_image, customer_name, stars, main_type, type_conflict,
    sub_type, confidence, raw_text, reply_text, platform, source, status, is_pending,
    first_generated_at, handled_at, replied_at, model_used, tokens_used, created_at, updated_at, emotion)
  SELECT id, batch_id, source_image, customer_name, stars, main_type, type_conflict,
    sub_type, confidence, raw_text, reply_text,
    CASE WHEN platform = '饿了么' THEN '淘宝闪购' ELSE platform END,
    source, status, is_pending,
    first_generated_at, handled_at, replied_at, model_used, tokens_used, created_at, updated_at, emotion
  FROM reviews;
DROP TABLE reviews;
ALTER TABLE reviews_new RENAME TO reviews;
)SQL";
  sql += kReviewsIndexesSql;
  return sql;
}

constexpr std::string_view kTelemetrySql = R"SQL(
CREATE TABLE IF NOT EXISTS telemetry (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event TEXT NOT NULL,
  source TEXT,
  target TEXT,
  reason TEXT,
  payload TEXT,
  ts TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_telemetry_event ON telemetry(event);
CREATE INDEX IF NOT EXISTS idx_telemetry_ts ON telemetry(ts);
)SQL";

constexpr std::string_view kReviewThemesSql = R"SQL(
CREATE TABLE IF NOT EXISTS review_themes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  review_id TEXT NOT NULL,
  theme TEXT NOT NULL,
  sentiment TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_themes_review ON review_themes(review_id);
CREATE INDEX IF NOT EXISTS idx_themes_theme ON review_themes(theme);
)SQL";

std::string cost_settings_create_sql() {
  std::string sql = "CREATE TABLE cost_settings (\n";
  sql += kCostSettingsColumnsSql;
  sql += "\n);";
  sql += kCostSettingsIndexSql;
  return sql;
}

constexpr std::string_view kPlatformMappingsSql = R"SQL(
CREATE TABLE platform_mappings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  platform_from TEXT NOT NULL,
  platform_to TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_platmap_from ON platform_mappings(platform_from);
)SQL";

constexpr std::string_view kPlatformFieldMapsSql = R"SQL(
CREATE TABLE IF NOT EXISTS platform_field_maps (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  platform_key TEXT NOT NULL,
  platform_name TEXT NOT NULL,
  canonical_field TEXT NOT NULL,
  source_column TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pfm_key ON platform_field_maps(platform_key);
)SQL";

// Runs `action` when the count probe gives 0.
Result<void> when_missing(Database& db, std::string_view probe, std::string_view action) {
  if (count_probe(db, probe) != 0) return {};
  return db.exec(action);
}

}  // namespace

Result<void> ensure_column(Database& db, std::string_view table, std::string_view column,
                           std::string_view declaration) {
  std::int64_t count = 0;
  if (auto st = db.prepare("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2")) {
    st->bind(1, table).bind(2, column);
    if (auto row = st->step(); row && *row) count = st->int64(0).value_or(0);
  }
  if (count != 0) return {};
  std::string sql = "ALTER TABLE ";
  sql += table;
  sql += " ADD COLUMN ";
  sql += column;
  sql += " ";
  sql += declaration;
  return db.exec(sql);
}

Result<void> run_migrations(Database& db) {
  // 1. Provider model id, and no NULL model ids.
  RETURN_IF_ERROR(when_missing(db, "SELECT COUNT(*) FROM pragma_table_info('model_providers') WHERE name = 'model_id'",
                               "ALTER TABLE model_providers ADD COLUMN model_id TEXT"));
  RETURN_IF_ERROR(db.exec("UPDATE model_providers SET model_id = '' WHERE model_id IS NULL"));

  // 2, 3. Review type conflict and reply time.
  RETURN_IF_ERROR(when_missing(db, "SELECT COUNT(*) FROM pragma_table_info('reviews') WHERE name = 'type_conflict'",
                               "ALTER TABLE reviews ADD COLUMN type_conflict INTEGER DEFAULT 0"));
  RETURN_IF_ERROR(when_missing(db, "SELECT COUNT(*) FROM pragma_table_info('reviews') WHERE name = 'replied_at'",
                               "ALTER TABLE reviews ADD COLUMN replied_at INTEGER"));

  // 4. Shop-knowledge kinds: rebuild when the kind list lacks 'craft'.
  if (text_probe(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='shop_kb'").find("'craft'") ==
      std::string::npos) {
    RETURN_IF_ERROR(rebuild(db, shop_kb_rebuild_sql()));
  }

  // 5. Reply-library main type and its index.
  RETURN_IF_ERROR(
      when_missing(db, "SELECT COUNT(*) FROM pragma_table_info('merchant_reply_library') WHERE name = 'main_type'",
                   "ALTER TABLE merchant_reply_library ADD COLUMN main_type TEXT"));
  RETURN_IF_ERROR(
      db.exec("CREATE INDEX IF NOT EXISTS idx_rl_main_created ON merchant_reply_library(main_type, created_at)"));

  // 6. Obsolete reply style: dropped when present; any failure is ignored.
  if (auto n = try_count(db, "SELECT COUNT(*) FROM pragma_table_info('reviews') WHERE name = 'reply_style'");
      n && *n > 0)
    (void)db.exec("ALTER TABLE reviews DROP COLUMN reply_style");

  // 7. Generation statistics table.
  RETURN_IF_ERROR(when_missing(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='generate_stats'",
                               kGenerateStatsSql));

  // 8-11. Knowledge skill id and the newer skill columns.
  RETURN_IF_ERROR(when_missing(db, "SELECT COUNT(*) FROM pragma_table_info('knowledge') WHERE name = 'skill_id'",
                               "ALTER TABLE knowledge ADD COLUMN skill_id TEXT"));
  RETURN_IF_ERROR(when_missing(db, "SELECT COUNT(*) FROM pragma_table_info('skills') WHERE name = 'related_skills'",
                               "ALTER TABLE skills ADD COLUMN related_skills TEXT"));
  RETURN_IF_ERROR(when_missing(db, "SELECT COUNT(*) FROM pragma_table_info('skills') WHERE name = 'how_to_use'",
                               "ALTER TABLE skills ADD COLUMN how_to_use TEXT"));
  RETURN_IF_ERROR(when_missing(db, "SELECT COUNT(*) FROM pragma_table_info('skills') WHERE name = 'user_pain_points'",
                               "ALTER TABLE skills ADD COLUMN user_pain_points TEXT"));

  // 12. Telemetry table.
  RETURN_IF_ERROR(
      when_missing(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='telemetry'", kTelemetrySql));

  // 13. Review emotion.
  RETURN_IF_ERROR(when_missing(db, "SELECT COUNT(*) FROM pragma_table_info('reviews') WHERE name = 'emotion'",
                               "ALTER TABLE reviews ADD COLUMN emotion INTEGER NOT NULL DEFAULT 0"));

  // 14. Theme table.
  RETURN_IF_ERROR(when_missing(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='review_themes'",
                               kReviewThemesSql));

  // 15, 16. Status clean-ups, at every start.
  RETURN_IF_ERROR(db.exec(kReviewStatusCleanupSql));
  RETURN_IF_ERROR(db.exec(kTodoStatusCleanupSql));

  // 17. Order marketing columns.
  RETURN_IF_ERROR(ensure_column(db, "profit_orders", "marketing_fee", "REAL DEFAULT 0"));
  RETURN_IF_ERROR(ensure_column(db, "profit_orders", "marketing_estimated", "INTEGER DEFAULT 0"));

  // 18. Cost settings table.
  RETURN_IF_ERROR(when_missing(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='cost_settings'",
                               cost_settings_create_sql()));

  // 19. Platform renames table; an older layout without platform_from is
  // replaced (its rows are not kept).
  if (count_probe(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='platform_mappings'") == 0) {
    RETURN_IF_ERROR(db.exec(kPlatformMappingsSql));
  } else if (count_probe(db, "SELECT COUNT(*) FROM pragma_table_info('platform_mappings') WHERE "
                             "name='platform_from'") == 0) {
    RETURN_IF_ERROR(db.exec("DROP TABLE platform_mappings;"));
    RETURN_IF_ERROR(db.exec(kPlatformMappingsSql));
  }

  // 20, 21. Field-mapping table and its document type.
  RETURN_IF_ERROR(db.exec(kPlatformFieldMapsSql));
  RETURN_IF_ERROR(ensure_column(db, "platform_field_maps", "doc_type_key", "TEXT NOT NULL DEFAULT ''"));

  // 22. Review platforms: rebuild when the platform list lacks '京东外卖'.
  if (text_probe(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='reviews'").find("'京东外卖'") ==
      std::string::npos) {
    RETURN_IF_ERROR(rebuild(db, reviews_rebuild_sql()));
  }
  return {};
}

}  // namespace velmora
