/*
 * Lets the page read settings, change a fixed set of them and open the developer tools.
 * register_config_commands ties each command name to a body and to the sources of its parameters;
 * the small answer functions wrap bodies that do not themselves return a result.
 */
#include "core/settings_commands.h"

#include <array>

#include "core/args.h"
#include "core/command_rows.h"
#include "db/settings.h"

namespace velmora {

bool is_page_writable_setting(std::string_view key) {
  static constexpr std::array<std::string_view, 8> kWritable = {
      "default_tone",     "comp_strategy",    "shop_category",      "custom_samples",
      "default_platform", "length_overrides", "avg_customer_value", "active_category_skill",
  };
  // The match is exact, case included. A new page-editable setting has to be added to the list
  // above or set_config_value refuses it.
  for (auto k : kWritable)
    if (k == key) return true;
  return false;
}

std::string get_config_value(DbState& state, std::string_view key) {
  auto db = state.lock();
  return get_config(*db, key).value_or(std::string());
}

Result<void> set_config_value(DbState& state, std::string_view key, std::string_view value) {
  // Checked before locking, so a refused key neither waits for the database nor touches it.
  if (!is_page_writable_setting(key)) return fail(AppError::unknown("这个设置项不能改哦"));
  auto db = state.lock();
  return set_config(*db, key, value);
}

void open_devtools(App& app) {
  Window* w = app.window("main");
  if (!w) return;
  if (!w->devtools_open) w->devtools_open = true;
}

namespace {

Answer config_value_answer(DbState& state, const std::string& key) {
  return answer_string(get_config_value(state, key));
}

Answer open_devtools_answer(App& app) {
  open_devtools(app);
  return answer_null();
}

}  // namespace

void register_config_commands(CommandList& table) {
  table.push_back(command("get_config_value", config_value_answer, state_arg, arg<std::string>("key")));
  table.push_back(
      command("set_config_value", set_config_value, state_arg, arg<std::string>("key"), arg<std::string>("value")));
  table.push_back(command("open_devtools", open_devtools_answer, app_arg));
}

}  // namespace velmora
