// The reply system prompt: the rules, tone, emotion guide, persona, platform
// register, shop knowledge, reference libraries, merchant samples, category
// skill and approved replies under which the chat model writes one reply.
//
// `load_shop_kb_sections` (reply_prompt_store.h) reads the enabled shop
// knowledge once per command;
// `build_reply_system_prompt` assembles the prompt for one review. Both take
// the connection of a DbState guard the caller holds for the whole call, and
// neither makes a chat call or waits. Nothing is cached: settings, skill,
// library and templates are read afresh for every prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "replies/classifier.h"
#include "replies/reply_prompt_store.h"

namespace velmora {

// The reply skill of a shop category, read from an installed_skills manifest.
struct CategorySkill {
  std::string reply_system_prompt;
  std::string brand_adapt;
  std::string good_review_hook;
};

// Returns the skill of a manifest, or none when the manifest is not one JSON
// object with the three text members, each once (other members ignored).
std::optional<CategorySkill> parse_category_skill(std::string_view manifest);

// Returns the system prompt for one review. Never fails: a query that fails
// or a row that cannot be read leaves its part out.
std::string build_reply_system_prompt(Database& db, std::string_view main_type, ReviewEmotion emotion,
                                      std::string_view style, std::string_view platform, const ShopKbSections& sections,
                                      std::string_view custom_samples);

}  // namespace velmora
