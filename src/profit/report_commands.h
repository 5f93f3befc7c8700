// Profit report commands: period query, overview, dish statistics, activity
// evaluation, settlement calibration, the CSV export and the dish-cost
// reading from a photo. The reports hold the DbState lock for their whole
// computation and never answer an error.
#pragma once

#include <string>
#include <string_view>

#include "core/app.h"
#include "core/error.h"

namespace velmora {

// Command `profit_export`: writes the CSV into the user's temporary folder
// and returns its path.
Result<std::string> profit_export(DbState& state, std::string_view start, std::string_view end);

}  // namespace velmora
