// Skill files come unsigned inside update packages: the strict reader and
// everything derived from a skill file must answer every byte string. Two
// round trips must hold for every file the reader accepts: the skill written
// back as a skill file reads as the same skill, and the reply-skill manifest
// the installer stores reads back (as reply generation reads it) with the
// prompt, brand line and good-review hook it was made from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/skills.h"
#include "replies/reply_prompt.h"
#include "util/json.h"
#include "util/text.h"

namespace {

velmora::Json list_json(const std::vector<std::string>& items) {
  velmora::Json a = velmora::Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

std::string skill_file(const velmora::SkillImport& s) {
  velmora::Json o = velmora::Json::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["version"] = s.version;
  o["category"] = s.category;
  o["description"] = s.description;
  o["system_prompt"] = s.system_prompt;
  o["reply_system_prompt"] = s.reply_system_prompt;
  o["brand_adapt"] = s.brand_adapt;
  o["good_review_hook"] = s.good_review_hook;
  o["trigger_keywords"] = list_json(s.trigger_keywords);
  o["related_skills"] = list_json(s.related_skills);
  o["tools"] = list_json(s.tools);
  o["how_to_use"] = s.how_to_use;
  o["user_pain_points"] = list_json(s.user_pain_points);
  o["enabled_by_default"] = s.enabled_by_default;
  o["scope"] = s.scope;
  o["reply_rules"] = s.reply_rules;
  return velmora::json_dump(o);
}

bool same(const velmora::SkillImport& a, const velmora::SkillImport& b) {
  return a.id == b.id && a.name == b.name && a.version == b.version && a.category == b.category &&
         a.description == b.description && a.system_prompt == b.system_prompt &&
         a.reply_system_prompt == b.reply_system_prompt && a.brand_adapt == b.brand_adapt &&
         a.good_review_hook == b.good_review_hook && a.trigger_keywords == b.trigger_keywords &&
         a.related_skills == b.related_skills && a.tools == b.tools && a.how_to_use == b.how_to_use &&
         a.user_pain_points == b.user_pain_points && a.enabled_by_default == b.enabled_by_default &&
         a.scope == b.scope && a.reply_rules == b.reply_rules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velmora::normalize_skill_id(text);
  auto skill = velmora::parse_skill_import(text);
  if (!skill) return 0;
  (void)velmora::normalize_trigger_keywords(skill->trigger_keywords);
  (void)velmora::normalize_skill_id(skill->id);

  auto again = velmora::parse_skill_import(skill_file(*skill));
  if (!again || !same(*skill, *again)) std::abort();

  auto manifest = velmora::parse_category_skill(velmora::category_skill_manifest(*skill));
  if (!manifest) std::abort();
  std::string prompt(velmora::trim_ws(skill->reply_system_prompt));
  if (prompt.empty()) prompt = std::string(velmora::trim_ws(skill->reply_rules));
  if (manifest->reply_system_prompt != prompt || manifest->brand_adapt != skill->brand_adapt ||
      manifest->good_review_hook != skill->good_review_hook)
    std::abort();
  return 0;
}
