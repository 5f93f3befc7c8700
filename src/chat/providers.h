// The merchant's chat-model providers (rows of `model_providers`) as every
// chat feature receives them, the loader that reads them, and the usage
// counter that features bump after a successful call.
//
// A ProviderRecord is a plain value: copies are independent, a list owns its
// records. In a record, api_key is always the plain key; the column holds it
// sealed (util/key_protection) under the key file that sits beside the
// database file, i.e. in the application-data folder.
//
// Every function that takes a Database runs inside the caller's DbState lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "util/key_protection.h"

namespace velmora {

struct ProviderRecord {
  std::string id;
  std::string name;
  std::string model_id;
  std::optional<SecretString> api_key;  // plain key, wiped when the record goes; none for NULL or unopenable
  std::string base_url;
  std::int64_t priority = 0;
  std::string modality;  // "text" or "multimodal"
  std::int64_t enabled = 0;     // 1 = in use
  std::int64_t is_offline = 0;  // 1 = a local model server
  std::int64_t token_limit_month = 0;  // 0 or less: no limit
  std::int64_t token_used_month = 0;
  std::int64_t rpm_limit = 0;  // stored only
  double weight = 1.0;
  // Set when the stored key exists but cannot be opened (a database copied
  // from another account): a chat call through this provider fails with it.
  std::optional<AppError> key_error;
};

// Returns an independent copy of the record.
inline ProviderRecord clone_provider(const ProviderRecord& p) { return p; }

// Returns every row (or only rows with enabled = 1), ordered by priority.
// A column of an unexpected storage class fails the whole call (DbError); a
// stored key that cannot be opened does not: its record has no api_key and
// carries key_error.
Result<std::vector<ProviderRecord>> load_providers(Database& db, bool enabled_only);

// Adds a call's token count to the provider's token_used_month.
Result<void> add_token_usage(Database& db, std::string_view provider_id, std::int64_t tokens);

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
