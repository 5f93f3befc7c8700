// Skill files come unsigned inside update packages: the strict reader and
// everything derived from a skill file must answer every byte string.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/skills.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velmora::normalize_skill_id(text);
  auto skill = velmora::parse_skill_import(text);
  if (!skill) return 0;
  (void)velmora::category_skill_manifest(*skill);
  (void)velmora::normalize_trigger_keywords(skill->trigger_keywords);
  (void)velmora::normalize_skill_id(skill->id);
  return 0;
}
