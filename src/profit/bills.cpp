/*
 * Answers the profit commands for platform bills: import preview and confirm, batch list and
 * deletion, platform renaming and saved column maps. Preview and confirm share one path:
 * effective_field_map picks the column map, parse_with reads the file without the lock held, and
 * then the database is locked to compare or store the orders. Confirm and batch deletion change
 * which orders exist and so run recalc_all_orders afterwards. Functions given a DbState take its
 * lock themselves, while those given a Database rely on the caller's hold. The registration at the
 * end ties each command name to its function.
 */
#include "profit/bills.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <unordered_set>

#include "core/args.h"
#include "core/command_table.h"
#include "profit/recalc.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora {

namespace {

// Caps the rows shown, not the rows counted: a bill of 45 orders lists 20, while total_rows and
// the duplicate count cover all 45.
constexpr std::size_t kPreviewRows = 20;

// The map a parse runs with: the given one, else for a custom platform the
// one saved for it and the document type (read under the lock).
std::optional<FieldMap> effective_field_map(DbState& state, const BillImportArgs& args) {
  // A map in the request wins even when it is empty, and an empty one still keeps the saved map
  // from being loaded. Without a platform there is no key to look a saved map up by, and built-in
  // platforms have none because save_field_map refuses them.
  if (args.field_map || !args.platform || is_builtin_platform(*args.platform)) return args.field_map;
  auto db = state.lock();
  auto saved = load_field_map(*db, *args.platform, args.doc_type.value_or(""));
  // An empty result means nothing saved or nothing readable; either way the parser falls back on
  // the fields' aliases.
  if (saved.empty()) return std::nullopt;
  return saved;
}

Result<ParsedBill> parse_with(const BillImportArgs& args, std::optional<FieldMap> field_map) {
  // The map comes as its own parameter because it may be the saved one rather than args.field_map.
  BillOptions opts{args.platform, std::move(field_map), args.doc_type};
  return BillParser::parse(std::filesystem::path(args.file_path), opts);
}

std::string preview_items(const std::vector<OrderItem>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i].name;
    out += 'x';
    // Quantities are cut to whole numbers for display, so a dish with qty 2.7 shows as "x2". The
    // bound of 9.2e18 lies just under the largest 64-bit integer, since casting a larger double is
    // undefined; larger values and NaN go through std::to_string instead.
    double q = std::trunc(items[i].qty);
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
    // A field that no column serves keeps its key with a null value, so the entries have the same
    // shape whether mapped or not.
    o["source_column"] = e.source_column ? Json(*e.source_column) : Json(nullptr);
    o["required"] = e.required;
    arr.push_back(std::move(o));
  }
  return arr;
}

std::string last_component(const std::string& path) {
  // Drops the directories, so "bills/may.csv" gives "may.csv"; a path that ends in a separator has
  // an empty file name.
  auto name = std::filesystem::path(path).filename().string();
  return encode_utf8(collect_chars(name));
}

Json pairs_json(const FieldMap& pairs) {
  Json arr = Json::array();
  // Pairs become two-element arrays rather than object keys, which keeps their order and any
  // canonical field that occurs twice.
  for (const auto& [a, b] : pairs) arr.push_back(Json::array({a, b}));
  return arr;
}

std::string trimmed(std::string_view s) { return std::string(trim_ws(s)); }

}  // namespace

