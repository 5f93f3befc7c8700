// The chat call over HTTP, its error classification and the router, all
// against the fake chat server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "chat/router.h"
#include "support/elapsed.h"
#include "support/fake_chat_server.h"

using namespace velmora;
using velmora::testing::at_least;
using velmora::testing::FakeChatServer;
using velmora::testing::FakeReply;
using namespace std::chrono_literals;

namespace {

// Builds an enabled online text provider without an API key. Fields not set here, such as
// is_offline, priority, weight and the monthly token limits, keep ProviderRecord's defaults, and
// tests override them on the returned copy.
ProviderRecord make_provider(const std::string& id, const std::string& base_url,
                             const std::string& model = "gpt-4o-mini") {
  ProviderRecord p;
  p.id = id;
  p.name = "供应商 " + id;
  p.model_id = model;
  p.base_url = base_url;
  p.modality = "text";
  p.enabled = 1;
  return p;
}

// Takes the providers by value and moves them into the request, so changing a ProviderRecord
// afterwards has no effect on a request already built from it. Images and sampling stay at their
// defaults.
ChatRequest make_request(std::vector<ProviderRecord> providers, TaskKind kind = TaskKind::Reply) {
  ChatRequest r;
  r.system_prompt = "系统提示";
  r.user_text = "你好";
  r.route_mode = "ordered_fallback";
  r.providers = std::move(providers);
  r.kind = kind;
  return r;
}

// Shortens every wait and time-out; restores the defaults afterwards.
class ChatTest : public ::testing::Test {
 protected:
  // The first two values are the waits before the second and third attempt; the last is the
  // time-out of one exchange. Tests about time-outs set their own, shorter third value.
  void SetUp() override { set_chat_timing({60ms, 150ms, 3000ms}); }
  // Timing and the interrupt state live outside the fixture, so they outlast a test. The interrupt
  // test ends with calls still interrupted, and without the reset here the next chat call would
  // inherit that.
  void TearDown() override {
    set_chat_timing(ChatTiming{});
    resume_chat_calls();
  }

  // One attempt straight through the HTTP call, without the router.
  Result<ChatAnswer> send_once(const ProviderRecord& p, const std::vector<std::string>& images = {},
                               SamplingParams sampling = {}) {
    // Goes below the router, so there is no retry, priority order or provider check: one call
    // gives at most one answer or error. The default SamplingParams appear in the request as
    // temperature 0.7, 220 tokens and top_p 0.9.
    HttpClient client;
    return send_chat_completion(client, p, "系统提示", "你好", images, sampling);
  }

  // GoogleTest builds a new fixture for each test, so the request log and reply queue start empty
  // and request counts can be compared with absolute numbers. Queued replies are used before the
  // default one; with neither set, the server answers with a successful completion.
  FakeChatServer server;
};

// Measures between the times recorded by the server, not by the caller. The cast drops fractions
// of a millisecond, so 59.9 ms counts as 59.
std::chrono::milliseconds gap(const velmora::testing::RecordedRequest& a, const velmora::testing::RecordedRequest& b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at);
}

}  // namespace

