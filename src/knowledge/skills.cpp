/*
 * Turns a skill file into database rows and manages the skills stored there. parse_skill_import
 * checks the JSON text strictly and gives a SkillImport, which upsert_skill writes as a QA skill
 * and upsert_installed_skill as a reply skill. normalize_skill_id derives the short id that links
 * all versions of a skill to shared passages and usage events. The listing and deletion functions
 * take the DbState lock themselves, whereas the two upserts work on a connection passed in by the
 * caller.
 */
#include "knowledge/skills.h"

#include <nlohmann/json.hpp>

#include "knowledge/skill_catalogue.h"
#include "knowledge/skill_store.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora {

namespace {

// Returns why a member of the wrong type rejects the file:
// "`key`: <its value>, expected <what>".
std::string type_error(std::string_view key, const Json& value, std::string_view expected) {
  std::string why = "`";
  why.append(key).append("`: ").append(json_describe(value)).append(", expected ").append(expected);
  return why;
}

// Reads one optional member of the skill object with its strict type; a
// member of another type rejects the file.
bool read_string(const Json& obj, std::string_view key, std::string& out, std::string& why) {
  const Json* v = json_object_get(obj, key);
  // An absent member is accepted and leaves `out` at its default; the required members are checked
  // by parse_skill_import beforehand.
  if (!v) return true;
  if (!v->is_string()) {
    why = type_error(key, *v, "a string");
    return false;
  }
  out = v->get<std::string>();
  return true;
}

bool read_string_list(const Json& obj, std::string_view key, std::vector<std::string>& out, std::string& why) {
  const Json* v = json_object_get(obj, key);
  if (!v) return true;
  if (!v->is_array()) {
    why = type_error(key, *v, "a sequence");
    return false;
  }
  for (const auto& item : *v) {
    if (!item.is_string()) {
      // The message names the list's key but describes the offending item, so the reader sees
      // which value was wrong.
      why = type_error(key, item, "a string");
      return false;
    }
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Returns the compact JSON array text of a list of strings.
std::string json_array_text(const std::vector<std::string>& items) {
  Json arr = Json::array();
  for (const auto& s : items) arr.push_back(s);
  return json_dump(arr);
}

// Besides the ASCII marks this covers their Chinese forms. The space is one of them, so a keyword
// of two words becomes two keywords.
bool is_keyword_separator(char32_t c) {
  switch (c) {
    case U' ':
    case U',':
    case U';':
    case U'|':
    case U'、':
    case U'，':
    case U'；': return true;
    default: return false;
  }
}

}  // namespace

// Gives a complete import or nothing. The reason is stored only when the caller passes a pointer
// for it, and is left untouched on success.
std::optional<SkillImport> parse_skill_import(std::string_view text, std::string* why_out) {
  std::string why;
  auto reject = [&](std::string reason) -> std::optional<SkillImport> {
    if (why_out) *why_out = std::move(reason);
    return std::nullopt;
  };
  // Checked before parsing so that the mark gets a reason of its own.
  if (text.starts_with("\xEF\xBB\xBF")) return reject("the text starts with a byte-order mark");
  auto doc = json_parse_no_duplicates(text);
  if (!doc) return reject(doc.error());
  if (!doc->is_object()) return reject(json_describe(*doc) + ", expected a skill object");
  const Json& obj = *doc;
  // Only presence is tested here; the type of both members is checked in the chain below.
  if (!json_object_get(obj, "id")) return reject("missing field `id`");
  if (!json_object_get(obj, "name")) return reject("missing field `name`");

  SkillImport s;
  // The chain stops at the first member that fails, so `why` holds one reason, and this order
  // decides which one is reported when several are wrong.
  bool ok = read_string(obj, "id", s.id, why) && read_string(obj, "name", s.name, why) &&
            read_string(obj, "version", s.version, why) && read_string(obj, "category", s.category, why) &&
            read_string(obj, "description", s.description, why) &&
            read_string(obj, "system_prompt", s.system_prompt, why) &&
            read_string(obj, "reply_system_prompt", s.reply_system_prompt, why) &&
            read_string(obj, "brand_adapt", s.brand_adapt, why) &&
            read_string_list(obj, "trigger_keywords", s.trigger_keywords, why) &&
            read_string_list(obj, "related_skills", s.related_skills, why) &&
            read_string_list(obj, "tools", s.tools, why) && read_string(obj, "how_to_use", s.how_to_use, why) &&
            read_string_list(obj, "user_pain_points", s.user_pain_points, why) &&
            read_string(obj, "scope", s.scope, why) && read_string(obj, "reply_rules", s.reply_rules, why);
  if (!ok) return reject(why);
  if (const Json* v = json_object_get(obj, "enabled_by_default")) {
    if (!v->is_boolean()) return reject("`enabled_by_default`: " + json_describe(*v) + ", expected a boolean");
    s.enabled_by_default = v->get<bool>();
  }
  // The hook may be a plain string or an object with a "text" string. Unlike the other members, a
  // different shape does not reject the file; the hook keeps its default.
  if (const Json* hook = json_object_get(obj, "good_review_hook")) {
    if (hook->is_string()) {
      s.good_review_hook = hook->get<std::string>();
    } else if (hook->is_object()) {
      const Json* t = json_object_get(*hook, "text");
      if (t && t->is_string()) s.good_review_hook = t->get<std::string>();
    }
  }
  return s;
}

// Removes a trailing "_skill" and then a trailing version: "pricing_advisor_v1_0_skill" becomes
// "pricing_advisor_v1_0" and then "pricing_advisor". An id that consists only of such parts, such
// as "_v1", gives an empty text.
std::string normalize_skill_id(std::string_view id) {
  constexpr std::string_view kSuffix = "_skill";
  if (id.ends_with(kSuffix)) id.remove_suffix(kSuffix.size());
  // The last "_v" is taken, so an earlier one inside the name does not matter.
  std::size_t at = id.rfind("_v");
  if (at != std::string_view::npos) {
    std::string_view rest = id.substr(at + 2);
    // The rest must start with a digit and hold only digits and underscores. "my_vip" leaves "ip"
    // after the "_v" and therefore stays whole.
    bool versionlike = !rest.empty() && rest[0] >= '0' && rest[0] <= '9';
    for (char c : rest)
      if (!((c >= '0' && c <= '9') || c == '_')) versionlike = false;
    if (versionlike) id = id.substr(0, at);
  }
  return std::string(id);
}

// Cleans up keywords written as marked-up text: "**差评**：退款、配送" loses its asterisks, then the label
// up to the colon, and is split into "退款" and "配送". Order and duplicates are kept.
std::vector<std::string> normalize_trigger_keywords(const std::vector<std::string>& keywords) {
  std::vector<std::string> out;
  for (const auto& keyword : keywords) {
    std::string k = replace_all(replace_all(keyword, "**", ""), "`", "");
    constexpr std::string_view kColon = "：";
    // Only the first full-width colon ends a label. The colon takes several bytes in UTF-8, so its
    // size is added rather than 1.
    if (auto at = k.find(kColon); at != std::string::npos) k = k.substr(at + kColon.size());
    std::vector<char32_t> piece;
    auto flush = [&] {
      std::string text = encode_utf8(piece);
      std::string_view t = trim_ws(text);
      // Separators in a row or at the ends leave blank pieces, which are dropped here.
      if (!t.empty()) out.emplace_back(t);
      piece.clear();
    };
    for (char32_t c : collect_chars(k)) {
      if (is_keyword_separator(c)) {
        flush();
      } else {
        piece.push_back(c);
      }
    }
    // The last piece has no separator behind it and would be lost without this call.
    flush();
  }
  return out;
}

std::string category_skill_manifest(const SkillImport& skill) {
  std::string prompt(trim_ws(skill.reply_system_prompt));
  // The reply rules stand in only when the reply prompt is blank. Both are trimmed, while the
  // other two members are stored as they came.
  if (prompt.empty()) prompt = std::string(trim_ws(skill.reply_rules));
  Json m = Json::object();
  m["reply_system_prompt"] = prompt;
  m["brand_adapt"] = skill.brand_adapt;
  m["good_review_hook"] = skill.good_review_hook;
  return json_dump(m);
}

void upsert_skill(Database& db, const SkillImport& skill, std::string_view package_version) {
  std::string tools = json_array_text(skill.tools);
  std::string related = json_array_text(skill.related_skills);
  std::string how_to_use = skill.how_to_use;
  std::vector<std::string> pain_points = skill.user_pain_points;
  std::vector<std::string> keywords = skill.trigger_keywords;
  // The lookup uses the full id, so only the exact catalogue versions get defaults and split
  // keywords. Any other skill keeps its keywords as the file has them.
  if (const CatalogueSkill* entry = find_catalogue_skill(skill.id)) {
    if (is_blank(how_to_use)) how_to_use = std::string(entry->how_to_use);
    // Defaults fill gaps only: a single pain point in the file is enough to keep the built-in five
    // out.
    if (pain_points.empty()) pain_points.assign(entry->user_pain_points.begin(), entry->user_pain_points.end());
    keywords = normalize_trigger_keywords(keywords);
  }
  const std::string keywords_text = json_array_text(keywords);
  const std::string pain_points_text = json_array_text(pain_points);
  SkillRow row;
  // The row only views these texts, so the local strings above must live until the write is done.
  row.id = skill.id;
  row.name = skill.name;
  row.version = skill.version;
  row.category = skill.category;
  row.description = skill.description;
  row.system_prompt = skill.system_prompt;
  row.tools = tools;
  row.trigger_keywords = keywords_text;
  row.enabled_by_default = skill.enabled_by_default;
  row.package_version = package_version;
  row.imported_at = unix_now();
  row.related_skills = related;
  row.how_to_use = how_to_use;
  row.user_pain_points = pain_points_text;
  // The installer counts the file whatever the write gives.
  (void)write_skill_row(db, row);
}

// The manifest is stored as given; category_skill_manifest builds that text from the same import.
void upsert_installed_skill(Database& db, const SkillImport& skill, std::string_view manifest,
                            std::string_view package_version) {
  InstalledSkillRow row;
  row.id = skill.id;
  row.name = skill.name;
  row.version = skill.version;
  row.category = skill.category;
  row.description = skill.description;
  row.manifest = manifest;
  row.package_version = package_version;
  row.installed_at = unix_now();
  // The installer counts the file whatever the write gives.
  (void)write_installed_skill_row(db, row);
}

Result<std::vector<QaSkillListing>> list_qa_skills(DbState& state) {
  auto db = state.lock();
  return list_enabled_qa_skills(*db);
}

SkillDeletion delete_qa_skill(DbState& state, std::string_view skill_id) {
  SkillDeletion d;
  // The skill rows are addressed by the full id, the passages and usage events by this short one.
  const std::string short_id = normalize_skill_id(skill_id);
  // One lock spans all steps, so no other holder can add a version between the sibling check and
  // the removal of the passages.
  auto db = state.lock();
  // The skill's own row has to go first, or the check below would find it and keep the passages.
  // If this delete fails, the row is still there and the passages stay with it.
  d.skills_deleted = delete_skill_row(*db, skill_id);

  bool sibling_left = false;
  // Deleting "dish_story_v1_0" while "dish_story_v2_0" is stored keeps the passages of
  // "dish_story", since the remaining version uses them too.
  for (const auto& id : read_skill_ids(*db))
    if (normalize_skill_id(id) == short_id) sibling_left = true;
  if (!sibling_left && !short_id.empty()) d.knowledge_deleted = delete_skill_passages(*db, short_id);
  d.installed_deleted = delete_installed_skill_row(*db, skill_id);
  // The events do not depend on the sibling check. An empty short id is skipped, because it would
  // match events with an empty source or target.
  if (!short_id.empty()) d.telemetry_deleted = delete_skill_usage_events(*db, short_id);
  return d;
}

Result<std::vector<CategorySkillEntry>> list_category_skills(DbState& state) {
  auto db = state.lock();
  return list_enabled_category_skills(*db);
}

}  // namespace velmora
