// What the reply system prompt reads: the enabled shop knowledge by kind
// (from the store area's shop-knowledge store), the merchant's approved
// replies and the store templates of a main type.
//
// Every function runs on the connection of a DbState guard the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// The enabled shop knowledge sorted for replies; values as stored.
struct ShopKbSections {
  std::vector<std::string> comp;
  std::vector<std::string> promo;
  std::vector<std::string> redline;
  std::vector<std::string> blacklist;
  std::vector<std::string> info;
};

// One store template row.
struct StoreTemplateRow {
  std::string kind;
  std::string value;
  std::int64_t locked = 0;
};

// Returns the values of the enabled shop knowledge entries by kind (comp,
// promo, redline, blacklist, info; other kinds dropped), or DbError.
Result<ShopKbSections> load_shop_kb_sections(Database& db);

// Returns the texts of at most `max_kept` of the newest `limit` library
// replies whose main type is `main_type` (any type when it is empty),
// newest first; rows whose columns cannot be read are left out, and no row
// is read once `max_kept` are kept.
Result<std::vector<std::string>> read_recent_library_replies(Database& db, std::int64_t limit,
                                                             std::string_view main_type, std::size_t max_kept);

// Returns the store templates of `main_type` and the general ones (kind ''),
// locked first; rows whose columns cannot be read are left out.
Result<std::vector<StoreTemplateRow>> read_store_templates(Database& db, std::string_view main_type);

}  // namespace velmora
