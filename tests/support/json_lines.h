// Test support: the lines the program writes on standard output (answers
// and events), one JSON value each.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::testing {

// What to do with a line that is not JSON.
enum class BadLine {
  Throw,  // a test of finished output: the line is a fault
  Skip,   // output still being written: the last line may be cut short
};

// Returns the JSON value of each line of `text`, in order.
std::vector<nlohmann::json> json_lines(std::string_view text, BadLine bad = BadLine::Throw);

}  // namespace velmora::testing
