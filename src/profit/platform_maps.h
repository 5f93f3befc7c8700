// The merchant's own bill platforms: the saved field maps that tell the bill
// reader which column of a custom platform's file feeds which field, and the
// renaming of a platform across the stored orders.
//
// Functions taking Database& run under the caller's hold of the DbState
// lock; those taking DbState& lock it around their statements.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/error.h"
#include "db/connection.h"
#include "profit/bill_parser.h"
#include "util/json.h"

namespace velmora {

// Replaces the saved map of (platform key, document type or ""); refused for
// a built-in key. The caller holds the lock.
Result<void> save_field_map(Database& db, std::string_view platform_key, std::string_view platform_name,
                            const FieldMap& pairs, const std::optional<std::string>& doc_type);
// The saved pairs of (platform key, document type or ""); empty on any failure.
FieldMap load_field_map(Database& db, std::string_view platform_key, const std::optional<std::string>& doc_type);

// Command bodies; JSON answers keep the documented key order.
Result<void> profit_save_platform_map(DbState& state, std::string_view key, std::string_view name,
                                      const FieldMap& pairs, const std::optional<std::string>& doc_type);
Result<Json> profit_list_platform_maps(DbState& state);
Result<void> profit_delete_platform_map(DbState& state, std::string_view key,
                                        const std::optional<std::string>& doc_type);
Result<Json> profit_load_mapping(DbState& state);
Result<void> profit_rename_platform(DbState& state, std::string_view from, std::string_view to);

}  // namespace velmora
