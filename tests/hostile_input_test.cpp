// The chat call and the bridge against hostile or broken input: nesting,
// answer sizes, token counters, key echoes, core dumps, quoted input and
// redirects. Chat cases run against the fake chat server on 127.0.0.1,
// bridge cases against the real binary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include "chat/router.h"
#include "shell/process_guard.h"
#include "support/chat_test.h"
#include "support/fake_chat_server.h"
#include "support/json_lines.h"
#include "support/test_env.h"
#include "util/json.h"
#include "util/key_protection.h"

using namespace velmora;
using velmora::testing::FakeChatServer;
using velmora::testing::FakeReply;
using velmora::testing::run_velmora;
using velmora::testing::save_test_provider;
using velmora::testing::TempDir;
using velmora::testing::TestApp;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Wraps inner in depth pairs of brackets: nested_arrays(2) gives [[1]]. An inner text that is
// itself a container adds one more level.
std::string nested_arrays(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Builds a record in memory without touching the database. An empty key leaves api_key unset
// rather than set to empty text; tests that need a local model set is_offline on the result.
ProviderRecord online_provider(const std::string& base_url, const std::string& key = "") {
  ProviderRecord p;
  p.id = "p1";
  p.name = "供应商";
  p.model_id = "gpt-4o-mini";
  p.base_url = base_url;
  p.modality = "text";
  p.enabled = 1;
  if (!key.empty()) p.api_key = key;
  return p;
}

// Short waits and time-outs for the chat cases; the defaults come back afterwards.
class HostileChat : public ::testing::Test {
 protected:
  // The third value is the time-out of a whole call, so it must leave enough time for the large
  // streamed replies below.
  void SetUp() override { set_chat_timing({60ms, 150ms, 10000ms}); }
  void TearDown() override { set_chat_timing(ChatTiming{}); }

  // Makes one call straight through send_chat_completion, so a test sees that call's own error.
  // The client is new each time, so nothing it holds carries over from one case to the next.
  Result<ChatAnswer> send_once(const ProviderRecord& p) {
    HttpClient client;
    return send_chat_completion(client, p, "系统提示", "你好", {}, SamplingParams{});
  }

  FakeChatServer server;
};

}  // namespace

TEST(JsonDepth, DeepNestingRefusedBeforeParsing) {
  // The limit is inclusive: 512 levels pass and 513, the first case of the loop below, are
  // refused.
  EXPECT_TRUE(json_parse(nested_arrays(kJsonMaxDepth)).has_value());
  EXPECT_TRUE(json_parse_no_duplicates(nested_arrays(kJsonMaxDepth)).has_value());
  // Brackets inside strings, escaped quotes included, do not count.
  EXPECT_TRUE(json_parse("[\"\\\"" + std::string(100000, '[') + "\"]").has_value());

  // Besides one level too many, the cases mix objects with arrays and end with a million brackets
  // that are never closed. That last text must still fail for its depth and not for its missing
  // end.
  for (std::string text : {nested_arrays(kJsonMaxDepth + 1), nested_arrays(200000),
                           "{\"a\":" + nested_arrays(80000, "{}") + "}", std::string(1000000, '[')}) {
    auto a = json_parse(text);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find("nesting deeper than 512 levels"), std::string::npos) << a.error();
    EXPECT_FALSE(json_parse_no_duplicates(text));
  }
  auto where = json_parse("{\"a\":\n  " + std::string(600, '['));
  ASSERT_FALSE(where);
  EXPECT_EQ(where.error(), "parse error at line 2, column 514: nesting deeper than 512 levels");
}

TEST(JsonDepth, ErrorsNeverQuoteTheInput) {
  // The key stands before a stray word, alone, as an unquoted value, and in a string that never
  // ends, so the parser stops at a different point around it each time.
  for (const char* text : {"{\"api_key\":\"sk-abcdef1234567890\" x}", "sk-abcdef1234567890", "{\"k\":sk-abcdef}",
                           "{\"k\":\"sk-abcdef1234567890"}) {
    auto r = json_parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().find("sk-"), std::string::npos) << r.error();
    // The JSON library puts the text it last read into its messages after these words, which would
    // bring part of a key into the error.
    EXPECT_EQ(r.error().find("last read"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().rfind("parse error at line 1, column ", 0), 0u) << r.error();
  }
  // A number out of range is reported without a position, unlike the syntax errors.
  EXPECT_EQ(json_parse("[1e99999]").error(), "number overflow");
  EXPECT_EQ(json_parse("[1,]").error(),
            "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected '[', '{', "
            "or a literal");
}

