// The provider settings: list, save and delete the merchant's chat-model
// providers, and test one of them through the router. Bodies lock DbState
// only around their statements; test_provider runs as a task and holds no
// lock during its chat call.
//
// Keys never leave in the clear: the list shows each key masked
// (mask_api_key), and a save that sends back exactly that mask keeps the
// stored key.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/provider_record.h"
#include "core/app.h"
#include "core/error.h"
#include "util/json.h"

namespace velmora {

// Returns the input read from a JSON object (by key) or an array of the
// twelve values, or the reader's description of the mismatch.
std::expected<ProviderInput, std::string> deserialize_provider_input(const Json& value);

// Returns every provider, ordered by priority.
Result<std::vector<ProviderRecord>> list_providers(DbState& state);

// Returns the page's JSON array of the records: thirteen keys each, the key
// masked (null when there is none or it cannot be opened).
Json providers_to_json(const std::vector<ProviderRecord>& providers);

// Checks and stores the input (update when it has an id, else insert);
// returns the provider's id.
Result<std::string> save_provider(DbState& state, const ProviderInput& input);

// Deletes the provider with this id (no error when there is none).
Result<void> delete_provider(DbState& state, std::string_view id);

// Sends a tiny fixed request to this provider alone; returns true when it
// answered. Records no token usage.
Task<Result<bool>> test_provider(DbState& state, std::string_view id);

}  // namespace velmora
