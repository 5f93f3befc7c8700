/*
 * Runs an HTTP server on a background thread and answers its requests from a script shared with
 * the test. One handler serves the four registered methods on any path: it records the request,
 * takes the next reply or the fallback, and then delays, drops, streams, stalls or answers in
 * full. The script, the record and the stop flag sit behind one mutex, and a condition variable
 * lets the destructor wake handlers that are waiting. The socket is bound before the thread
 * starts, so the port is known when the constructor returns.
 */
#include "support/fake_chat_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmora::testing {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// Returns the port in host byte order, or -1 for other families, such as Unix sockets, so that
// they match no real port.
int socket_port(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// Shuts down the server-side socket of the connection that carries this
// request, so the client sees the connection end without an answer.
void shut_connection(int local_port, int remote_port) {
  // The request gives port numbers but no descriptor, so the process's open descriptors are
  // searched for the matching pair. With the server on 40000 and a client on 51000, the server's
  // end is local 40000 and peer 51000; a client socket in this same process has them reversed and
  // is left alone.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this directory scan
    // itself uses.
    if (!end || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Files and pipes fail this call, and the listening socket, having no peer, fails the next
    // one.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // shutdown() ends the connection but leaves the descriptor open, because the HTTP library
    // still owns it and will close it.
    if (socket_port(local) == local_port && socket_port(peer) == remote_port) shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  closedir(dir);
}

void keep_localhost_off_proxies() {
  std::string list;
  if (const char* old = std::getenv("no_proxy")) list = old;
  if (list.find("127.0.0.1") == std::string::npos) {
    if (!list.empty()) list += ',';
    list += "127.0.0.1,localhost";
    setenv("no_proxy", list.c_str(), 1);
  }
}

}  // namespace

FakeReply FakeReply::completion(std::string_view content, std::string_view finish_reason, std::int64_t total_tokens) {
  nlohmann::ordered_json body = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", std::string(content)}}},
         {"finish_reason", std::string(finish_reason)}}}},
      {"usage", {{"prompt_tokens", 0}, {"completion_tokens", total_tokens}, {"total_tokens", total_tokens}}},
  };
  FakeReply r;
  r.body = body.dump();
  return r;
}

FakeReply FakeReply::local(std::string_view content) {
  nlohmann::ordered_json body = {
      {"model", "local"},
      {"message", {{"role", "assistant"}, {"content", std::string(content)}}},
      {"done", true},
  };
  FakeReply r;
  r.body = body.dump();
  return r;
}

FakeReply FakeReply::error(int status, std::string body, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return std::nullopt;
}

