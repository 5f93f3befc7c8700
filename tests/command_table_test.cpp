// The command table: every name once, and a name registered twice refused
// with that name in the message.
#include <gtest/gtest.h>

#include "core/command_table.h"

using namespace velmora;

namespace {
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
