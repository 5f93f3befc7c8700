/*
 * Imports a platform bill in two calls that share no state: the preview parses the file and marks
 * orders already stored, and the confirm parses it again and stores it. Both choose their column
 * map through effective_field_map, so equal arguments give equal columns as long as the saved map
 * has not changed. Parsing runs without the database lock, which is taken before it for the map
 * and again after it for the orders. The batch functions list past imports and delete one of them.
 */
#include "profit/bill_import.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <unordered_set>

#include "profit/platform_maps.h"
#include "profit/recalc.h"
#include "util/text.h"

namespace velmora {

namespace {

// Limits the rows shown, not the counting: for a bill of 35 rows the preview lists 20, while
// total_rows says 35 and duplicates are counted over all 35.
constexpr std::size_t kPreviewRows = 20;

// The map a parse runs with: the given one, else for a custom platform the
// one saved for it and the document type (read under the lock).
std::optional<FieldMap> effective_field_map(DbState& state, const BillImportArgs& args) {
  // With no map given, this returns none for a built-in or unnamed platform, and the parser then
  // matches the header by its aliases.
  if (args.field_map || !args.platform || is_builtin_platform(*args.platform)) return args.field_map;
  auto db = state.lock();
  auto saved = load_field_map(*db, *args.platform, args.doc_type.value_or(""));
  if (saved.empty()) return std::nullopt;
  return saved;
}

Result<ParsedBill> parse_with(const BillImportArgs& args, std::optional<FieldMap> field_map) {
  BillOptions opts{args.platform, std::move(field_map), args.doc_type};
  return BillParser::parse(std::filesystem::path(args.file_path), opts);
}

std::string preview_items(const std::vector<OrderItem>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i].name;
    out += 'x';
    // The preview drops the fraction of a quantity, so 2.7 is shown as x2.
    double q = std::trunc(items[i].qty);
    // A double beyond the 64-bit range must not be cast to an integer, so larger values are
    // printed from the double.
    out += std::fabs(q) < 9.2e18 ? i64_to_string(static_cast<std::int64_t>(q)) : std::to_string(q);
  }
  return out;
}

Json mapping_json(const std::vector<FieldMappingEntry>& mapping) {
  Json arr = Json::array();
  for (const auto& e : mapping) {
    Json o = Json::object();
    o["canonical"] = e.canonical;
    o["label"] = e.label;
    // Null tells the caller that no column of the bill was matched to this field.
    o["source_column"] = e.source_column ? Json(*e.source_column) : Json(nullptr);
    o["required"] = e.required;
    arr.push_back(std::move(o));
  }
  return arr;
}

std::string last_component(const std::string& path) {
  // Folders are cut off, so /tmp/may.csv is recorded as may.csv.
  auto name = std::filesystem::path(path).filename().string();
  return encode_utf8(collect_chars(name));
}

// The preview's answer for the parsed bill and the order numbers stored.
Json preview_json(const ParsedBill& bill, const std::unordered_set<std::string>& stored) {
  std::int64_t dups = 0;
  // Counts rows, not distinct orders: a stored order number that appears twice in the bill adds
  // two.
  for (const auto& row : bill.rows) dups += stored.contains(row.order_id) ? 1 : 0;
  Json out = Json::object();
  out["platform"] = bill.platform;
  out["total_rows"] = static_cast<std::int64_t>(bill.rows.size());
  Json rows = Json::array();
  for (std::size_t i = 0; i < std::min(bill.rows.size(), kPreviewRows); ++i) {
    const auto& r = bill.rows[i];
    Json o = Json::object();
    o["order_id"] = r.order_id;
    o["order_time"] = r.order_time;
    o["order_amount"] = r.order_amount;
    o["merchant_revenue"] = r.merchant_revenue;
    o["platform_fee"] = r.platform_fee;
    o["marketing_fee"] = r.marketing_fee;
    o["status"] = r.order_status;
    o["items"] = preview_items(r.items);
    o["is_duplicate"] = stored.contains(r.order_id);
    rows.push_back(std::move(o));
  }
  out["rows"] = std::move(rows);
  Json warnings = Json::array();
  for (const auto& w : bill.warnings) warnings.push_back(w);
  // The duplicate notice goes after the parser's own warnings.
  if (dups > 0) warnings.push_back("其中 " + i64_to_string(dups) + " 单已在库内，导入时会自动跳过（拒绝重复导入）");
  out["warnings"] = std::move(warnings);
  Json headers = Json::array();
  for (const auto& h : bill.headers) headers.push_back(h);
  out["headers"] = std::move(headers);
  out["mapping"] = mapping_json(bill.mapping);
  out["doc_type_key"] = bill.doc_type ? Json(*bill.doc_type) : Json(nullptr);
  Json missing = Json::array();
  // Lists the labels of required fields without a column, in mapping order; the canonical keys are
  // not part of this list.
  for (const auto& e : bill.mapping)
    if (e.required && !e.source_column) missing.push_back(e.label);
  out["missing_required"] = std::move(missing);
  return out;
}

}  // namespace

