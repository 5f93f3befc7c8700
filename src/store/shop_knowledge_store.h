// The statements over shop knowledge (`shop_kb`): the shop's facts and rules
// the page manages and the reply prompt reads. The reading functions are open
// to other areas (the reply prompt and the data export); writing belongs to
// this area.
//
// Every function takes the open connection; the caller holds the DbState lock
// for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// One stored entry, as listed and exported.
struct ShopKbEntry {
  std::string id;
  std::string kind;
  std::optional<std::string> key;
  std::string value;
  std::int64_t enabled = 1;
};

// The select list that read_shop_kb_row expects (columns 0..4).
inline constexpr std::string_view kShopKbSelectList = "SELECT id, kind, key, value, enabled";

// Returns the entry in the current row (id, kind, key, value, enabled), or
// DbError for a value of the wrong storage class.
Result<ShopKbEntry> read_shop_kb_row(const Statement& row);

// Returns every entry, ordered by kind and id.
Result<std::vector<ShopKbEntry>> list_shop_kb_entries(Database& db);

// Returns the kind and value of every enabled entry, in table order.
Result<std::vector<std::pair<std::string, std::string>>> read_enabled_shop_kb(Database& db);

// The columns an entry is saved with.
struct ShopKbFields {
  std::string_view kind;
  std::optional<std::string_view> key;
  std::string_view value;
  std::int64_t enabled = 1;
};

// Inserts a new entry under `id`, created and updated at `now`.
Result<void> insert_shop_kb_entry(Database& db, std::string_view id, const ShopKbFields& fields, std::int64_t now);
// Updates the entry with this id; returns the number of entries changed (0 or 1).
Result<std::int64_t> update_shop_kb_entry(Database& db, std::string_view id, const ShopKbFields& fields,
                                          std::int64_t now);
// Deletes the entry with this id; no entry is no error.
Result<void> delete_shop_kb_entry(Database& db, std::string_view id);

}  // namespace velmora
