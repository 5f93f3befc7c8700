// The store profile: reading the record the page saves, saving it (a blank
// code gets a new one) and writing it as JSON.
//
// The functions lock DbState only around their own statements and may be
// called from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/error.h"
#include "store/profile_store.h"
#include "util/json.h"

namespace velmora {

// Reads the record from an object or a four-string array.
std::expected<StoreProfile, std::string> deserialize_store_profile(const Json& value);

// Returns the profile, or none before the first save.
Result<std::optional<StoreProfile>> get_store_profile(DbState& state);
// Replaces the profile (keeping the time of the first save). A blank code
// gets a new "SHOP_" code.
Result<void> save_store_profile(DbState& state, const StoreProfile& profile);

// Appends the profile as a JSON object, or null.
void write_store_profile(std::string& out, const std::optional<StoreProfile>& profile);

}  // namespace velmora
