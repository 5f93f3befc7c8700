// The statements of `model_providers`: loading the providers (with their
// keys opened), the usage counter, and the rows the settings page saves and
// deletes.
//
// Every function runs on a connection the caller has locked (DbState).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/provider_record.h"
#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// Returns every row (or only rows with enabled = 1), ordered by priority.
// A column of an unexpected storage class fails the whole call (DbError); a
// stored key that cannot be opened does not: its record has no api_key and
// carries key_error.
Result<std::vector<ProviderRecord>> load_providers(Database& db, bool enabled_only);

// Adds a call's token count to the provider's token_used_month.
Result<void> add_token_usage(Database& db, std::string_view provider_id, std::int64_t tokens);

// Returns the api_key column of the provider as stored; none when there is
// no such provider or its key is NULL.
Result<std::optional<std::string>> stored_provider_key(Database& db, std::string_view id);

// Updates the provider *input.id from the input, with `key` as the api_key
// column (input.api_key is not used).
Result<void> update_provider_row(Database& db, const ProviderInput& input, const std::optional<std::string>& key,
                                 std::int64_t now);

// Inserts a provider under `id` from the input, with `key` as the api_key
// column and no tokens used.
Result<void> insert_provider_row(Database& db, std::string_view id, const ProviderInput& input,
                                 const std::optional<std::string>& key, std::int64_t now);

// Deletes the provider with this id (no error when there is none).
Result<void> delete_provider_row(Database& db, std::string_view id);

}  // namespace velmora
