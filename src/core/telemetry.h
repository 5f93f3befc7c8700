// Usage events that the page reports, kept in the local `telemetry` table and
// handed back newest first. Nothing leaves the machine; rows are never pruned.
// Both bodies lock DbState only around their one statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/error.h"
#include "util/json.h"

namespace velmora {

// Stores one event stamped with the current time; absent fields are NULL.
Result<void> record_event(DbState& state, const std::string& event, const std::optional<std::string>& source,
                          const std::optional<std::string>& target, const std::optional<std::string>& reason,
                          const std::optional<std::string>& payload);

// Returns the latest events as a JSON array of {id, event, source, target,
// reason, ts}, newest first: 200 without a limit, else the limit within 1..5000.
Result<Json> query_telemetry(DbState& state, std::optional<std::int64_t> limit);

}  // namespace velmora