TEST(ChatAddress, OnlineAndLocalRules) {
  // The online form trims blanks (including U+3000), trailing slashes and repeated trailing /v1
  // parts before adding /v1/chat/completions. The local form drops only trailing slashes and adds
  // /api/chat. So ".../v1/v1//" gives one /v1 online but keeps both locally, and ".../api/v3" gets
  // a /v1 after it because only /v1 is removed.
  struct Case {
    const char* base;
    const char* online;
    const char* local;
  } cases[] = {
      {"https://api.example.com", "https://api.example.com/v1/chat/completions", "https://api.example.com/api/chat"},
      {"https://api.example.com/", "https://api.example.com/v1/chat/completions", "https://api.example.com/api/chat"},
      {"https://api.example.com/v1", "https://api.example.com/v1/chat/completions",
       "https://api.example.com/v1/api/chat"},
      {"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions",
       "https://api.example.com/v1/api/chat"},
      {"https://api.example.com/v1/v1//", "https://api.example.com/v1/chat/completions",
       "https://api.example.com/v1/v1/api/chat"},
      {"  https://api.example.com/v1 \u3000", "https://api.example.com/v1/chat/completions",
       "  https://api.example.com/v1 \u3000/api/chat"},
      {"https://x.example.com/compatible-mode/v1", "https://x.example.com/compatible-mode/v1/chat/completions",
       "https://x.example.com/compatible-mode/v1/api/chat"},
      {"https://x.example.com/api/v3", "https://x.example.com/api/v3/v1/chat/completions",
       "https://x.example.com/api/v3/api/chat"},
      {"http://localhost:11434///", "http://localhost:11434/v1/chat/completions", "http://localhost:11434/api/chat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(online_chat_url(c.base), c.online) << c.base;
    EXPECT_EQ(local_chat_url(c.base), c.local) << c.base;
  }
}

// Bodies are compared as whole strings, so field order and number format are part of the
// expectation, not just the values. The same provider record is changed step by step, and later
// cases inherit its earlier settings.
TEST(ChatBody, ModelSwitchesImagesAndSamplingForms) {
  ProviderRecord p = make_provider("p", "http://h");
  std::vector<std::string> images = {"data:image/png;base64,AAAA", "https://img.example.com/b.png"};
  // The floats are widened to double before they are written, which is why 0.7f shows up as
  // 0.699999988079071 in the expected JSON.
  SamplingParams s{0.7f, 220, 0.9f};

  // The name contains both "deepseek" and "qwen", and the DeepSeek switch is the one expected, so
  // that check has to win. The images are passed in but left out because the provider's modality
  // is "text".
  p.model_id = "DeepSeek-Qwen-Distill";
  EXPECT_EQ(chat_request_body(p, "系统", "用户", images, s),
            R"({"model":"DeepSeek-Qwen-Distill","messages":[{"role":"system","content":"系统"},)"
            R"({"role":"user","content":"用户"}],"temperature":0.699999988079071,"max_tokens":220,)"
            R"("top_p":0.8999999761581421,"stream":false,"thinking":{"type":"disabled"}})");

  // Letter case is compared after full Unicode lower-casing: a Kelvin sign reads as "k".
  p.model_id = "DEEPSEE\u212A-v3";
  // Lower-casing ASCII letters alone would leave the three UTF-8 bytes of U+212A in place; the
  // name would then not contain "deepseek" and the switch would be missing.
  EXPECT_NE(chat_request_body(p, "系统", "用户", {}, s).find(R"("thinking":{"type":"disabled"})"), std::string::npos);

  // With a multimodal provider and images, the user content turns from a string into an array: the
  // text part first, then one image_url part per image in list order, with data and https
  // addresses passed on unchanged. Qwen models get their own form of the thinking switch.
  p.model_id = "qwen-plus";
  p.modality = "multimodal";
  EXPECT_EQ(chat_request_body(p, "系统", "用户", images, SamplingParams{0.3f, 1500, 0.9f}),
            R"({"model":"qwen-plus","messages":[{"role":"system","content":"系统"},{"role":"user","content":[)"
            R"({"type":"text","text":"用户"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},)"
            R"({"type":"image_url","image_url":{"url":"https://img.example.com/b.png"}}]}],)"
            R"("temperature":0.30000001192092896,"max_tokens":1500,"top_p":0.8999999761581421,"stream":false,)"
            R"("chat_template_kwargs":{"enable_thinking":false}})");

  // A multimodal provider without images, and any other model: plain text, no switch.
  p.model_id = "gpt-4o";
  // JSON has no NaN, so that temperature is written as null, while a top_p of zero is still
  // written out as 0.0 rather than dropped.
  EXPECT_EQ(chat_request_body(p, "系统", "用户", {}, SamplingParams{std::numeric_limits<float>::quiet_NaN(), 8, 0.0f}),
            R"({"model":"gpt-4o","messages":[{"role":"system","content":"系统"},{"role":"user","content":"用户"}],)"
            R"("temperature":null,"max_tokens":8,"top_p":0.0,"stream":false})");

  // Going offline moves the sampling values into "options", renames max_tokens to num_predict and
  // leaves out the thinking switch, even though the model name below contains "qwen".
  p.is_offline = 1;
  p.model_id = "qwen2:7b";
  EXPECT_EQ(chat_request_body(p, "系统", "用户", {}, s),
            R"({"model":"qwen2:7b","messages":[{"role":"system","content":"系统"},{"role":"user","content":"用户"}],)"
            R"("stream":false,"options":{"temperature":0.699999988079071,"num_predict":220,)"
            R"("top_p":0.8999999761581421}})");
}

TEST(ChatText, StripToolCallXml) {
  // Tag names match in any letter case, attributes are allowed, and the element may span lines.
  // Removing it leaves only blanks, which are trimmed to an empty string.
  EXPECT_EQ(strip_tool_call_xml("  <TOOL_CALL name=\"x\">\n{\"a\":1}\n</Tool_Call>  "), "");
  EXPECT_EQ(strip_tool_call_xml("好的，马上处理。<tool_call name=\"x\"/>"), "好的，马上处理。");
  // Each opening tag must pair with the nearest closing tag. Matching up to the last one would
  // also swallow the "b" and give "ac".
  EXPECT_EQ(strip_tool_call_xml("a<tool_call>1</tool_call>b<tool_call>2</tool_call>c"), "abc");
  EXPECT_EQ(strip_tool_call_xml("没有标记"), "没有标记");
}

TEST(ChatText, BodyDecodedByCharset) {
  // Eight bytes for four characters, two bytes each. They are not valid UTF-8, so the text comes
  // out right only if the declared charset is used.
  const std::string gbk_text = "\xBD\xFB\xD6\xB9\xB7\xC3\xCE\xCA";  // 禁止访问 in GBK
  EXPECT_EQ(decode_body_text(gbk_text, "text/plain; charset=GBK"), "禁止访问");
  // The charset value may be quoted, and the quotes must not become part of the name that is
  // looked up.
  EXPECT_EQ(decode_body_text(gbk_text, "text/plain; charset=\"gb2312\""), "禁止访问");
  EXPECT_EQ(decode_body_text("caf\xC3\xA9", "text/plain"), "café");
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=iso-8859-1"), "café");
  // An unknown charset falls back to UTF-8, where the invalid byte 0xFF is replaced by U+FFFD (EF
  // BF BD) instead of failing the whole decode.
  EXPECT_EQ(decode_body_text("bad\xFF", "text/plain; charset=no-such-charset"), "bad\xEF\xBF\xBD");
  // A byte-order mark wins over the declared charset.
  EXPECT_EQ(decode_body_text(std::string("\xFF\xFE"
                                         "a\0b\0",
                                         6),
                             "text/plain; charset=gbk"),
            "ab");
  // The UTF-8 mark also overrides the declared charset, and its three bytes are not left in the
  // text.
  EXPECT_EQ(decode_body_text("\xEF\xBB\xBFok", "text/plain; charset=gbk"), "ok");
}

TEST_F(ChatTest, OnlineRequestFormAndAnswer) {
  // Blanks and a tool call surround the text, so the expected answer shows that the call is cut
  // out and the rest is trimmed. The "length" reason and the token count are passed through as
  // sent.
  server.enqueue(FakeReply::completion("  您好！<tool_call name=\"t\"/>  ", "length", 42));
  // The address has blanks, a /v1 and a trailing slash; the path recorded by the server must still
  // hold /v1 just once.
  ProviderRecord p = make_provider("p1", "  " + server.base_url() + "/v1/ ", "deepseek-chat");
  // Outer blanks, tab and newline are trimmed from the key. A control character inside the key is
  // refused instead, as NoAuthorizationWithoutKeyAndBadKeySendsNothing checks.
  p.api_key = " \tsk-test-123456 \n";
  auto r = send_once(p);
  ASSERT_TRUE(r) << r.error().text_form();
  EXPECT_EQ(r->text, "您好！");
  EXPECT_EQ(r->provider_id, "p1");
  EXPECT_EQ(r->finish_reason, "length");
  EXPECT_EQ(r->total_tokens, 42);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-test-123456");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"model":"deepseek-chat","messages":[{"role":"system","content":"系统提示"},)"
                          R"({"role":"user","content":"你好"}],"temperature":0.699999988079071,"max_tokens":220,)"
                          R"("top_p":0.8999999761581421,"stream":false,"thinking":{"type":"disabled"}})");
}

