// The command handler: matches a page call's name against the command table,
// reads its arguments, runs its body on the calling thread or as a task, and
// answers exactly once.
//
// Threading: invoke_handler is called on the shell's loop thread. Main-thread
// bodies run inside it; task bodies run on the app's pool and answer from
// there. The handler keeps no state between calls.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/json.h"

namespace velmora {

class App;

// One answer: ok with a JSON value, or failed with a JSON error value (the
// {"message","retryable"} object, or a plain string for argument failures).
struct Answer {
  bool ok = true;
  std::string json;  // compact JSON text of the value
};

// One page call as the shell hands it over.
struct Call {
  std::string name;
  std::shared_ptr<const Json> args;          // the payload, when it is a JSON value
  std::shared_ptr<const std::string> bytes;  // the payload, when it is raw bytes
  std::function<void(Answer)> respond;       // called exactly once
  App* app = nullptr;
};

// Returns true when the name is a command (the call is then answered, now or
// by its task); false leaves the call unanswered for the shell.
bool invoke_handler(Call call);

// Returns true when the name is one of the commands.
bool is_command(std::string_view name);

}  // namespace velmora
