/*
 * Reads and upserts single app_config rows; a failed read looks the same as an unset key, whereas
 * a failed write returns its error.
 */
#include "db/settings.h"

#include <sqlite3.h>

#include "util/time.h"

namespace velmora {

std::optional<std::string> get_config(Database& db, std::string_view key) {
  auto stmt = db.prepare("SELECT value FROM app_config WHERE key = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, key);
  auto row = stmt->step();
  // The first test catches a failed step, the second a query that found no row.
  if (!row || !*row) return std::nullopt;
  // SQLite would convert a number or blob to text on request, so the stored type is checked before
  // reading.
  if (stmt->column_type(0) != SQLITE_TEXT) return std::nullopt;
  auto v = stmt->text(0);
  if (!v) return std::nullopt;
  return std::move(*v);
}

Result<void> set_config(Database& db, std::string_view key, std::string_view value) {
  ASSIGN_OR_RETURN(auto stmt, db.prepare("INSERT INTO app_config (key, value, updated_at) VALUES (?1, ?2, ?3)\n"
                                         "         ON CONFLICT(key) DO UPDATE SET value = ?2, updated_at = ?3"));
  stmt.bind(1, key).bind(2, value).bind(3, unix_now());
  return stmt.run();
}

}  // namespace velmora