TEST_F(ChatTest, AnswerFieldsReadTolerantly) {
  // FakeReply::error with status 200 serves here as a way to send a raw body, since
  // FakeReply::completion would not leave fields out.
  server.enqueue(FakeReply::error(200, R"({"choices":[{"message":{"content":"好"}}]})", "application/json"));
  server.enqueue(FakeReply::error(200,
                                  R"({"choices":[{"message":{"content":"好"},"finish_reason":null}],)"
                                  R"("usage":{"total_tokens":12.5}})",
                                  "application/json"));
  server.enqueue(FakeReply::error(200, R"({"choices":[{"message":{"content":"好"}}],"usage":{"total_tokens":-3}})",
                                  "application/json"));
  server.enqueue(FakeReply::error(200,
                                  R"({"choices":[{"message":{"content":"好"}}],)"
                                  R"("usage":{"total_tokens":99999999999999999999}})",
                                  "application/json"));
  ProviderRecord p = make_provider("p1", server.base_url());
  // The expected counts follow the queue order above: missing usage gives 0, the fraction 12.5
  // gives 0, -3 is kept, and a number beyond the 64-bit range gives 0. A missing or null
  // finish_reason reads as "stop".
  for (std::int64_t expected : {0, 0, -3, 0}) {
    auto r = send_once(p);
    ASSERT_TRUE(r) << r.error().text_form();
    EXPECT_EQ(r->finish_reason, "stop");
    EXPECT_EQ(r->total_tokens, expected);
  }
}

