// Skills: the JSON skill files that update packages bring, the short id that
// ties a skill to its knowledge passages, the two upserts (QA skills into
// `skills`, reply skills into `installed_skills`) with the built-in catalogue
// that completes six known QA skills, and the listings and deletion the page
// uses to manage them.
//
// Threading: parsing and normalising are pure. Every function that takes a
// Database runs inside the caller's locked section; the DbState-taking
// functions lock it themselves for their whole body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/error.h"
#include "db/connection.h"
#include "knowledge/category_skill_store.h"
#include "knowledge/skill_store.h"
#include "util/json.h"

namespace velmora {

// One skill file of an update package, read strictly: each key has one JSON
// type, a key given twice or a missing `id`/`name` rejects the whole file.
struct SkillImport {
  std::string id;
  std::string name;
  std::string version;
  std::string category;
  std::string description;
  std::string system_prompt;
  std::string reply_system_prompt;
  std::string brand_adapt;
  // The closing line for good reviews: the member as a string, or its
  // object's string member "text"; empty for anything else.
  std::string good_review_hook;
  std::vector<std::string> trigger_keywords;
  std::vector<std::string> related_skills;
  std::vector<std::string> tools;
  std::string how_to_use;
  std::vector<std::string> user_pain_points;
  bool enabled_by_default = false;
  std::string scope;
  std::string reply_rules;
};

// Returns the skill file's content, or the reader's reason for rejecting it
// (not valid UTF-8 JSON, a byte-order mark, trailing content, a wrong type).
std::optional<SkillImport> parse_skill_import(std::string_view text, std::string* why = nullptr);

// Returns the short id: a trailing "_skill" dropped, then a trailing
// "_v<digit>[digits and underscores]" cut at the last "_v".
std::string normalize_skill_id(std::string_view id);

// Returns the keywords of a catalogue skill split into single terms ("**" and
// backquotes removed, only what follows a first "：", split at blanks and
// list punctuation, trimmed, empty pieces dropped).
std::vector<std::string> normalize_trigger_keywords(const std::vector<std::string>& keywords);

// Returns the compact CategorySkill JSON text of a reply skill file:
// {"reply_system_prompt":...,"brand_adapt":...,"good_review_hook":...}.
std::string category_skill_manifest(const SkillImport& skill);

// Writes one `skills` row (insert or replace column by column, enabled
// again), completing a catalogue skill's guide, pain points and keywords.
// A failing statement is ignored, as the installer counts the file anyway.
void upsert_skill(Database& db, const SkillImport& skill, std::string_view package_version);

// Writes one 'reply' row of `installed_skills` with the manifest text.
// A failing statement is ignored.
void upsert_installed_skill(Database& db, const SkillImport& skill, std::string_view manifest,
                            std::string_view package_version);

// Returns the enabled QA skills ordered by name.
Result<std::vector<QaSkillListing>> list_qa_skills(DbState& state);

// Counts of the rows delete_qa_skill removed.
struct SkillDeletion {
  std::int64_t skills_deleted = 0;
  std::int64_t knowledge_deleted = 0;
  std::int64_t installed_deleted = 0;
  std::int64_t telemetry_deleted = 0;
};

// Removes a QA skill, its passages (unless another version with the same
// short id remains), an installed row of the same id and its usage events.
// Never fails: a failing statement counts 0.
SkillDeletion delete_qa_skill(DbState& state, std::string_view skill_id);

// Returns the enabled reply skills ordered by name.
Result<std::vector<CategorySkillEntry>> list_category_skills(DbState& state);

}  // namespace velmora
