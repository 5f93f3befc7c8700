#include "commands/handler.h"

#include <exception>
#include <unordered_map>

#include "commands/args.h"

namespace velmora {

namespace {

// Every command, keyed by its exact name.
class CommandTable {
 public:
  CommandTable() {
    std::vector<CommandSpec> specs;
    register_config_commands(specs);
    register_telemetry_commands(specs);
    register_model_commands(specs);
    register_review_commands(specs);
    register_workbench_commands(specs);
    register_analytics_commands(specs);
    for (auto& s : specs) by_name_.emplace(s.name, std::move(s));
  }
  const CommandSpec* find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string_view, CommandSpec> by_name_;
};

const CommandTable& table() {
  static const CommandTable t;
  return t;
}

// Reads the arguments and runs the body; anything that escapes the body is
// answered as Unknown so that one bad call never ends the process.
Answer run_body(const CommandSpec& spec, const Call& call) {
  try {
    Args args(call);
    return spec.body(args);
  } catch (const std::exception& e) {
    return answer_error(AppError::unknown(std::string("处理请求时出了点意外，请稍后再试（") + e.what() + "）"));
  } catch (...) {
    return answer_error(AppError::unknown("处理请求时出了点意外，请稍后再试"));
  }
}

}  // namespace

bool is_command(std::string_view name) { return table().find(name) != nullptr; }

bool invoke_handler(Call call) {
  const CommandSpec* spec = table().find(call.name);
  if (!spec) return false;
  if (!spec->task) {
    Answer a = run_body(*spec, call);
    call.respond(std::move(a));
    return true;
  }
  App* app = call.app;
  auto shared = std::make_shared<Call>(std::move(call));
  app->spawn([spec, shared] {
    Answer a = run_body(*spec, *shared);
    shared->respond(std::move(a));
  });
  return true;
}

}  // namespace velmora
