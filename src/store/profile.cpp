/*
 * Sits between the page's JSON and the one stored profile row. deserialize_store_profile turns the
 * JSON into a record, save_store_profile checks it and settles its code, and write_store_profile
 * turns a record back into JSON under the same four names. The SQL is left to profile_store,
 * called with the DbState lock held.
 */
#include "store/profile.h"

#include <nlohmann/json.hpp>

#include "core/record_fields.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

namespace {

using ReadError = std::unexpected<std::string>;

// Returns "SHOP_" and the 32 hexadecimal digits of a new version-4 UUID.
std::string new_store_code() {
  std::string hex = uuid_v4();
  std::erase(hex, '-');
  return "SHOP_" + hex;
}

}  // namespace

std::expected<StoreProfile, std::string> deserialize_store_profile(const Json& value) {
  auto fields = RecordFields::open(value, "struct StoreProfile", {"store_code", "store_name", "platforms", "note"}, 4);
  if (!fields) return ReadError(fields.error());
  StoreProfile p;
  // The targets stand in the order of the names given to open, so index i means the same field in
  // both lists.
  std::string* out[] = {&p.store_code, &p.store_name, &p.platforms, &p.note};
  for (std::size_t i = 0; i < 4; ++i) {
    auto s = fields->text(i);
    if (!s) return ReadError(s.error());
    *out[i] = std::move(*s);
  }
  return p;
}

Result<std::optional<StoreProfile>> get_store_profile(DbState& state) {
  auto db = state.lock();
  return read_store_profile(*db);
}

Result<void> save_store_profile(DbState& state, const StoreProfile& profile) {
  if (is_blank(profile.store_name)) return fail(AppError::invalid_input("门店名称不能为空"));
  auto db = state.lock();
  // Only the code is trimmed: " A1 " is stored as "A1", and a code of spaces counts as blank. The
  // other fields are stored as given.
  std::string code(trim_ws(profile.store_code));
  if (code.empty()) code = new_store_code();
  const std::int64_t now = unix_now();
  return upsert_store_profile(*db, code, profile, now);
}

void write_store_profile(std::string& out, const std::optional<StoreProfile>& profile) {
  if (!profile) {
    out += "null";
    return;
  }
  out += '{';
  json_write_str_field(out, true, "store_code", profile->store_code);
  json_write_str_field(out, false, "store_name", profile->store_name);
  json_write_str_field(out, false, "platforms", profile->platforms);
  json_write_str_field(out, false, "note", profile->note);
  out += '}';
}

}  // namespace velmora
