/*
 * Records page events and lists them as JSON, leaving the SQL to the telemetry store. Each body
 * locks the state, makes one store call and returns its result; the *_row adapters only reorder
 * parameters so that the command's arguments are read before the state.
 */
#include "core/telemetry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/command_rows.h"
#include "core/telemetry_store.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora {

namespace {

// An absent value becomes JSON null, so every listed row has the same keys.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<void> record_event(DbState& state, const std::string& event, const std::optional<std::string>& source,
                          const std::optional<std::string>& target, const std::optional<std::string>& reason,
                          const std::optional<std::string>& payload) {
  auto db = state.lock();
  // Stamped after the lock is held, so time spent waiting for it does not make the stamp older
  // than the insert.
  const std::string ts = i64_to_string(unix_now());
  return insert_telemetry_event(*db, event, source, target, reason, payload, ts);
}

Result<Json> query_telemetry(DbState& state, std::optional<std::int64_t> limit) {
  // A limit of 0 or -5 becomes 1, 9000 becomes 5000, and no limit gives 200.
  const std::int64_t effective = limit ? std::clamp<std::int64_t>(*limit, 1, 5000) : 200;
  std::vector<TelemetryRow> events;
  {
    // The inner scope releases the lock before the JSON is built, so other users of the database
    // do not wait for that work.
    auto db = state.lock();
    ASSIGN_OR_RETURN(events, latest_telemetry_events(*db, effective));
  }
  Json rows = Json::array();
  for (auto& e : events) {
    Json row = Json::object();
    row["id"] = e.id;
    row["event"] = std::move(e.event);
    row["source"] = opt_json(e.source);
    row["target"] = opt_json(e.target);
    row["reason"] = opt_json(e.reason);
    row["ts"] = std::move(e.ts);
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// The command's arguments come before the state, in the order they are read.
Result<void> record_event_row(const std::string& event, const std::optional<std::string>& source,
                              const std::optional<std::string>& target, const std::optional<std::string>& reason,
                              const std::optional<std::string>& payload, DbState& state) {
  return record_event(state, event, source, target, reason, payload);
}

Result<Json> query_telemetry_row(std::optional<std::int64_t> limit, DbState& state) {
  return query_telemetry(state, limit);
}

}  // namespace

void register_telemetry_commands(CommandList& table) {
  using OptText = std::optional<std::string>;
  // The order must match record_event_row's parameters. Source, target, reason and payload share
  // one type, so a swap would compile and store values in the wrong columns.
  table.push_back(command("record_event", record_event_row, arg<std::string>("event"), arg<OptText>("source"),
                          arg<OptText>("target"), arg<OptText>("reason"), arg<OptText>("payload"),
                          state_arg_named("db")));
  table.push_back(command("query_telemetry", query_telemetry_row, arg<std::optional<std::int64_t>>("limit"),
                          state_arg_named("db")));
}

}  // namespace velmora
