// Reading the installed reply skills (the category skills of
// `installed_skills`, scope 'reply'): the list the page picks from and the
// manifest the reply prompt applies. Read-only; other areas may include it.
//
// Every function takes the open connection; the caller holds the DbState lock
// for the call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// One enabled reply skill as the page lists it.
struct CategorySkillEntry {
  std::string id;
  std::string name;
};

// Returns the enabled reply skills ordered by name.
Result<std::vector<CategorySkillEntry>> list_enabled_category_skills(Database& db);

// Returns the manifest text of the enabled reply skill with this id, or none
// when there is no such skill.
Result<std::optional<std::string>> read_category_skill_manifest(Database& db, std::string_view id);

}  // namespace velmora
