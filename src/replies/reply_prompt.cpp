/*
 * Assembles the system prompt of a reply request by appending sections to one string in a fixed
 * order. Main type, emotion, platform and style pick among built-in texts; shop knowledge, tone
 * samples, the category skill, approved replies and store templates add what the merchant has
 * stored. Building returns no error: an optional section that is empty or cannot be read is left
 * out, heading included. The database is read several times along the way, so the caller keeps its
 * guard for the whole build.
 */
#include "replies/reply_prompt.h"

#include <nlohmann/json.hpp>

#include "db/settings.h"
#include "knowledge/category_skill_store.h"
#include "replies/prompt_texts.h"
#include "replies/reply_prompt_store.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora {

namespace pt = prompt_texts;

namespace {

constexpr std::size_t kMaxApprovedReplies = 5;

// Parses one of the built-in library texts; none if it does not parse.
std::optional<Json> parse_library(std::string_view text) {
  auto doc = json_parse(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// Returns the register text and sets address_forms as a second result. Both are set on either
// path, so an unlisted platform gets the general pair.
std::string_view platform_register(std::string_view platform, std::string_view& address_forms) {
  for (const auto& r : pt::platform_registers()) {
    if (r.platform == platform) {
      address_forms = r.address_forms;
      return r.register_text;
    }
  }
  address_forms = pt::kOtherPlatformAddress;
  return pt::kOtherPlatformRegister;
}

// A main type other than 好 and 中 gets the bad-review tone.
std::string_view tone_of(std::string_view main_type) {
  if (main_type == "好") return pt::kToneGood;
  if (main_type == "中") return pt::kToneMiddling;
  return pt::kToneBad;
}

// The same emotion leads to different guides by main type. A bad review with an emotion not listed
// here, or an unknown main type, gets an empty guide, which adds nothing to the prompt.
std::string_view emotion_guide(std::string_view main_type, ReviewEmotion emotion) {
  if (main_type == "差") {
    switch (emotion) {
      case ReviewEmotion::Anger: return pt::kGuideBadAnger;
      case ReviewEmotion::Disappointment: return pt::kGuideBadDisappointed;
      case ReviewEmotion::Helpless: return pt::kGuideBadHelpless;
      default: return {};
    }
  }
  if (main_type == "中") {
    switch (emotion) {
      case ReviewEmotion::Disappointment:
      case ReviewEmotion::Helpless: return pt::kGuideMiddlingComplaint;
      case ReviewEmotion::Satisfied: return pt::kGuideMiddlingSatisfied;
      case ReviewEmotion::Neutral: return pt::kGuideMiddlingNeutral;
      default: return pt::kGuideMiddlingOther;
    }
  }
  if (main_type == "好") {
    switch (emotion) {
      case ReviewEmotion::Sarcasm: return pt::kGuideGoodSarcasm;
      case ReviewEmotion::Delight: return pt::kGuideGoodDelight;
      default: return pt::kGuideGoodOther;
    }
  }
  return {};
}

// Several style names share a persona, and an unknown or empty style falls back to the default
// one.
std::string_view persona_of(std::string_view style) {
  if (style == "风趣" || style == "俏皮") return pt::kPersonaPlayful;
  if (style == "官方" || style == "专业官方") return pt::kPersonaOfficial;
  if (style == "补偿") return pt::kPersonaCompensation;
  if (style == "自定义") return pt::kPersonaCustom;
  if (style == "幽默化解") return pt::kPersonaHumor;
  return pt::kPersonaDefault;
}

// The shop knowledge lines, each ending in a line feed; empty when none.
std::string knowledge_lines(std::string_view main_type, const ShopKbSections& s) {
  std::string out;
  auto line = [&](std::string_view label, const std::vector<std::string>& values) {
    // Without values the label is left out too, so the prompt never shows a bare label.
    if (values.empty()) return;
    out += label;
    out += join_strings(values, pt::kKbJoiner);
    out += '\n';
  };
  line(pt::kKbLabelComp, s.comp);
  // Promotions are passed on for good and middling reviews, under different labels; for a bad
  // review they stay out of the prompt.
  if (main_type == "好") line(pt::kKbLabelPromoGood, s.promo);
  if (main_type == "中") line(pt::kKbLabelPromoMiddling, s.promo);
  line(pt::kKbLabelRedline, s.redline);
  line(pt::kKbLabelBlacklist, s.blacklist);
  line(pt::kKbLabelInfo, s.info);
  return out;
}

void append_sample_library(std::string& out) {
  auto lib = parse_library(pt::kSampleLibraryJson);
  if (!lib || !lib->is_object()) return;
  const Json* samples = json_object_get(*lib, "samples");
  if (!samples || !samples->is_array()) return;
  out += "\n\n";
  out += pt::kSampleLibraryHeading;
  std::size_t n = 0;
  for (const auto& sample : *samples) {
    // Counted before the skips below, so a label shows the sample's position in the library: if
    // the second of three has no reply, the labels are 1 and 3.
    ++n;
    if (!sample.is_object()) continue;
    const Json* reply = json_object_get(sample, "reply");
    if (!reply || !reply->is_string() || reply->get_ref<const std::string&>().empty()) continue;
    const Json* scene = json_object_get(sample, "scene");
    out += '\n';
    out += pt::kSampleLabel;
    out += std::to_string(n);
    out += pt::kSampleSceneOpen;
    // The scene is optional; a sample without one keeps its reply and shows an empty scene.
    if (scene && scene->is_string()) out += scene->get_ref<const std::string&>();
    out += pt::kSampleSceneClose;
    out += '\n';
    out += reply->get_ref<const std::string&>();
  }
}

void append_variant_library(std::string& out, ReviewEmotion emotion) {
  auto lib = parse_library(pt::kVariantLibraryJson);
  if (!lib || !lib->is_object()) return;
  const Json* elements = json_object_get(*lib, "elements");
  if (!elements || !elements->is_object()) return;
  // The library is keyed by three emotions, so whatever is not helpless or anger uses the
  // "disappointed" phrases.
  std::string_view emotion_key = emotion == ReviewEmotion::Helpless ? "helpless"
                                 : emotion == ReviewEmotion::Anger  ? "anger"
                                                                    : "disappointed";
  struct Element {
    std::string_view key;
    std::string_view label;
  };
  // Fixes the order of the bullets in the prompt, whatever order the library's object has.
  const Element order[] = {
      {"apology", pt::kVariantLabelApology},           {"empathy", pt::kVariantLabelEmpathy},
      {"compensation", pt::kVariantLabelCompensation}, {"private_domain", pt::kVariantLabelPrivateDomain},
      {"soft_close", pt::kVariantLabelSoftClose},
  };
  out += "\n\n";
  out += pt::kVariantLibraryHeading;
  for (const auto& element : order) {
    const Json* entry = json_object_get(*elements, element.key);
    if (!entry || !entry->is_object()) continue;
    const Json* phrases = json_object_get(*entry, emotion_key);
    if (!phrases || !phrases->is_array()) continue;
    std::vector<std::string> texts;
    for (const auto& p : *phrases) {
      if (!p.is_string()) continue;
      // Takes the first four strings; entries that are not strings are skipped and do not use up a
      // place.
      if (texts.size() < 4) texts.push_back(p.get<std::string>());
    }
    if (texts.empty()) continue;
    out += '\n';
    out += pt::kVariantBullet;
    out += element.label;
    out += pt::kVariantLabelEnd;
    out += join_strings(texts, pt::kVariantJoiner);
  }
}

// The active category skill; none when unset, missing, unreadable or not a
// skill (the prompt then leaves the skill out).
std::optional<CategorySkill> read_category_skill(Database& db) {
  auto id = get_config(db, "active_category_skill");
  if (!id || id->empty()) return std::nullopt;
  auto manifest = read_category_skill_manifest(db, *id);
  // Two levels are tested: the read itself may have failed, or it succeeded and found no manifest.
  if (!manifest || !*manifest) return std::nullopt;
  return parse_category_skill(**manifest);
}

// The approved replies of the review's main type, newest first, joined;
// none when there are none or they cannot be read.
std::optional<std::string> approved_replies(Database& db, std::string_view main_type) {
  auto kept = read_recent_library_replies(db, static_cast<std::int64_t>(main_type.empty() ? 5 : 25), main_type,
                                          kMaxApprovedReplies);
  // A failed read and an empty list are treated alike, so the reference section can still be built
  // from the store templates alone.
  if (!kept || kept->empty()) return std::nullopt;
  return join_strings(*kept, pt::kReferenceSeparator);
}

// The store templates of the main type and the general ones, one per line;
// none when there are none or they cannot be read.
std::optional<std::string> store_template_lines(Database& db, std::string_view main_type) {
  auto rows = read_store_templates(db, main_type);
  if (!rows) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& row : *rows) {
    std::string_view v = trim_ws(row.value);
    // A template with a blank value is dropped, while one with a blank kind is kept under the
    // general label.
    if (v.empty()) continue;
    std::string_view k = trim_ws(row.kind);
    std::string line = "【";
    // Only a locked value of exactly 1 marks a head-office template; other values are labelled
    // local. The finished line has the form 【label·kind】value.
    line += row.locked == 1 ? pt::kTemplateLabelHeadOffice : pt::kTemplateLabelLocal;
    line += "·";
    line += k.empty() ? pt::kTemplateKindGeneral : k;
    line += "】";
    line += v;
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return std::nullopt;
  return join_strings(lines, "\n");
}

}  // namespace

std::optional<CategorySkill> parse_category_skill(std::string_view manifest) {
  // The parser would skip a byte-order mark; a manifest must not carry one.
  if (manifest.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  static constexpr std::string_view kMembers[] = {"reply_system_prompt", "brand_adapt", "good_review_hook"};
  // The parsed object holds one value per key, so a repeated member could not be seen afterwards.
  // The callback therefore counts nesting and notes the three names while parsing.
  int depth = 0;
  bool seen[3] = {false, false, false};
  bool duplicate = false;
  auto cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: ++depth; break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end: --depth; break;
      case Json::parse_event_t::key:
        // Depth 1 is the inside of the outermost object. A nested key such as {"x":
        // {"brand_adapt": 1}} is met at depth 2 and does not count as a repeat.
        if (depth == 1) {
          const auto& key = parsed.get_ref<const std::string&>();
          for (int i = 0; i < 3; ++i) {
            if (key == kMembers[i]) {
              if (seen[i]) duplicate = true;
              seen[i] = true;
            }
          }
        }
        break;
      default: break;
    }
    // Returning false would discard the value from the result; the callback only watches.
    return true;
  };
  // With exceptions off, a syntax error gives a discarded value, which the next line turns into
  // none.
  Json doc = Json::parse(manifest.begin(), manifest.end(), cb, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;
  CategorySkill skill;
  // Runs parallel to kMembers: both lists must keep the same order, or texts land in the wrong
  // field.
  std::string* fields[] = {&skill.reply_system_prompt, &skill.brand_adapt, &skill.good_review_hook};
  for (int i = 0; i < 3; ++i) {
    const Json* member = json_object_get(doc, kMembers[i]);
    // The three members are all required and must be strings. An empty string passes here, and the
    // prompt later leaves its section out.
    if (!member || !member->is_string()) return std::nullopt;
    *fields[i] = member->get<std::string>();
  }
  return skill;
}

std::string build_reply_system_prompt(Database& db, std::string_view main_type, ReviewEmotion emotion,
                                      std::string_view style, std::string_view platform, const ShopKbSections& sections,
                                      std::string_view custom_samples) {
  std::string out;

  // 1-2. Base rules and red lines.
  out += pt::kBaseRules;
  out += "\n\n";
  out += pt::kRedLines;

  // 3. Platform register.
  std::string_view address_forms;
  // This call also fills address_forms, so it must run before the forms are appended below.
  std::string_view reg = platform_register(platform, address_forms);
  out += "\n\n";
  out += pt::kPlatformHeading;
  out += reg;
  out += pt::kAddressFormsOpen;
  out += address_forms;
  out += pt::kAddressFormsClose;
  out += '\n';

  // 4. Tone and emotion guide.
  out += tone_of(main_type);
  out += '\n';
  out += emotion_guide(main_type, emotion);

  // 5. Persona.
  out += "\n\n";
  out += pt::kPersonaHeading;
  out += persona_of(style);

  // 6. Shop knowledge.
  std::string knowledge = knowledge_lines(main_type, sections);
  if (!knowledge.empty()) {
    out += "\n\n";
    out += pt::kKnowledgeHeading;
    out += '\n';
    out += knowledge;
  }

  // 7-8. Reference libraries.
  append_sample_library(out);
  // The variant phrases go only into prompts for bad reviews.
  if (main_type == "差") append_variant_library(out, emotion);

  // 9. The merchant's own tone samples.
  std::string_view samples = trim_ws(custom_samples);
  // Declared outside the if because samples may become a view into it; in the inner scope the
  // string would be gone before it is appended.
  std::optional<std::string> stored_samples;
  if (samples.empty()) {
    // The stored samples are read only when the caller's are blank, so samples given with the
    // request win over the setting.
    stored_samples = get_config(db, "custom_samples");
    if (stored_samples) samples = trim_ws(*stored_samples);
  }
  if (!samples.empty()) {
    out += '\n';
    out += pt::kTonalSamplesHeading;
    out += samples;
    out += '\n';
    out += pt::kTonalSamplesNote;
  }

  // 10. Category skill.
  if (auto skill = read_category_skill(db)) {
    // Adds a heading only when the trimmed text is not empty, so a skill may leave parts blank.
    auto section = [&](std::string_view heading, std::string_view text) {
      std::string_view t = trim_ws(text);
      if (t.empty()) return;
      out += "\n\n";
      out += heading;
      out += '\n';
      out += t;
    };
    section(pt::kSkillRulesHeading, skill->reply_system_prompt);
    // The hook is used for good reviews only, while the rules and brand sections go into the
    // prompt for any main type.
    if (main_type == "好") section(pt::kSkillGoodReviewHeading, skill->good_review_hook);
    section(pt::kSkillBrandHeading, skill->brand_adapt);
  }

  // 11. Approved replies and store templates.
  std::vector<std::string> block_parts;
  // Approved replies come before the templates. With only one part present, the join adds no
  // separator.
  if (auto replies = approved_replies(db, main_type)) block_parts.push_back(std::move(*replies));
  if (auto templates = store_template_lines(db, main_type)) block_parts.push_back(std::move(*templates));
  std::string block = join_strings(block_parts, pt::kReferenceSeparator);
  std::string_view block_trimmed = trim_ws(block);
  // Tested after trimming, so parts that hold only white space do not leave a heading with nothing
  // under it.
  if (!block_trimmed.empty()) {
    out += "\n\n";
    out += pt::kReferenceHeading;
    out += '\n';
    out += block_trimmed;
  }
  return out;
}

}  // namespace velmora
