// Changing the cost settings: a saved setting changes the estimated
// marketing and food costs of every order, so saving one recalculates them.
//
// The caller holds the DbState lock.
#pragma once

#include "core/error.h"
#include "db/connection.h"
#include "profit/cost_store.h"

namespace velmora {

// Inserts or replaces the platform's setting, then recalculates every order;
// the recalculation's own failure is not reported.
Result<void> save_cost_setting(Database& db, const CostSetting& setting);

}  // namespace velmora
