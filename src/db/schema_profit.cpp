// Profit accounting tables. `profit_orders`.marketing_estimated,
// `platform_mappings` and `platform_field_maps` come only from migrations, so
// they are not here; `cost_settings` is here and also made by a migration for
// databases that predate it.
#include "db/schema.h"

namespace velmora {

namespace {
// Creates the profit tables other than `cost_settings`, which profit_tables_sql() appends. IF NOT
// EXISTS skips a table that is already there, so a column added to this text reaches only new
// databases; older ones also need an ensure_column() step in run_migrations(), as `marketing_fee`
// has. `batch_id` and `dish_id` carry no REFERENCES clause, so SQLite neither checks them nor
// cascades deletes. idx_profit_orders_dedup allows one row per platform and order id: the same id
// under two platforms makes two rows, while a repeat under one platform violates the index.
constexpr std::string_view kProfitTablesBeforeCostSettingsSql = R"SQL(
CREATE TABLE IF NOT EXISTS dishes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  category TEXT DEFAULT '',
  material_cost REAL DEFAULT 0,
  packing_cost REAL DEFAULT 0,
  unit TEXT DEFAULT '份',
  estimated INTEGER DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_dishes_name ON dishes(name);

CREATE TABLE IF NOT EXISTS dish_cost_versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  dish_id INTEGER NOT NULL,
  material_cost REAL DEFAULT 0,
  packing_cost REAL DEFAULT 0,
  effective_date TEXT NOT NULL,
  expire_date TEXT,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS fixed_costs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  cost_type TEXT NOT NULL,
  name TEXT NOT NULL,
  amount REAL NOT NULL,
  period_type TEXT NOT NULL,
  start_date TEXT NOT NULL,
  end_date TEXT,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS import_batches (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  platform TEXT NOT NULL,
  file_name TEXT NOT NULL,
  total_rows INTEGER DEFAULT 0,
  success_rows INTEGER DEFAULT 0,
  fail_rows INTEGER DEFAULT 0,
  status TEXT NOT NULL,
  imported_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_import_batches_platform ON import_batches(platform);

CREATE TABLE IF NOT EXISTS import_errors (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  batch_id INTEGER NOT NULL,
  row_number INTEGER NOT NULL,
  error_message TEXT NOT NULL,
  raw_data TEXT
);

CREATE TABLE IF NOT EXISTS profit_orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  platform TEXT NOT NULL,
  order_id_platform TEXT NOT NULL,
  order_time TEXT NOT NULL,
  order_amount REAL DEFAULT 0,
  merchant_revenue REAL DEFAULT 0,
  platform_fee REAL DEFAULT 0,
  delivery_fee REAL DEFAULT 0,
  packing_fee REAL DEFAULT 0,
  discount_amount REAL DEFAULT 0,
  marketing_fee REAL DEFAULT 0,
  refund_amount REAL DEFAULT 0,
  order_status TEXT NOT NULL,
  items_json TEXT DEFAULT '[]',
  batch_id INTEGER NOT NULL,
  material_cost REAL DEFAULT 0,
  delivery_cost REAL DEFAULT 0,
  marketing_cost REAL DEFAULT 0,
  gross_profit REAL DEFAULT 0,
  gross_margin REAL DEFAULT 0,
  fixed_allocation REAL DEFAULT 0,
  net_profit REAL DEFAULT 0,
  recalculated_at INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_profit_orders_dedup ON profit_orders(platform, order_id_platform);
CREATE INDEX IF NOT EXISTS idx_profit_orders_time ON profit_orders(order_time);
CREATE INDEX IF NOT EXISTS idx_profit_orders_batch ON profit_orders(batch_id);

CREATE TABLE IF NOT EXISTS custom_period_costs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  amount REAL NOT NULL,
  start_date TEXT NOT NULL,
  end_date TEXT,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS calculation_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  trigger_type TEXT NOT NULL,
  period_start TEXT,
  period_end TEXT,
  order_count INTEGER DEFAULT 0,
  status TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER
);

)SQL";
}  // namespace

// Only the column list: both users, profit_tables_sql() and cost_settings_create_sql() in the
// migrations, wrap it in their own CREATE TABLE and closing bracket, so it must not end in a
// comma. `merchant_id` is NOT NULL with an empty default because a SQLite unique index treats
// NULLs as distinct, and NULL merchants could then repeat a platform.
const std::string_view kCostSettingsColumnsSql = R"SQL(  id INTEGER PRIMARY KEY AUTOINCREMENT,
  merchant_id TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL,
  monthly_marketing_fee REAL DEFAULT 0,
  food_cost_rate REAL DEFAULT 0.6,
  monthly_fixed_cost REAL DEFAULT 0,
  updated_at INTEGER NOT NULL)SQL";

// Holds `cost_settings` to one row per merchant and platform. Creating it fails if the table
// already holds a duplicate pair.
const std::string_view kCostSettingsIndexSql = R"SQL(
CREATE UNIQUE INDEX IF NOT EXISTS idx_cost_settings_mp ON cost_settings(merchant_id, platform);
)SQL";

std::string profit_tables_sql() {
  std::string sql(kProfitTablesBeforeCostSettingsSql);
  // IF NOT EXISTS is needed because this batch runs at every start without a probe; migration step
  // 18 uses a plain CREATE TABLE after checking sqlite_master.
  sql += "CREATE TABLE IF NOT EXISTS cost_settings (\n";
  sql += kCostSettingsColumnsSql;
  sql += "\n);";
  // Must follow the finished CREATE TABLE, since the index names that table.
  sql += kCostSettingsIndexSql;
  return sql;
}

}  // namespace velmora
