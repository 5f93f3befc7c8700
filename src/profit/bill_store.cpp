/*
 * Runs the SQL behind stored platform bills: writing a parsed bill as one batch row plus its
 * orders, listing, checking and deleting batches, and moving rows from one platform key to
 * another. Each order row carries the id of the batch that inserted it, and deletion goes by that
 * id. No function here opens a transaction, so those that run several writes are atomic only
 * inside one the caller holds.
 */
#include "profit/bill_store.h"

#include <algorithm>

#include "util/time.h"

namespace velmora {

Result<void> read_stored_order_ids(Database& db, std::string_view platform, std::unordered_set<std::string>& ids) {
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT order_id_platform FROM profit_orders WHERE platform = ?1"));
  st.bind(1, platform);
  return st.for_each_row([&](Statement& s) -> Result<void> {
    ASSIGN_OR_RETURN(auto id, s.text(0));
    ids.insert(std::move(id));
    return {};
  });
}

Result<StoredBill> store_bill(Database& db, const ParsedBill& bill, std::string_view file_name) {
  const std::int64_t now = std::max<std::int64_t>(unix_now(), 0);
  StoredBill out;
  out.total = static_cast<std::int64_t>(bill.rows.size());
  // The batch row goes in first with zero counts because the orders need its id; the real counts
  // follow once the loop is done.
  ASSIGN_OR_RETURN(auto batch, db.prepare("INSERT INTO import_batches (platform, file_name, total_rows, "
                                          "success_rows, fail_rows, status, imported_at) VALUES "
                                          "(?1,?2,?3,0,0,'imported',?4)"));
  RETURN_IF_ERROR(batch.bind(1, bill.platform).bind(2, file_name).bind(3, out.total).bind(4, now).run());
  // Read before the first order insert, since an inserted order moves the connection's last rowid
  // on.
  out.batch_id = db.last_insert_rowid();
  std::string items_json;  // bound unowned, so it outlives the statement
  // An order already stored (the same platform and order number, here or
  // earlier in this bill) is skipped by the unique index, not looked up.
  ASSIGN_OR_RETURN(auto ins, db.prepare("INSERT INTO profit_orders (platform, order_id_platform, order_time, "
                                        "order_amount, merchant_revenue, platform_fee, delivery_fee, packing_fee, "
                                        "discount_amount, marketing_fee, refund_amount, order_status, items_json, "
                                        "batch_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) "
                                        "ON CONFLICT(platform, order_id_platform) DO NOTHING"));
  for (const auto& r : bill.rows) {
    // The reset must come before the new binds, and before items_json, still bound from the
    // previous round, is rewritten.
    ins.reset();
    bill_items_json(r.items, items_json);
    ins.bind_unowned(1, r.platform)
        .bind_unowned(2, r.order_id)
        .bind_unowned(3, r.order_time)
        .bind(4, r.order_amount)
        .bind(5, r.merchant_revenue)
        .bind(6, r.platform_fee)
        .bind(7, r.delivery_fee)
        .bind(8, r.packing_fee)
        .bind(9, r.discount_amount)
        .bind(10, r.marketing_fee)
        .bind(11, r.refund_amount)
        .bind_unowned(12, r.order_status)
        .bind_unowned(13, items_json)
        .bind(14, out.batch_id);
    RETURN_IF_ERROR(ins.run());
    // changes() speaks of the insert just run, so no other write may come between. Zero means the
    // order number was taken: the stored row keeps its amounts and its batch_id.
    if (db.changes() == 0) {
      ++out.skipped;
      continue;
    }
    ++out.success;
    if (r.order_status == "refunded") ++out.refunds;
  }
  ASSIGN_OR_RETURN(auto upd, db.prepare("UPDATE import_batches SET success_rows=?1, fail_rows=?2 WHERE id=?3"));
  // fail_rows is what the loop left uncounted. A bill of 10 with 3 skipped and 7 new gives 10 - 3
  // - 7 = 0, since an insert that errors returns before this update.
  RETURN_IF_ERROR(upd.bind(1, out.success).bind(2, out.total - out.skipped - out.success).bind(3, out.batch_id).run());
  return out;
}

Result<std::vector<ImportBatch>> list_import_batches(Database& db) {
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT id, platform, file_name, total_rows, success_rows, fail_rows, "
                                       "imported_at FROM import_batches ORDER BY imported_at DESC"));
  std::vector<ImportBatch> out;
  RETURN_IF_ERROR(st.for_each_row([&](Statement& s) -> Result<void> {
    ImportBatch b;
    // The targets stand in the order of the selected columns, so change both together.
    RETURN_IF_ERROR(
        s.read_columns(b.id, b.platform, b.file_name, b.total_rows, b.success_rows, b.fail_rows, b.imported_at));
    out.push_back(std::move(b));
    return {};
  }));
  return out;
}

bool import_batch_exists(Database& db, std::int64_t batch_id) {
  auto st = db.prepare("SELECT COUNT(*) FROM import_batches WHERE id=?1");
  if (!st) return false;
  st->bind(1, batch_id);
  auto more = st->step();
  if (!more || !*more) return false;
  auto n = st->int64(0);
  return n && *n != 0;
}

Result<void> delete_import_batch(Database& db, std::int64_t batch_id) {
  ASSIGN_OR_RETURN(auto del_orders, db.prepare("DELETE FROM profit_orders WHERE batch_id=?1"));
  // With the orders removed first, an error here leaves the batch row listed and the deletion can
  // be run again. Orders skipped because an earlier batch had stored them carry that batch's id
  // and stay.
  RETURN_IF_ERROR(del_orders.bind(1, batch_id).run());
  ASSIGN_OR_RETURN(auto del_batch, db.prepare("DELETE FROM import_batches WHERE id=?1"));
  return del_batch.bind(1, batch_id).run();
}

Result<void> rename_orders_platform(Database& db, std::string_view from, std::string_view to) {
  ASSIGN_OR_RETURN(auto orders, db.prepare("UPDATE profit_orders SET platform=?1 WHERE platform=?2"));
  // Order numbers are unique per platform, so if `to` already holds a number that `from` also has,
  // this update fails as a whole and the batches keep their platform.
  RETURN_IF_ERROR(orders.bind(1, to).bind(2, from).run());
  ASSIGN_OR_RETURN(auto batches, db.prepare("UPDATE import_batches SET platform=?1 WHERE platform=?2"));
  return batches.bind(1, to).bind(2, from).run();
}

}  // namespace velmora
