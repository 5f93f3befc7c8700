/*
 * Checks the ok flag with a non-fatal expectation that prints the raw JSON, then parses the text
 * whatever the flag said.
 */
#include "support/answers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::testing {

Json ok_json(const Answer& a) {
  EXPECT_TRUE(a.ok) << a.json;
  return Json::parse(a.json);
}

std::string error_message(const Answer& a) {
  EXPECT_FALSE(a.ok) << a.json;
  Json j = Json::parse(a.json);
  return j.is_object() ? j["message"].get<std::string>() : j.get<std::string>();
}

}  // namespace velmora::testing