TEST_F(ChatTest, NoAuthorizationWithoutKeyAndBadKeySendsNothing) {
  ProviderRecord p = make_provider("p1", server.base_url());
  ASSERT_TRUE(send_once(p));
  // Blanks plus the ideographic space U+3000 trim down to nothing, which counts as having no key,
  // so the request goes out without the header.
  p.api_key = " \u3000 ";
  ASSERT_TRUE(send_once(p));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].header("Authorization"));
  EXPECT_FALSE(reqs[1].header("Authorization"));

  // These keys hold control characters that trimming at the ends does not remove. The "\x7f"
  // literal is split because a hex escape takes in all hex digits that follow, so "abc" would
  // become part of it.
  for (const char* bad : {"sk-abc\ndef", "sk-abc\rdef",
                          "sk-\x7f"
                          "abc",
                          "sk-\x01"}) {
    p.api_key = bad;
    auto r = send_once(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::parse_error("API 钥匙含有非法字符（可能是复制时带了空格或换行），请重新复制一遍"));
  }
  // Still the two requests from the first half: the bad keys are refused before anything is sent.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ChatTest, LocalServerForm) {
  // The blanks around the text must survive, unlike in an online answer, which is trimmed.
  server.enqueue(FakeReply::local("  原样返回  "));
  ProviderRecord p = make_provider("local", server.base_url() + "//", "llama3");
  p.is_offline = 1;
  // A local server gets no Authorization header even when the record still carries a key.
  p.api_key = "sk-never-sent";
  auto r = send_once(p, {"data:image/png;base64,AAAA"}, SamplingParams{0.2f, 60, 0.9f});
  ASSERT_TRUE(r) << r.error().text_form();
  EXPECT_EQ(r->text, "  原样返回  ");
  EXPECT_EQ(r->finish_reason, "stop");
  EXPECT_EQ(r->total_tokens, 0);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/chat");
  EXPECT_FALSE(reqs[0].header("Authorization"));
  EXPECT_EQ(reqs[0].body,
            R"({"model":"llama3","messages":[{"role":"system","content":"系统提示"},{"role":"user","content":"你好"}],)"
            R"("stream":false,"options":{"temperature":0.20000000298023224,"num_predict":60,)"
            R"("top_p":0.8999999761581421}})");

  // A JSON answer without content is an empty success for a local server.
  server.enqueue(FakeReply::error(200, R"({"done":true})", "application/json"));
  // The online form treats an answer with no usable text as EmptyAnswer; here the missing content
  // simply becomes an empty string.
  auto empty = send_once(p);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
}