Result<void> save_field_map(Database& db, std::string_view platform_key, std::string_view platform_name,
                            const FieldMap& pairs, const std::optional<std::string>& doc_type) {
  if (is_builtin_platform(platform_key))
    return fail(AppError::invalid_input("系统平台（美团/淘宝闪购/微信小店/京东/抖音）不支持自定义字段映射"));
  // No document type is stored as an empty string, not as NULL, because "doc_type_key = ?2" would
  // never match a NULL row and the old map would not be replaced.
  const std::string type = doc_type.value_or("");
  ASSIGN_OR_RETURN(auto del,
                   db.prepare("DELETE FROM platform_field_maps WHERE platform_key = ?1 AND doc_type_key = ?2"));
  // Saving replaces the whole map of this platform and document type: pairs absent from the new
  // list are gone, and an empty list just clears the map. Maps of the same platform under other
  // document types stay.
  RETURN_IF_ERROR(del.bind(1, platform_key).bind(2, type).run());
  ASSIGN_OR_RETURN(auto ins,
                   db.prepare("INSERT INTO platform_field_maps (platform_key, platform_name, canonical_field, "
                              "source_column, created_at, doc_type_key) VALUES (?1,?2,?3,?4,?5,?6)"));
  // Taken once so that the rows of one save share the same created_at.
  const std::int64_t now = unix_now();
  for (const auto& [canonical, source] : pairs) {
    ins.reset();
    RETURN_IF_ERROR(ins.bind(1, platform_key)
                        .bind(2, platform_name)
                        .bind(3, canonical)
                        .bind(4, source)
                        .bind(5, now)
                        .bind(6, type)
                        .run());
  }
  return {};
}

FieldMap load_field_map(Database& db, std::string_view platform_key, const std::optional<std::string>& doc_type) {
  FieldMap out;
  auto st = db.prepare("SELECT canonical_field, source_column FROM platform_field_maps WHERE platform_key = ?1 AND "
                       "doc_type_key = ?2");
  // Errors are not reported from here: a failed prepare gives an empty map, a failed step ends the
  // loop with the pairs read so far, and a pair with an unreadable half is left out. Callers
  // therefore see a missing map and an unreadable one alike.
  if (!st) return out;
  st->bind(1, platform_key).bind(2, doc_type.value_or(""));
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    auto a = st->text(0);
    auto b = st->text(1);
    if (a && b) out.emplace_back(std::move(*a), std::move(*b));
  }
  return out;
}

Result<Json> profit_import_preview(DbState& state, const BillImportArgs& args) {
  // The map is looked up and the file parsed before the lock below is taken, so a long parse does
  // not hold up other users of the database.
  ASSIGN_OR_RETURN(auto bill, parse_with(args, effective_field_map(state, args)));
  std::unordered_set<std::string> stored;
  {
    auto db = state.lock();
    auto wrap = [&](const AppError& e) { return AppError::db_error("查询重复单失败: " + e.message); };
    auto st = db->prepare("SELECT order_id_platform FROM profit_orders WHERE platform = ?1");
    if (!st) return fail(wrap(st.error()));
    // Compares under the platform the parser settled on, since args.platform may be absent in a
    // preview.
    st->bind(1, bill.platform);
    auto r = st->for_each_row([&](Statement& s) -> Result<void> {
      ASSIGN_OR_RETURN(auto id, s.text(0));
      stored.insert(std::move(id));
      return {};
    });
    if (!r) return fail(wrap(r.error()));
  }
  std::int64_t dups = 0;
  // Runs over the whole bill, not just the previewed rows. It compares with the database only: a
  // number that occurs twice in the bill but is not stored adds nothing here, though the second
  // occurrence is skipped when the bill is stored.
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
  // The duplicates are announced as one more warning after the parser's own; they do not stop the
  // import.
  if (dups > 0) warnings.push_back("其中 " + i64_to_string(dups) + " 单已在库内，导入时会自动跳过（拒绝重复导入）");
  out["warnings"] = std::move(warnings);
  Json headers = Json::array();
  for (const auto& h : bill.headers) headers.push_back(h);
  out["headers"] = std::move(headers);
  out["mapping"] = mapping_json(bill.mapping);
  out["doc_type_key"] = bill.doc_type ? Json(*bill.doc_type) : Json(nullptr);
  Json missing = Json::array();
  // Lists the labels, not the canonical names, of required fields without a column. The preview
  // still succeeds, so the caller has to look at this list.
  for (const auto& e : bill.mapping)
    if (e.required && !e.source_column) missing.push_back(e.label);
  out["missing_required"] = std::move(missing);
  return out;
}

