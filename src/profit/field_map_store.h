// The stored field maps of custom bill platforms (which source column feeds
// which canonical field, per platform key and document type) and the
// platform renames the merchant made.
//
// Every function takes the connection under the caller's hold of the DbState
// lock and never locks itself; statement failures come back as DbError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "profit/bill_parser.h"

namespace velmora {

// Replaces the pairs of (platform key, document type); no check of the key.
Result<void> replace_field_map_rows(Database& db, std::string_view platform_key, std::string_view platform_name,
                                    const FieldMap& pairs, std::string_view doc_type);

// The saved pairs of (platform key, document type or ""). A read that fails
// gives the pairs read before it, none when the statement cannot be
// prepared: a custom platform without a readable map parses without one.
FieldMap read_field_map_or_empty(Database& db, std::string_view platform_key, std::string_view doc_type);

// Returns each (platform key, platform name) that has saved pairs.
Result<std::vector<std::pair<std::string, std::string>>> field_map_platforms(Database& db);

// Returns the document types saved for the platform key.
Result<std::vector<std::string>> field_map_doc_types(Database& db, std::string_view platform_key);

// Deletes the pairs of one document type of the platform key, or of all its
// document types when `doc_type` is none.
Result<void> delete_field_map_rows(Database& db, std::string_view platform_key,
                                   const std::optional<std::string_view>& doc_type);

// Returns every (from, to) platform rename.
Result<std::vector<std::pair<std::string, std::string>>> platform_renames(Database& db);

// True when a rename from `from` is stored. A count that cannot be read is
// taken as none, and a new rename row is then inserted.
bool has_platform_rename(Database& db, std::string_view from);

// Points the stored rename from `from` at `to`.
Result<void> update_platform_rename(Database& db, std::string_view from, std::string_view to);

// Stores a new rename from `from` to `to`.
Result<void> insert_platform_rename(Database& db, std::string_view from, std::string_view to);

}  // namespace velmora