TEST_F(ChatTest, ErrorClassification) {
  // Expected in two cases: a 400 whose body says "Invalid URL" and a 404 whose body says
  // "InvalidParameter". The second also gets a hint about the model ID, because " qwen " is
  // exactly "qwen" once trimmed.
  const std::string kAddress =
      "地址格式不对（HTTP 400）：请把‘地址’末尾的 /v1 去掉，例如填到 /compatible-mode 即可，不要填 /compatible-mode/v1";
  // One server reply with the error it must turn into. The retryable flag matters beyond this
  // test, because the router decides by it whether to try the same provider again.
  struct Case {
    const char* what;
    FakeReply reply;
    bool local;
    const char* model;
    ErrorCode code;
    bool retryable;
    std::string message;  // exact, or the start when prefix is set
    bool prefix;
  } cases[] = {
      {"401", FakeReply::error(401, "{\"error\":\"bad key\"}"), false, "gpt", ErrorCode::Provider401, false,
       "钥匙不对（HTTP 401），请检查 API Key 是否复制完整", false},
      {"429", FakeReply::error(429, "slow"), false, "gpt", ErrorCode::Provider429, true,
       "请求太频繁（HTTP 429），稍等几秒再试", false},
      {"503", FakeReply::error(503, "busy"), false, "gpt", ErrorCode::Provider5xx, true,
       "AI 服务内部错误（HTTP 5xx），请稍后再试", false},
      {"400 url", FakeReply::error(400, "Invalid URL: /v1/v1/chat"), false, "gpt", ErrorCode::Unknown, false, kAddress,
       false},
      {"404 InvalidParameter, qwen", FakeReply::error(404, "InvalidParameter: model"), false, " qwen ",
       ErrorCode::Unknown, false,
       kAddress + "；另外你当前模型 ID 填的是 'qwen'，百炼通常需要填 'qwen-max'、'qwen-plus' 或 'qwen-turbo'", false},
      {"404 plain", FakeReply::error(404, "Not here"), false, "qwen-max", ErrorCode::Unknown, false,
       "AI 返回错误（HTTP 404）：Not here", false},
      {"403 gbk body", FakeReply::error(403, "\xBD\xFB\xD6\xB9\xB7\xC3\xCE\xCA", "text/plain; charset=gbk"), false,
       "gpt", ErrorCode::Unknown, false, "AI 返回错误（HTTP 403）：禁止访问", false},
      {"html 200", FakeReply::error(200, "<html><body>gateway</body></html>", "text/html"), false, "gpt",
       ErrorCode::Unknown, false, "解析 AI 回复失败（", true},
      {"only a tool call", FakeReply::completion("<tool_call>\n{}\n</tool_call>", "length"), false, "gpt",
       ErrorCode::EmptyAnswer, false,
       "AI 没返回最终答案（结束原因：length）。常见原因：①该供应商是「思考模型」只给了推理过程没给结论；②输出被内容审核拦截；"
       "③token 用完被截断。建议：到【设置】换一家非思考型供应商，或换个问法重试。",
       false},
      {"abrupt close",
       [] {
         FakeReply r;
         // The connection ends without any HTTP answer, so this takes the path of a failed send
         // rather than that of a status code, and is not retryable.
         r.close_abruptly = true;
         return r;
       }(),
       false, "gpt", ErrorCode::Unknown, false, "发送请求失败（", true},
      {"local 500", FakeReply::error(500, "{\"error\":\"boom\"}", "application/json"), true, "llama3",
       ErrorCode::Provider5xx, true, "AI 服务内部错误（HTTP 5xx），请稍后再试", false},
      {"local 404 html", FakeReply::error(404, "<html>404</html>", "text/html"), true, "llama3", ErrorCode::Unknown,
       false, "AI 返回错误（HTTP 404）：<html>404</html>", false},
      {"local not json", FakeReply::error(200, "oops", "text/plain"), true, "llama3", ErrorCode::Unknown, false,
       "解析 AI 回复失败（", true},
  };
  // Each pass queues one reply and sends one request, so replies and cases stay in step.
  for (auto& c : cases) {
    server.enqueue(c.reply);
    ProviderRecord p = make_provider("p", server.base_url(), c.model);
    p.is_offline = c.local ? 1 : 0;
    auto r = send_once(p);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    EXPECT_EQ(r.error().retryable, c.retryable) << c.what;
    // Where prefix is set, the message goes on with a detail from the parser or the HTTP layer, so
    // only the fixed start is compared.
    if (c.prefix)
      EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.what << ": " << r.error().message;
    else
      EXPECT_EQ(r.error().message, c.message) << c.what;
  }
  // One request per case, including the retryable ones: send_chat_completion does not repeat a
  // call itself, that is left to the router.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(ChatTest, TimeOutsBeforeTheHeadAndInsideTheBody) {
  set_chat_timing({60ms, 150ms, 300ms});
  FakeReply late = FakeReply::completion("迟到");
  // Ten times the 300 ms time-out, so the call runs out of time before any response head arrives.
  late.delay = 3000ms;
  FakeReply stalled = FakeReply::completion("这段回复只发了一半");
  // The response begins but stops part-way through the body, so the time-out has to cover reading
  // the body as well as waiting for the head.
  stalled.stall_after = 10;
  for (const FakeReply& reply : {late, stalled}) {
    server.enqueue(reply);
    auto started = std::chrono::steady_clock::now();
    auto r = send_once(make_provider("p", server.base_url()));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::make(ErrorCode::ProviderTimeout, "AI 回复有点慢，请重试", true));
    // The limit lies below the 3000 ms delay, so a call that simply waited for the late reply
    // would fail here.
    EXPECT_LT(took, 2500ms);
  }
}

TEST_F(ChatTest, OnlyHttpAndHttpsAddressesAreSent) {
  const std::string port = std::to_string(server.port());
  // The ftp and scheme-less addresses use the fake server's real port, so a request sent by
  // mistake would show up in its log. The others are a file address, a host with a space and plain
  // text.
  for (std::string base : {"ftp://127.0.0.1:" + port, std::string("file:///etc/passwd"), "127.0.0.1:" + port,
                           std::string("http://exa mple.com"), std::string("not a url")}) {
    auto r = send_once(make_provider("p", base));
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().code, ErrorCode::Unknown) << base;
    EXPECT_FALSE(r.error().retryable);
    EXPECT_TRUE(r.error().message.starts_with("构建请求失败（")) << r.error().message;
  }
  EXPECT_TRUE(server.requests().empty());

  // A redirect to another scheme is not followed.
  FakeReply redirect = FakeReply::error(302, "", "text/plain");
  // The first request does go out over HTTP; only the target in the Location header has a scheme
  // that is not allowed.
  redirect.headers = {{"Location", "ftp://127.0.0.1/x"}};
  server.enqueue(redirect);
  auto r = send_once(make_provider("p", server.base_url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Unknown);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ChatTest, KeyNeverInAnErrorMessage) {
  // The provider echoes the key in its error body, and that body is normally quoted in the
  // message. The masked form keeps "sk-" and the last four characters, so ...0123456789 becomes
  // sk-****6789.
  server.enqueue(FakeReply::error(400, "bad key sk-secret-0123456789 for model"));
  ProviderRecord p = make_provider("p", server.base_url());
  p.api_key = "sk-secret-0123456789";
  auto r = send_once(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "AI 返回错误（HTTP 400）：bad key sk-****6789 for model");
}

