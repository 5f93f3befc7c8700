/*
 * Saves, lists and deletes the field maps of custom platforms and renames platforms in the stored
 * orders, refusing to map, delete or rename a built-in one. The command bodies check their input
 * first, then lock DbState and keep the lock until they return, so a refused request reaches no
 * statement. save_field_map and load_field_map work on a connection whose lock the caller already
 * holds.
 */
#include "profit/platform_maps.h"

#include <nlohmann/json.hpp>

#include "profit/bill_store.h"
#include "profit/field_map_store.h"
#include "util/text.h"

namespace velmora {

namespace {

// Each pair becomes a two-element array, so the answer keeps the order in which the map iterates.
Json pairs_json(const FieldMap& pairs) {
  Json arr = Json::array();
  for (const auto& [a, b] : pairs) arr.push_back(Json::array({a, b}));
  return arr;
}

std::string trimmed(std::string_view s) { return std::string(trim_ws(s)); }

}  // namespace

Result<void> save_field_map(Database& db, std::string_view platform_key, std::string_view platform_name,
                            const FieldMap& pairs, const std::optional<std::string>& doc_type) {
  if (is_builtin_platform(platform_key))
    return fail(AppError::invalid_input("系统平台（美团/淘宝闪购/微信小店/京东/抖音）不支持自定义字段映射"));
  // A missing document type is stored as "", the same key load_field_map reads for a missing type.
  return replace_field_map_rows(db, platform_key, platform_name, pairs, doc_type.value_or(""));
}

FieldMap load_field_map(Database& db, std::string_view platform_key, const std::optional<std::string>& doc_type) {
  return read_field_map_or_empty(db, platform_key, doc_type.value_or(""));
}

Result<void> profit_save_platform_map(DbState& state, std::string_view key, std::string_view name,
                                      const FieldMap& pairs, const std::optional<std::string>& doc_type) {
  // Repeats the check in save_field_map so that a built-in key is refused before the lock is
  // taken.
  if (is_builtin_platform(key))
    return fail(AppError::invalid_input("系统平台（美团/淘宝闪购/微信小店/京东/抖音）不支持自定义字段映射"));
  auto db = state.lock();
  return save_field_map(*db, key, name, pairs, doc_type);
}

Result<Json> profit_list_platform_maps(DbState& state) {
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto keys, field_map_platforms(*db));
  Json arr = Json::array();
  for (const auto& [key, name] : keys) {
    ASSIGN_OR_RETURN(auto doc_types, field_map_doc_types(*db, key));
    Json types = Json::array();
    for (auto& t : doc_types) types.push_back(std::move(t));
    Json o = Json::object();
    o["platform_key"] = key;
    o["platform_name"] = name;
    o["doc_types"] = std::move(types);
    // Lists the pairs saved under the type ""; maps of other types show up here by their names in
    // doc_types. A failed read gives an empty list, whereas a failure in the two queries above
    // ends the command.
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
  // An absent type and "" both go on as no type at all.
  std::optional<std::string_view> one_type;
  if (doc_type && !doc_type->empty()) one_type = *doc_type;
  return delete_field_map_rows(*db, key, one_type);
}

Result<Json> profit_load_mapping(DbState& state) {
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto renames, platform_renames(*db));
  Json arr = Json::array();
  for (const auto& [a, b] : renames) arr.push_back(Json::array({a, b}));
  return arr;
}

Result<void> profit_rename_platform(DbState& state, std::string_view from_raw, std::string_view to_raw) {
  // Trimming comes before the checks, so a name of blanks counts as empty and a change in outer
  // blanks alone ends as a successful no-op.
  const std::string from = trimmed(from_raw), to = trimmed(to_raw);
  if (from.empty() || to.empty()) return fail(AppError::invalid_input("平台名不能为空"));
  if (from == to) return {};
  if (is_builtin_platform(from))
    return fail(AppError::invalid_input("固定平台（美团/淘宝闪购/微信小店/京东/抖音团购）不允许改名"));
  auto db = state.lock();
  RETURN_IF_ERROR(rename_orders_platform(*db, from, to));
  // A name that already has a rename entry gets that entry changed; otherwise a new one is added.
  if (has_platform_rename(*db, from)) return update_platform_rename(*db, from, to);
  return insert_platform_rename(*db, from, to);
}

}  // namespace velmora
