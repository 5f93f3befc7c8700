/*
 * Gathers the command rows of every area and indexes them by name for lookup. A duplicate name
 * makes the build fail, which check_command_table reports at start-up.
 */
#include "core/command_table.h"

#include <string>

namespace velmora {

Result<CommandTable> CommandTable::build(CommandList rows) {
  CommandTable t;
  for (auto& row : rows) {
    // The map key is this view, not a copy, so the name's characters must outlive the table.
    std::string_view name = row.name;
    if (!t.by_name_.emplace(name, std::move(row)).second)
      return fail(AppError::unknown("命令 " + std::string(name) + " 注册了两次，程序无法启动"));
  }
  return t;
}

// The pointer leads into the map and is valid only while the table lives.
const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &it->second;
}

CommandList all_command_rows() {
  CommandList rows;
  register_config_commands(rows);
  register_telemetry_commands(rows);
  register_model_commands(rows);
  register_review_commands(rows);
  register_workbench_commands(rows);
  register_analytics_commands(rows);
  register_themes_commands(rows);
  register_store_profile_commands(rows);
  register_profit_commands(rows);
  register_review_intake_commands(rows);
  register_knowledge_commands(rows);
  register_package_commands(rows);
  register_profit_report_commands(rows);
  register_profit_bill_commands(rows);
  register_qa_commands(rows);
  return rows;
}

Result<void> check_command_table() {
  // The table built here is dropped; only its error matters.
  RETURN_IF_ERROR(CommandTable::build(all_command_rows()));
  return {};
}

}  // namespace velmora
