// The stored side of platform bills: import batches, the imported order rows
// and the renaming of a platform across both.
//
// Every function takes the connection under the caller's hold of the DbState
// lock and never locks itself; statement failures come back as DbError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "profit/bill_parser.h"

namespace velmora {

// One `import_batches` row as the batch list answers it.
struct ImportBatch {
  std::int64_t id = 0;
  std::string platform;
  std::string file_name;
  std::int64_t total_rows = 0, success_rows = 0, fail_rows = 0;
  std::int64_t imported_at = 0;
};

// What store_bill wrote: the batch, its new orders, the orders already stored
// (skipped) and the refunded orders among the new ones.
struct StoredBill {
  std::int64_t batch_id = 0, success = 0, skipped = 0, refunds = 0, total = 0;
};

// Adds to `ids` the platform order numbers already stored for `platform`.
Result<void> read_stored_order_ids(Database& db, std::string_view platform, std::unordered_set<std::string>& ids);

// Stores the bill's orders that are not stored yet and its batch row; no
// recalculation. The caller holds the lock and the transaction that makes
// the two one write.
Result<StoredBill> store_bill(Database& db, const ParsedBill& bill, std::string_view file_name);

// Returns every import batch, latest import first.
Result<std::vector<ImportBatch>> list_import_batches(Database& db);

// True when the batch exists. A count that cannot be read is taken as no
// batch, so deleting such a batch quietly does nothing.
bool import_batch_exists(Database& db, std::int64_t batch_id);

// Deletes the batch's orders, then the batch row.
Result<void> delete_import_batch(Database& db, std::int64_t batch_id);

// Moves every order and batch of platform `from` to platform `to`.
Result<void> rename_orders_platform(Database& db, std::string_view from, std::string_view to);

}  // namespace velmora
