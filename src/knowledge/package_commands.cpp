/*
 * Connects the update-package and skill commands to the functions that do the work, turning their
 * results into JSON answers. Each handler reads its arguments, returns the failure answer if one
 * was bad, and only then calls on.
 */
#include "knowledge/package_commands.h"

#include "core/args.h"
#include "knowledge/skills.h"
#include "knowledge/update_packages.h"

namespace velmora {

void register_package_commands(CommandList& table) {
  table.push_back({"import_package", RunOn::CallingThread, [](Args& a) {
                     App& app = a.app();
                     auto& st = a.state();
                     auto zip_path = a.text("zipPath");
                     // Must precede the import, so that a missing or malformed path never reaches
                     // it.
                     if (a.failed()) return a.failure_answer();
                     auto r = import_package(app, st, zip_path);
                     // The error is read only on the failing branch, the result only on the other.
                     return r ? answer_json(package_import_result_json(*r)) : answer_error(r.error());
                   }});
  table.push_back({"list_qa_skills", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     if (a.failed()) return a.failure_answer();
                     return to_answer(list_qa_skills(st));
                   }});
  table.push_back({"delete_qa_skill", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto skill_id = a.text("skillId");
                     if (a.failed()) return a.failure_answer();
                     // delete_qa_skill's return value goes straight into the JSON, so this handler
                     // has no error branch.
                     return answer_json(skill_deletion_json(delete_qa_skill(st, skill_id)));
                   }});
  table.push_back({"list_category_skills", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     if (a.failed()) return a.failure_answer();
                     return to_answer(list_category_skills(st));
                   }});
}

}  // namespace velmora
