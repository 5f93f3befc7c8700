/*
 * Keeps two SQLite tables through short prepared statements: platform_field_maps, with one row per
 * canonical field of a platform key and document type, and platform_mappings, with one row per
 * rename. Saving a map deletes the old rows of its key and type before inserting the new ones,
 * while renames are updated or inserted by separate functions, so a caller picks between them with
 * has_platform_rename. Most functions pass errors up; the map reader and the rename check turn
 * them into an empty or false answer.
 */
#include "profit/field_map_store.h"

#include "util/time.h"

namespace velmora {

Result<void> replace_field_map_rows(Database& db, std::string_view platform_key, std::string_view platform_name,
                                    const FieldMap& pairs, std::string_view doc_type) {
  ASSIGN_OR_RETURN(auto del,
                   db.prepare("DELETE FROM platform_field_maps WHERE platform_key = ?1 AND doc_type_key = ?2"));
  // Clearing first drops canonical fields absent from the new pairs; with empty pairs, nothing
  // remains for this key and type.
  RETURN_IF_ERROR(del.bind(1, platform_key).bind(2, doc_type).run());
  ASSIGN_OR_RETURN(auto ins,
                   db.prepare("INSERT INTO platform_field_maps (platform_key, platform_name, canonical_field, "
                              "source_column, created_at, doc_type_key) VALUES (?1,?2,?3,?4,?5,?6)"));
  // Read once, so that all rows of one save carry the same created_at.
  const std::int64_t now = unix_now();
  for (const auto& [canonical, source] : pairs) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset, so each
    // pass resets before binding.
    ins.reset();
    RETURN_IF_ERROR(ins.bind(1, platform_key)
                        .bind(2, platform_name)
                        .bind(3, canonical)
                        .bind(4, source)
                        .bind(5, now)
                        .bind(6, doc_type)
                        .run());
  }
  return {};
}

FieldMap read_field_map_or_empty(Database& db, std::string_view platform_key, std::string_view doc_type) {
  FieldMap out;
  auto st = db.prepare("SELECT canonical_field, source_column FROM platform_field_maps WHERE platform_key = ?1 AND "
                       "doc_type_key = ?2");
  if (!st) return out;
  st->bind(1, platform_key).bind(2, doc_type);
  for (;;) {
    auto more = st->step();
    // A failed step and the end of the rows both stop here, keeping what was read.
    if (!more || !*more) break;
    auto a = st->text(0);
    auto b = st->text(1);
    // A row with an unreadable column is skipped and reading goes on.
    if (a && b) out.emplace_back(std::move(*a), std::move(*b));
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> field_map_platforms(Database& db) {
  std::vector<std::pair<std::string, std::string>> keys;
  // DISTINCT covers both columns: a key saved as "A" for one document type and "B" for another
  // comes back twice.
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT DISTINCT platform_key, platform_name FROM platform_field_maps"));
  RETURN_IF_ERROR(st.for_each_row([&](Statement& s) -> Result<void> {
    ASSIGN_OR_RETURN(auto k, s.text(0));
    ASSIGN_OR_RETURN(auto n, s.text(1));
    keys.emplace_back(std::move(k), std::move(n));
    return {};
  }));
  return keys;
}

Result<std::vector<std::string>> field_map_doc_types(Database& db, std::string_view platform_key) {
  std::vector<std::string> types;
  ASSIGN_OR_RETURN(auto t, db.prepare("SELECT DISTINCT doc_type_key FROM platform_field_maps WHERE platform_key = ?1"));
  t.bind(1, platform_key);
  RETURN_IF_ERROR(t.for_each_row([&](Statement& s) -> Result<void> {
    ASSIGN_OR_RETURN(auto v, s.text(0));
    types.push_back(std::move(v));
    return {};
  }));
  return types;
}

Result<void> delete_field_map_rows(Database& db, std::string_view platform_key,
                                   const std::optional<std::string_view>& doc_type) {
  // Presence decides, not content: an empty type still limits the delete to its own rows.
  if (doc_type) {
    ASSIGN_OR_RETURN(auto st,
                     db.prepare("DELETE FROM platform_field_maps WHERE platform_key = ?1 AND doc_type_key = ?2"));
    return st.bind(1, platform_key).bind(2, *doc_type).run();
  }
  ASSIGN_OR_RETURN(auto st, db.prepare("DELETE FROM platform_field_maps WHERE platform_key = ?1"));
  return st.bind(1, platform_key).run();
}

Result<std::vector<std::pair<std::string, std::string>>> platform_renames(Database& db) {
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT platform_from, platform_to FROM platform_mappings"));
  std::vector<std::pair<std::string, std::string>> out;
  RETURN_IF_ERROR(st.for_each_row([&](Statement& s) -> Result<void> {
    ASSIGN_OR_RETURN(auto a, s.text(0));
    ASSIGN_OR_RETURN(auto b, s.text(1));
    out.emplace_back(std::move(a), std::move(b));
    return {};
  }));
  return out;
}

bool has_platform_rename(Database& db, std::string_view from) {
  auto st = db.prepare("SELECT COUNT(*) FROM platform_mappings WHERE platform_from=?1");
  if (!st) return false;
  st->bind(1, from);
  auto more = st->step();
  if (!more || !*more) return false;
  auto n = st->int64(0);
  // COUNT(*) yields a row even when nothing matches, so the value decides: 0 gives false, 2 gives
  // true.
  return n && *n > 0;
}

Result<void> update_platform_rename(Database& db, std::string_view from, std::string_view to) {
  ASSIGN_OR_RETURN(auto upd, db.prepare("UPDATE platform_mappings SET platform_to=?1 WHERE platform_from=?2"));
  // The new target is ?1 and the lookup key ?2, the reverse of the parameter order. created_at
  // keeps its old value.
  return upd.bind(1, to).bind(2, from).run();
}

Result<void> insert_platform_rename(Database& db, std::string_view from, std::string_view to) {
  ASSIGN_OR_RETURN(
      auto ins, db.prepare("INSERT INTO platform_mappings (platform_from, platform_to, created_at) VALUES (?1,?2,?3)"));
  return ins.bind(1, from).bind(2, to).bind(3, unix_now()).run();
}

}  // namespace velmora