Result<StoredBill> store_bill(Database& db, const ParsedBill& bill, std::string_view file_name) {
  // A clock set before 1970 would give a negative time, which is stored as 0.
  const std::int64_t now = std::max<std::int64_t>(unix_now(), 0);
  StoredBill out;
  out.total = static_cast<std::int64_t>(bill.rows.size());
  ASSIGN_OR_RETURN(auto batch, db.prepare("INSERT INTO import_batches (platform, file_name, total_rows, "
                                          "success_rows, fail_rows, status, imported_at) VALUES "
                                          "(?1,?2,?3,0,0,'imported',?4)"));
  RETURN_IF_ERROR(batch.bind(1, bill.platform).bind(2, file_name).bind(3, out.total).bind(4, now).run());
  // Must be taken here: the order inserts below change the connection's last rowid, and both the
  // orders and the final update need the batch's id.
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
    // Readies the statement for new binds. It also has to come before items_json is refilled,
    // because the statement still points at that buffer from the round before.
    ins.reset();
    bill_items_json(r.items, items_json);
    // The texts are bound without a copy, which holds because `bill` and items_json outlive the
    // run of the statement. A temporary string must not be bound this way.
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
    // An insert that hit the unique index changes no row and raises no error, so this count is the
    // one sign of a duplicate. Read it before any other write on the connection.
    if (db.changes() == 0) {
      ++out.skipped;
      continue;
    }
    ++out.success;
    // Refunded orders are stored like the others and counted in success too, so the two numbers
    // overlap. A refunded order that was skipped is not counted.
    if (r.order_status == "refunded") ++out.refunds;
  }
  ASSIGN_OR_RETURN(auto upd, db.prepare("UPDATE import_batches SET success_rows=?1, fail_rows=?2 WHERE id=?3"));
  // Reached only when no insert failed, so skipped and success add up to total: 8 rows with 2
  // skipped and 6 new leave 8 - 2 - 6 = 0 failed rows.
  RETURN_IF_ERROR(upd.bind(1, out.success).bind(2, out.total - out.skipped - out.success).bind(3, out.batch_id).run());
  return out;
}

Result<Json> profit_import_confirm(DbState& state, const BillImportArgs& args) {
  // Without a map of its own the confirm parses as the preview did.
  ASSIGN_OR_RETURN(auto bill, parse_with(args, effective_field_map(state, args)));
  // The map is remembered only after the file has parsed with it, and only if the request itself
  // brought one, so a loaded map is not written back. It is saved before the import's transaction
  // begins and thus stays even if storing the orders fails, while a failed save does not stop the
  // import. The block ends the hold on the lock before it is taken again below.
  if (!is_builtin_platform(bill.platform) && args.field_map && !args.field_map->empty()) {
    auto db = state.lock();
    (void)save_field_map(*db, bill.platform, bill.platform, *args.field_map, bill.doc_type.value_or(""));
  }
  auto db = state.lock();
  // The orders, the batch row and the recalculation commit together: a
  // failure leaves no partial batch, and the table's pages go to the log
  // once rather than once for the insert and again for the recalculation.
  const WiderPageCache wide_cache(*db);
  // Declared after wide_cache and so destroyed before it: on an early return the transaction ends
  // while the cache setting is still in place.
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(*db));
  ASSIGN_OR_RETURN(auto stored, store_bill(*db, bill, last_component(args.file_path)));
  (void)recalc_all_orders(*db);
  RETURN_IF_ERROR(tx.commit());
  Json out = Json::object();
  out["batch_id"] = stored.batch_id;
  out["success_rows"] = stored.success;
  out["skipped_dup"] = stored.skipped;
  // Despite the key, nothing was removed: this is the number of refunded orders among the newly
  // stored ones. With 10 rows, 3 of them already stored and 2 of the new ones refunded, the answer
  // has success_rows 7, skipped_dup 3 and refund_removed 2.
  out["refund_removed"] = stored.refunds;
  out["total_rows"] = stored.total;
  return out;
}

