// Retrieval, skill choice and the ask_question task.
#include "knowledge/qa.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "chat/providers.h"
#include "chat/router.h"
#include "db/settings.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/knowledge_store.h"
#include "knowledge/skills.h"
#include "util/hash_embedding.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora {

namespace {

constexpr std::string_view kEmptyQuestionMessage = "先打个问题呀";
constexpr std::string_view kAttachmentCutMark = "\n…（内容过长已截断，仅保留前 2 万字）";
constexpr std::string_view kDefaultRouteMode = "ordered_fallback";

}  // namespace

std::vector<KnowledgeHit> find_knowledge_hits(Database& db, const std::vector<float>& question_vector,
                                              const std::optional<std::string>& skill_id) {
  // Passages are looked up under the short id: "dish_story_v1_0" searches as "dish_story". Without
  // a skill the key is empty.
  const std::string key = skill_id ? normalize_skill_id(*skill_id) : std::string();
  // Retrieval never fails a question: passages that cannot be read are no hits.
  auto hits = best_knowledge_hits(db, question_vector, key);
  // A failed read comes back as an empty list, which ask_question handles like a question that
  // matched nothing.
  if (!hits) return {};
  return std::move(*hits);
}

std::optional<QaSkill> choose_qa_skill(Database& db, std::string_view question,
                                       const std::optional<std::string>& skill_id) {
  // Skills that cannot be read are no match; the question is answered without one.
  auto read = read_usable_qa_skills(db);
  const std::vector<QaSkill> skills = read ? std::move(*read) : std::vector<QaSkill>{};
  // The id is compared as stored, without normalize_skill_id, so "dish_story" does not select
  // "dish_story_v1_0". An id that matches no usable skill is not an error; the choice goes on to
  // the keywords.
  if (skill_id) {
    for (const auto& s : skills)
      if (s.id == *skill_id) return s;
  }
  const std::string lowered = lower_case(question);
  // The order of the skills decides: the first skill with a matching keyword wins, even if a later
  // one has a longer or closer match.
  for (const auto& s : skills) {
    for (const auto& keyword : s.trigger_keywords) {
      std::string_view trimmed = trim_ws(keyword);
      // An empty text is found at position 0 of any string, so a blank keyword would match every
      // question.
      if (trimmed.empty()) continue;
      if (lowered.find(lower_case(trimmed)) != std::string::npos) return s;
    }
  }
  return std::nullopt;
}

// Walks the text character by character and remembers the last sentence end, so the cut falls
// between whole characters. If the last mark within the limit is character 2990, the result has
// 2990 characters, mark included.
std::string cut_answer(std::string_view text) {
  if (char_count(text) <= kMaxAnswerChars) return std::string(text);
  std::size_t pos = 0;
  std::size_t chars = 0;
  std::size_t cut_end = 0;  // byte end of the last sentence end seen
  while (pos < text.size() && chars < kMaxAnswerChars) {
    std::size_t len = utf8_valid_sequence_length(text, pos);
    // A byte that starts no valid sequence counts as one character, which keeps the loop moving
    // forward.
    if (len == 0) len = 1;
    std::string_view ch = text.substr(pos, len);
    // The line break and the semicolon count as sentence ends too; the ASCII full stop does not,
    // so a number such as 3.5 is not split.
    if (ch == "\n" || ch == ";" || ch == "。" || ch == "！" || ch == "；" || ch == "？") cut_end = pos + len;
    pos += len;
    ++chars;
  }
  // A recorded mark puts cut_end past its own bytes, so 0 can only mean that none was seen.
  if (cut_end == 0) return truncate_chars(text, kMaxAnswerChars);
  return std::string(text.substr(0, cut_end));
}

std::string cut_attachment(std::string_view text) {
  if (char_count(text) <= kMaxAttachmentChars) return std::string(text);
  std::string out = truncate_chars(text, kMaxAttachmentChars);
  // The mark comes on top of the limit, so a cut text is longer than kMaxAttachmentChars by the
  // length of the mark.
  out += kAttachmentCutMark;
  return out;
}

Task<Result<AskAnswer>> ask_question(DbState& state, const AskInput& input) {
  if (is_blank(input.question)) co_return fail(AppError::empty_input(std::string(kEmptyQuestionMessage)));
  const std::size_t count = char_count(input.question);
  // The limit is inclusive: 4000 characters pass, 4001 are rejected with the count in the message.
  if (count > kMaxQuestionChars)
    co_return fail(AppError::invalid_input("你的问题有点长（约 " + std::to_string(count) +
                                           " 字），请精简到 4000 字以内，或拆成几个小问题分别问，效果更好"));

  std::optional<std::string> attachment;
  if (input.attachment_path) {
    // A file that cannot be read ends the task here, before any database read or model call.
    CO_ASSIGN_OR_RETURN(auto text, extract_file_text(*input.attachment_path));
    attachment = cut_attachment(text);
  }
  const bool with_images = !input.attachment_images.empty();
  const std::string user_text = qa_user_text(input.question, attachment);
  // Only the question is embedded; the attachment has no influence on which passages are found.
  const std::vector<float> vector = hash_embedding(input.question);

  std::vector<KnowledgeHit> hits;
  std::optional<QaSkill> skill;
  {
    // The inner block releases the lock at its end; the later blocks take it again for their own
    // reads.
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
    // With images, only enabled multimodal providers go into the request, in their loaded order.
    // If none qualifies, the list stays empty.
    for (auto& p : providers)
      if (p.enabled == 1 && p.modality == "multimodal") request.providers.push_back(std::move(p));
    request.sampling = SamplingParams{0.3f, 4096, 0.9f};
  } else {
    request.providers = std::move(providers);
  }

  AskAnswer answer;
  // A skill takes precedence over passages, and passages over general advice. The hits still go to
  // the skill prompt, which decides whether to include them.
  if (skill) {
    request.system_prompt = qa_skill_prompt(*skill, input.question, hits);
    request.kind = TaskKind::Themes;
    answer.source = "技能·" + skill->name + "（" + skill->version + "版）";
    answer.version = skill->version;
  } else if (!hits.empty()) {
    request.system_prompt = qa_passage_prompt(hits, input.question);
    request.kind = TaskKind::Themes;
    // The hits are ordered best first, so the answer names the source of the strongest passage
    // only.
    answer.source = hit_source(hits.front());
    answer.version = hit_version(hits.front());
  } else {
    request.system_prompt = qa_general_prompt();
    request.kind = TaskKind::Summary;
    answer.is_free = true;
  }
  // This must follow the branches above, since each of them sets a kind of its own.
  if (with_images) request.kind = TaskKind::Vision;

  CO_ASSIGN_OR_RETURN(auto reply, co_await route_chat_async(request));
  // The lock is taken only after the model has replied, and a reply that names no provider has
  // nothing to book its tokens on.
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
