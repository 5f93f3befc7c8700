// The sold item names that have no dish yet: what the merchant still has to
// enter into the dish list.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// Returns the trimmed item names sold in orders that are not refunded and
// whose key matches no dish, ascending by bytes. The caller holds the
// DbState lock.
Result<std::vector<std::string>> unrecorded_dishes(Database& db);

}  // namespace velmora
