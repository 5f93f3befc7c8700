// Settings commands and the window's developer tools. Bodies lock DbState
// only around their statement.
#pragma once

#include <string>
#include <string_view>

#include "core/app.h"
#include "core/error.h"

namespace velmora {

// Returns the stored value of a settings key, or "" (never an error).
std::string get_config_value(DbState& state, std::string_view key);

// Stores a value under one of the keys the page may change; any other key is
// Unknown "这个设置项不能改哦".
Result<void> set_config_value(DbState& state, std::string_view key, std::string_view value);

// True for the keys the page may change through set_config_value.
bool is_page_writable_setting(std::string_view key);

// Opens the developer tools of window "main" unless they are open.
void open_devtools(App& app);

}  // namespace velmora