TEST_F(ChatTest, RouterChecksBeforeAnyRequest) {
  auto none = route_chat(make_request({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            AppError::make(ErrorCode::NoProvider, "还没接好能写回复的 AI，先去【设置】里填一下钥匙", false));

  ProviderRecord off = make_provider("off", server.base_url());
  // enabled is a number, and a value of 2 does not count as enabled; the router then behaves as if
  // the list were empty.
  off.enabled = 2;
  EXPECT_EQ(route_chat(make_request({off})).error().code, ErrorCode::NoProvider);

  auto vision = route_chat(make_request({make_provider("t", server.base_url())}, TaskKind::Vision));
  ASSERT_FALSE(vision);
  EXPECT_EQ(vision.error(), AppError::make(ErrorCode::VisionUnsupported,
                                           "这功能需要能看图的小模型，去【设置】开一个支持图画的", false));

  // A model ID of blanks alone, U+3000 included, counts as empty and gives its own error rather
  // than the general AllFailed.
  ProviderRecord blank = make_provider("blank", server.base_url(), " \u3000");
  auto model = route_chat(make_request({blank}));
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(), AppError::parse_error("有模型的“模型 ID”为空，请到设置里补全后再用"));

  ProviderRecord spent = make_provider("spent", server.base_url());
  // Usage equal to the limit already counts as spent. The provider is skipped without an error of
  // its own, so the router ends with the general AllFailed.
  spent.token_limit_month = 1000;
  spent.token_used_month = 1000;
  auto all = route_chat(make_request({spent}));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), AppError::make(ErrorCode::AllFailed, "几个 AI 都试了没成功，过会儿再试", true));
  EXPECT_TRUE(server.requests().empty());

  // The same budget does not hold a local server back.
  spent.is_offline = 1;
  server.enqueue(FakeReply::local("本地"));
  auto local = route_chat(make_request({spent}));
  ASSERT_TRUE(local) << local.error().text_form();
  EXPECT_EQ(local->text, "本地");
}

TEST_F(ChatTest, RetriesWithBothWaitsThenGivesUp) {
  // A default reply answers every attempt, so the number of requests is set by the router alone
  // and not by the length of a queue.
  server.set_default(FakeReply::error(429, "too many"));
  auto r = route_chat(make_request({make_provider("p", server.base_url())}));
  ASSERT_FALSE(r);
  // After the last attempt the provider's own error comes back, not AllFailed.
  EXPECT_EQ(r.error(), AppError::make(ErrorCode::Provider429, "请求太频繁（HTTP 429），稍等几秒再试", true));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Only lower bounds are checked, since a busy machine can make the waits longer but not shorter.
  EXPECT_GE(gap(reqs[0], reqs[1]), at_least(60ms));
  EXPECT_GE(gap(reqs[1], reqs[2]), at_least(150ms));
}

TEST_F(ChatTest, AttemptsPerProvider) {
  // Attempts depend on both the error and the kind of provider: a retryable error online gives one
  // try plus two retries, while a local server gets a single try even for a 5xx that is marked
  // retryable.
  struct Case {
    FakeReply reply;
    bool local;
    std::size_t attempts;
  } cases[] = {
      {FakeReply::error(401, "no"), false, 1},
      {FakeReply::error(502, "down"), false, 3},
      {FakeReply::error(502, "down"), true, 1},
      {FakeReply::error(200, "<html/>", "text/html"), false, 1},
  };
  // The server's log is not cleared between cases, so each count is a difference: the totals run
  // 1, 4, 5, 6 for attempts of 1, 3, 1, 1.
  std::size_t seen = 0;
  for (auto& c : cases) {
    server.set_default(c.reply);
    ProviderRecord p = make_provider("p", server.base_url());
    p.is_offline = c.local ? 1 : 0;
    ASSERT_FALSE(route_chat(make_request({p})));
    EXPECT_EQ(server.requests().size() - seen, c.attempts);
    seen = server.requests().size();
  }
}

