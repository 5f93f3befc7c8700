// The store profile (the one row that describes the merchant's shop) and
// the registration of the store commands: profile, reply templates,
// template packs, shop knowledge and the data export.
//
// The functions lock DbState only around their own statements and may be
// called from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/error.h"
#include "util/json.h"

namespace velmora {

// The record of the profile, as answered, saved ("struct StoreProfile") and exported.
struct StoreProfile {
  std::string store_code;
  std::string store_name;
  std::string platforms;
  std::string note;
};

// The statement that reads the profile row (columns in record order).
inline constexpr std::string_view kSelectStoreProfile =
    "SELECT store_code, store_name, platforms, note FROM store_profile WHERE id = 1";

// Reads the record from an object or a four-string array.
std::expected<StoreProfile, std::string> deserialize_store_profile(const Json& value);

// Returns the profile, or none before the first save.
Result<std::optional<StoreProfile>> get_store_profile(DbState& state);
// Replaces the profile (keeping the time of the first save). A blank code
// gets a new "SHOP_" code.
Result<void> save_store_profile(DbState& state, const StoreProfile& profile);

// Reads the profile from a statement that runs kSelectStoreProfile.
Result<std::optional<StoreProfile>> read_store_profile(Statement& st);
// Appends the profile as a JSON object, or null.
void write_store_profile(std::string& out, const std::optional<StoreProfile>& profile);

}  // namespace velmora
