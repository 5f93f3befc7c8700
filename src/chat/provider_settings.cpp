/*
 * Carries provider settings between JSON and the table, and tries one provider through the router.
 * Incoming JSON becomes a ProviderInput, which is checked, given its key column and written as an
 * update or an insert; outgoing records become JSON with masked keys. Because the page gets back
 * only a mask, saving compares the incoming key with the mask of the stored one before deciding
 * what to write. Each database step takes the DbState lock itself, so callers must not already
 * hold it if that lock is not recursive.
 */
#include "chat/provider_settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "chat/providers.h"
#include "chat/router.h"
#include "util/key_protection.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

namespace {

// The position of each name is the index that read_fields passes to its getter, and also the
// element position in the array form. Moving a name here means changing those indexes, and it
// changes which arrays are accepted.
constexpr std::array<std::string_view, 12> kInputKeys = {
    "id",       "name",    "model_id",   "api_key",           "base_url",  "priority",
    "modality", "enabled", "is_offline", "token_limit_month", "rpm_limit", "weight",
};

using ReadError = std::unexpected<std::string>;

// Reads the twelve fields, each from the getter's value (nullptr = missing).
template <typename Get>
std::expected<ProviderInput, std::string> read_fields(Get get) {
  ProviderInput in;
  // Guards the required fields: the helpers below dereference the pointer, so a missing field has
  // to become an error here first.
  auto need = [&](std::size_t i) -> std::expected<const Json*, std::string> {
    const Json* v = get(i);
    if (!v) return ReadError("missing field `" + std::string(kInputKeys[i]) + "`");
    return v;
  };
  auto text = [&](std::size_t i, std::string& out) -> std::expected<void, std::string> {
    auto v = need(i);
    if (!v) return ReadError(v.error());
    auto s = json_to_string(**v);
    if (!s) return ReadError(s.error());
    out = std::move(*s);
    return {};
  };
  auto integer = [&](std::size_t i, std::int64_t& out) -> std::expected<void, std::string> {
    auto v = need(i);
    if (!v) return ReadError(v.error());
    auto n = json_to_i64(**v);
    if (!n) return ReadError(n.error());
    out = *n;
    return {};
  };
  // The id (0) and the api_key (3) skip the missing-field check and go straight to the optional
  // reader. Fields are read in index order and the first failure ends the read, so an input with
  // several mistakes reports just the earliest one.
  auto id = read_optional_string(get(0));
  if (!id) return ReadError(id.error());
  in.id = std::move(*id);
  if (auto r = text(1, in.name); !r) return ReadError(r.error());
  if (auto r = text(2, in.model_id); !r) return ReadError(r.error());
  auto key = read_optional_string(get(3));
  if (!key) return ReadError(key.error());
  in.api_key = std::move(*key);
  if (auto r = text(4, in.base_url); !r) return ReadError(r.error());
  if (auto r = integer(5, in.priority); !r) return ReadError(r.error());
  if (auto r = text(6, in.modality); !r) return ReadError(r.error());
  if (auto r = integer(7, in.enabled); !r) return ReadError(r.error());
  if (auto r = integer(8, in.is_offline); !r) return ReadError(r.error());
  if (auto r = integer(9, in.token_limit_month); !r) return ReadError(r.error());
  if (auto r = integer(10, in.rpm_limit); !r) return ReadError(r.error());
  auto w = need(11);
  if (!w) return ReadError(w.error());
  auto weight = json_to_f64(**w);
  if (!weight) return ReadError(weight.error());
  in.weight = *weight;
  return in;
}

// Returns the column value to store for the input's key. A key equal to the
// mask of the key stored for this id keeps the stored key.
Result<std::optional<std::string>> key_column_for(Database& db, const ProviderInput& input, bool update) {
  // Only an update that brings a key can be sending back a mask. With no key in the input the
  // fall-through below yields none, so the update sets the column to NULL instead of keeping the
  // old key.
  if (update && input.api_key) {
    ASSIGN_OR_RETURN(auto stored, stored_provider_key(db, *input.id));
    if (stored) {
      auto plain = open_stored_key(db, *stored);  // a key that cannot be opened is simply replaced
      if (plain && mask_api_key(*plain) == *input.api_key) {
        // An already sealed value goes back unchanged, without being sealed again. A stored key
        // still in plain form is sealed now, so saving the settings untouched also converts it.
        if (is_protected_secret(*stored)) return stored;
        return protect_api_key(db, std::optional<std::string>(std::move(*plain)));
      }
    }
  }
  // Reached for an insert, a cleared key, a new key, or an update whose stored key is absent,
  // cannot be opened or has a different mask.
  return protect_api_key(db, input.api_key);
}

}  // namespace

