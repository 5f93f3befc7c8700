// The chat area's commands: the merchant's chat-model providers.
#include <string>

#include "chat/provider_settings.h"
#include "core/args.h"
#include "core/command_rows.h"

namespace velmora {

namespace {

// Turns the rows, or the error that kept them from being read, into an Answer here; the other
// handlers are registered without such a wrapper.
Answer list_providers_answer(DbState& st) {
  auto r = list_providers(st);
  return r ? answer_json(providers_to_json(*r)) : answer_error(r.error());
}

}  // namespace

// In each row the argument readers follow the handler's parameters, so a changed handler signature
// needs its row changed too.
void register_model_commands(CommandList& table) {
  table.push_back(command("list_providers", list_providers_answer, state_arg));
  table.push_back(command("save_provider", save_provider, state_arg,
                          record_arg<ProviderInput>("input", deserialize_provider_input)));
  table.push_back(command("delete_provider", delete_provider, state_arg, arg<std::string>("id")));
  table.push_back(task("test_provider", test_provider, state_arg, arg<std::string>("id")));
}

}  // namespace velmora
