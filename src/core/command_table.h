// The command table: every command the page can call, by its exact name,
// with how it runs and its body. Each area of commands appends its rows in
// its own register_*_commands function; the handler builds the table once.
//
// Threading: the table is built on first use and read-only after that.
#pragma once

#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/handler.h"
#include "util/task.h"

namespace velmora {

class Args;

// Where a command's body runs.
enum class RunOn {
  CallingThread,  // on the shell's loop thread, in arrival order
  Task,           // a task on the app's pool; may answer out of order
};

// One JSON argument of a command as listed: its key and its kind ("text",
// "integer?", "object", ...; a trailing ? marks one that may be missing or
// null).
struct ArgInfo {
  std::string_view key;
  std::string_view kind;
};

// One row of the command table.
struct CommandSpec {
  std::string_view name;
  RunOn run_on = RunOn::CallingThread;
  std::function<Answer(Args&)> body;  // CallingThread rows
  // Task rows: a coroutine that awaits its chat calls without holding a
  // thread. The Args it is given lives until the task ends.
  std::function<Task<Answer>(Args&)> task_body = {};
  std::vector<ArgInfo> args = {};  // the JSON arguments, in the order read
};

using CommandList = std::vector<CommandSpec>;

// Each area appends its commands; all_command_rows calls these in turn.
// core/settings_commands.cpp and core/telemetry.cpp:
void register_config_commands(CommandList& table);
void register_telemetry_commands(CommandList& table);
// chat/commands.cpp:
void register_model_commands(CommandList& table);
// replies/commands.cpp:
void register_review_commands(CommandList& table);
void register_review_intake_commands(CommandList& table);
// workbench/commands.cpp:
void register_workbench_commands(CommandList& table);
void register_analytics_commands(CommandList& table);
void register_themes_commands(CommandList& table);
// store/commands.cpp:
void register_store_profile_commands(CommandList& table);
// profit/commands.cpp:
void register_profit_commands(CommandList& table);
void register_profit_bill_commands(CommandList& table);
void register_profit_report_commands(CommandList& table);
// knowledge/commands.cpp (the package commands include the skill commands):
void register_knowledge_commands(CommandList& table);
void register_package_commands(CommandList& table);
void register_qa_commands(CommandList& table);

// Every command keyed by its name.
class CommandTable {
 public:
  // Returns the table of these rows, or an error naming the first name that
  // is registered twice.
  static Result<CommandTable> build(CommandList rows);

  // Returns the row of this name, or nullptr.
  const CommandSpec* find(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, CommandSpec> by_name_;
};

// Returns every area's rows, in registration order.
CommandList all_command_rows();

// Returns the error that stops start-up when the table cannot be built.
Result<void> check_command_table();

}  // namespace velmora
