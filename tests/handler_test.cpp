// Command matching, argument reading and the settings commands, in process.
#include <gtest/gtest.h>

#include <future>

#include "core/handler.h"
#include "support/test_env.h"
#include "util/time.h"

using namespace velmora;
using velmora::testing::TestApp;

namespace {
// Compares the JSON text itself, so member order and escaping count. The first check prints the
// body, so an unexpected failure shows its error text.
void expect_answer(const Answer& a, bool ok, const std::string& json) {
  EXPECT_EQ(a.ok, ok) << a.json;
  EXPECT_EQ(a.json, json);
}
}  // namespace

TEST(Settings, ReadMissingKeyGivesEmptyText) {
  TestApp t;
  // An unset key succeeds with an empty JSON string, the same answer as a key set to empty text,
  // so a caller cannot tell the two apart.
  expect_answer(t.call("get_config_value", R"({"key":"length_overrides"})"), true, "\"\"");
  expect_answer(t.call("get_config_value", R"({"key":"no_such_key"})"), true, "\"\"");
}

TEST(Settings, WritableKeysRoundTrip) {
  TestApp t;
  // The value is JSON text carried inside a JSON string. It is stored as plain text, so its quotes
  // come back escaped just as they went in.
  expect_answer(t.call("set_config_value", R"({"key":"length_overrides","value":"{\"差\":200}"})"), true, "null");
  expect_answer(t.call("get_config_value", R"({"key":"length_overrides"})"), true, R"("{\"差\":200}")");
  expect_answer(t.call("set_config_value", R"({"key":"length_overrides","value":""})"), true, "null");
  expect_answer(t.call("get_config_value", R"({"key":"length_overrides"})"), true, "\"\"");
}

TEST(Settings, RefusedKeysChangeNothing) {
  TestApp t;
  // Gives default_tone a known value, so the last read can show whether one of the near-miss names
  // below was trimmed or case-folded into it and wrote x.
  t.call("set_config_value", R"({"key":"default_tone","value":"风趣"})");
  // The right to read is wider than the right to write: schema_version can be read, as a later
  // test does, but is refused here.
  for (const char* key : {"route_mode", "theme", " default_tone", "Default_tone", "default_tone ", "schema_version"}) {
    std::string args = std::string(R"({"key":")") + key + R"(","value":"x"})";
    expect_answer(t.call("set_config_value", args), false, R"({"message":"这个设置项不能改哦","retryable":false})");
  }
  expect_answer(t.call("get_config_value", R"({"key":"default_tone"})"), true, "\"风趣\"");
}

TEST(Settings, SecondWriteReplacesValueAndTime) {
  TestApp t;
  velmora::set_clock_for_tests(1000);
  t.call("set_config_value", R"({"key":"avg_customer_value","value":"30"})");
  velmora::set_clock_for_tests(2000);
  t.call("set_config_value", R"({"key":"avg_customer_value","value":"35"})");
  velmora::set_clock_for_tests(std::nullopt);
  // Reads the row directly because get_config_value returns the value without its time.
  auto db = t.state().lock();
  auto stmt = db->prepare("SELECT value, updated_at FROM app_config WHERE key = 'avg_customer_value'").value();
  ASSERT_TRUE(stmt.step().value());
  EXPECT_EQ(stmt.text(0).value(), "35");
  EXPECT_EQ(stmt.int64(1).value(), 2000);
}

// An absent key and an explicit null fail with different texts: the first is a missing key, the
// second a wrong type. Both errors are plain JSON strings, unlike the object with message and
// retryable that a refused setting gives.
TEST(Handler, ArgumentFailureTexts) {
  TestApp t;
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  } cases[] = {
      {"set_config_value", R"({"key":"default_tone"})",
       R"("invalid args `value` for command `set_config_value`: command set_config_value missing required key value")"},
      {"get_config_value", R"({"key":5})",
       R"("invalid args `key` for command `get_config_value`: invalid type: integer `5`, expected a string")"},
      {"get_config_value", R"({"key":null})",
       R"("invalid args `key` for command `get_config_value`: invalid type: null, expected a string")"},
      {"get_config_value", R"({})",
       R"("invalid args `key` for command `get_config_value`: command get_config_value missing required key key")"},
  };
  for (const auto& c : cases) expect_answer(t.call(c.cmd, c.args), false, c.error);
}

TEST(Handler, ExtraMembersIgnoredAndNamesMatchExactly) {
  TestApp t;
  // The unknown member appears twice and still does not stop the call. The expected text comes
  // from a plain call, so a new schema number does not break this test.
  expect_answer(t.call("get_config_value", R"({"key":"schema_version","extra":[1,2],"extra":3})"), true,
                t.call("get_config_value", R"({"key":"schema_version"})").json);
  EXPECT_FALSE(is_command("Get_config_value"));
  EXPECT_FALSE(is_command("get_config_value "));
  EXPECT_TRUE(is_command("get_config_value"));
  expect_answer(t.call("Get_Config_Value", "{}"), false, "\"Command Get_Config_Value not found\"");
}

TEST(Handler, BytesPayloadFailsArgumentReading) {
  TestApp t;
  // The answer arrives through the respond callback; the promise hands it to this function,
  // whichever thread the callback runs on.
  std::promise<Answer> p;
  Call c;
  c.name = "get_config_value";
  c.app = &t.app();
  c.bytes = std::make_shared<const std::string>("raw");
  c.respond = [&p](Answer a) { p.set_value(std::move(a)); };
  // Must stop the test on failure: if the call were not taken up, the get() below could wait
  // without end.
  ASSERT_TRUE(invoke_handler(std::move(c)));
  expect_answer(
      p.get_future().get(), false,
      R"("invalid args `key` for command `get_config_value`: command get_config_value expected a value for key key but the IPC call used a bytes payload")");
}

TEST(Handler, OpenDevtoolsOpensOnce) {
  TestApp t;
  ASSERT_NE(t.app().window("main"), nullptr);
  EXPECT_FALSE(t.app().window("main")->devtools_open);
  expect_answer(t.call("open_devtools"), true, "null");
  EXPECT_TRUE(t.app().window("main")->devtools_open);
  // A second call leaves the tools open, so the command is not a toggle.
  expect_answer(t.call("open_devtools"), true, "null");
  EXPECT_TRUE(t.app().window("main")->devtools_open);
}

TEST(Startup, WindowAndPluginsAsConfigured) {
  TestApp t;
  const Window* w = t.app().window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->config.title, "Velmora");
  EXPECT_EQ(w->config.url, "index.html");
  EXPECT_EQ(w->config.width, 1100);
  EXPECT_EQ(w->config.height, 760);
  EXPECT_EQ(w->config.min_width, 900);
  EXPECT_EQ(w->config.min_height, 640);
  // The vectors are compared in order, so the order of the plugins is part of the check.
  EXPECT_EQ(t.app().plugins(), (std::vector<std::string>{"dialog", "fs"}));
  EXPECT_TRUE(std::filesystem::exists(t.db_path()));
}
