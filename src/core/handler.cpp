#include "core/handler.h"

#include <cstdlib>
#include <exception>

#include "core/args.h"
#include "core/command_table.h"

namespace velmora {

namespace {

// The process's table. Start-up has already refused a table with a name
// registered twice (check_command_table), so building it here succeeds.
const CommandTable& table() {
  static const Result<CommandTable> built = CommandTable::build(all_command_rows());
  if (!built) std::abort();
  return *built;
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

// The task form of run_body: reads the arguments, awaits the body and
// answers once, whatever escapes the body.
Task<void> run_task(const CommandSpec* spec, std::shared_ptr<Call> call) {
  Answer a;
  try {
    Args args(*call);
    a = co_await spec->task_body(args);
  } catch (const std::exception& e) {
    a = answer_error(AppError::unknown(std::string("处理请求时出了点意外，请稍后再试（") + e.what() + "）"));
  } catch (...) {
    a = answer_error(AppError::unknown("处理请求时出了点意外，请稍后再试"));
  }
  call->respond(std::move(a));
}

}  // namespace

bool is_command(std::string_view name) { return table().find(name) != nullptr; }

bool invoke_handler(Call call) {
  const CommandSpec* spec = table().find(call.name);
  if (!spec) return false;
  if (spec->run_on == RunOn::CallingThread) {
    Answer a = run_body(*spec, call);
    call.respond(std::move(a));
    return true;
  }
  App* app = call.app;
  app->spawn(run_task(spec, std::make_shared<Call>(std::move(call))));
  return true;
}

}  // namespace velmora
