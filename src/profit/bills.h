// Platform bill commands: import preview and confirm, import batches, saved
// field maps and platform renames. Each body locks DbState only around its
// statements; the confirm and the batch deletion hold it across their
// recalculation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/error.h"
#include "db/connection.h"
#include "profit/bill_parser.h"

#include "util/json.h"

namespace velmora {

struct BillImportArgs {
  std::optional<std::string> platform;
  std::string file_path;
  std::optional<FieldMap> field_map;
  std::optional<std::string> doc_type;
};

// Replaces the saved map of (platform key, document type or ""); refused for
// a built-in key. The caller holds the lock.
Result<void> save_field_map(Database& db, std::string_view platform_key, std::string_view platform_name,
                            const FieldMap& pairs, const std::optional<std::string>& doc_type);
// The saved pairs of (platform key, document type or ""); empty on any failure.
FieldMap load_field_map(Database& db, std::string_view platform_key, const std::optional<std::string>& doc_type);

// What store_bill wrote: the batch, its new orders, the orders already stored
// (skipped) and the refunded orders among the new ones.
struct StoredBill {
  std::int64_t batch_id = 0, success = 0, skipped = 0, refunds = 0, total = 0;
};

// Stores the bill's orders that are not stored yet and its batch row; no
// recalculation. The caller holds the lock and the transaction that makes
// the two one write.
Result<StoredBill> store_bill(Database& db, const ParsedBill& bill, std::string_view file_name);

// Command bodies; JSON answers keep the documented key order.
Result<Json> profit_import_preview(DbState& state, const BillImportArgs& args);
Result<Json> profit_import_confirm(DbState& state, const BillImportArgs& args);
Result<Json> profit_list_batches(DbState& state);
Result<void> profit_delete_batch(DbState& state, std::int64_t batch_id);
Result<void> profit_save_platform_map(DbState& state, std::string_view key, std::string_view name,
                                      const FieldMap& pairs, const std::optional<std::string>& doc_type);
Result<Json> profit_list_platform_maps(DbState& state);
Result<void> profit_delete_platform_map(DbState& state, std::string_view key,
                                        const std::optional<std::string>& doc_type);
Result<Json> profit_load_mapping(DbState& state);
Result<void> profit_rename_platform(DbState& state, std::string_view from, std::string_view to);

}  // namespace velmora
