// The built-in skill catalogue: defaults for six known QA skills, applied by
// upsert_skill when a package leaves their guide or pain points blank. It
// installs nothing by itself. Constant data; thread-safe.
#pragma once

#include <array>
#include <string_view>

namespace velmora {

struct CatalogueSkill {
  std::string_view id;
  std::string_view how_to_use;
  std::array<std::string_view, 5> user_pain_points;
};

// Returns the six catalogue entries in their fixed order.
const std::array<CatalogueSkill, 6>& builtin_skill_catalogue();

// Returns the entry whose id equals `id` byte for byte, or nullptr.
const CatalogueSkill* find_catalogue_skill(std::string_view id);

}  // namespace velmora
