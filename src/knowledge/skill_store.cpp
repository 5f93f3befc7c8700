/*
 * Reads, writes and deletes the skill rows and what belongs to them, one SQL statement per
 * function. List columns are stored as JSON array texts and go through stored_string_list on the
 * way out. The writers and the page listing report errors to the caller, while the deletes and the
 * id list turn a failure into 0 or a shorter list. Some functions expect the full skill id and
 * others the short one, so callers must keep both at hand.
 */
#include "knowledge/skill_store.h"

#include <sqlite3.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/text.h"

namespace velmora {

namespace {

// The column order is tied to read_usable_qa_skills, which reads the columns by index and fills
// QaSkill from them in the same order.
constexpr const char* kSkillsSql =
    "SELECT id, name, version, system_prompt, tools, trigger_keywords FROM skills WHERE enabled = 1";

// Runs a delete and returns the rows it removed, or 0 when it fails.
template <typename... Binds>
std::int64_t delete_count(Database& db, std::string_view sql, const Binds&... binds) {
  auto stmt = db.prepare(sql);
  if (!stmt) return 0;
  // The comma fold runs from left to right, so the first argument is bound to ?1, the second to ?2
  // and so on.
  int pos = 1;
  (stmt->bind(pos++, binds), ...);
  if (!stmt->run()) return 0;
  // The count belongs to the latest change on the connection, so it is read before any other
  // statement runs.
  return db.changes();
}

std::optional<std::string> text_only(sqlite3_stmt* st, int i) {
  // The type is checked before the text is read, because SQLite would otherwise convert a number
  // to text and the row would pass as valid.
  if (sqlite3_column_type(st, i) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  // The length comes from SQLite rather than from a terminator, so a text with a zero byte inside
  // is kept whole. It is asked for after the text, when it counts the UTF-8 bytes.
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

}  // namespace

std::vector<std::string> stored_string_list(std::string_view text) {
  std::vector<std::string> out;
  auto doc = json_parse(text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& item : *doc) {
    // One item of another type empties the whole list: ["a", 1] gives no entries rather than "a"
    // alone.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<void> write_skill_row(Database& db, const SkillRow& row) {
  // A single statement covers both cases: a new id is inserted, and a known id has every other
  // column overwritten. A new column must be added to the column list, the placeholders, the
  // update part and the binds below.
  ASSIGN_OR_RETURN(
      auto stmt,
      db.prepare(
          "INSERT INTO skills (id, name, version, category, description, system_prompt, tools, trigger_keywords, "
          "enabled_by_default, enabled, package_version, imported_at, related_skills, how_to_use, user_pain_points) "
          "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15) ON CONFLICT(id) DO UPDATE SET "
          "name=excluded.name, version=excluded.version, category=excluded.category, "
          "description=excluded.description, system_prompt=excluded.system_prompt, tools=excluded.tools, "
          "trigger_keywords=excluded.trigger_keywords, enabled_by_default=excluded.enabled_by_default, "
          "enabled=excluded.enabled, package_version=excluded.package_version, imported_at=excluded.imported_at, "
          "related_skills=excluded.related_skills, how_to_use=excluded.how_to_use, "
          "user_pain_points=excluded.user_pain_points"));
  // The positions match the numbered placeholders. Position 10 is `enabled` and is set to 1
  // regardless of enabled_by_default, which only goes to its own column.
  stmt.bind(1, row.id)
      .bind(2, row.name)
      .bind(3, row.version)
      .bind(4, row.category)
      .bind(5, row.description)
      .bind(6, row.system_prompt)
      .bind(7, row.tools)
      .bind(8, row.trigger_keywords)
      .bind(9, row.enabled_by_default ? 1 : 0)
      .bind(10, 1)
      .bind(11, row.package_version)
      .bind(12, row.imported_at)
      .bind(13, row.related_skills)
      .bind(14, row.how_to_use)
      .bind(15, row.user_pain_points);
  return stmt.run();
}

Result<void> write_installed_skill_row(Database& db, const InstalledSkillRow& row) {
  ASSIGN_OR_RETURN(
      auto stmt,
      db.prepare("INSERT INTO installed_skills (id, name, version, scope, category, description, manifest, enabled, "
                 "package_version, installed_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(id) DO UPDATE SET "
                 "name=excluded.name, version=excluded.version, scope=excluded.scope, category=excluded.category, "
                 "description=excluded.description, manifest=excluded.manifest, enabled=excluded.enabled, "
                 "package_version=excluded.package_version, installed_at=excluded.installed_at"));
  // The scope at position 4 is fixed to "reply", so InstalledSkillRow has no member for it.
  stmt.bind(1, row.id)
      .bind(2, row.name)
      .bind(3, row.version)
      .bind(4, "reply")
      .bind(5, row.category)
      .bind(6, row.description)
      .bind(7, row.manifest)
      .bind(8, 1)
      .bind(9, row.package_version)
      .bind(10, row.installed_at);
  return stmt.run();
}

Result<std::vector<QaSkillListing>> list_enabled_qa_skills(Database& db) {
  ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT id, name, description, trigger_keywords, related_skills, tools, "
                                         "how_to_use, user_pain_points FROM skills WHERE enabled = 1 ORDER BY name"));
  std::vector<QaSkillListing> out;
  // Used for the columns that may be null in older or sparse rows: a failed read becomes an empty
  // text, which stored_string_list in turn reads as an empty list.
  auto optional_text = [](const Statement& row, int i) {
    auto v = row.text(i);
    return v ? std::move(*v) : std::string();
  };
  RETURN_IF_ERROR(stmt.for_each_row([&](Statement& row) -> Result<void> {
    QaSkillListing item;
    // The id, name, description and keywords are required; if one cannot be read, the listing ends
    // with an error instead of leaving out the row.
    ASSIGN_OR_RETURN(item.id, row.text(0));
    ASSIGN_OR_RETURN(item.name, row.text(1));
    ASSIGN_OR_RETURN(item.description, row.text(2));
    ASSIGN_OR_RETURN(auto keywords, row.text(3));
    // Only the column read can fail here. A keyword text that is not a valid JSON list gives a
    // skill without keywords.
    item.trigger_keywords = stored_string_list(keywords);
    item.related_skills = stored_string_list(optional_text(row, 4));
    item.tools = stored_string_list(optional_text(row, 5));
    item.how_to_use = optional_text(row, 6);
    item.user_pain_points = stored_string_list(optional_text(row, 7));
    out.push_back(std::move(item));
    return {};
  }));
  return out;
}

// Only a failed prepare is reported as an error. The rows are stepped by hand because the strict
// type check needs the raw statement.
Result<std::vector<QaSkill>> read_usable_qa_skills(Database& db) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kSkillsSql));
  std::vector<QaSkill> skills;
  sqlite3_stmt* raw = st.raw();
  for (;;) {
    auto more = st.step();
    // A failed step and the end of the rows both leave the loop, so the skills collected so far
    // are kept.
    if (!more || !*more) break;
    std::optional<std::string> cols[6];
    bool ok = true;
    for (int i = 0; i < 6; ++i) {
      cols[i] = text_only(raw, i);
      ok = ok && cols[i].has_value();
    }
    // All six columns must be text, the two list columns included; a null in `tools` is enough to
    // skip the skill.
    if (!ok) continue;
    // The members are filled by position, so the order of the fields in QaSkill must stay in line
    // with the SELECT.
    QaSkill skill{std::move(*cols[0]), std::move(*cols[1]),          std::move(*cols[2]),
                  std::move(*cols[3]), stored_string_list(*cols[4]), stored_string_list(*cols[5])};
    if (is_blank(skill.system_prompt)) continue;  // not usable
    skills.push_back(std::move(skill));
  }
  return skills;
}

