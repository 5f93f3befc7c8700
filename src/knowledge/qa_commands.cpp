/*
 * Connects the ask_question task to the command table. The handler reads the arguments into an
 * AskInput, awaits the task and turns its result into a JSON answer or an error answer.
 */
#include "knowledge/qa_commands.h"

#include <nlohmann/json.hpp>

#include "core/args.h"
#include "core/command_table.h"

namespace velmora {

Json ask_answer_to_json(const AskAnswer& a) {
  Json out = Json::object();
  out["answer"] = a.answer;
  // An absent source or version is written as null, so the object has the same four keys on every
  // answer path.
  out["source"] = a.source ? Json(*a.source) : Json(nullptr);
  out["version"] = a.version ? Json(*a.version) : Json(nullptr);
  out["is_free"] = a.is_free;
  return out;
}

void register_qa_commands(CommandList& table) {
  table.push_back({"ask_question", RunOn::Task, nullptr, [](Args& a) -> Task<Answer> {
                     auto& st = a.state();
                     AskInput input;
                     input.question = a.text("question");
                     input.skill_id = a.opt_text("skillId");
                     input.attachment_path = a.opt_text("attachmentPath");
                     // A missing image list becomes an empty one, which ask_question treats as a
                     // question without images.
                     input.attachment_images = a.opt_texts("attachmentImages").value_or(std::vector<std::string>{});
                     // Argument errors are checked once, after all four reads and before the task
                     // starts.
                     if (a.failed()) co_return a.failure_answer();
                     auto r = co_await ask_question(st, input);
                     co_return r ? answer_json(ask_answer_to_json(*r)) : answer_error(r.error());
                   }});
}

}  // namespace velmora
