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

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// The status clean-ups of every start: a status that is none of the three
// becomes 待处理. Each reads only the partial index *_status_unknown of its
// table (db/schema_reviews.cpp), whose WHERE clause is this one's.
inline constexpr std::string_view kReviewStatusCleanupSql =
    "UPDATE reviews SET status = '待处理' WHERE status IS NULL OR status NOT IN ('待处理','已处理','已忽略')";
inline constexpr std::string_view kTodoStatusCleanupSql =
    "UPDATE internal_todo SET status = '待处理' WHERE status IS NULL OR status NOT IN ('待处理','已处理','已忽略')";

// Runs every migration step in order; the first failure is returned.
Result<void> run_migrations(Database& db);

// Adds `column` with `declaration` to `table` unless the table already has a
// column of that name; returns the ALTER's failure.
Result<void> ensure_column(Database& db, std::string_view table, std::string_view column, std::string_view declaration);

}  // namespace velmora
