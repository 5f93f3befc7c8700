// The store profile row (`store_profile`, id 1): the one record that
// describes the merchant's shop. Reading it is open to other areas (the reply
// prompt and the data export read the profile); writing belongs to this area.
//
// Every function takes the open connection; the caller holds the DbState lock
// for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// The record of the profile, as answered, saved ("struct StoreProfile") and exported.
struct StoreProfile {
  std::string store_code;
  std::string store_name;
  std::string platforms;
  std::string note;
};

// Returns the profile, or none before the first save.
Result<std::optional<StoreProfile>> read_store_profile(Database& db);

// Writes the profile under `store_code`; the time of the first save is kept.
Result<void> upsert_store_profile(Database& db, std::string_view store_code, const StoreProfile& profile,
                                  std::int64_t now);

}  // namespace velmora
