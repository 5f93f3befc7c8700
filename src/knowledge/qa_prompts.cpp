// The texts sent to the chat model when the merchant asks a question. Every
// text here is sent byte for byte; the golden tests pin them.
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/qa.h"
#include "util/text.h"

namespace velmora {

namespace {

// This rule closes all three system prompts and names the same 3000 characters as kMaxAnswerChars;
// cut_answer enforces the limit if the model ignores it.
constexpr std::string_view kLengthRule =
    "【字数约束】商家端对回答有 3000 字上限，请在本约束内作答，言简意赅，避免冗长。";
constexpr std::string_view kAttachmentHeading = "【用户附带的数据文件内容（请基于它作答）】";
constexpr std::string_view kSkillSnippetsHeading = "【知识库参考片段】";
constexpr std::string_view kSkillSnippetsRule = "（仅依据上述片段与你的合规常识作答，不编造片段外规则）";
constexpr std::string_view kPassageRole = "【角色】外卖商家运营助手，只依据【知识库片段】作答。";
// The three passages and the 70% stated here mirror the limits of find_knowledge_hits, so a change
// to the retrieval limits needs a change to this text.
constexpr std::string_view kPassageRule1 = "1. 仅用下方 Top3 片段（匹配度≥70%）内容回答；不许编造片段外规则。";
constexpr std::string_view kPassageRule2Head = "2. 答完末尾追加：「来源：";
constexpr std::string_view kPassageRule2Mid = "（";
constexpr std::string_view kPassageRule2Tail = "版）」供溯源。";
constexpr std::string_view kPassageRule3 = "3. 用商户口吻，短句、给动作，不写术语。";
constexpr std::string_view kPassageSnippetsHeading = "【知识库片段】";
constexpr std::string_view kPassageQuestionHeading = "【用户问题】";
constexpr std::string_view kGeneralPrompt =
    "你是外卖商家运营助手。当前规则库未收录该问题，基于常识给商家简短可落地的建议；结尾必须加一句：AI生成·仅供参考。";
// Both constants are compared with text stored in the skill, so a different spelling there leaves
// the placeholder in place or the passages out.
constexpr std::string_view kMerchantInput = "{merchant_input}";
constexpr std::string_view kSearchKnowledgeTool = "search_knowledge";

// Puts each passage on a "- " line. The break goes before every entry but the first, so the block
// ends without one and the callers add their own.
std::string snippet_block(const std::vector<KnowledgeHit>& hits) {
  std::string out;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) out += '\n';
    out += "- ";
    out += hits[i].text;
  }
  return out;
}

}  // namespace

std::string hit_source(const KnowledgeHit& hit) { return hit.source_doc ? *hit.source_doc : std::string("未知来源"); }
std::string hit_version(const KnowledgeHit& hit) { return hit.version ? *hit.version : std::string("?"); }

// The attachment travels in the user message, not in the system prompt. Without one, the message
// is exactly the question.
std::string qa_user_text(std::string_view question, const std::optional<std::string>& attachment) {
  std::string out(question);
  if (attachment) {
    out += "\n\n";
    out += kAttachmentHeading;
    out += '\n';
    out += *attachment;
  }
  return out;
}

std::string qa_skill_prompt(const QaSkill& skill, std::string_view question, const std::vector<KnowledgeHit>& hits) {
  // The question is filled in before the passages are appended, so a placeholder inside a passage
  // is left alone. A prompt without the placeholder is still usable, since the question is also
  // sent as the user text.
  std::string out = replace_all(skill.system_prompt, kMerchantInput, question);
  bool searches = false;
  for (const auto& tool : skill.tools) searches = searches || tool == kSearchKnowledgeTool;
  // Passages are added only for a skill that lists the search tool, and the heading is left out
  // when there is nothing to put under it.
  if (searches && !hits.empty()) {
    out += '\n';
    out += kSkillSnippetsHeading;
    out += '\n';
    out += snippet_block(hits);
    out += '\n';
    out += kSkillSnippetsRule;
  }
  // The rule follows the last character directly, without a line break.
  out += kLengthRule;
  return out;
}

std::string qa_passage_prompt(const std::vector<KnowledgeHit>& hits, std::string_view question) {
  std::string out;
  out += kPassageRole;
  out += '\n';
  out += kPassageRule1;
  out += '\n';
  // The three parts enclose source and version: source A with version 2 gives 「来源：A（2版）」.
  out += kPassageRule2Head;
  // Calling front() on an empty vector is undefined, so the empty case writes the same fallback
  // texts as hit_source and hit_version.
  if (!hits.empty()) {
    out += hit_source(hits.front());
    out += kPassageRule2Mid;
    out += hit_version(hits.front());
  } else {
    out += "未知来源";
    out += kPassageRule2Mid;
    out += "?";
  }
  out += kPassageRule2Tail;
  out += '\n';
  out += kPassageRule3;
  out += '\n';
  out += kPassageSnippetsHeading;
  out += '\n';
  out += snippet_block(hits);
  out += '\n';
  out += kPassageQuestionHeading;
  // The question stands on the same line as its heading, and the length rule follows it on that
  // line too.
  out += question;
  out += kLengthRule;
  return out;
}

std::string qa_general_prompt() {
  std::string out(kGeneralPrompt);
  out += kLengthRule;
  return out;
}

}  // namespace velmora
