// The store area's commands: the store profile, reply templates, template
// packs, the data export and shop knowledge. Each row reads its arguments
// and calls the logic.
#include <string>
#include <utility>

#include "core/args.h"
#include "core/command_rows.h"
#include "store/data_export.h"
#include "store/profile.h"
#include "store/shop_knowledge.h"
#include "store/template_pack.h"
#include "store/templates.h"

namespace velmora {

namespace {

// Before the first save *profile is empty, and write_store_profile turns that into the JSON text
// null; the answer still counts as a success. Only a failed read becomes an error answer.
Answer get_store_profile_answer(DbState& state) {
  auto profile = get_store_profile(state);
  if (!profile) return answer_error(profile.error());
  std::string out;
  write_store_profile(out, *profile);
  return Answer{true, std::move(out)};
}

// Like the other _answer functions here, this turns a Result from the logic into an Answer: a
// failure goes through answer_error, a value becomes JSON text with the success flag true.
Answer list_store_templates_answer(DbState& state) {
  auto list = list_store_templates(state);
  if (!list) return answer_error(list.error());
  return Answer{true, store_templates_json(*list)};
}

// Shares its reader with read_template_edit; only the struct name handed over differs, so a change
// to the accepted members touches both commands.
std::expected<StoreTemplateInput, std::string> read_template_upsert(const Json& v) {
  return deserialize_store_template_input(v, "struct StoreTemplateUpsert");
}

std::expected<StoreTemplateInput, std::string> read_template_edit(const Json& v) {
  return deserialize_store_template_input(v, "struct StoreTemplateEdit");
}

Answer import_template_pack_answer(DbState& state, const std::string& path) {
  auto result = import_template_pack(state, path);
  if (!result) return answer_error(result.error());
  return Answer{true, template_pack_result_json(*result)};
}

// The answer carries the counts, size and path of the file; the exported document itself goes only
// to disk.
Answer export_vlmdata_answer(DbState& state, const std::string& path) {
  auto result = export_vlmdata(state, path);
  if (!result) return answer_error(result.error());
  return Answer{true, data_export_result_json(*result)};
}

Answer list_shop_kb_answer(DbState& state) {
  auto list = list_shop_kb(state);
  if (!list) return answer_error(list.error());
  std::string out;
  write_shop_kb_entries(out, *list);
  return Answer{true, std::move(out)};
}

}  // namespace

// Appends without looking for existing names, so a second call would add every row again. In each
// row the argument readers stand in the order of the handler's parameters, with state_arg first
// for DbState.
void register_store_profile_commands(CommandList& table) {
  // The store profile.
  table.push_back(command("get_store_profile", get_store_profile_answer, state_arg));
  // The handler returns Result<void>, so it needs no _answer wrapper; one that returns a record
  // does, since its JSON has to be written out.
  table.push_back(command("save_store_profile", save_store_profile, state_arg,
                          record_arg<StoreProfile>("profile", deserialize_store_profile)));
  // Reply templates.
  table.push_back(command("list_store_templates", list_store_templates_answer, state_arg));
  table.push_back(command("save_store_template", save_store_template, state_arg,
                          record_arg<StoreTemplateInput>("input", read_template_upsert)));
  table.push_back(command("update_store_template", update_store_template, state_arg,
                          record_arg<StoreTemplateInput>("edit", read_template_edit)));
  table.push_back(command("delete_store_template", delete_store_template, state_arg, arg<std::string>("id")));
  // Head-office template packs and the data export.
  table.push_back(
      command("import_template_pack", import_template_pack_answer, state_arg, arg<std::string>("filePath")));
  table.push_back(command("export_vlmdata", export_vlmdata_answer, state_arg, arg<std::string>("savePath")));
  // Shop knowledge.
  table.push_back(command("list_shop_kb", list_shop_kb_answer, state_arg));
  // The handler's result is the entry's id as a plain string. It can differ from the id sent in,
  // so a caller has to keep the returned one.
  table.push_back(
      command("save_shop_kb", save_shop_kb, state_arg, record_arg<ShopKbInput>("input", deserialize_shop_kb_input)));
  table.push_back(command("delete_shop_kb", delete_shop_kb, state_arg, arg<std::string>("id")));
}

}  // namespace velmora