Result<Json> profit_list_batches(DbState& state) {
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto st, db->prepare("SELECT id, platform, file_name, total_rows, success_rows, fail_rows, "
                                        "imported_at FROM import_batches ORDER BY imported_at DESC"));
  Json arr = Json::array();
  RETURN_IF_ERROR(st.for_each_row([&](Statement& s) -> Result<void> {
    Json o = Json::object();
    // Each value is read by its position in the SELECT, so a column added in the middle shifts the
    // indexes below. One unreadable value fails the whole list rather than leaving a gap in it.
    ASSIGN_OR_RETURN(o["id"], s.int64(0));
    ASSIGN_OR_RETURN(o["platform"], s.text(1));
    ASSIGN_OR_RETURN(o["file_name"], s.text(2));
    ASSIGN_OR_RETURN(o["total_rows"], s.int64(3));
    ASSIGN_OR_RETURN(o["success_rows"], s.int64(4));
    ASSIGN_OR_RETURN(o["fail_rows"], s.int64(5));
    ASSIGN_OR_RETURN(o["imported_at"], s.int64(6));
    arr.push_back(std::move(o));
    return {};
  }));
  return arr;
}

Result<void> profit_delete_batch(DbState& state, std::int64_t batch_id) {
  auto db = state.lock();
  {
    // An unknown batch is answered as success, which makes a repeated delete harmless and spares
    // the recalculation. A count that cannot be read ends the same way, with nothing deleted. The
    // block also finishes this statement before the deletes start.
    auto st = db->prepare("SELECT COUNT(*) FROM import_batches WHERE id=?1");
    if (!st) return {};
    st->bind(1, batch_id);
    auto more = st->step();
    if (!more || !*more) return {};
    auto n = st->int64(0);
    if (!n || *n == 0) return {};
  }
  ASSIGN_OR_RETURN(auto del_orders, db->prepare("DELETE FROM profit_orders WHERE batch_id=?1"));
  // Goes by the batch that inserted the order. If batch 1 stored an order and batch 2 skipped it
  // as a duplicate, deleting batch 2 leaves it and deleting batch 1 removes it, although batch 2
  // also contained it.
  RETURN_IF_ERROR(del_orders.bind(1, batch_id).run());
  ASSIGN_OR_RETURN(auto del_batch, db->prepare("DELETE FROM import_batches WHERE id=?1"));
  RETURN_IF_ERROR(del_batch.bind(1, batch_id).run());
  (void)recalc_all_orders(*db);
  return {};
}

Result<void> profit_save_platform_map(DbState& state, std::string_view key, std::string_view name,
                                      const FieldMap& pairs, const std::optional<std::string>& doc_type) {
  // Checked ahead of the lock so that a refusal needs no wait; save_field_map repeats the check
  // for its other callers.
  if (is_builtin_platform(key))
    return fail(AppError::invalid_input("系统平台（美团/淘宝闪购/微信小店/京东/抖音）不支持自定义字段映射"));
  auto db = state.lock();
  return save_field_map(*db, key, name, pairs, doc_type);
}

Result<Json> profit_list_platform_maps(DbState& state) {
  auto db = state.lock();
  std::vector<std::pair<std::string, std::string>> keys;
  // DISTINCT works on the pair, so a key saved under two names is listed twice. That can happen
  // because a save replaces the rows of one document type only: key "x" saved as "A" without a
  // type and as "B" with one gives two entries, both with the same doc_types and mappings.
  ASSIGN_OR_RETURN(auto st, db->prepare("SELECT DISTINCT platform_key, platform_name FROM platform_field_maps"));
  RETURN_IF_ERROR(st.for_each_row([&](Statement& s) -> Result<void> {
    ASSIGN_OR_RETURN(auto k, s.text(0));
    ASSIGN_OR_RETURN(auto n, s.text(1));
    keys.emplace_back(std::move(k), std::move(n));
    return {};
  }));
  Json arr = Json::array();
  for (const auto& [key, name] : keys) {
    Json types = Json::array();
    ASSIGN_OR_RETURN(auto t,
                     db->prepare("SELECT DISTINCT doc_type_key FROM platform_field_maps WHERE platform_key = ?1"));
    // The keys were gathered first, so the query over them is finished before these per-key
    // queries run. An empty string among the types stands for the map saved without a document
    // type.
    t.bind(1, key);
    RETURN_IF_ERROR(t.for_each_row([&](Statement& s) -> Result<void> {
      ASSIGN_OR_RETURN(auto v, s.text(0));
      types.push_back(std::move(v));
      return {};
    }));
    Json o = Json::object();
    o["platform_key"] = key;
    o["platform_name"] = name;
    o["doc_types"] = std::move(types);
    // Loads only the map saved without a document type. A key that has typed maps alone shows an
    // empty list here, next to its filled doc_types.
    o["mappings"] = pairs_json(load_field_map(*db, key, std::nullopt));
    arr.push_back(std::move(o));
  }
  return arr;
}

