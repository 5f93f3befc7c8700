/*
 * Holds the SQL for telemetry events: one insert and one newest-first listing, each prepared,
 * bound and run on the caller's connection.
 */
#include "core/telemetry_store.h"

#include <utility>

namespace velmora {

Result<void> insert_telemetry_event(Database& db, const std::string& event, const std::optional<std::string>& source,
                                    const std::optional<std::string>& target, const std::optional<std::string>& reason,
                                    const std::optional<std::string>& payload, const std::string& ts) {
  ASSIGN_OR_RETURN(auto st, db.prepare("INSERT INTO telemetry (event, source, target, reason, payload, ts)\n"
                                       "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  // The bind calls return the statement, not an error; a failed bind is remembered and reported by
  // run.
  st.bind(1, event).bind(2, source).bind(3, target).bind(4, reason).bind(5, payload).bind(6, ts);
  return st.run();
}

Result<std::vector<TelemetryRow>> latest_telemetry_events(Database& db, std::int64_t limit) {
  // Sorting by id rather than ts keeps insertion order for events stamped within the same second.
  ASSIGN_OR_RETURN(auto st,
                   db.prepare("SELECT id, event, source, target, reason, ts FROM telemetry ORDER BY id DESC LIMIT ?1"));
  st.bind(1, limit);
  std::vector<TelemetryRow> rows;
  RETURN_IF_ERROR(st.for_each_row([&](Statement& r) -> Result<void> {
    TelemetryRow row;
    // Result columns count from 0 in SELECT order, while the ?1 parameters count from 1. A column
    // that fails to read returns before the row is added.
    ASSIGN_OR_RETURN(row.id, r.int64(0));
    ASSIGN_OR_RETURN(row.event, r.text(1));
    ASSIGN_OR_RETURN(row.source, r.opt_text(2));
    ASSIGN_OR_RETURN(row.target, r.opt_text(3));
    ASSIGN_OR_RETURN(row.reason, r.opt_text(4));
    ASSIGN_OR_RETURN(row.ts, r.text(5));
    rows.push_back(std::move(row));
    return {};
  }));
  return rows;
}

}  // namespace velmora
