#include "store/templates.h"

#include <nlohmann/json.hpp>

#include "core/record_fields.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

namespace {

constexpr std::string_view kListTemplates =
    "SELECT id, kind, value, locked FROM store_templates ORDER BY locked DESC, kind, id";
constexpr std::string_view kUpsertLocalTemplate =
    "INSERT INTO store_templates (id, kind, value, locked, imported_at) VALUES (?1, ?2, ?3, 0, ?4) "
    "ON CONFLICT(id) DO UPDATE SET kind=excluded.kind, value=excluded.value";
constexpr std::string_view kSelectLocked = "SELECT locked FROM store_templates WHERE id=?1";
constexpr std::string_view kUpdateValue = "UPDATE store_templates SET value=?1 WHERE id=?2";
constexpr std::string_view kUpdateKindValue = "UPDATE store_templates SET kind=?1, value=?2 WHERE id=?3";
constexpr std::string_view kDeleteTemplate = "DELETE FROM store_templates WHERE id=?1";

constexpr std::string_view kEmptyValue = "话术内容不能为空";
constexpr std::string_view kNoSuchTemplate = "找不到这条话术";
constexpr std::string_view kLockedTemplate = "总部下发的模板不可删除，仅可微调内容";

// Returns the `locked` of the template with exactly this id; NotFound when
// there is none or it cannot be read.
Result<std::int64_t> locked_of(Database& db, std::string_view id) {
  auto not_found = [] { return fail(AppError::not_found(std::string(kNoSuchTemplate))); };
  auto st = db.prepare(kSelectLocked);
  if (!st) return not_found();
  st->bind(1, id);
  auto row = st->step();
  if (!row || !*row) return not_found();
  auto locked = st->int64(0);
  if (!locked) return not_found();
  return *locked;
}

}  // namespace

std::expected<StoreTemplateInput, std::string> deserialize_store_template_input(const Json& value,
                                                                                std::string_view record) {
  auto fields = RecordFields::open(value, record, {"id", "kind", "value"}, 3);
  if (!fields) return std::unexpected(fields.error());
  StoreTemplateInput in;
  auto id = fields->text(0);
  if (!id) return std::unexpected(id.error());
  auto kind = fields->text(1);
  if (!kind) return std::unexpected(kind.error());
  auto text = fields->text(2);
  if (!text) return std::unexpected(text.error());
  in.id = std::move(*id);
  in.kind = std::move(*kind);
  in.value = std::move(*text);
  return in;
}

Result<std::vector<StoreTemplate>> list_store_templates(DbState& state) {
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto st, db->prepare(kListTemplates));
  std::vector<StoreTemplate> out;
  RETURN_IF_ERROR(st.for_each_row([&](Statement& row) -> Result<void> {
    StoreTemplate t;
    RETURN_IF_ERROR(row.read_columns(t.id, t.kind, t.value, t.locked));
    out.push_back(std::move(t));
    return {};
  }));
  return out;
}

Result<std::string> save_store_template(DbState& state, const StoreTemplateInput& input) {
  if (is_blank(input.value)) return fail(AppError::invalid_input(std::string(kEmptyValue)));
  auto db = state.lock();
  std::string id(trim_ws(input.id));
  if (id.empty()) id = uuid_v4();
  const std::int64_t now = unix_now();
  ASSIGN_OR_RETURN(auto st, db->prepare(kUpsertLocalTemplate));
  st.bind(1, id).bind(2, trim_ws(input.kind)).bind(3, trim_ws(input.value)).bind(4, now);
  RETURN_IF_ERROR(st.run());
  return id;
}

Result<void> update_store_template(DbState& state, const StoreTemplateInput& edit) {
  if (is_blank(edit.value)) return fail(AppError::invalid_input(std::string(kEmptyValue)));
  auto db = state.lock();
  ASSIGN_OR_RETURN(const std::int64_t locked, locked_of(*db, edit.id));
  if (locked == 1) {
    ASSIGN_OR_RETURN(auto st, db->prepare(kUpdateValue));
    st.bind(1, trim_ws(edit.value)).bind(2, edit.id);
    return st.run();
  }
  ASSIGN_OR_RETURN(auto st, db->prepare(kUpdateKindValue));
  st.bind(1, trim_ws(edit.kind)).bind(2, trim_ws(edit.value)).bind(3, edit.id);
  return st.run();
}

Result<void> delete_store_template(DbState& state, std::string_view id) {
  auto db = state.lock();
  ASSIGN_OR_RETURN(const std::int64_t locked, locked_of(*db, id));
  if (locked == 1) return fail(AppError::invalid_input(std::string(kLockedTemplate)));
  ASSIGN_OR_RETURN(auto st, db->prepare(kDeleteTemplate));
  st.bind(1, id);
  return st.run();
}

std::string store_templates_json(const std::vector<StoreTemplate>& templates) {
  std::string out = "[";
  for (const auto& t : templates) {
    if (out.size() > 1) out += ',';
    json_write_str_field(out += '{', true, "id", t.id);
    json_write_str_field(out, false, "kind", t.kind);
    json_write_str_field(out, false, "value", t.value);
    out += ",\"locked\":" + std::to_string(t.locked) + '}';
  }
  out += ']';
  return out;
}

}  // namespace velmora