Result<void> profit_delete_platform_map(DbState& state, std::string_view key,
                                        const std::optional<std::string>& doc_type) {
  if (is_builtin_platform(key))
    return fail(AppError::invalid_input("系统平台（美团/淘宝闪购/微信小店/京东/抖音）不支持删除字段映射"));
  auto db = state.lock();
  // An absent and an empty document type both fall through to deleting every map of the platform.
  // This differs from saving and loading, where an empty type means just the map without one, so
  // that map cannot be deleted alone through this function.
  if (doc_type && !doc_type->empty()) {
    ASSIGN_OR_RETURN(auto st,
                     db->prepare("DELETE FROM platform_field_maps WHERE platform_key = ?1 AND doc_type_key = ?2"));
    return st.bind(1, key).bind(2, *doc_type).run();
  }
  ASSIGN_OR_RETURN(auto st, db->prepare("DELETE FROM platform_field_maps WHERE platform_key = ?1"));
  return st.bind(1, key).run();
}

Result<Json> profit_load_mapping(DbState& state) {
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto st, db->prepare("SELECT platform_from, platform_to FROM platform_mappings"));
  Json arr = Json::array();
  RETURN_IF_ERROR(st.for_each_row([&](Statement& s) -> Result<void> {
    ASSIGN_OR_RETURN(auto a, s.text(0));
    ASSIGN_OR_RETURN(auto b, s.text(1));
    // Uses the same two-element [from, to] arrays as pairs_json, so a caller can read both alike.
    arr.push_back(Json::array({a, b}));
    return {};
  }));
  return arr;
}

Result<void> profit_rename_platform(DbState& state, std::string_view from_raw, std::string_view to_raw) {
  // Trimmed before the checks, so a name of blanks counts as empty and " a " renames the rows
  // stored under "a".
  const std::string from = trimmed(from_raw), to = trimmed(to_raw);
  if (from.empty() || to.empty()) return fail(AppError::invalid_input("平台名不能为空"));
  // Comes before the built-in check, so renaming a built-in platform to itself succeeds and does
  // nothing.
  if (from == to) return {};
  // Only the old name is checked: a custom platform may be renamed to a built-in key, and its
  // orders then join that platform.
  if (is_builtin_platform(from))
    return fail(AppError::invalid_input("固定平台（美团/淘宝闪购/微信小店/京东/抖音团购）不允许改名"));
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto orders, db->prepare("UPDATE profit_orders SET platform=?1 WHERE platform=?2"));
  // Fails if both platforms hold an order with the same number, because the pair of platform and
  // number is unique. The batches and the mapping are then left as they were.
  RETURN_IF_ERROR(orders.bind(1, to).bind(2, from).run());
  ASSIGN_OR_RETURN(auto batches, db->prepare("UPDATE import_batches SET platform=?1 WHERE platform=?2"));
  RETURN_IF_ERROR(batches.bind(1, to).bind(2, from).run());
  std::int64_t count = 0;
  // If the count cannot be read it stays 0 and the rename goes on to the insert below.
  if (auto st = db->prepare("SELECT COUNT(*) FROM platform_mappings WHERE platform_from=?1")) {
    st->bind(1, from);
    if (auto more = st->step(); more && *more)
      if (auto n = st->int64(0)) count = *n;
  }
  // Keeps one row per old name with its latest target: after a to b, a later rename of a to c
  // turns the row (a, b) into (a, c) instead of adding a second one.
  if (count > 0) {
    ASSIGN_OR_RETURN(auto upd, db->prepare("UPDATE platform_mappings SET platform_to=?1 WHERE platform_from=?2"));
    return upd.bind(1, to).bind(2, from).run();
  }
  ASSIGN_OR_RETURN(
      auto ins,
      db->prepare("INSERT INTO platform_mappings (platform_from, platform_to, created_at) VALUES (?1,?2,?3)"));
  return ins.bind(1, from).bind(2, to).bind(3, unix_now()).run();
}

