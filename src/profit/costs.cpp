#include "profit/costs.h"

#include "profit/recalc.h"

namespace velmora {

Result<void> save_cost_setting(Database& db, const CostSetting& setting) {
  RETURN_IF_ERROR(upsert_cost_setting(db, setting));
  (void)recalc_all_orders(db);  // the setting is saved whatever the recalculation finds
  return {};
}

}  // namespace velmora
