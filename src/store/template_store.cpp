/*
 * Holds the SQL for `store_templates` and the thin functions that prepare, bind and run it.
 * Nothing here checks whether a change is allowed: callers look at `locked` and at the text first,
 * then pick the statement that touches the right columns. Most functions prepare their statement
 * for a single call, while HeadOfficeTemplateWriter keeps one and binds it anew for each template.
 */
#include "store/template_store.h"

namespace velmora {

namespace {

// The id breaks ties within a kind, which makes the order the same on each listing. The column
// order must match the read_columns call in list_template_rows.
constexpr std::string_view kListTemplates =
    "SELECT id, kind, value, locked FROM store_templates ORDER BY locked DESC, kind, id";
// `excluded` is the row that the insert offered. On a conflict imported_at is left as it was, so
// ?4 counts only for a new row. ON CONFLICT(id) needs a unique constraint on id.
constexpr std::string_view kUpsertLocalTemplate =
    "INSERT INTO store_templates (id, kind, value, locked, imported_at) VALUES (?1, ?2, ?3, 0, ?4) "
    "ON CONFLICT(id) DO UPDATE SET kind=excluded.kind, value=excluded.value";
constexpr std::string_view kSelectLocked = "SELECT locked FROM store_templates WHERE id=?1";
// In the two updates the id is the last parameter, not the first as in the upserts; the bind calls
// below follow these numbers.
constexpr std::string_view kUpdateValue = "UPDATE store_templates SET value=?1 WHERE id=?2";
constexpr std::string_view kUpdateKindValue = "UPDATE store_templates SET kind=?1, value=?2 WHERE id=?3";
constexpr std::string_view kDeleteTemplate = "DELETE FROM store_templates WHERE id=?1";
// Unlike the local upsert, a conflict here also moves imported_at to the time of the new import.
constexpr std::string_view kUpsertHeadOfficeTemplate =
    "INSERT INTO store_templates (id, kind, value, locked, imported_at) VALUES (?1, ?2, ?3, 1, ?4) "
    "ON CONFLICT(id) DO UPDATE SET kind=excluded.kind, value=excluded.value, imported_at=excluded.imported_at";

}  // namespace

Result<std::vector<StoreTemplate>> list_template_rows(Database& db) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kListTemplates));
  std::vector<StoreTemplate> out;
  RETURN_IF_ERROR(st.for_each_row([&](Statement& row) -> Result<void> {
    StoreTemplate t;
    RETURN_IF_ERROR(row.read_columns(t.id, t.kind, t.value, t.locked));
    out.push_back(std::move(t));
    return {};
  }));
  return out;
}

// The result has two layers: an error means that the statement failed, an empty optional that it
// ran and found no row. One step is enough because id is unique.
Result<std::optional<std::int64_t>> read_template_locked(Database& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kSelectLocked));
  st.bind(1, id);
  ASSIGN_OR_RETURN(const bool found, st.step());
  if (!found) return std::optional<std::int64_t>();
  ASSIGN_OR_RETURN(const std::int64_t locked, st.int64(0));
  return std::optional<std::int64_t>(locked);
}

Result<void> upsert_local_template(Database& db, std::string_view id, std::string_view kind, std::string_view value,
                                   std::int64_t now) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kUpsertLocalTemplate));
  st.bind(1, id).bind(2, kind).bind(3, value).bind(4, now);
  return st.run();
}

// An UPDATE that matches no row is no error in SQL, so a caller that must report an unknown id has
// to look it up first, as update_store_template does.
Result<void> update_template_value(Database& db, std::string_view id, std::string_view value) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kUpdateValue));
  st.bind(1, value).bind(2, id);
  return st.run();
}

Result<void> update_template_kind_value(Database& db, std::string_view id, std::string_view kind,
                                        std::string_view value) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kUpdateKindValue));
  st.bind(1, kind).bind(2, value).bind(3, id);
  return st.run();
}

Result<void> delete_template_row(Database& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kDeleteTemplate));
  st.bind(1, id);
  return st.run();
}

// A factory instead of a public constructor, because preparing can fail and a constructor could
// not return that as a Result.
Result<HeadOfficeTemplateWriter> HeadOfficeTemplateWriter::open(Database& db) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kUpsertHeadOfficeTemplate));
  return HeadOfficeTemplateWriter(std::move(st));
}

Result<void> HeadOfficeTemplateWriter::write(std::string_view id, std::string_view kind, std::string_view value,
                                             std::int64_t now) {
  // SQLite refuses new bindings on a statement that has been stepped until it is reset, so this
  // must come before the binds from the second write on.
  st_.reset();
  st_.bind(1, id).bind(2, kind).bind(3, value).bind(4, now);
  return st_.run();
}

}  // namespace velmora
