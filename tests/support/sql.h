// Test support: SQL run straight against a test's database, for setting up
// rows and reading back counts and values. Every test that queries SQL uses
// these rather than stepping statements of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"

namespace velmora::testing {

// Runs SQL statements; throws on failure.
void exec_sql(DbState& state, const std::string& sql);

// Returns the first column of the first row of a query as an integer, or -1
// (with a test failure for a statement that cannot be prepared).
std::int64_t query_int(Database& db, std::string_view sql);
// As above, holding the database lock for the query.
std::int64_t query_int(DbState& state, std::string_view sql);

// Returns column 0 of the first row of a query as text ("NULL" for NULL);
// throws when there is no row.
std::string query_text(DbState& state, const std::string& sql);

// Returns column 0 of every row of a query as text ("<NULL>" for NULL), with
// a test failure for a statement that cannot be prepared.
std::vector<std::string> query_texts(Database& db, std::string_view sql);

}  // namespace velmora::testing
