// The statements of the `telemetry` table: one insert per event the page
// reports, and the latest events newest first.
//
// Every function runs on a connection the caller has locked (DbState).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// One stored event as query_telemetry lists it (the payload is not listed).
struct TelemetryRow {
  std::int64_t id = 0;
  std::string event;
  std::optional<std::string> source;
  std::optional<std::string> target;
  std::optional<std::string> reason;
  std::string ts;
};

// Stores one event stamped `ts`; absent fields are NULL.
Result<void> insert_telemetry_event(Database& db, const std::string& event, const std::optional<std::string>& source,
                                    const std::optional<std::string>& target, const std::optional<std::string>& reason,
                                    const std::optional<std::string>& payload, const std::string& ts);

// Returns the latest `limit` events, newest first.
Result<std::vector<TelemetryRow>> latest_telemetry_events(Database& db, std::int64_t limit);

}  // namespace velmora
