// The command table: every name once, and a name registered twice refused
// with that name in the message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/command_table.h"
#include "core/handler.h"

using namespace velmora;

namespace {

// Every command in table order; "(task)" marks those that run on the pool.
constexpr const char* kExpectedCommands = R"(get_config_value
set_config_value
open_devtools
record_event
query_telemetry
list_providers
save_provider
delete_provider
test_provider (task)
generate_single (task)
generate_batch_text (task)
add_to_reply_library
list_reviews
set_review_status
delete_review
overdue_reviews
pending_diff
get_dismissed
dismiss_review
confirm_pending
dashboard
dashboard_range
dashboard_dimension_detail
word_freq
first_pass_rate
benchmark_summary
analyze_themes (task)
dashboard_ai_summary (task)
get_store_profile
save_store_profile
list_store_templates
save_store_template
update_store_template
delete_store_template
import_template_pack
export_vlmdata
list_shop_kb
save_shop_kb
delete_shop_kb
profit_save_dish
profit_update_dish
profit_delete_dish
profit_list_dishes
profit_unrecorded_dishes
profit_save_fixed
profit_list_fixed
profit_delete_fixed
profit_get_cost_settings
profit_save_cost_setting
profit_recalc
generate_batch_image (task)
import_excel
import_knowledge_file
list_knowledge_files
get_knowledge_file
delete_knowledge_file
import_package
list_qa_skills
delete_qa_skill
list_category_skills
profit_export
profit_query
profit_overview
profit_dish_stats
profit_activity_eval
profit_settlement_calibrate
profit_recognize_dish_cost (task)
profit_import_preview
profit_import_confirm
profit_list_batches
profit_delete_batch
profit_rename_platform
profit_load_mapping
profit_save_platform_map
profit_list_platform_maps
profit_delete_platform_map
ask_question (task)
)";

Answer no_answer(Args&) { return Answer{true, "null"}; }
}  // namespace

TEST(CommandTable, NameRegisteredTwiceIsRefusedByName) {
  CommandList rows = {
      {"first_command", RunOn::CallingThread, no_answer},
      {"twice_command", RunOn::Task, no_answer},
      {"other_command", RunOn::CallingThread, no_answer},
      {"twice_command", RunOn::CallingThread, no_answer},
  };
  auto table = CommandTable::build(std::move(rows));
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().message, "命令 twice_command 注册了两次，程序无法启动");
}

TEST(CommandTable, RealTableHasEveryNameOnce) {
  auto checked = check_command_table();
  EXPECT_TRUE(checked) << checked.error().message;

  CommandList rows = all_command_rows();
  ASSERT_FALSE(rows.empty());
  auto table = CommandTable::build(rows);
  ASSERT_TRUE(table);
  for (const auto& row : rows) {
    const CommandSpec* found = table->find(row.name);
    ASSERT_NE(found, nullptr) << row.name;
    EXPECT_EQ(found->run_on, row.run_on) << row.name;
  }
  EXPECT_EQ(table->find("no_such_command"), nullptr);
}

namespace {

// The line of docs/commands.md that lists a row.
std::string doc_line(const CommandSpec& row) {
  std::string line = "| `" + std::string(row.name) + "` | " + (row.run_on == RunOn::Task ? "task" : "main") + " | ";
  if (row.args.empty()) line += "—";
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    if (i != 0) line += ", ";
    line += "`" + std::string(row.args[i].key) + "` " + std::string(row.args[i].kind);
  }
  return line + " |";
}

}  // namespace

// Every command, where it runs, by name: a command that disappears, is
// renamed or moves between the loop thread and the pool fails here.
TEST(CommandTable, NamesAndWhereTheyRun) {
  std::string listed;
  for (const auto& row : all_command_rows())
    listed += std::string(row.name) + (row.run_on == RunOn::Task ? " (task)\n" : "\n");
  EXPECT_EQ(listed, kExpectedCommands);
}

// docs/commands.md lists every row of the table, in table order, with its
// JSON arguments in the order they are read; on a mismatch the message holds
// the table as it should read.
TEST(CommandTable, DocsListEveryCommand) {
  std::vector<std::string> expected;
  for (const auto& row : all_command_rows()) {
    EXPECT_FALSE(row.body == nullptr && row.task_body == nullptr) << row.name;
    expected.push_back(doc_line(row));
  }
  std::ifstream in(std::filesystem::path(VELMORA_SOURCE_DIR) / "docs" / "commands.md");
  ASSERT_TRUE(in) << "docs/commands.md is missing";
  std::vector<std::string> documented;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("| `", 0) == 0) documented.push_back(line);
  std::string want;
  for (const auto& l : expected) want += l + "\n";
  EXPECT_EQ(documented, expected) << "docs/commands.md should list:\n" << want;
}

// A row that takes the app, called without one: the state it reads fails
// first and the body never runs.
TEST(CommandTable, CallWithoutAppAnswersTheStateFailure) {
  Answer answer;
  Call call;
  call.name = "import_package";
  call.args = std::make_shared<const Json>(Json{{"zipPath", "/nonexistent.zip"}});
  call.respond = [&answer](Answer a) { answer = std::move(a); };
  ASSERT_TRUE(invoke_handler(std::move(call)));
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find("state not managed for field `state` on command `import_package`"), std::string::npos)
      << answer.json;
}
