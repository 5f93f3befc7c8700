// The knowledge area's commands: knowledge documents, update packages,
// skills and question answering. Each row reads its arguments and calls the
// logic; the answers' JSON is written here.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/command_rows.h"
#include "knowledge/knowledge_files.h"
#include "knowledge/qa.h"
#include "knowledge/skills.h"
#include "knowledge/update_packages.h"

namespace velmora {

namespace {

using OptText = std::optional<std::string>;

// Writes one row of the document list; list_answer receives it as a function, so it has to stay
// callable with a single KnowledgeFileInfo.
Json file_info_json(const KnowledgeFileInfo& f) {
  Json o = Json::object();
  o["source_doc"] = f.source_doc;
  o["category"] = f.category;
  o["imported_at"] = f.imported_at;
  o["chunk_count"] = f.chunk_count;
  o["content_size"] = f.content_size;
  o["truncated"] = f.truncated;
  o["has_original"] = f.has_original;
  return o;
}

Answer list_knowledge_files_answer(DbState& state) { return list_answer(list_knowledge_files(state), file_info_json); }

// The truncated flag travels with the content because import keeps only the head of a text over
// kMaxOriginalBytes, so the caller can tell a shortened copy from a whole one.
Answer get_knowledge_file_answer(DbState& state, const std::string& source_doc) {
  auto c = get_knowledge_file(state, source_doc);
  if (!c) return answer_error(c.error());
  Json o = Json::object();
  o["source_doc"] = c->source_doc;
  o["content"] = c->content;
  o["content_size"] = c->content_size;
  o["truncated"] = c->truncated;
  return answer_json(o);
}

// Passages and the kept original are reported apart, since a document imported without
// keep_full_text has passages but no original stored with them.
Answer delete_knowledge_file_answer(DbState& state, const std::string& source_doc) {
  auto d = delete_knowledge_file(state, source_doc);
  if (!d) return answer_error(d.error());
  Json o = Json::object();
  o["source_doc"] = d->source_doc;
  o["knowledge_deleted"] = d->knowledge_deleted;
  o["original_deleted"] = d->original_deleted;
  return answer_json(o);
}

Answer import_package_answer(App& app, DbState& state, const std::string& zip_path) {
  auto r = import_package(app, state, zip_path);
  return r ? answer_json(package_import_result_json(*r)) : answer_error(r.error());
}

Json qa_skill_json(const QaSkillListing& s) {
  Json item = Json::object();
  item["id"] = s.id;
  item["name"] = s.name;
  item["description"] = s.description;
  item["trigger_keywords"] = s.trigger_keywords;
  item["related_skills"] = s.related_skills;
  item["tools"] = s.tools;
  item["how_to_use"] = s.how_to_use;
  item["user_pain_points"] = s.user_pain_points;
  return item;
}

Answer list_qa_skills_answer(DbState& state) { return list_answer(list_qa_skills(state), qa_skill_json); }

// delete_qa_skill returns a plain SkillDeletion, not a result that can hold an error, so there is
// no error branch here and the four fields are all the caller learns.
Answer delete_qa_skill_answer(DbState& state, const std::string& skill_id) {
  const SkillDeletion d = delete_qa_skill(state, skill_id);
  Json out = Json::object();
  out["skills_deleted"] = d.skills_deleted;
  out["knowledge_deleted"] = d.knowledge_deleted;
  out["installed_deleted"] = d.installed_deleted;
  out["telemetry_deleted"] = d.telemetry_deleted;
  return answer_json(out);
}

Json category_skill_json(const CategorySkillEntry& s) {
  Json item = Json::object();
  item["id"] = s.id;
  item["name"] = s.name;
  return item;
}

// Goes through list_category_skills with the DbState; the store function of similar name wants an
// open connection and a caller that already holds the lock.
Answer list_category_skills_answer(DbState& state) {
  return list_answer(list_category_skills(state), category_skill_json);
}

// The answer object: answer, source, version, is_free (in this order).
Json ask_answer_json(const AskAnswer& a) {
  Json out = Json::object();
  out["answer"] = a.answer;
  // An absent source or version is written as null, so both keys are present in every answer. The
  // Json casts give the two arms of each conditional one common type.
  out["source"] = a.source ? Json(*a.source) : Json(nullptr);
  out["version"] = a.version ? Json(*a.version) : Json(nullptr);
  out["is_free"] = a.is_free;
  return out;
}

// A coroutine: the texts are taken by value so that its frame owns them while it is suspended,
// where references to the caller's arguments could dangle. The state is still a reference and must
// outlive the task.
Task<Answer> ask_question_answer(DbState& state, std::string question, OptText skill_id, OptText attachment_path,
                                 std::optional<std::vector<std::string>> attachment_images) {
  AskInput input;
  input.question = std::move(question);
  input.skill_id = std::move(skill_id);
  input.attachment_path = std::move(attachment_path);
  // A missing image list becomes an empty one, so ask_question cannot tell the two apart.
  input.attachment_images = std::move(attachment_images).value_or(std::vector<std::string>{});
  // The input is a local of the coroutine frame, so it stays alive until the awaited call has
  // finished.
  auto r = co_await ask_question(state, input);
  co_return r ? answer_json(ask_answer_json(*r)) : answer_error(r.error());
}

// The skill commands; update packages install the skills they manage.
void register_skill_commands(CommandList& table) {
  table.push_back(command("list_qa_skills", list_qa_skills_answer, state_arg));
  table.push_back(command("delete_qa_skill", delete_qa_skill_answer, state_arg, arg<std::string>("skillId")));
  table.push_back(command("list_category_skills", list_category_skills_answer, state_arg));
}

}  // namespace

void register_knowledge_commands(CommandList& table) {
  // The descriptors after the handler follow its parameters in order, so a change to one needs the
  // same change to the other. This handler is registered directly, without a wrapper that builds
  // JSON. Argument names are camelCase, while the answers' keys are snake_case.
  table.push_back(command("import_knowledge_file", import_knowledge_file, state_arg, arg<std::string>("path"),
                          arg<std::string>("category")));
  table.push_back(command("list_knowledge_files", list_knowledge_files_answer, state_arg));
  table.push_back(command("get_knowledge_file", get_knowledge_file_answer, state_arg, arg<std::string>("sourceDoc")));
  table.push_back(
      command("delete_knowledge_file", delete_knowledge_file_answer, state_arg, arg<std::string>("sourceDoc")));
}

void register_package_commands(CommandList& table) {
  // The only row here that also passes the App, which import_package needs besides the database
  // state; app_arg comes first because the handler takes it first.
  table.push_back(command("import_package", import_package_answer, app_arg, state_arg, arg<std::string>("zipPath")));
  register_skill_commands(table);
}

void register_qa_commands(CommandList& table) {
  // Registered with task, not command, because the handler is a coroutine. The question is a plain
  // string, while the other three arguments are optional types.
  table.push_back(task("ask_question", ask_question_answer, state_arg, arg<std::string>("question"),
                       arg<OptText>("skillId"), arg<OptText>("attachmentPath"),
                       arg<std::optional<std::vector<std::string>>>("attachmentImages")));
}

}  // namespace velmora
