/*
 * Applies the rules for reply templates on top of the statements in template_store. Input arrives
 * as JSON, becomes a StoreTemplateInput and goes to save or update, which refuse a blank text
 * before they take the lock. Update and delete read `locked` first and let it decide what may
 * change, with the lock held from that read to the write. Listed rows leave as JSON through
 * store_templates_json.
 */
#include "store/templates.h"

#include <nlohmann/json.hpp>

#include "core/record_fields.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

namespace {

constexpr std::string_view kEmptyValue = "话术内容不能为空";
constexpr std::string_view kNoSuchTemplate = "找不到这条话术";
constexpr std::string_view kLockedTemplate = "总部下发的模板不可删除，仅可微调内容";

// Returns the `locked` of the template with exactly this id; NotFound when
// there is none or it cannot be read.
Result<std::int64_t> locked_of(Database& db, std::string_view id) {
  // Replaces the database's own error, so callers see the same NotFound for a failed read as for
  // an absent row.
  auto not_found = [](const AppError&) { return AppError::not_found(std::string(kNoSuchTemplate)); };
  ASSIGN_OR_RETURN_WRAP(const std::optional<std::int64_t> locked, read_template_locked(db, id), not_found);
  if (!locked) return fail(AppError::not_found(std::string(kNoSuchTemplate)));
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
  // The lock ends with this function; the rows returned are copies that the caller can use without
  // it.
  auto db = state.lock();
  return list_template_rows(*db);
}

Result<std::string> save_store_template(DbState& state, const StoreTemplateInput& input) {
  // Checked before locking, so that a refused text never waits for the database.
  if (is_blank(input.value)) return fail(AppError::invalid_input(std::string(kEmptyValue)));
  auto db = state.lock();
  // The id is trimmed before the blank test: "  " gets a UUID and " a1 " is stored as "a1".
  // Callers should keep the returned id, as it can differ from the one they sent.
  std::string id(trim_ws(input.id));
  if (id.empty()) id = uuid_v4();
  const std::int64_t now = unix_now();
  RETURN_IF_ERROR(upsert_local_template(*db, id, trim_ws(input.kind), trim_ws(input.value), now));
  return id;
}

Result<void> update_store_template(DbState& state, const StoreTemplateInput& edit) {
  if (is_blank(edit.value)) return fail(AppError::invalid_input(std::string(kEmptyValue)));
  auto db = state.lock();
  // The id is matched exactly as given, without the trimming that save does. The lock taken above
  // covers both this read and the update, so `locked` cannot change between them through another
  // holder of DbState.
  ASSIGN_OR_RETURN(const std::int64_t locked, locked_of(*db, edit.id));
  // For a head-office template the submitted kind is dropped without an error and only the text is
  // stored.
  if (locked == 1) return update_template_value(*db, edit.id, trim_ws(edit.value));
  return update_template_kind_value(*db, edit.id, trim_ws(edit.kind), trim_ws(edit.value));
}

Result<void> delete_store_template(DbState& state, std::string_view id) {
  auto db = state.lock();
  // Looked up first so that an unknown id gives NotFound; the DELETE alone would pass over it
  // silently.
  ASSIGN_OR_RETURN(const std::int64_t locked, locked_of(*db, id));
  if (locked == 1) return fail(AppError::invalid_input(std::string(kLockedTemplate)));
  return delete_template_row(*db, id);
}

std::string store_templates_json(const std::vector<StoreTemplate>& templates) {
  std::string out = "[";
  for (const auto& t : templates) {
    // `out` begins with "[", so a length above 1 means that an object has already been written.
    if (out.size() > 1) out += ',';
    // `out += '{'` yields `out` itself, so the brace is in place before the first field is
    // appended. One local template gives [{"id":"a","kind":"k","value":"v","locked":0}].
    json_write_str_field(out += '{', true, "id", t.id);
    json_write_str_field(out, false, "kind", t.kind);
    json_write_str_field(out, false, "value", t.value);
    out += ",\"locked\":" + std::to_string(t.locked) + '}';
  }
  out += ']';
  return out;
}

}  // namespace velmora
