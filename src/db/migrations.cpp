#include "db/migrations.h"

namespace velmora {

// Until the full migration list lands, the two pieces of the current layout
// that only migrations create are made here, so a new database is usable.
Result<void> run_migrations(Database& db) {
  (void)db.exec("ALTER TABLE reviews ADD COLUMN emotion INTEGER NOT NULL DEFAULT 0");
  return db.exec(R"SQL(
CREATE TABLE IF NOT EXISTS review_themes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  review_id TEXT NOT NULL,
  theme TEXT NOT NULL,
  sentiment TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_themes_review ON review_themes(review_id);
CREATE INDEX IF NOT EXISTS idx_themes_theme ON review_themes(theme);
CREATE INDEX IF NOT EXISTS idx_rl_main_created ON merchant_reply_library(main_type, created_at);
)SQL");
}

}  // namespace velmora