TEST_F(ChatTest, RetryThenSuccessAndFalloverToTheNextProvider) {
  server.enqueue(FakeReply::error(503, "busy"));
  server.enqueue(FakeReply::completion("第二次成功", "stop", 7));
  auto again = route_chat(make_request({make_provider("p", server.base_url())}));
  ASSERT_TRUE(again) << again.error().text_form();
  EXPECT_EQ(again->text, "第二次成功");
  EXPECT_EQ(again->total_tokens, 7);

  // First provider (priority 1) rejects its key; the second (priority 2) answers.
  FakeChatServer second;
  // Both queued replies are used up by now, so the next request to this server gets the default
  // 401.
  server.set_default(FakeReply::error(401, "no"));
  second.enqueue(FakeReply::completion("来自第二家", "stop", 9));
  ProviderRecord a = make_provider("a", server.base_url());
  a.priority = 1;
  ProviderRecord b = make_provider("b", second.base_url());
  b.priority = 2;
  // The list is given in the opposite order of the priorities. The request count below shows that
  // "a" was asked first, although "b" comes first in the list.
  auto r = route_chat(make_request({b, a}));
  ASSERT_TRUE(r) << r.error().text_form();
  EXPECT_EQ(r->provider_id, "b");
  EXPECT_EQ(r->text, "来自第二家");
  EXPECT_EQ(r->total_tokens, 9);
  EXPECT_EQ(server.requests().size(), 3u);  // 2 earlier + 1
}

TEST_F(ChatTest, LastErrorWinsAndPriorityOrderIsStable) {
  // Priorities 2, 1, 1: the two priority-1 providers first, in list order.
  server.set_default(FakeReply::error(401, "no"));
  // All three share one server, so the path prefix tells which provider a request was meant for.
  std::vector<ProviderRecord> list = {make_provider("x", server.base_url() + "/x"),
                                      make_provider("y", server.base_url() + "/y"),
                                      make_provider("z", server.base_url() + "/z")};
  list[0].priority = 2;
  list[1].priority = 1;
  list[2].priority = 1;
  auto r = route_chat(make_request(list));
  ASSERT_FALSE(r);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/y/v1/chat/completions");
  EXPECT_EQ(reqs[1].path, "/z/v1/chat/completions");
  EXPECT_EQ(reqs[2].path, "/x/v1/chat/completions");

  // An empty model id first, then a 401: the 401 is the answer.
  std::vector<ProviderRecord> two = {make_provider("e", server.base_url(), ""), make_provider("k", server.base_url())};
  // "e" keeps the default priority, which must not sort after 1; otherwise its empty-model error
  // would come last and be the one returned.
  two[1].priority = 1;
  auto last = route_chat(make_request(two));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().code, ErrorCode::Provider401);
}

TEST_F(ChatTest, TimeOutsOnFirstProviderThenSecondRejects) {
  set_chat_timing({60ms, 150ms, 250ms});
  FakeChatServer second;
  FakeReply slow = FakeReply::completion("迟到");
  slow.delay = 2000ms;
  // Set as the default, not queued, so that all three attempts run into the delay.
  server.set_default(slow);
  second.set_default(FakeReply::error(401, "no"));
  std::vector<ProviderRecord> list = {make_provider("slow", server.base_url()), make_provider("k", second.base_url())};
  list[1].priority = 1;
  auto started = std::chrono::steady_clock::now();
  auto r = route_chat(make_request(list));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Provider401);
  // Three time-outs and both waits on the first provider.
  EXPECT_EQ(server.requests().size(), 3u);
  // Three time-outs of 250 ms plus waits of 60 and 150 ms make 960 ms. The upper end is left open.
  EXPECT_GE(took, at_least(3 * 250ms + 60ms + 150ms));
  EXPECT_EQ(second.requests().size(), 1u);
}

TEST_F(ChatTest, VisionUsesOnlyMultimodalProviders) {
  FakeChatServer seeing;
  ProviderRecord text = make_provider("text", server.base_url());
  text.priority = 1;
  ProviderRecord mm = make_provider("mm", seeing.base_url());
  // The text provider has the better priority, yet the Vision kind rules it out before priorities
  // count, so its server must see nothing.
  mm.priority = 5;
  mm.modality = "multimodal";
  ChatRequest req = make_request({text, mm}, TaskKind::Vision);
  req.images = {"data:image/png;base64,AAAA"};
  auto r = route_chat(req);
  ASSERT_TRUE(r) << r.error().text_form();
  EXPECT_EQ(r->provider_id, "mm");
  EXPECT_TRUE(server.requests().empty());
  ASSERT_EQ(seeing.requests().size(), 1u);
  // No sampling is set on the request, so these values come from the Vision kind.
  EXPECT_NE(seeing.requests()[0].body.find(R"("temperature":0.30000001192092896,"max_tokens":1500)"),
            std::string::npos);
}

