// A fake chat-model server for tests: a real HTTP server (cpp-httplib) on
// 127.0.0.1 and a free port, started by the test. It records every request
// it gets (method, path, headers, body, arrival time) and answers each one
// from a per-test script: the enqueued replies in order, then the default
// reply for every further request. A reply can carry any status, headers
// and body, wait before its head, send part of its body and then stall, or
// close the connection without answering.
//
//   FakeChatServer server;
//   server.enqueue(FakeReply::error(429, "slow down"));
//   server.enqueue(FakeReply::completion("你好"));
//   ... point a provider's base_url at server.base_url() ...
//   EXPECT_EQ(server.requests().size(), 2u);
//
// Threading: the server answers on its own threads; every public function is
// thread-safe. The destructor stops the server and wakes any reply that is
// delaying or stalling, so a test never hangs on it. While a server exists,
// no_proxy includes 127.0.0.1 so that a proxy set in the environment is not
// used for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::testing {

// One scripted answer.
struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";  // the Content-Type value, charset included
  std::vector<std::pair<std::string, std::string>> headers;  // further response headers
  std::string body;
  std::chrono::milliseconds delay{0};      // wait this long before sending the head
  std::optional<std::size_t> stall_after;  // send only this many body bytes, then stall until the server stops
  bool close_abruptly = false;             // close the connection without any answer
  // When set, the body is streamed: `body` first, then `stream_fill` bytes up
  // to this total size, made chunk by chunk so that the server never holds
  // it. body_bytes_sent() counts what actually left.
  std::optional<std::size_t> stream_size;
  char stream_fill = ' ';

  // A 200 OpenAI-style completion: {"choices":[{"message":{...content},"finish_reason":...}],"usage":{...}}.
  static FakeReply completion(std::string_view content, std::string_view finish_reason = "stop",
                              std::int64_t total_tokens = 12);
  // A 200 local-server answer: {"message":{"role":"assistant","content":...},"done":true}.
  static FakeReply local(std::string_view content);
  // Any status with a body of the given type.
  static FakeReply error(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;

  // Returns the value of the first header with this name (any letter case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeChatServer {
 public:
  // Binds 127.0.0.1 on a free port and starts answering.
  FakeChatServer();
  // The same with this many requests answered at once (the default is
  // cpp-httplib's pool); tests that hold many requests open need more.
  explicit FakeChatServer(std::size_t worker_threads);
  ~FakeChatServer();
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  int port() const;
  // Returns "http://127.0.0.1:<port>".
  std::string base_url() const;

  // Appends a reply to the script; each answers one request, in order.
  void enqueue(FakeReply reply);
  // Sets the reply used once the script is used up (initially completion("ok")).
  void set_default(FakeReply reply);

  // Returns the requests received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Returns how many body bytes of streamed replies were written to clients.
  std::size_t body_bytes_sent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
