// The statements over QA skills (`skills`) and installed reply skills
// (`installed_skills`) that the installer writes and the page manages, and
// the removal of what a deleted skill leaves behind (its passages and usage
// events).
//
// Every function takes the open connection; the caller holds the DbState lock
// for the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// One `skills` row as the installer writes it; list columns are JSON array
// texts.
struct SkillRow {
  std::string_view id;
  std::string_view name;
  std::string_view version;
  std::string_view category;
  std::string_view description;
  std::string_view system_prompt;
  std::string_view tools;
  std::string_view trigger_keywords;
  bool enabled_by_default = false;
  std::string_view package_version;
  std::int64_t imported_at = 0;
  std::string_view related_skills;
  std::string_view how_to_use;
  std::string_view user_pain_points;
};

// One 'reply' row of `installed_skills` as the installer writes it.
struct InstalledSkillRow {
  std::string_view id;
  std::string_view name;
  std::string_view version;
  std::string_view category;
  std::string_view description;
  std::string_view manifest;
  std::string_view package_version;
  std::int64_t installed_at = 0;
};

// Inserts the skill or replaces it column by column, enabled again.
Result<void> write_skill_row(Database& db, const SkillRow& row);
// Inserts the reply skill or replaces it column by column, enabled again.
Result<void> write_installed_skill_row(Database& db, const InstalledSkillRow& row);

// An enabled QA skill as the page lists it; list members already read from
// their stored JSON texts.
struct QaSkillListing {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> trigger_keywords;
  std::vector<std::string> related_skills;
  std::vector<std::string> tools;
  std::string how_to_use;
  std::vector<std::string> user_pain_points;
};

// Returns the enabled QA skills ordered by name. A missing or unreadable
// optional column (related skills, tools, guide, pain points) reads as empty.
Result<std::vector<QaSkillListing>> list_enabled_qa_skills(Database& db);

// A QA skill as question answering uses it.
struct QaSkill {
  std::string id;
  std::string name;
  std::string version;
  std::string system_prompt;
  std::vector<std::string> tools;
  std::vector<std::string> trigger_keywords;
};

// Returns the enabled QA skills in table order with a non-blank system
// prompt. A row with a column that is not text is skipped; a step that fails
// ends the list with the skills read so far.
Result<std::vector<QaSkill>> read_usable_qa_skills(Database& db);

// Returns the ids of every `skills` row that reads as text. Never fails: a
// statement that cannot run ends the list with the ids read so far.
std::vector<std::string> read_skill_ids(Database& db);

// Each removal returns the rows it removed; 0 when the statement fails, since
// a skill's deletion reports only what it removed.
std::int64_t delete_skill_row(Database& db, std::string_view id);
std::int64_t delete_skill_passages(Database& db, std::string_view short_id);
std::int64_t delete_installed_skill_row(Database& db, std::string_view id);
std::int64_t delete_skill_usage_events(Database& db, std::string_view short_id);

// Returns the list held by a stored JSON array text of strings, or the empty
// list for anything else.
std::vector<std::string> stored_string_list(std::string_view text);

}  // namespace velmora
