// Test support for chat-model tests: the provider a test saves, and a fixture
// with a fake chat server, an in-process app, short chat timeouts and a fixed
// clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_chat_server.h"
#include "support/test_env.h"

namespace velmora::testing {

// The fields of a saved provider that tests vary; the rest are fixed
// (priority 1, online, no token limit, weight 1).
struct TestProvider {
  std::string name = "主力";
  std::string model_id = "gpt-4o-mini";
  std::string base_url;
  std::string modality = "text";
  std::int64_t enabled = 1;
  std::int64_t rpm_limit = 60;
};

// The save_provider `input` record of a provider with key "sk-test-123456".
nlohmann::ordered_json provider_input(const TestProvider& p);

// Saves the provider through save_provider and returns its id; on an error
// answer fails the test and returns "".
std::string save_test_provider(TestApp& app, const TestProvider& p);

// A test against `server`: chat retry waits of 20 ms and 40 ms, a 3 s request
// timeout and the clock fixed at `now`; TearDown waits for the app's tasks,
// then puts the timing and the clock back.
class ChatAppTest : public ::testing::Test {
 protected:
  explicit ChatAppTest(std::int64_t now) : now_(now) {}
  void SetUp() override;
  void TearDown() override;

  FakeChatServer server;
  TestApp app;

 private:
  std::int64_t now_;
};

}  // namespace velmora::testing