Result<Json> profit_import_preview(DbState& state, const BillImportArgs& args) {
  ASSIGN_OR_RETURN(auto bill, parse_with(args, effective_field_map(state, args)));
  // Declared outside the block so that the answer can be built after the lock is released.
  std::unordered_set<std::string> stored;
  {
    auto db = state.lock();
    RETURN_IF_ERROR_WRAP(read_stored_order_ids(*db, bill.platform, stored),
                         [](const AppError& e) { return AppError::db_error("查询重复单失败: " + e.message); });
  }
  return preview_json(bill, stored);
}

Result<Json> profit_import_confirm(DbState& state, const BillImportArgs& args) {
  // Without a map of its own the confirm parses as the preview did.
  ASSIGN_OR_RETURN(auto bill, parse_with(args, effective_field_map(state, args)));
  // A map is remembered just for a custom platform and when the caller brought one. It is saved
  // before the transaction below begins, so it is not part of what a failed import rolls back.
  if (!is_builtin_platform(bill.platform) && args.field_map && !args.field_map->empty()) {
    auto db = state.lock();
    (void)save_field_map(*db, bill.platform, bill.platform, *args.field_map, bill.doc_type.value_or(""));
  }
  auto db = state.lock();
  // The orders, the batch row and the recalculation commit together: a
  // failure leaves no partial batch, and the table's pages go to the log
  // once rather than once for the insert and again for the recalculation.
  const WiderPageCache wide_cache(*db);
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(*db));
  ASSIGN_OR_RETURN(auto stored, store_bill(*db, bill, last_component(args.file_path)));
  (void)recalc_all_orders(*db);
  // The answer is built after the commit, so its counts are reported for a batch that is really
  // stored.
  RETURN_IF_ERROR(tx.commit());
  Json out = Json::object();
  out["batch_id"] = stored.batch_id;
  out["success_rows"] = stored.success;
  out["skipped_dup"] = stored.skipped;
  out["refund_removed"] = stored.refunds;
  out["total_rows"] = stored.total;
  return out;
}

Result<Json> profit_list_batches(DbState& state) {
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto batches, list_import_batches(*db));
  Json arr = Json::array();
  for (const auto& b : batches) {
    Json o = Json::object();
    o["id"] = b.id;
    o["platform"] = b.platform;
    o["file_name"] = b.file_name;
    o["total_rows"] = b.total_rows;
    o["success_rows"] = b.success_rows;
    o["fail_rows"] = b.fail_rows;
    o["imported_at"] = b.imported_at;
    arr.push_back(std::move(o));
  }
  return arr;
}

Result<void> profit_delete_batch(DbState& state, std::int64_t batch_id) {
  auto db = state.lock();
  // An unknown batch id counts as success and skips the recalculation, so repeating a deletion
  // gives no error.
  if (!import_batch_exists(*db, batch_id)) return {};
  // The deletion comes first so that the recalculation works on what is left.
  RETURN_IF_ERROR(delete_import_batch(*db, batch_id));
  (void)recalc_all_orders(*db);
  return {};
}

}  // namespace velmora
