// Question answering: retrieval over the knowledge passages, the choice of
// the QA skill, the prompts of the three answer paths (skill, passages,
// general) and the ask_question task that puts them together.
//
// find_knowledge_hits and choose_qa_skill run under the DbState lock and
// never fail: a statement that cannot run gives nothing, an unreadable row is
// skipped. The prompt builders are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/error.h"
#include "db/connection.h"
#include "knowledge/passage_score.h"
#include "knowledge/skill_store.h"

namespace velmora {

// Character limits of the question, the attachment text and the answer.
inline constexpr std::size_t kMaxQuestionChars = 4000;
inline constexpr std::size_t kMaxAttachmentChars = 20000;
inline constexpr std::size_t kMaxAnswerChars = 3000;

// The best passages (score >= 0.7, at most three, best first, equal scores in
// table order) visible to the skill (shared ones plus the skill's own; without
// a skill, shared ones plus the hand-imported ones).
std::vector<KnowledgeHit> find_knowledge_hits(Database& db, const std::vector<float>& question_vector,
                                              const std::optional<std::string>& skill_id);

// The skill picked by id (exact) or else by the first trigger keyword found in
// the lower-cased question; none when nothing matches.
std::optional<QaSkill> choose_qa_skill(Database& db, std::string_view question,
                                       const std::optional<std::string>& skill_id);

// Prompts (qa_prompts.cpp).
std::string qa_user_text(std::string_view question, const std::optional<std::string>& attachment);
std::string qa_skill_prompt(const QaSkill& skill, std::string_view question, const std::vector<KnowledgeHit>& hits);
std::string qa_passage_prompt(const std::vector<KnowledgeHit>& hits, std::string_view question);
std::string qa_general_prompt();
// The source text and version of a passage answer: the first hit's, or
// "未知来源" and "?" where it has none.
std::string hit_source(const KnowledgeHit& hit);
std::string hit_version(const KnowledgeHit& hit);

// Cuts a reply of more than 3000 characters after its last sentence end
// within the first 3000 characters, or to exactly 3000 characters.
std::string cut_answer(std::string_view text);

// Cuts an attachment text of more than 20,000 characters and marks the cut.
std::string cut_attachment(std::string_view text);

struct AskInput {
  std::string question;
  std::optional<std::string> skill_id;
  std::optional<std::string> attachment_path;
  std::vector<std::string> attachment_images;
};

struct AskAnswer {
  std::string answer;
  std::optional<std::string> source;
  std::optional<std::string> version;
  bool is_free = false;
};

// A task; takes the DbState lock only around its statements and holds no
// thread while it waits for the chat model.
Task<Result<AskAnswer>> ask_question(DbState& state, const AskInput& input);

}  // namespace velmora
