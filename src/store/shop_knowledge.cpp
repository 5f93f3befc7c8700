#include "store/shop_knowledge.h"

#include <nlohmann/json.hpp>

#include <array>

#include "core/record_fields.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

namespace {

constexpr std::string_view kListShopKb = "SELECT id,kind,key,value,enabled FROM shop_kb ORDER BY kind,id";
constexpr std::string_view kUpdateShopKb =
    "UPDATE shop_kb SET kind=?1,key=?2,value=?3,enabled=?4,updated_at=?5 WHERE id=?6";
constexpr std::string_view kInsertShopKb =
    "INSERT INTO shop_kb (id,kind,key,value,enabled,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7)";
constexpr std::string_view kDeleteShopKb = "DELETE FROM shop_kb WHERE id = ?1";

// The kinds the page may save; "craft" entries come only from the seed.
constexpr std::array<std::string_view, 5> kSavableKinds = {"info", "comp", "promo", "redline", "blacklist"};

bool is_savable_kind(std::string_view kind) {
  for (auto k : kSavableKinds)
    if (k == kind) return true;
  return false;
}

using ReadError = std::unexpected<std::string>;

Result<std::string> insert_entry(Database& db, const ShopKbInput& input, std::int64_t now) {
  std::string id = uuid_v4();
  ASSIGN_OR_RETURN(auto st, db.prepare(kInsertShopKb));
  st.bind(1, id).bind(2, input.kind).bind(3, input.key).bind(4, input.value).bind(5, input.enabled);
  st.bind(6, now).bind(7, now);
  RETURN_IF_ERROR(st.run());
  return id;
}

}  // namespace

std::expected<ShopKbInput, std::string> deserialize_shop_kb_input(const Json& value) {
  auto fields = RecordFields::open(value, "struct ShopKbInput", {"id", "kind", "key", "value", "enabled"}, 5);
  if (!fields) return ReadError(fields.error());
  ShopKbInput in;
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

Result<ShopKbEntry> read_shop_kb_row(const Statement& row) {
  ShopKbEntry e;
  RETURN_IF_ERROR(row.read_columns(e.id, e.kind, e.key, e.value, e.enabled));
  return e;
}

Result<std::vector<ShopKbEntry>> list_shop_kb(DbState& state) {
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto st, db->prepare(kListShopKb));
  std::vector<ShopKbEntry> out;
  RETURN_IF_ERROR(st.for_each_row([&](Statement& row) -> Result<void> {
    ASSIGN_OR_RETURN(auto e, read_shop_kb_row(row));
    out.push_back(std::move(e));
    return {};
  }));
  return out;
}

Result<std::string> save_shop_kb(DbState& state, const ShopKbInput& input) {
  if (!is_savable_kind(input.kind)) return fail(AppError::parse_error("类型不对"));
  if (is_blank(input.value)) return fail(AppError::parse_error("内容不能为空"));
  const std::int64_t now = unix_now();
  auto db = state.lock();
  if (!input.id || input.id->empty()) return insert_entry(*db, input, now);

  ASSIGN_OR_RETURN(auto st, db->prepare(kUpdateShopKb));
  st.bind(1, input.kind).bind(2, input.key).bind(3, input.value).bind(4, input.enabled).bind(5, now);
  st.bind(6, *input.id);
  RETURN_IF_ERROR(st.run());
  // An id that names no entry (one deleted meanwhile, say) must not drop
  // what the merchant typed: it is kept as a new entry.
  if (db->changes() == 0) return insert_entry(*db, input, now);
  return *input.id;
}

Result<void> delete_shop_kb(DbState& state, std::string_view id) {
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto st, db->prepare(kDeleteShopKb));
  st.bind(1, id);
  return st.run();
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