std::expected<ProviderInput, std::string> deserialize_provider_input(const Json& value) {
  if (value.is_object()) {
    // Names outside kInputKeys are never looked up, so extra members of the object are ignored.
    return read_fields([&](std::size_t i) { return json_object_get(value, kInputKeys[i]); });
  }
  if (value.is_array()) {
    // The length must match exactly before any element is read, which keeps the indexes 0 to 11
    // within the array.
    if (value.size() != kInputKeys.size())
      return ReadError("invalid length " + std::to_string(value.size()) +
                       ", expected struct ProviderInput with 12 elements");
    return read_fields([&](std::size_t i) -> const Json* { return &value[i]; });
  }
  return ReadError("invalid type: " + json_describe(value) + ", expected struct ProviderInput");
}

Result<std::vector<ProviderRecord>> list_providers(DbState& state) {
  auto db = state.lock();
  return load_providers(*db, false);
}

Json providers_to_json(const std::vector<ProviderRecord>& providers) {
  Json out = Json::array();
  for (const auto& p : providers) {
    Json o = Json::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["model_id"] = p.model_id;
    // A record whose key could not be opened has no api_key, so it gives null here just like one
    // with no key; key_error is not part of the JSON.
    o["api_key"] = p.api_key ? Json(mask_api_key(*p.api_key)) : Json(nullptr);
    o["base_url"] = p.base_url;
    o["priority"] = p.priority;
    o["modality"] = p.modality;
    o["enabled"] = p.enabled;
    o["is_offline"] = p.is_offline;
    o["token_limit_month"] = p.token_limit_month;
    o["token_used_month"] = p.token_used_month;
    o["rpm_limit"] = p.rpm_limit;
    o["weight"] = p.weight;
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::string> save_provider(DbState& state, const ProviderInput& input) {
  // The input checks run before the lock is taken, so a rejected form never touches the database.
  if (is_blank(input.name)) return fail(AppError::parse_error("给这个 AI 起个名字先"));
  if (is_blank(input.base_url)) return fail(AppError::parse_error("地址不能为空"));
  if (is_blank(input.model_id)) return fail(AppError::parse_error("模型 ID 不能为空"));
  if (input.modality != "text" && input.modality != "multimodal")
    return fail(AppError::parse_error("类型只能是 text 或 multimodal"));
  const std::int64_t now = unix_now();
  // An empty id counts as no id. key_column_for and update_provider_row dereference input.id on
  // the strength of this flag.
  const bool update = input.id && !input.id->empty();

  // One lock covers both reading the stored key and writing the row, so the key that was compared
  // with the mask is still the one being replaced.
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto key, key_column_for(*db, input, update));
  if (update) {
    RETURN_IF_ERROR(update_provider_row(*db, input, key, now));
    return *input.id;
  }
  std::string id = uuid_v4();
  RETURN_IF_ERROR(insert_provider_row(*db, id, input, key, now));
  return id;
}

Result<void> delete_provider(DbState& state, std::string_view id) {
  auto db = state.lock();
  return delete_provider_row(*db, id);
}

Task<Result<bool>> test_provider(DbState& state, std::string_view id) {
  std::vector<ProviderRecord> all;
  {
    // The inner block ends the lock before the network call. The records in `all` are copies, so
    // they stay usable after the lock is gone.
    auto db = state.lock();
    CO_ASSIGN_OR_RETURN(all, load_providers(*db, false));
  }
  auto found = std::find_if(all.begin(), all.end(), [&](const ProviderRecord& p) { return p.id == id; });
  if (found == all.end()) co_return fail(AppError::parse_error("没找到这个 AI 配置"));

  ChatRequest request;
  // Explicit sampling takes precedence over the router's values for ProviderTest, which are 0.2,
  // 60 and 0.9.
  request.sampling = SamplingParams{0.0f, 8, 0.9f};
  request.system_prompt = "你是测试助手，只回复 ok 两个字。";
  request.user_text = "ping";
  request.route_mode = "ordered_fallback";
  // With a single provider in the request there is no other one to fall back to, so a success can
  // come only from the provider under test.
  request.providers.push_back(clone_provider(*found));
  request.kind = TaskKind::ProviderTest;
  CO_RETURN_IF_ERROR(co_await route_chat_async(request));
  co_return true;
}

}  // namespace velmora
