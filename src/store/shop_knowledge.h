// Shop knowledge: the shop's own facts and rules (compensations, promoted
// dishes, red lines, banned expressions, shop information) that the reply
// prompt reads when enabled is 1. "craft" entries come only from the seed.
//
// The functions lock DbState only around their own statements and may be
// called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/error.h"
#include "store/shop_knowledge_store.h"
#include "util/json.h"

namespace velmora {

// The record of save_shop_kb ("struct ShopKbInput").
struct ShopKbInput {
  std::optional<std::string> id;  // none or empty: a new entry
  std::string kind;
  std::optional<std::string> key;
  std::string value;
  std::int64_t enabled = 1;
};

// Reads the record from an object or a five-element array.
std::expected<ShopKbInput, std::string> deserialize_shop_kb_input(const Json& value);

// Returns every entry, ordered by kind and id.
Result<std::vector<ShopKbEntry>> list_shop_kb(DbState& state);
// Saves an entry and returns its id. An id that names no entry stores the
// entry as a new one under a new id, which is returned.
Result<std::string> save_shop_kb(DbState& state, const ShopKbInput& input);
// Deletes the entry with this id; no entry is no error.
Result<void> delete_shop_kb(DbState& state, std::string_view id);

// Appends the entries as a JSON array of ShopKbEntry objects.
void write_shop_kb_entries(std::string& out, const std::vector<ShopKbEntry>& entries);

}  // namespace velmora
