// Schema migrations that bring a database of an earlier release up to the
// current layout. There is no version number: each step probes the stored
// schema (a table's columns, a table's existence, or its stored CREATE text)
// and acts only when needed, so running them on a current database changes
// nothing but the per-start clean-ups. Runs inside init_database, before
// DbState exists.
//
// The two table rebuilds (shop_kb, reviews) each run in one transaction with
// foreign keys switched off around it, so an interrupted rebuild leaves the
// old table in place.
#pragma once

#include <string_view>

#include "db/connection.h"
#include "error.h"

namespace velmora {

// Runs every migration step in order; the first failure is returned.
Result<void> run_migrations(Database& db);

// Adds `column` with `declaration` to `table` unless the table already has a
// column of that name; returns the ALTER's failure.
Result<void> ensure_column(Database& db, std::string_view table, std::string_view column, std::string_view declaration);

}  // namespace velmora
