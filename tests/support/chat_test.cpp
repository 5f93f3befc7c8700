/*
 * Saves a provider through the app's own command, and puts test values in the shared chat timing
 * and clock around each test.
 */
#include "support/chat_test.h"

#include <chrono>

#include "chat/timing.h"
#include "util/time.h"

namespace velmora::testing {

using namespace std::chrono_literals;

nlohmann::ordered_json provider_input(const TestProvider& p) {
  return {{"name", p.name},
          {"model_id", p.model_id},
          {"api_key", "sk-test-123456"},
          {"base_url", p.base_url},
          {"priority", 1},
          {"modality", p.modality},
          {"enabled", p.enabled},
          {"is_offline", 0},
          {"token_limit_month", 0},
          {"rpm_limit", p.rpm_limit},
          {"weight", 1}};
}

std::string save_test_provider(TestApp& app, const TestProvider& p) {
  Answer a = app.call("save_provider", nlohmann::ordered_json{{"input", provider_input(p)}}.dump());
  // This expectation does not end the function, so the return below keeps an error answer from
  // being read as an id.
  EXPECT_TRUE(a.ok) << a.json;
  if (!a.ok) return "";
  return nlohmann::json::parse(a.json).get<std::string>();
}

void ChatAppTest::SetUp() {
  set_chat_timing({20ms, 40ms, 3000ms});
  set_clock_for_tests(now_);
}

void ChatAppTest::TearDown() {
  // Tasks must end first, or one still running could meet the normal timing and clock halfway
  // through.
  app.wait_tasks();
  set_chat_timing(ChatTiming{});
  set_clock_for_tests(std::nullopt);
}

}  // namespace velmora::testing
