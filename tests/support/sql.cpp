/*
 * Runs setup statements and small queries for tests. Overloads taking the state lock it for the
 * query, while those taking a database rely on the caller's access.
 */
#include "support/sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

namespace velmora::testing {

void exec_sql(DbState& state, const std::string& sql) {
  auto db = state.lock();
  if (auto ok = db->exec(sql); !ok) throw std::runtime_error(ok.error().message);
}

std::int64_t query_int(Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  // EXPECT_TRUE records a failure but does not return, so the result is tested again here. No row
  // and a failed step both give -1.
  if (!st || !st->step().value_or(false)) return -1;
  return st->int64(0).value_or(-1);
}

// The temporary lock lives until the full expression ends, so it covers the query.
std::int64_t query_int(DbState& state, std::string_view sql) { return query_int(*state.lock(), sql); }

std::string query_text(DbState& state, const std::string& sql) {
  auto db = state.lock();
  auto stmt = db->prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().message);
  auto row = stmt->step();
  if (!row || !*row) throw std::runtime_error("no row: " + sql);
  if (stmt->is_null(0)) return "NULL";
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt->raw(), 0));
  // SQLite owns this text, so it is copied before the statement is destroyed.
  return p ? p : "";
}

std::vector<std::string> query_texts(Database& db, std::string_view sql) {
  std::vector<std::string> out;
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error().message);
  if (!st) return out;
  while (st->step().value_or(false)) out.push_back(st->opt_text(0).value().value_or("<NULL>"));
  return out;
}

}  // namespace velmora::testing
