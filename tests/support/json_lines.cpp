/*
 * Splits the text at newlines and parses each piece alone, so one bad line can be dropped without
 * losing its neighbours.
 */
#include "support/json_lines.h"

#include <sstream>
#include <string>

namespace velmora::testing {

std::vector<nlohmann::json> json_lines(std::string_view text, BadLine bad) {
  std::vector<nlohmann::json> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (bad == BadLine::Throw) {
      // The throwing form of parse also rejects an empty line, since that holds no JSON value.
      lines.push_back(nlohmann::json::parse(line));
    } else if (auto j = nlohmann::json::parse(line, nullptr, false); !j.is_discarded()) {
      lines.push_back(std::move(j));
    }
  }
  return lines;
}

}  // namespace velmora::testing
