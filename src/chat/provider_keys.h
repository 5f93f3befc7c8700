// The provider keys at rest: each api_key column holds the key sealed
// (util/key_protection) under the key file that sits beside the database
// file, i.e. in the application-data folder; the page sees keys only masked.
//
// Functions that take a Database run inside the caller's DbState lock; they
// read only the database's file name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// Returns the folder that holds the key file of this database: the folder of
// its main file. DbError for a database without a file.
Result<std::filesystem::path> provider_key_dir(Database& db);

// Returns the plain key of a stored api_key value (sealed or not); DbError
// when a sealed value cannot be opened here.
Result<std::string> open_stored_key(Database& db, std::string_view stored);

// Returns the column form of a key: sealed, or none for none.
Result<std::optional<std::string>> protect_api_key(Database& db, const std::optional<std::string>& plain);

// Returns the key as the page may see it: its first 3 and last 4 characters
// around "****", or one star per character when it has 8 characters or fewer.
std::string mask_api_key(std::string_view key);

}  // namespace velmora
