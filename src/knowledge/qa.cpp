// Retrieval, skill choice and the ask_question task.
#include "knowledge/qa.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "chat/providers.h"
#include "chat/router.h"
#include "db/settings.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/skills.h"
#include "util/hash_embedding.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora {

namespace {

constexpr const char* kHitsSql =
    "SELECT id, raw_text, embedding, source_doc, version FROM knowledge WHERE embedding IS NOT NULL AND "
    "(skill_id IS NULL OR skill_id = ?1)";
constexpr const char* kSkillsSql =
    "SELECT id, name, version, system_prompt, tools, trigger_keywords FROM skills WHERE enabled = 1";
constexpr std::string_view kEmptyQuestionMessage = "先打个问题呀";
constexpr std::string_view kAttachmentCutMark = "\n…（内容过长已截断，仅保留前 2 万字）";
constexpr std::string_view kDefaultRouteMode = "ordered_fallback";

float read_le_float(const unsigned char* p) {
  std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                       (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return std::bit_cast<float>(bits);
}

std::optional<std::string> text_or_null(sqlite3_stmt* st, int i, bool& ok) {
  int type = sqlite3_column_type(st, i);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) {
    ok = false;
    return std::nullopt;
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

std::optional<std::string> text_only(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

// A JSON array of strings, or the empty list for anything else.
std::vector<std::string> string_list(std::string_view text) {
  auto parsed = json_parse(text);
  std::vector<std::string> out;
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A score is the widened single-precision sum, and no float equals 0.7: the
// threshold is compared in single precision so that a passage scoring 0.7
// (the float nearest to it) is a hit. NaN is never a hit.
bool is_hit_score(double score) { return static_cast<float>(score) >= static_cast<float>(kHitThreshold); }

}  // namespace

double embedding_score(const std::vector<float>& question, const unsigned char* blob, std::size_t blob_bytes) {
  const std::size_t n = std::min(question.size(), blob_bytes / 4);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float product = question[i] * read_le_float(blob + 4 * i);
    sum = sum + product;
  }
  return static_cast<double>(sum);
}

std::vector<KnowledgeHit> find_knowledge_hits(Database& db, const std::vector<float>& question_vector,
                                              const std::optional<std::string>& skill_id) {
  const std::string key = skill_id ? normalize_skill_id(*skill_id) : std::string();
  auto st = db.prepare(kHitsSql);
  if (!st) return {};
  st->bind(1, key);
  // The best hits so far, best first; a row enters only with a score above
  // the last kept one (or while fewer are kept), after every kept row of an
  // equal score. That is the first three of a stable sort by score, highest
  // first, of the rows at or above the threshold, without keeping the rest.
  // Texts are copied only for rows that enter.
  std::vector<KnowledgeHit> best;
  best.reserve(kMaxKnowledgeHits + 1);
  sqlite3_stmt* raw = st->raw();
  auto text_or_null_type = [raw](int i) {
    const int type = sqlite3_column_type(raw, i);
    return type == SQLITE_TEXT || type == SQLITE_NULL;
  };
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    if (sqlite3_column_type(raw, 0) != SQLITE_TEXT || sqlite3_column_type(raw, 1) != SQLITE_TEXT ||
        sqlite3_column_type(raw, 2) != SQLITE_BLOB || !text_or_null_type(3) || !text_or_null_type(4))
      continue;
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(raw, 2));
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(raw, 2));
    const double score = blob ? embedding_score(question_vector, blob, bytes) : 0.0;
    if (!is_hit_score(score)) continue;
    if (best.size() == kMaxKnowledgeHits && !(score > best.back().score)) continue;
    auto at = std::find_if(best.begin(), best.end(), [score](const KnowledgeHit& h) { return score > h.score; });
    bool ok = true;
    KnowledgeHit hit;
    hit.source_doc = text_or_null(raw, 3, ok);
    hit.version = text_or_null(raw, 4, ok);
    hit.text = *text_only(raw, 1);
    hit.score = score;
    best.insert(at, std::move(hit));
    if (best.size() > kMaxKnowledgeHits) best.pop_back();
  }
  return best;
}

std::optional<QaSkill> choose_qa_skill(Database& db, std::string_view question,
                                       const std::optional<std::string>& skill_id) {
  std::vector<QaSkill> skills;
  if (auto st = db.prepare(kSkillsSql)) {
    sqlite3_stmt* raw = st->raw();
    for (;;) {
      auto more = st->step();
      if (!more || !*more) break;
      std::optional<std::string> cols[6];
      bool ok = true;
      for (int i = 0; i < 6; ++i) {
        cols[i] = text_only(raw, i);
        ok = ok && cols[i].has_value();
      }
      if (!ok) continue;
      QaSkill skill{std::move(*cols[0]), std::move(*cols[1]),   std::move(*cols[2]),
                    std::move(*cols[3]), string_list(*cols[4]), string_list(*cols[5])};
      if (is_blank(skill.system_prompt)) continue;  // not usable
      skills.push_back(std::move(skill));
    }
  }
  if (skill_id) {
    for (const auto& s : skills)
      if (s.id == *skill_id) return s;
  }
  const std::string lowered = lower_case(question);
  for (const auto& s : skills) {
    for (const auto& keyword : s.trigger_keywords) {
      std::string_view trimmed = trim_ws(keyword);
      if (trimmed.empty()) continue;
      if (lowered.find(lower_case(trimmed)) != std::string::npos) return s;
    }
  }
  return std::nullopt;
}