void register_profit_bill_commands(CommandList& table) {
  auto import_args = [](Args& a, bool platform_required) {
    BillImportArgs b;
    // Confirm insists on a platform, while preview may leave it out and let the parser answer for
    // it.
    if (platform_required)
      b.platform = a.text("platform");
    else
      b.platform = a.opt_text("platform");
    b.file_path = a.text("filePath");
    b.field_map = a.opt_pairs("fieldMap");
    b.doc_type = a.opt_text("docType");
    return b;
  };
  // The handlers outlive this function inside the table, so import_args is captured by value; a
  // reference to the local lambda would dangle.
  table.push_back({"profit_import_preview", RunOn::CallingThread, [import_args](Args& a) {
                     auto& st = a.state();
                     auto b = import_args(a, false);
                     // The getters hand back plain values and leave any error to failed(), so one
                     // check after the last getter covers them all. It has to come before the
                     // values are used, and an argument added later must be read above it.
                     if (a.failed()) return a.failure_answer();
                     return to_answer(profit_import_preview(st, b));
                   }});
  table.push_back({"profit_import_confirm", RunOn::CallingThread, [import_args](Args& a) {
                     auto& st = a.state();
                     auto b = import_args(a, true);
                     if (a.failed()) return a.failure_answer();
                     return to_answer(profit_import_confirm(st, b));
                   }});
  table.push_back({"profit_list_batches", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     if (a.failed()) return a.failure_answer();
                     return to_answer(profit_list_batches(st));
                   }});
  table.push_back({"profit_delete_batch", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     // An id that no batch has is not an argument error; profit_delete_batch
                     // answers it as success.
                     auto id = a.integer("batchId");
                     if (a.failed()) return a.failure_answer();
                     return to_answer(profit_delete_batch(st, id));
                   }});
  table.push_back({"profit_rename_platform", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto from = a.text("from");
                     auto to = a.text("to");
                     if (a.failed()) return a.failure_answer();
                     return to_answer(profit_rename_platform(st, from, to));
                   }});
  table.push_back({"profit_load_mapping", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     if (a.failed()) return a.failure_answer();
                     return to_answer(profit_load_mapping(st));
                   }});
  table.push_back({"profit_save_platform_map", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto key = a.text("platformKey");
                     auto name = a.text("platformName");
                     // The map is required here, unlike the optional fieldMap of an import,
                     // because a missing list taken as empty would clear the saved one.
                     auto pairs = a.pairs("mappings");
                     auto doc = a.opt_text("docType");
                     if (a.failed()) return a.failure_answer();
                     return to_answer(profit_save_platform_map(st, key, name, pairs, doc));
                   }});
  table.push_back({"profit_list_platform_maps", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     if (a.failed()) return a.failure_answer();
                     return to_answer(profit_list_platform_maps(st));
                   }});
  table.push_back({"profit_delete_platform_map", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto key = a.text("platformKey");
                     // Leaving docType out widens the deletion to all maps of the platform, so it
                     // must stay optional and be passed on as absent.
                     auto doc = a.opt_text("docType");
                     if (a.failed()) return a.failure_answer();
                     return to_answer(profit_delete_platform_map(st, key, doc));
                   }});
}

}  // namespace velmora
