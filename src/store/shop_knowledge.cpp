/*
 * Checks and saves shop knowledge entries and turns them from and into JSON. An entry from the
 * page passes through deserialize_shop_kb_input and then save_shop_kb, which chooses between
 * updating a row and inserting one; the SQL itself is in shop_knowledge_store.
 * write_shop_kb_entries serves both the listing and the data export.
 */
#include "store/shop_knowledge.h"

#include <nlohmann/json.hpp>

#include <array>

#include "core/record_fields.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

namespace {

// The kinds the page may save; "craft" entries come only from the seed.
constexpr std::array<std::string_view, 5> kSavableKinds = {"info", "comp", "promo", "redline", "blacklist"};

// The match is exact, so "craft" is refused and so is "Info".
bool is_savable_kind(std::string_view kind) {
  for (auto k : kSavableKinds)
    if (k == kind) return true;
  return false;
}

using ReadError = std::unexpected<std::string>;

// An absent key stays absent and is stored as NULL, while an empty one stays an empty text. The id
// is left out because the store functions take it separately.
ShopKbFields fields_of(const ShopKbInput& input) {
  ShopKbFields f;
  f.kind = input.kind;
  if (input.key) f.key = *input.key;
  f.value = input.value;
  f.enabled = input.enabled;
  return f;
}

Result<std::string> insert_entry(Database& db, const ShopKbInput& input, std::int64_t now) {
  std::string id = uuid_v4();
  RETURN_IF_ERROR(insert_shop_kb_entry(db, id, fields_of(input), now));
  return id;
}

}  // namespace

std::expected<ShopKbInput, std::string> deserialize_shop_kb_input(const Json& value) {
  auto fields = RecordFields::open(value, "struct ShopKbInput", {"id", "kind", "key", "value", "enabled"}, 5);
  if (!fields) return ReadError(fields.error());
  ShopKbInput in;
  // Each number is a position in the name list given to open. The first bad field ends the read,
  // so only one error is reported.
  auto id = fields->opt_text(0);
  if (!id) return ReadError(id.error());
  auto kind = fields->text(1);
  if (!kind) return ReadError(kind.error());
  auto key = fields->opt_text(2);
  if (!key) return ReadError(key.error());
  auto text = fields->text(3);
  if (!text) return ReadError(text.error());
  auto enabled = fields->i64(4);
  if (!enabled) return ReadError(enabled.error());
  in.id = std::move(*id);
  in.kind = std::move(*kind);
  in.key = std::move(*key);
  in.value = std::move(*text);
  in.enabled = *enabled;
  return in;
}

Result<std::vector<ShopKbEntry>> list_shop_kb(DbState& state) {
  auto db = state.lock();
  return list_shop_kb_entries(*db);
}

Result<std::string> save_shop_kb(DbState& state, const ShopKbInput& input) {
  if (!is_savable_kind(input.kind)) return fail(AppError::parse_error("类型不对"));
  if (is_blank(input.value)) return fail(AppError::parse_error("内容不能为空"));
  const std::int64_t now = unix_now();
  // One lock covers the update and the insert that may follow it, so no other holder of the lock
  // can change the entry in between.
  auto db = state.lock();
  if (!input.id || input.id->empty()) return insert_entry(*db, input, now);

  // SQLite counts a matched row as changed even if its values stay the same, so 0 means that the
  // id was not found.
  ASSIGN_OR_RETURN(const std::int64_t changed, update_shop_kb_entry(*db, *input.id, fields_of(input), now));
  // An id that names no entry (one deleted meanwhile, say) must not drop
  // what the merchant typed: it is kept as a new entry.
  if (changed == 0) return insert_entry(*db, input, now);
  return *input.id;
}

Result<void> delete_shop_kb(DbState& state, std::string_view id) {
  auto db = state.lock();
  return delete_shop_kb_entry(*db, id);
}

void write_shop_kb_entries(std::string& out, const std::vector<ShopKbEntry>& entries) {
  out += '[';
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ',';
    first = false;
    out += '{';
    json_write_str_field(out, true, "id", e.id);
    json_write_str_field(out, false, "kind", e.kind);
    // An entry without a key gets "key":null, so every object has the same five members.
    out += ",\"key\":";
    if (e.key)
      json_write_string(out, *e.key);
    else
      out += "null";
    json_write_str_field(out, false, "value", e.value);
    out += ",\"enabled\":" + std::to_string(e.enabled) + '}';
  }
  out += ']';
}

}  // namespace velmora