// State shared by the server's threads and the test. The mutex guards stopping, script, fallback
// and received; streamed is atomic because it is counted while a body is being sent, without the
// lock.
struct FakeChatServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::deque<FakeReply> script;
  FakeReply fallback = FakeReply::completion("ok");
  std::vector<RecordedRequest> received;
  std::atomic<std::size_t> streamed{0};

  // Waits for the duration; returns false when the server is stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns the predicate's value: false after the full delay, true once stopping is
    // set, even if that happened before the wait began. The negation turns this into "may go on".
    return !wake.wait_for(lock, d, [&] { return stopping; });
  }
  void wait_for_stop() {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [&] { return stopping; });
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    FakeReply reply;
    {
      // Recording and choosing the reply share one lock, so the nth recorded request gets the nth
      // scripted reply even when requests arrive together. The lock is released before any delay,
      // so a slow reply does not hold up the others.
      std::lock_guard<std::mutex> lock(mutex);
      RecordedRequest rec;
      rec.method = req.method;
      rec.path = req.path;
      for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
      rec.body = req.body;
      rec.at = std::chrono::steady_clock::now();
      received.push_back(std::move(rec));
      if (!script.empty()) {
        reply = std::move(script.front());
        script.pop_front();
      } else {
        reply = fallback;
      }
    }
    // A stop during the delay drops the connection instead of sending the reply early.
    if (reply.delay.count() > 0 && !pause(reply.delay)) {
      shut_connection(req.local_port, req.remote_port);
      return;
    }
    if (reply.close_abruptly) {
      shut_connection(req.local_port, req.remote_port);
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.stream_size) {
      // The library calls the provider after this function has returned, so the lambda shares
      // ownership of the text instead of referring to the local reply.
      auto head = std::make_shared<std::string>(std::move(reply.body));
      // A stream_size below the length of `body` is raised to it, so the given text is not cut.
      std::size_t total = std::max(*reply.stream_size, head->size());
      char fill = reply.stream_fill;
      res.set_content_provider(total, reply.content_type,
                               [this, head, fill](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::string chunk;
                                 // With a 10-byte head and a total of 100000, the chunks are the
                                 // 10 bytes, then 65536 fill bytes, then the remaining 34454.
                                 if (offset < head->size()) {
                                   chunk = head->substr(offset, 64 * 1024);
                                 } else {
                                   chunk.assign(std::min<std::size_t>(length, 64 * 1024), fill);
                                 }
                                 if (!sink.write(chunk.data(), chunk.size())) return false;
                                 // Counted after the write succeeds, so a chunk refused because
                                 // the client has gone is left out.
                                 streamed += chunk.size();
                                 return true;
                               });
      return;
    }
    if (!reply.stall_after) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    auto body = std::make_shared<std::string>(std::move(reply.body));
    // The head announces the full length while only `part` bytes are sent: a 20-byte body with
    // stall_after 5 leaves the client waiting for 15. A stall_after at or above the body size
    // sends it all without a stall.
    std::size_t part = std::min(*reply.stall_after, body->size());
    res.set_content_provider(body->size(), reply.content_type,
                             [this, body, part](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset < part) return sink.write(body->data() + offset, part - offset);
                               // Holds a worker thread until the server stops; returning false
                               // then ends the response unfinished.
                               wait_for_stop();
                               return false;
                             });
  }
};

FakeChatServer::FakeChatServer() : FakeChatServer(0) {}

FakeChatServer::FakeChatServer(std::size_t worker_threads) : impl_(std::make_unique<Impl>()) {
  // Without this, writing to a connection that the client has closed could kill the whole test
  // process. It applies process-wide and is not undone by the destructor.
  std::signal(SIGPIPE, SIG_IGN);
  if (worker_threads > 0)
    impl_->server.new_task_queue = [worker_threads] { return new httplib::ThreadPool(worker_threads); };
  keep_localhost_off_proxies();
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->answer(req, res); };
  impl->server.Post(".*", handler);
  impl->server.Get(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Delete(".*", handler);
  // An idle kept-alive connection occupies a worker thread, so it is given up after one second.
  impl->server.set_keep_alive_timeout(1);
  // cpp-httplib listens with a backlog of 5: the connections of a burst
  // beyond it wait for the client's TCP to try again a second or more
  // later. Listening again on the bound socket widens the backlog.
  int listening = -1;
  impl->server.set_socket_options([&listening](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("fake chat server: cannot bind 127.0.0.1");
  // The bind above has already run the callback. It refers to a local variable, so it is replaced
  // before that goes out of scope.
  impl->server.set_socket_options(httplib::default_socket_options);
  if (listening >= 0) ::listen(listening, SOMAXCONN);
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
}

FakeChatServer::~FakeChatServer() {
  {
    // Setting the flag under the lock means a handler cannot test it, miss the notification and
    // then sleep on. Waking comes before the join because the server thread cannot finish while a
    // worker is still waiting in a reply.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeChatServer::port() const { return impl_->port; }

std::string FakeChatServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeChatServer::enqueue(FakeReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->script.push_back(std::move(reply));
}

void FakeChatServer::set_default(FakeReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->fallback = std::move(reply);
}

std::vector<RecordedRequest> FakeChatServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Returns a copy made under the lock, so the test can read it while more requests arrive.
  return impl_->received;
}

std::size_t FakeChatServer::body_bytes_sent() const { return impl_->streamed.load(); }

}  // namespace velmora::testing
