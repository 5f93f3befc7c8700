/*
 * Reads reply skills through two prepared SELECTs with the same filter, scope 'reply' and enabled
 * = 1. An id taken from the list therefore finds its manifest only while that skill stays enabled.
 * A database error returns early, so a partial list is never handed out.
 */
#include "knowledge/category_skill_store.h"

namespace velmora {

Result<std::vector<CategorySkillEntry>> list_enabled_category_skills(Database& db) {
  ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT id, name FROM installed_skills WHERE scope = 'reply' AND "
                                         "enabled = 1 ORDER BY name"));
  std::vector<CategorySkillEntry> out;
  RETURN_IF_ERROR(stmt.for_each_row([&](Statement& row) -> Result<void> {
    CategorySkillEntry e;
    ASSIGN_OR_RETURN(e.id, row.text(0));
    ASSIGN_OR_RETURN(e.name, row.text(1));
    out.push_back(std::move(e));
    return {};
  }));
  return out;
}

Result<std::optional<std::string>> read_category_skill_manifest(Database& db, std::string_view id) {
  ASSIGN_OR_RETURN(
      auto stmt, db.prepare("SELECT manifest FROM installed_skills WHERE id = ?1 AND scope = 'reply' AND enabled = 1"));
  stmt.bind(1, id);
  ASSIGN_OR_RETURN(const bool found, stmt.step());
  // A disabled skill or one of another scope also gives no row, so it reads as absent, not as an
  // error.
  if (!found) return std::optional<std::string>();
  ASSIGN_OR_RETURN(auto manifest, stmt.text(0));
  return std::optional<std::string>(std::move(manifest));
}

}  // namespace velmora