// Disabled skills are included, because delete_qa_skill must also see a disabled version that
// still shares the passages.
std::vector<std::string> read_skill_ids(Database& db) {
  std::vector<std::string> ids;
  if (auto stmt = db.prepare("SELECT id FROM skills")) {
    (void)stmt->for_each_row([&](Statement& row) {
      if (auto id = row.text(0)) ids.push_back(std::move(*id));
    });
  }
  return ids;
}

std::int64_t delete_skill_row(Database& db, std::string_view id) {
  return delete_count(db, "DELETE FROM skills WHERE id = ?1", id);
}

// Passages are stored under the normalized id and thus shared by all versions of a skill. The
// caller has to check that no other version still needs them.
std::int64_t delete_skill_passages(Database& db, std::string_view short_id) {
  return delete_count(db, "DELETE FROM knowledge WHERE skill_id = ?1", short_id);
}

std::int64_t delete_installed_skill_row(Database& db, std::string_view id) {
  return delete_count(db, "DELETE FROM installed_skills WHERE id = ?1", id);
}

std::int64_t delete_skill_usage_events(Database& db, std::string_view short_id) {
  // Both conditions use the same ?1, so one bind is enough, and an event that matches on both
  // sides is counted once.
  return delete_count(db, "DELETE FROM telemetry WHERE source = ?1 OR target = ?1", short_id);
}

}  // namespace velmora
