// ProviderRecord: one of the merchant's chat-model providers (a row of
// `model_providers`) as every chat feature receives it, and ProviderInput:
// what the settings page sends to save one.
//
// Plain values: copies are independent, a list owns its records. In a
// record, api_key is always the plain key; the column holds it sealed
// (util/key_protection, see chat/provider_keys.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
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

// What the settings page sends to save_provider.
struct ProviderInput {
  std::optional<std::string> id;  // none or "" creates a provider
  std::string name;
  std::string model_id;
  std::optional<std::string> api_key;
  std::string base_url;
  std::int64_t priority = 0;
  std::string modality;
  std::int64_t enabled = 0;
  std::int64_t is_offline = 0;
  std::int64_t token_limit_month = 0;
  std::int64_t rpm_limit = 0;
  double weight = 1.0;
};

}  // namespace velmora
