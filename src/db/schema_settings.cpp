// Tables of settings, chat-model providers, shop knowledge, the knowledge
// base and skills, and the two store batches. `telemetry` is created by a
// migration, so it is not here.
#include "db/schema.h"

namespace velmora {

namespace {
// Every statement has IF NOT EXISTS, so a table that exists is left as it is: a column or CHECK
// changed here reaches new databases only. A CHECK that evaluates to NULL passes in SQLite, so
// modality may be NULL as well as 'text' or 'multimodal'. The text ends after a complete
// statement, because settings_tables_sql appends the shop_kb table directly to it.
constexpr std::string_view kSettingsTablesBeforeShopKbSql = R"SQL(
CREATE TABLE IF NOT EXISTS app_config (
  key TEXT PRIMARY KEY,
  value TEXT,
  updated_at INTEGER
);

CREATE TABLE IF NOT EXISTS model_providers (
  id TEXT PRIMARY KEY,
  name TEXT,
  model_id TEXT,
  api_key TEXT,
  base_url TEXT,
  priority INTEGER DEFAULT 0,
  modality TEXT CHECK(modality IN ('text','multimodal')),
  enabled INTEGER DEFAULT 0,
  is_offline INTEGER DEFAULT 0,
  token_limit_month INTEGER DEFAULT 0,
  token_used_month INTEGER DEFAULT 0,
  rpm_limit INTEGER DEFAULT 0,
  weight REAL DEFAULT 1.0,
  created_at INTEGER,
  updated_at INTEGER
);

)SQL";
// Opens with an index on shop_kb, so it must run after that table is created; this is why the
// settings text is split in two. knowledge_original has source_doc as its key and so keeps one
// original per document name. AUTOINCREMENT keeps the id of a deleted snapshot from being given
// out again.
constexpr std::string_view kSettingsTablesAfterShopKbSql = R"SQL(
CREATE INDEX IF NOT EXISTS idx_shopkb_kind ON shop_kb(kind);

CREATE TABLE IF NOT EXISTS knowledge (
  id TEXT PRIMARY KEY,
  raw_text TEXT NOT NULL,
  embedding BLOB,
  version TEXT,
  effective_date TEXT,
  source_doc TEXT,
  category TEXT,
  content_hash TEXT,
  skill_id TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_kb_cat ON knowledge(category);
CREATE INDEX IF NOT EXISTS idx_kb_hash ON knowledge(content_hash);

CREATE TABLE IF NOT EXISTS knowledge_original (
  source_doc TEXT PRIMARY KEY,
  content TEXT NOT NULL,
  content_size INTEGER NOT NULL,
  truncated INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS knowledge_snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  table_name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  trigger TEXT,
  package_version TEXT
);

CREATE TABLE IF NOT EXISTS skills (
  id TEXT PRIMARY KEY,
  name TEXT,
  version TEXT,
  category TEXT,
  description TEXT,
  system_prompt TEXT,
  tools TEXT,
  trigger_keywords TEXT,
  enabled_by_default INTEGER DEFAULT 1,
  enabled INTEGER DEFAULT 1,
  package_version TEXT,
  imported_at INTEGER,
  related_skills TEXT,
  how_to_use TEXT,
  user_pain_points TEXT
);
CREATE INDEX IF NOT EXISTS idx_skills_enabled ON skills(enabled);

CREATE TABLE IF NOT EXISTS installed_skills (
  id TEXT PRIMARY KEY,
  name TEXT,
  version TEXT,
  scope TEXT CHECK(scope IN ('qa','reply')),
  category TEXT,
  description TEXT,
  manifest TEXT,
  enabled INTEGER DEFAULT 1,
  package_version TEXT,
  installed_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sk_scope ON installed_skills(scope);
CREATE INDEX IF NOT EXISTS idx_sk_enabled ON installed_skills(enabled);
)SQL";
}  // namespace

// Holds the bare column list, with no CREATE TABLE around it and no comma or semicolon at its end,
// since the code that embeds it adds the closing bracket. A new kind must be added to the CHECK
// before a seed row uses it: INSERT OR IGNORE also skips rows that break a CHECK, so such a row
// would vanish without an error.
const std::string_view kShopKbColumnsSql = R"SQL(  id TEXT PRIMARY KEY,
  kind TEXT CHECK(kind IN ('info','comp','promo','blacklist','redline','craft')),
  key TEXT,
  value TEXT,
  enabled INTEGER DEFAULT 1,
  created_at INTEGER,
  updated_at INTEGER)SQL";

// Joins the pieces in an order that matters: shop_kb has to exist before the last piece creates
// idx_shopkb_kind on it.
std::string settings_tables_sql() {
  std::string sql(kSettingsTablesBeforeShopKbSql);
  sql += "CREATE TABLE IF NOT EXISTS shop_kb (\n";
  sql += kShopKbColumnsSql;
  sql += "\n);";
  sql += kSettingsTablesAfterShopKbSql;
  return sql;
}

// The primary key together with CHECK (id = 1) limits the table to one row: a second insert with
// id 1 hits the key, and any other id fails the CHECK.
const std::string_view kStoreProfileSql = R"SQL(
CREATE TABLE IF NOT EXISTS store_profile (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  store_code TEXT NOT NULL,
  store_name TEXT NOT NULL,
  platforms TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
)SQL";

// The columns besides id are NOT NULL with defaults, so an insert that gives only an id yields
// empty texts, locked 0 and imported_at 0, and readers need no NULL case for them.
const std::string_view kStoreTemplatesSql = R"SQL(
CREATE TABLE IF NOT EXISTS store_templates (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL DEFAULT '',
  value TEXT NOT NULL DEFAULT '',
  locked INTEGER NOT NULL DEFAULT 0,
  imported_at INTEGER NOT NULL DEFAULT 0
);
)SQL";

// Leaves out kStoreProfileSql and kStoreTemplatesSql, which are batches of their own; a table
// added to either of them does not become part of this text.
std::string main_schema_sql() { return review_tables_sql() + settings_tables_sql() + profit_tables_sql(); }

}  // namespace velmora
