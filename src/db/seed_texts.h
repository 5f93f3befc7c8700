// The built-in knowledge passages and reply category skills that start-up
// seeds (seed_knowledge, seed_category_skills). Fixed texts compiled into the
// program; every view points at static storage and may be read from any
// thread.
#pragma once

#include <span>
#include <string_view>

namespace velmora {

// One built-in knowledge passage.
struct SeedPassage {
  std::string_view id;
  std::string_view category;
  std::string_view source_doc;
  std::string_view raw_text;
};

// One built-in reply category skill and the three texts of its manifest.
struct SeedCategorySkill {
  std::string_view id;
  std::string_view name;
  std::string_view category;
  std::string_view description;
  std::string_view reply_system_prompt;
  std::string_view brand_adapt;
  std::string_view good_review_hook;
};

// Returns the six passages, kb-seed-1 to kb-seed-6 in order.
std::span<const SeedPassage> seed_passages();
// Returns the four category skills in seeding order.
std::span<const SeedCategorySkill> seed_category_skill_rows();

}  // namespace velmora