TEST_F(ChatTest, SamplingFromKindOrOverride) {
  auto kind2 = sampling_for_kind(TaskKind::ProviderTest);
  EXPECT_EQ(kind2.temperature, 0.2f);
  EXPECT_EQ(kind2.max_tokens, 60);
  EXPECT_EQ(kind2.top_p, 0.9f);
  ProviderRecord p = make_provider("p", server.base_url());
  ASSERT_TRUE(route_chat(make_request({p}, TaskKind::Summary)));
  ChatRequest own = make_request({p}, TaskKind::Summary);
  // Sampling set on the request replaces the values of its kind: the first body has Summary's 0.6
  // and 4096, the second 0.85 and 375.
  own.sampling = SamplingParams{0.85f, 375, 0.9f};
  ASSERT_TRUE(route_chat(own));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find(R"("temperature":0.6000000238418579,"max_tokens":4096,"top_p":0.8999999761581421)"),
            std::string::npos);
  EXPECT_NE(reqs[1].body.find(R"("temperature":0.8500000238418579,"max_tokens":375,"top_p":0.8999999761581421)"),
            std::string::npos);
}

TEST(RouterWeights, CopiesPerProvider) {
  // The copies are the weight times ten, rounded with halves away from zero and held between 1 and
  // kMaxWeightedCopies. 0.25 gives 2.5 and so 3, 2.35 gives 23.5 and so 24, and 0.04 gives 0.4,
  // which is raised to 1. NaN and negative weights also give 1.
  struct Case {
    double weight;
    std::size_t copies;
  } cases[] = {
      {0.04, 1},
      {0.05, 1},
      {0.25, 3},
      {1.0, 10},
      {-2.0, 1},
      {0.0, 1},
      {2.35, 24},
      {std::numeric_limits<double>::quiet_NaN(), 1},
      {1e12, kMaxWeightedCopies},
      {std::numeric_limits<double>::infinity(), kMaxWeightedCopies},
  };
  for (const auto& c : cases) EXPECT_EQ(weighted_copies(c.weight), c.copies) << c.weight;
}

TEST_F(ChatTest, WeightedModeTriesEveryCopy) {
  server.set_default(FakeReply::error(401, "no"));
  ProviderRecord p = make_provider("p", server.base_url());
  // A weight of 0.25 makes three copies. A 401 is not retried, so each copy costs one request;
  // copies of a provider that has just failed are still tried.
  p.weight = 0.25;
  ChatRequest req = make_request({p});
  req.route_mode = "weighted";
  ASSERT_FALSE(route_chat(req));
  EXPECT_EQ(server.requests().size(), 3u);

  // Only the exact text selects the weighted mode.
  req.route_mode = "Weighted";
  ASSERT_FALSE(route_chat(req));
  // Any other text falls back to the ordered mode, which tries the provider once: 3 + 1 = 4.
  EXPECT_EQ(server.requests().size(), 4u);

  // A huge weight is capped instead of filling memory.
  p.weight = 1e15;
  server.set_default(FakeReply::completion("好"));
  // The request holds its own copy of the provider with the old weight, so it is rebuilt, and the
  // mode has to be set again.
  req = make_request({p});
  req.route_mode = "weighted";
  ASSERT_TRUE(route_chat(req));
}

TEST_F(ChatTest, InterruptEndsWaitsAndExchanges) {
  // Both waits and the time-out are longer than the 5 s limits below, so a call can only end in
  // time because it was interrupted.
  set_chat_timing({10s, 10s, 10s});
  server.set_default(FakeReply::error(429, "later"));
  auto started = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async,
                            [&] { return route_chat(make_request({make_provider("p", server.base_url())})); });
  while (server.requests().empty()) std::this_thread::sleep_for(5ms);
  // The request is logged before the router has handled the 429; this pause lets the reply arrive
  // and the first wait begin, so the interrupt hits the wait rather than the exchange.
  std::this_thread::sleep_for(50ms);
  interrupt_chat_calls();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), chat_interrupted_error());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Lifts the interrupt so that the second call can really start its exchange.
  resume_chat_calls();

  FakeReply slow = FakeReply::completion("慢");
  slow.delay = 10s;
  server.enqueue(slow);
  started = std::chrono::steady_clock::now();
  auto exchanging = std::async(std::launch::async,
                               [&] { return route_chat(make_request({make_provider("p", server.base_url())})); });
  // Polling the log as above would not work here, since it already holds the request from the
  // first half. A fixed pause gives the exchange time to begin.
  std::this_thread::sleep_for(200ms);
  interrupt_chat_calls();
  auto e = exchanging.get();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), chat_interrupted_error());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}
