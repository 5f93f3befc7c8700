// Importing a platform bill: the preview of a parsed file against the orders
// already stored, the confirm that stores it and recalculates, and the list
// and deletion of import batches.
//
// Each body locks DbState only around its statements; the confirm and the
// batch deletion hold it across their recalculation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/error.h"
#include "profit/bill_parser.h"
#include "profit/bill_store.h"
#include "util/json.h"

namespace velmora {

struct BillImportArgs {
  std::optional<std::string> platform;
  std::string file_path;
  std::optional<FieldMap> field_map;
  std::optional<std::string> doc_type;
};

// Command bodies; JSON answers keep the documented key order.
Result<Json> profit_import_preview(DbState& state, const BillImportArgs& args);
Result<Json> profit_import_confirm(DbState& state, const BillImportArgs& args);
Result<Json> profit_list_batches(DbState& state);
Result<void> profit_delete_batch(DbState& state, std::int64_t batch_id);

}  // namespace velmora