std::string cut_answer(std::string_view text) {
  if (char_count(text) <= kMaxAnswerChars) return std::string(text);
  std::size_t pos = 0;
  std::size_t chars = 0;
  std::size_t cut_end = 0;  // byte end of the last sentence end seen
  while (pos < text.size() && chars < kMaxAnswerChars) {
    std::size_t len = utf8_valid_sequence_length(text, pos);
    if (len == 0) len = 1;
    std::string_view ch = text.substr(pos, len);
    if (ch == "\n" || ch == ";" || ch == "。" || ch == "！" || ch == "；" || ch == "？") cut_end = pos + len;
    pos += len;
    ++chars;
  }
  if (cut_end == 0) return truncate_chars(text, kMaxAnswerChars);
  return std::string(text.substr(0, cut_end));
}

std::string cut_attachment(std::string_view text) {
  if (char_count(text) <= kMaxAttachmentChars) return std::string(text);
  std::string out = truncate_chars(text, kMaxAttachmentChars);
  out += kAttachmentCutMark;
  return out;
}

Task<Result<AskAnswer>> ask_question(DbState& state, const AskInput& input) {
  if (is_blank(input.question)) co_return fail(AppError::empty_input(std::string(kEmptyQuestionMessage)));
  const std::size_t count = char_count(input.question);
  if (count > kMaxQuestionChars)
    co_return fail(AppError::invalid_input("你的问题有点长（约 " + std::to_string(count) +
                                           " 字），请精简到 4000 字以内，或拆成几个小问题分别问，效果更好"));

  std::optional<std::string> attachment;
  if (input.attachment_path) {
    CO_ASSIGN_OR_RETURN(auto text, extract_file_text(*input.attachment_path));
    attachment = cut_attachment(text);
  }
  const bool with_images = !input.attachment_images.empty();
  const std::string user_text = qa_user_text(input.question, attachment);
  const std::vector<float> vector = hash_embedding(input.question);

  std::vector<KnowledgeHit> hits;
  std::optional<QaSkill> skill;
  {
    auto db = state.lock();
    hits = find_knowledge_hits(*db, vector, input.skill_id);
    skill = choose_qa_skill(*db, input.question, input.skill_id);
  }
  std::string route_mode;
  {
    auto db = state.lock();
    route_mode = get_config(*db, "route_mode").value_or(std::string(kDefaultRouteMode));
  }
  std::vector<ProviderRecord> providers;
  {
    auto db = state.lock();
    CO_ASSIGN_OR_RETURN(providers, load_providers(*db, true));
  }

  ChatRequest request;
  request.user_text = user_text;
  request.images = input.attachment_images;
  request.route_mode = route_mode;
  if (with_images) {
    for (auto& p : providers)
      if (p.enabled == 1 && p.modality == "multimodal") request.providers.push_back(std::move(p));
    request.sampling = SamplingParams{0.3f, 4096, 0.9f};
  } else {
    request.providers = std::move(providers);
  }

  AskAnswer answer;
  if (skill) {
    request.system_prompt = qa_skill_prompt(*skill, input.question, hits);
    request.kind = TaskKind::Themes;
    answer.source = "技能·" + skill->name + "（" + skill->version + "版）";
    answer.version = skill->version;
  } else if (!hits.empty()) {
    request.system_prompt = qa_passage_prompt(hits, input.question);
    request.kind = TaskKind::Themes;
    answer.source = hit_source(hits.front());
    answer.version = hit_version(hits.front());
  } else {
    request.system_prompt = qa_general_prompt();
    request.kind = TaskKind::Summary;
    answer.is_free = true;
  }
  if (with_images) request.kind = TaskKind::Vision;

  CO_ASSIGN_OR_RETURN(auto reply, co_await route_chat_async(request));
  if (!reply.provider_id.empty()) {
    auto db = state.lock();
    if (auto usage = add_token_usage(*db, reply.provider_id, reply.total_tokens); !usage) {
      // A usage counter that cannot be updated does not cost the merchant the answer.
    }
  }
  answer.answer = cut_answer(reply.text);
  co_return answer;
}

}  // namespace velmora
