/*
 * Subtracts the dish list from the sold item names, comparing normalized keys but returning the
 * trimmed spelling found in the orders. Order items that do not parse or lack a usable name are
 * skipped, while a failed read of either list ends the call with its error. Two spellings that
 * share a key are both returned when no dish has that key.
 */
#include "profit/unrecorded_dishes.h"

#include <nlohmann/json.hpp>

#include <set>

#include "profit/dish_names.h"
#include "profit/dish_store.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora {

Result<std::vector<std::string>> unrecorded_dishes(Database& db) {
  std::set<std::string> recorded;
  {
    ASSIGN_OR_RETURN(auto names, dish_names(db));
    for (const auto& name : names) recorded.insert(normalize_dish_name(name));
  }
  // std::set orders by unsigned bytes, a prefix before its extensions.
  std::set<std::string> sold;
  {
    ASSIGN_OR_RETURN(auto orders, unrefunded_items_json(db));
    for (const auto& items : orders) {
      if (items.starts_with("\xEF\xBB\xBF")) continue;  // a byte-order mark is not JSON text
      auto doc = json_parse(items);
      if (!doc || !doc->is_array()) continue;
      for (const auto& e : *doc) {
        if (!e.is_object()) continue;
        const Json* name = json_object_get(e, "name");
        if (!name || !name->is_string()) continue;
        const std::string_view trimmed = trim_ws(name->get_ref<const std::string&>());
        if (trimmed.empty() || is_not_dish_name(trimmed)) continue;
        // The set stores its own copy, because trimmed points into doc, which ends with this
        // iteration.
        sold.emplace(trimmed);
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& name : sold)
    if (!recorded.contains(normalize_dish_name(name))) out.push_back(name);
  return out;
}

}  // namespace velmora