TEST_F(HostileChat, DeeplyNestedAnswerIsAnUnreadableBody) {
  // FakeReply::error with status 200 serves as a way to send a raw body. The nesting sits in a
  // member the answer does not need, ahead of choices, and still makes the whole body unreadable.
  server.enqueue(FakeReply::error(200, "{\"x\":" + nested_arrays(80000) + ",\"choices\":[]}", "application/json"));
  ProviderRecord local = online_provider(server.base_url());
  local.is_offline = 1;
  server.enqueue(FakeReply::error(200, nested_arrays(80000), "application/json"));
  // Replies go out in the order they were queued: the object to the online provider, the bare
  // array to the local one.
  for (const ProviderRecord& p : {online_provider(server.base_url()), local}) {
    auto r = send_once(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Unknown);
    EXPECT_FALSE(r.error().retryable);
    EXPECT_EQ(r.error().message.rfind("解析 AI 回复失败（", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find("nesting deeper than 512 levels"), std::string::npos);
  }
}

TEST(BridgeInput, DeeplyNestedLinesAnswerAnErrorAndTheBridgeGoesOn) {
  TempDir home;
  // The first line nests inside id and the second inside the arguments. The third is valid and
  // shows that the bridge is still reading.
  std::string input = "{\"id\":" + nested_arrays(200000) + ",\"cmd\":\"get_config_value\",\"args\":{}}\n" +
                      "{\"id\":1,\"cmd\":\"get_config_value\",\"args\":{\"key\":" + nested_arrays(100000) + "}}\n" +
                      "{\"id\":2,\"cmd\":\"get_config_value\",\"args\":{\"key\":\"schema_version\"}}\n";
  auto r = run_velmora({}, input, home.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<nlohmann::json> lines = velmora::testing::json_lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  for (int i = 0; i < 2; ++i) {
    // The id is null even for the second line, whose id of 1 comes before the nesting: a line that
    // fails to parse gives up none of its members.
    EXPECT_TRUE(lines[i]["id"].is_null());
    // On line one, six characters precede the brackets and one brace counts as a level, so the
    // 512th bracket is too deep: 6 + 512 = 518. On line two, 47 characters and two braces come
    // first, so it is the 511th: 47 + 511 = 558.
    EXPECT_EQ(lines[i]["error"], "request is not valid JSON: parse error at line 1, column " +
                                     std::to_string(i == 0 ? 518 : 558) + ": nesting deeper than 512 levels");
  }
  EXPECT_EQ(lines[2]["id"], 2);
  EXPECT_TRUE(lines[2].contains("ok"));
}

TEST_F(HostileChat, SuccessBodyOverFourMiBEndsTheTransfer) {
  FakeReply huge = FakeReply::error(200, "{\"choices\":[{\"message\":{\"content\":\"", "application/json");
  // The body is a valid beginning of an answer, and the fill continues its content string. Nothing
  // but the size can therefore end the read early.
  huge.stream_size = std::size_t{64} << 20;
  huge.stream_fill = 'a';
  server.enqueue(huge);
  ProviderRecord local = online_provider(server.base_url());
  local.is_offline = 1;
  for (const ProviderRecord& p : {online_provider(server.base_url()), local}) {
    // One reply was queued before the loop, so the second pass needs its own.
    if (p.is_offline == 1) server.enqueue(huge);
    // The server's byte count runs on over both passes, so each pass measures from its own start.
    std::size_t before = server.body_bytes_sent();
    auto r = send_once(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Unknown);
    EXPECT_FALSE(r.error().retryable);
    EXPECT_EQ(r.error().message.rfind("读取 AI 回复失败（", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find("超过 4 MiB"), std::string::npos) << r.error().message;
    // The client ended the transfer: far less than the 64 MiB left the server.
    EXPECT_LT(server.body_bytes_sent() - before, std::size_t{32} << 20);
  }
  // An answer just under the bound is still read.
  std::string content(4000000, 'x');
  // 4,000,000 characters and the JSON around them stay below 4,194,304 bytes.
  server.enqueue(FakeReply::completion(content));
  auto ok = send_once(online_provider(server.base_url()));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->text.size(), content.size());
}

TEST_F(HostileChat, ErrorBodyKeepsAShortExcerpt) {
  // 64 MiB of an error page: only its first 2 KiB are kept, cut before a
  // character that does not fit whole, and marked as cut.
  FakeReply huge = FakeReply::error(400, "a", "text/html; charset=utf-8");
  std::string head = "a";
  // The single a in front shifts the three-byte characters, so that the limit does not fall
  // between two of them.
  for (int i = 0; i < 700; ++i) head += "错";  // byte 2048 falls inside a character
  huge.body = head;
  huge.stream_size = std::size_t{64} << 20;
  huge.stream_fill = 'b';
  server.enqueue(huge);
  auto r = send_once(online_provider(server.base_url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Unknown);
  std::string expected = "AI 返回错误（HTTP 400）：a";
  // One byte for the a and 682 × 3 for the characters make 2047. Byte 2048 is the first of the
  // 683rd character, which is dropped whole. The head itself is 2101 bytes long, so none of the b
  // fill can appear.
  for (int i = 0; i < 682; ++i) expected += "错";
  EXPECT_EQ(r.error().message, expected + "…（内容过长，只显示开头）");
  EXPECT_LT(server.body_bytes_sent(), std::size_t{32} << 20);

  // A 5xx body is cut the same way and the error stays retryable.
  FakeReply busy = FakeReply::error(503, "", "text/plain");
  busy.stream_size = std::size_t{64} << 20;
  server.enqueue(busy);
  auto r5 = send_once(online_provider(server.base_url()));
  ASSERT_FALSE(r5);
  // Unlike an oversized success body, a cut error body is not a read failure: the HTTP status
  // still decides the code and whether a retry makes sense.
  EXPECT_EQ(r5.error().code, ErrorCode::Provider5xx);
  EXPECT_TRUE(r5.error().retryable);

  // A body of exactly 2 KiB is whole and unmarked.
  server.enqueue(FakeReply::error(404, std::string(2048, 'n')));
  auto whole = send_once(online_provider(server.base_url()));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message, "AI 返回错误（HTTP 404）：" + std::string(2048, 'n'));
}

TEST_F(HostileChat, UtfSixteenErrorExcerptIsCutOnAWholeUnit) {
  // FF FE is the byte order mark of little-endian UTF-16. The content type names no charset, so
  // the mark is what tells how to read the body.
  std::string body = "\xFF\xFE";
  for (int i = 0; i < 2000; ++i) body += std::string("\x2D\x4E", 2);  // U+4E2D 中
  server.enqueue(FakeReply::error(418, body, "text/plain"));
  auto r = send_once(online_provider(server.base_url()));
  ASSERT_FALSE(r);
  std::string expected = "AI 返回错误（HTTP 418）：";
  // The mark takes two of the 2048 bytes, and the other 2046 hold 1023 two-byte units. The mark
  // itself does not show in the message.
  for (int i = 0; i < 1023; ++i) expected += "中";
  EXPECT_EQ(r.error().message, expected + "…（内容过长，只显示开头）");
}

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A provider saved through save_provider, pointed at the fake server.
class UsageCounter : public HostileChat {
 protected:
  void SetUp() override {
    // The base class sets the chat timing first. The provider must be saved before a test body
    // runs, because the helpers below address it by id.
    HostileChat::SetUp();
    id = save_test_provider(app, {.base_url = server.base_url(), .rpm_limit = 0});
    ASSERT_FALSE(id.empty());
  }
  void TearDown() override {
    // Tasks still running in the app may use the chat timing, so they have to finish before the
    // base class resets it.
    app.wait_tasks();
    HostileChat::TearDown();
  }

  void exec(const std::string& sql) { ASSERT_TRUE(app.state().lock()->exec(sql)) << sql; }
  // The value goes in as an SQL literal, so its spelling picks the storage class: 10 is stored as
  // an integer, while 1e19 does not fit into 64 bits and stays a real.
  void set_counter(const std::string& value) {
    exec("UPDATE model_providers SET token_used_month = " + value + " WHERE id = '" + id + "'");
  }
  void add(std::int64_t tokens) { ASSERT_TRUE(add_token_usage(*app.state().lock(), id, tokens)); }
  // The counter's storage class and value as SQLite holds them.
  std::pair<std::string, std::string> stored() {
    auto db = app.state().lock();
    // The cast to text shows the stored number as SQLite holds it, without the conversion that
    // load_providers applies. There is no WHERE, so the fixture must keep to one provider.
    auto st = db->prepare("SELECT typeof(token_used_month), CAST(token_used_month AS TEXT) FROM model_providers");
    EXPECT_TRUE(st && st->step().value_or(false));
    return {st->text(0).value_or("?"), st->text(1).value_or("?")};
  }
  // Returns the provider as the list_providers command shows it, so a counter the command cannot
  // read fails here.
  OJson listed() {
    Answer a = app.call("list_providers");
    EXPECT_TRUE(a.ok) << a.json;
    return OJson::parse(a.json).at(0);
  }

  // Declared in the derived class, so it is destroyed before the server in the base class that its
  // provider points at.
  TestApp app;
  std::string id;
};

}  // namespace

TEST_F(UsageCounter, AdditionSaturatesAtTheLimits) {
  // The cases around 807 mark the edge: 9223372036854775000 + 806 stays one below the maximum, +
  // 807 reaches it exactly, and more is held there. At the lower end, 0 plus kMin fits exactly,
  // while -1 plus kMin would pass the limit and is held.
  struct Case {
    std::string start;
    std::int64_t tokens;
    std::string after;
  } cases[] = {
      {"9223372036854775000", kMax, "9223372036854775807"},
      {"9223372036854775000", 807, "9223372036854775807"},
      {"9223372036854775000", 806, "9223372036854775806"},
      {"9223372036854775807", 1, "9223372036854775807"},
      {"-9223372036854775000", kMin, "-9223372036854775808"},
      {"-1", kMin, "-9223372036854775808"},
      {"0", kMin, "-9223372036854775808"},
      {"5", -7, "-2"},
      {"12", 0, "12"},
  };
  for (const auto& c : cases) {
    set_counter(c.start);
    add(c.tokens);
    // The storage class matters as much as the number: SQLite's own addition turns an integer sum
    // that overflows into a real.
    EXPECT_EQ(stored(), (std::pair<std::string, std::string>{"integer", c.after})) << c.start << " + " << c.tokens;
  }
}

TEST_F(UsageCounter, CounterStoredAsRealByAnEarlierReleaseReadsSaturated) {
  struct Case {
    const char* real;
    std::int64_t read;
  } cases[] = {{"1e19", kMax}, {"9.3e18", kMax}, {"-1e19", kMin}, {"-9.3e18", kMin}, {"1e300", kMax}};
  for (const auto& c : cases) {
    set_counter(c.real);
    // Makes sure SQLite really kept a real; if it had converted the value, the reads below would
    // prove nothing.
    ASSERT_EQ(stored().first, "real");
    EXPECT_EQ(listed()["token_used_month"], c.read) << c.real;
    // The loader is checked as well as the command, since both must return the limit instead of
    // failing on the real.
    auto loaded = load_providers(*app.state().lock(), true);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ((*loaded)[0].token_used_month, c.read);
  }
  // The provider test works again, and the next addition stores a whole number.
  set_counter("1e19");
  Answer tested = app.call("test_provider", OJson{{"id", id}}.dump());
  EXPECT_TRUE(tested.ok) << tested.json;
  // The old value counts as the maximum, and adding 5 leaves it there. The write also turns the
  // column back into an integer.
  add(5);
  EXPECT_EQ(stored(), (std::pair<std::string, std::string>{"integer", "9223372036854775807"}));
  set_counter("-1e19");
  add(-1);
  EXPECT_EQ(stored(), (std::pair<std::string, std::string>{"integer", "-9223372036854775808"}));
}

TEST_F(UsageCounter, HugeTokenCountFromTheServerLeavesEveryProviderCommandWorking) {
  const char* answer = "您说店员态度很凶，还不耐烦、爱答不理，催了也没人管，这份服务确实没做好，真对不住。"
                       "今天已经和店员一起把接待的规矩重新过了一遍。下次下单免配送费，咱给您补上这份心意。";
  // Starting from 10, adding the largest 64-bit number would overflow, so the counter has to stop
  // at the limit.
  set_counter("10");
  server.enqueue(FakeReply::completion(answer, "stop", kMax));
  Answer generated = app.call("generate_single", OJson{{"input", {{"raw_text", "态度很凶"}, {"stars", 1}}}}.dump());
  ASSERT_TRUE(generated.ok) << generated.json;
  // The answer reports the server's count unchanged; the limit acts on the stored monthly sum.
  EXPECT_EQ(OJson::parse(generated.json)["tokens_used"], kMax);
  EXPECT_EQ(stored(), (std::pair<std::string, std::string>{"integer", "9223372036854775807"}));
  EXPECT_EQ(listed()["token_used_month"], kMax);
  Answer tested = app.call("test_provider", OJson{{"id", id}}.dump());
  EXPECT_TRUE(tested.ok) << tested.json;
}

TEST(KeyEcho, RedactionCoversEscapedAndEncodedForms) {
  // The slash, plus and equals sign are the characters that JSON escapes or percent-encoding may
  // write differently, so one key can appear in several spellings.
  const std::string key = "sk-ab/cd+ef=gh12345678";
  const std::string mask = "sk-****5678";
  struct Case {
    std::string text;
    std::string redacted;
  } cases[] = {
      {"key " + key + " bad", "key " + mask + " bad"},
      {R"({"msg":"key sk-ab\/cd+ef=gh12345678 bad"})", R"({"msg":"key )" + mask + R"( bad"})"},
      {R"(\u0073\u006B-ab\/cd\u002bef=gh12345678!)", mask + "!"},
      {"k=sk-ab%2Fcd%2Bef%3Dgh12345678&x", "k=" + mask + "&x"},
      {"k=sk-ab%2fcd%2bef%3dgh12345678", "k=" + mask},
      {key + key, mask + mask},
      {"sk-ab/cd+ef=gh1234567 (one short)", "sk-ab/cd+ef=gh1234567 (one short)"},
      {"nothing here \\u12 %zz \\", "nothing here \\u12 %zz \\"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secret(c.text, key, mask), c.redacted) << c.text;

  // A text cut inside the key: its tail is masked once it shows more than the mask does.
  EXPECT_EQ(redact_secret("echo sk-ab/cd", key, mask, true), "echo " + mask);
  EXPECT_EQ(redact_secret("echo sk-ab\\/c", key, mask, true), "echo " + mask);
  // The cut can also fall inside an escape. A lone backslash here, or %2 below, still counts as
  // the start of the key's next character.
  EXPECT_EQ(redact_secret("echo sk-ab\\", key, mask, true), "echo " + mask);
  EXPECT_EQ(redact_secret("echo sk-ab%2", key, mask, true), "echo " + mask);
  // These three characters are what the mask shows anyway, so nothing is replaced.
  EXPECT_EQ(redact_secret("echo sk-", key, mask, true), "echo sk-");
  // Without the flag the text is taken as whole, and a beginning of the key that simply ends there
  // is left alone.
  EXPECT_EQ(redact_secret("echo sk-ab/cd", key, mask, false), "echo sk-ab/cd");
  const std::string wide = "钥匙一二三四五六七八";
  // The escapes stand for 钥 and 匙, so a key outside ASCII is also found when escaped and plain
  // characters are mixed.
  EXPECT_EQ(redact_secret("k=\\u94a5\\u5319一二三四五六七八.", wide, "钥匙一****五六七八"), "k=钥匙一****五六七八.");
}

TEST_F(HostileChat, EchoedKeyNeverShowsInTheError) {
  const std::string key = "sk-ab/cd+ef=gh12345678";
  const std::string mask = "sk-****5678";
  ProviderRecord p = online_provider(server.base_url(), key);
  server.enqueue(FakeReply::error(400, R"({"error":{"message":"Incorrect API key provided: sk-ab\/cd+ef=gh12345678"}})",
                                  "application/json"));
  server.enqueue(FakeReply::error(403, "bad key: sk-ab%2Fcd%2Bef%3Dgh12345678"));
  // An error body long enough to be cut, with the key straddling the cut.
  std::string padded(2048 - 8, '.');
  // After 2040 dots there is room for eight bytes, sk-ab\/c, so the excerpt ends inside the key
  // and a search for the complete key would not find it.
  server.enqueue(FakeReply::error(400, padded + R"(sk-ab\/cd+ef=gh12345678 and more)"));
  for (int i = 0; i < 3; ++i) {
    auto r = send_once(p);
    ASSERT_FALSE(r);
    const std::string& m = r.error().message;
    // Pieces of the key in its plain, JSON and percent forms; none of them occurs in the mask, so
    // a hit means that key text got through.
    for (std::string_view part : {"ab/c", "ab\\/", "ab%2F", "cd+e", "gh1234"}) {
      EXPECT_EQ(m.find(part), std::string::npos) << part << " in " << m;
    }
    // The third reply, cut inside the key, is held to the checks for leaked pieces alone.
    if (i < 2) {
      EXPECT_NE(m.find(mask), std::string::npos) << m;
    }
  }
}

TEST(ProcessGuard, CoreDumpsOffAndNotDumpable) {
  // Runs in a child because the change would stay with the test process: a hard limit, once
  // lowered, cannot be raised again without privilege.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Tries to raise the limit first, so that a zero afterwards comes from the call under test and
    // not from the environment. Raising it may be refused, so the result is ignored.
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    (void)setrlimit(RLIMIT_CORE, &unlimited);
    bool ok = velmora::shell::disable_core_dumps();
    rlimit now{};
    getrlimit(RLIMIT_CORE, &now);
    // The verdict travels as the exit code, since a failed expectation in the child would not
    // reach the parent. _exit also skips the exit handlers and buffered output copied from the
    // parent.
    _exit(ok && now.rlim_cur == 0 && now.rlim_max == 0 && prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProcessGuard, TheBinaryRunsWithoutCoreDumps) {
  TempDir home;
  int fds[2];
  // The pipe becomes the bridge's standard input. While the parent holds the write end open the
  // bridge keeps waiting, which leaves time to look at its limits.
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    (void)setrlimit(RLIMIT_CORE, &unlimited);
    dup2(fds[0], 0);
    // The child must drop its copy of the write end, or it would keep its own input open and never
    // see the end.
    close(fds[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    execl(VELMORA_BINARY, VELMORA_BINARY, static_cast<char*>(nullptr));
    // Reached only when execl fails; 127 then makes the exit check at the end fail.
    _exit(127);
  }
  close(fds[0]);
  // The limit is set first thing; give the process a moment to get there.
  std::string limits;
  // Polls for at most about two seconds, 200 rounds of 10 ms, and stops as soon as the limit
  // shows.
  for (int i = 0; i < 200; ++i) {
    std::ifstream f("/proc/" + std::to_string(child) + "/limits");
    std::stringstream all;
    all << f.rdbuf();
    limits = all.str();
    // Matches the kernel's column layout; the two zeros are the soft and the hard limit.
    if (limits.find("Max core file size        0                    0") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  close(fds[1]);  // end of input: the bridge exits
  int status = 0;
  waitpid(child, &status, 0);
  // Checked after the child has been waited for, so a failure here leaves no process behind.
  EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos) << limits;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(KeyMemory, SecretStringsWipeTheirBytes) {
  // Fixes the member's type at compile time: with a plain string the record's key would lose the
  // wiping tested below.
  static_assert(std::is_same_v<decltype(ProviderRecord{}.api_key), std::optional<SecretString>>);
  // 39 characters are too long for the string's internal buffer, so these bytes live on the heap.
  const std::string key = "sk-0123456789abcdefghijklmnopqrstuvwxyz";
  SecretString heap(key);
  const char* bytes = heap.data();
  std::size_t capacity = heap.capacity();
  heap.wipe();
  EXPECT_TRUE(heap.empty());
  EXPECT_EQ(heap.data(), bytes);  // same buffer, now zeros
  // Covers the whole capacity and not just the old length, so leftovers behind the end would show
  // too.
  EXPECT_EQ(std::string(bytes, capacity), std::string(capacity, '\0'));

  // A short key lives inside the object; moving it leaves no copy behind.
  SecretString small("sk-short");
  SecretString moved(std::move(small));
  EXPECT_EQ(moved, "sk-short");
  EXPECT_EQ(std::string(small.data(), 8), std::string(8, '\0'));
  std::string plain = "sk-plain";
  // Taking over an ordinary string wipes the source as well; a plain move may leave a short text
  // readable in the old object.
  SecretString taken(std::move(plain));
  EXPECT_EQ(std::string(plain.data(), 8), std::string(8, '\0'));

  // Reads like a string where records are compared and shown.
  ProviderRecord p;
  p.api_key = "sk-abc";
  EXPECT_EQ(p.api_key, "sk-abc");
  // The clone holds a key of its own: the new key given to p on the next line does not reach it.
  ProviderRecord copy = clone_provider(p);
  p.api_key = std::string("sk-other");
  EXPECT_EQ(*copy.api_key, "sk-abc");
  // A key of eight characters is hidden completely. Showing the first three and last four, as for
  // longer keys, would leave one character to guess.
  EXPECT_EQ(mask_api_key(*p.api_key), "********");
}

TEST(BridgeInput, MalformedLinesAreNotQuotedBack) {
  TempDir home;
  const std::string key = "sk-secret-0123456789";
  // The first line breaks right after a quoted key, the second has the key unquoted, so the parser
  // fails once behind it and once on it.
  std::string input = "{\"id\":1,\"cmd\":\"save_provider\",\"args\":{\"input\":{\"api_key\":\"" + key + "\" oops}}}\n" +
                      "{\"id\":2,\"cmd\":\"save_provider\",\"args\":{\"input\":{\"api_key\":" + key + "}}}\n";
  auto r = run_velmora({}, input, home.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
  std::istringstream in(r.out);
  std::string line;
  // The first answer is compared in full. Column 81 is the o of oops: 57 characters before the
  // key, 22 for the key with its quotes, and a space.
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(nlohmann::json::parse(line)["error"],
            "request is not valid JSON: parse error at line 1, column 81: syntax error while parsing object - invalid "
            "literal; expected '}'");

  // The same through `call`, and an argument failure keeps its usual form.
  auto bad = run_velmora({"call", "save_provider", "-"}, "{\"input\":{\"api_key\":\"" + key + "\" x}}", home.path());
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out.find("secret"), std::string::npos) << bad.out;
  EXPECT_EQ(bad.out.rfind("\"arguments are not valid JSON: parse error at line 1, column ", 0), 0u) << bad.out;
  // This is valid JSON, so it gets past the parser, and the error comes from argument reading,
  // which names a field and not the value it was given.
  auto wrong = run_velmora({"call", "save_provider", "-"}, "{\"input\":{\"api_key\":5}}", home.path());
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.out, "\"invalid args `input` for command `save_provider`: missing field `name`\"\n");
}

TEST(BridgeInput, CallReadsItsArgumentsFromStandardInput) {
  TempDir home;
  OJson input = {{"input",
                  {{"name", "主力"},
                   {"model_id", "gpt-4o-mini"},
                   {"api_key", "sk-from-stdin-123456"},
                   {"base_url", "https://api.example.com"},
                   {"priority", 1},
                   {"modality", "text"},
                   {"enabled", 1},
                   {"is_offline", 0},
                   {"token_limit_month", 0},
                   {"rpm_limit", 0},
                   {"weight", 1}}}};
  // A dash in place of the arguments makes call read them from standard input, which keeps the key
  // out of the process's command line. The trailing newline does no harm.
  auto saved = run_velmora({"call", "save_provider", "-"}, input.dump() + "\n", home.path());
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  // The answer is the new provider's id as a JSON string, with the length of a hyphenated UUID.
  EXPECT_EQ(nlohmann::json::parse(saved.out).get<std::string>().size(), 36u);
  // This is a new process with the same home directory, so the provider must have reached the
  // disk. The listing shows the key masked.
  auto listed = run_velmora({"call", "list_providers", "-"}, "{}", home.path());
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  EXPECT_EQ(nlohmann::json::parse(listed.out)[0]["api_key"], "sk-****3456");
  // Empty input is an error; it is not taken as an empty argument object.
  auto empty = run_velmora({"call", "list_providers", "-"}, "", home.path());
  EXPECT_EQ(empty.exit_code, 1);
}

TEST(Redirects, OnlyWithinTheSameHostAndNeverDownToHttp) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {
      {"https://api.example.com/v1/chat/completions", "https://api.example.com/v2/chat/completions", true},
      {"https://api.example.com/v1/chat/completions", "https://API.Example.com/x", true},
      {"http://api.example.com/v1/chat/completions", "https://api.example.com/v1/chat/completions", true},
      {"http://api.example.com:8080/a", "https://api.example.com/a", true},
      {"https://api.example.com/a", "http://api.example.com/a", false},
      {"https://api.example.com/a", "https://evil.example.net/a", false},
      {"https://api.example.com/a", "https://api.example.com.evil.net/a", false},
      {"https://api.example.com/a", "https://api.example.com:8443/a", false},
      {"http://127.0.0.1:8000/a", "http://localhost:8000/a", false},
      {"http://127.0.0.1:8000/a", "http://127.0.0.1:8001/a", false},
      {"http://127.0.0.1:8000/a", "ftp://127.0.0.1/a", false},
      {"http://127.0.0.1:8000/a", "file:///etc/passwd", false},
      {"http://127.0.0.1:8000/a", "not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(redirect_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

namespace {
// The target goes out as given, so a test can pass a bare path or a full URL.
FakeReply redirect(int status, const std::string& to) {
  FakeReply r = FakeReply::error(status, "moved", "text/plain");
  r.headers = {{"Location", to}};
  return r;
}
}  // namespace

TEST_F(HostileChat, RedirectsStayOnTheSameHost) {
  FakeChatServer other;
  const std::string key = "sk-test-1234567890";
  // 307 and 308 within the host repeat the POST with its body and key.
  server.enqueue(redirect(307, "/v2/chat/completions"));
  // The first target is a bare path and the second a full URL; both must lead back to this server.
  server.enqueue(redirect(308, server.base_url() + "/v3/chat/completions"));
  server.enqueue(FakeReply::completion("好的"));
  auto ok = send_once(online_provider(server.base_url(), key));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->text, "好的");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].path, "/v3/chat/completions");
  EXPECT_EQ(reqs[2].method, "POST");
  // The last request has to equal the first in body and still carry the key, since a redirect that
  // turned into a GET would lose the question.
  EXPECT_EQ(reqs[2].body, reqs[0].body);
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer " + key);

  // Another host, or another port of this one: refused, nothing sent there.
  for (const std::string& to : {"http://localhost:" + std::to_string(other.port()) + "/v1/chat/completions",
                                other.base_url() + "/v1/chat/completions"}) {
    // Both targets reach the second server's port, once by name and once by address. Its empty
    // request list afterwards shows that the refusal comes before anything is sent.
    server.enqueue(redirect(307, to));
    auto r = send_once(online_provider(server.base_url(), key));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Unknown);
    EXPECT_FALSE(r.error().retryable);
    EXPECT_EQ(r.error().message.rfind("发送请求失败（", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find("为保护提问内容已拒绝"), std::string::npos) << r.error().message;
  }
  EXPECT_TRUE(other.requests().empty());

  // At most five redirects are followed.
  std::size_t before = server.requests().size();
  // The default reply answers once the queue is empty, so each request is sent back to the same
  // path without end.
  server.set_default(redirect(307, "/v1/chat/completions"));
  auto loop = send_once(online_provider(server.base_url(), key));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().code, ErrorCode::Unknown);
  EXPECT_NE(loop.error().message.find("转向超过 5 次"), std::string::npos) << loop.error().message;
  // The first request and five followed redirects make six; the sixth redirect is refused without
  // another request.
  EXPECT_EQ(server.requests().size() - before, 6u);
}

// The time-out bounds the whole call, not each hop: two redirects that each
// take 0.6 of it end in the time-out, before the third hop (as slow) could
// answer.
TEST_F(HostileChat, OneTimeOutCoversEveryRedirect) {
  constexpr auto kTimeout = 1000ms;
  // Replaces the time-out set by the fixture, whose TearDown restores the default.
  set_chat_timing({60ms, 150ms, kTimeout});
  FakeReply hop = redirect(307, "/v1/chat/completions");
  hop.delay = kTimeout * 6 / 10;
  FakeReply answer = FakeReply::completion("转了两次才到");
  answer.delay = kTimeout * 6 / 10;
  server.enqueue(hop);
  server.enqueue(hop);
  // Each hop takes 600 ms, less than the time-out. With a clock per hop this answer would arrive
  // after 1800 ms and the call would succeed.
  server.enqueue(answer);
  const auto started = std::chrono::steady_clock::now();
  auto r = send_once(online_provider(server.base_url()));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_FALSE(r) << "answered after " << took.count() << " ms";
  EXPECT_EQ(r.error(), AppError::make(ErrorCode::ProviderTimeout, "AI 回复有点慢，请重试", true));
  // The second request leaves at about 600 ms and is still waiting when the 1000 ms are over, so
  // the third is never sent.
  EXPECT_EQ(server.requests().size(), 2u);
  // The bound of 1500 ms leaves some slack but stays below the 1800 ms that three full hops would
  // take.
  EXPECT_LT(took, kTimeout * 3 / 2);
}
