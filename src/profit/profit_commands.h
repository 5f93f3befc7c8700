// Profit accounting commands of the dish list, the fixed costs, the cost
// settings and the recalculation. Each body locks DbState for its statements
// (a recalculating command for the whole run) and answers JSON; record keys
// are written in the order the answers list them.
#pragma once

#include <cstdint>
#include <string>

#include "core/app.h"
#include "core/error.h"

namespace velmora {

// Command `profit_recalc`: recalculates [start, end] under the lock and
// returns the number of orders written.
Result<std::int64_t> profit_recalc(DbState& state, const std::string& start, const std::string& end);

}  // namespace velmora
