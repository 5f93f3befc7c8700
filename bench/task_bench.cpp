// Task commands side by side: the JSON-lines bridge runs in a child process
// against a slow local chat server in this process, and the bench measures
//   1. how long a quick task (test_provider, answered at once) takes alone,
//      and with sixteen long batches (generate_batch_text, every chat call
//      held 2 s) in flight beside it; the ratio of the two;
//   2. a flood of a thousand test_provider requests whose calls are held
//      2 s each: the time until the last answer, the most threads the
//      bridge process had and its peak resident memory.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <ext/stdio_filebuf.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/app.h"
#include "shell/shell.h"
#include "startup.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Matched as raw UTF-8 bytes in the request body, so each batch line in main must contain it, and
// the bridge must send it unescaped.
constexpr std::string_view kSlowMark = "慢慢来";
constexpr milliseconds kHold{2000};

// A minimal OpenAI-style chat server: every request whose body holds
// kSlowMark, or every request when hold_all is set, is answered after
// kHold; the others at once.
class SlowServer {
 public:
  // Port 0 lets the system pick a free port, which port() reports. The first accept is queued
  // before the thread starts, since run() returns at once when it has no work.
  SlowServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SlowServer() {
    // The accept loop always leaves work pending, so run() ends only through stop(); joining first
    // would hang.
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::size_t in_flight() const { return in_flight_.load(); }
  void hold_all(bool on) { hold_all_ = on; }

 private:
  // Each handler captures the shared pointer, which keeps the socket, timer and both buffers alive
  // while an operation uses them. The connection is freed when the last handler is gone.
  struct Conn {
    explicit Conn(asio::io_context& io) : socket(io), timer(io) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    std::string in;
    std::string out;
  };

  void accept() {
    auto c = std::make_shared<Conn>(io_);
    acceptor_.async_accept(c->socket, [this, c](const asio::error_code& ec) {
      if (!ec) read_head(c);
      // Queues the next accept after success and failure alike, so one failed connection does not
      // end the service.
      accept();
    });
  }

  void read_head(const std::shared_ptr<Conn>& c) {
    asio::async_read_until(
        c->socket, asio::dynamic_buffer(c->in), "\r\n\r\n", [this, c](const asio::error_code& ec, std::size_t head) {
          // `head` counts the bytes up to and including the blank line, but the buffer may already
          // hold part of the body.
          if (ec) return;
          std::size_t length = 0;
          auto pos = c->in.find("Content-Length:");
          if (pos == std::string::npos) pos = c->in.find("content-length:");
          // The header name with its colon is 15 characters, and stoul skips the space after it. A
          // match at or beyond `head` lies in the body and is ignored, leaving the length at 0.
          if (pos != std::string::npos && pos < head) length = std::stoul(c->in.substr(pos + 15));
          const std::size_t want = head + length;
          const std::size_t have = c->in.size();
          if (have >= want) return answer(c, head);
          // Reads just the rest of the body: with a head of 200, a length of 500 and 600 bytes
          // already here, 100 more are needed.
          asio::async_read(c->socket, asio::dynamic_buffer(c->in), asio::transfer_exactly(want - have),
                           [this, c, head](const asio::error_code& e, std::size_t) {
                             if (!e) answer(c, head);
                           });
        });
  }

  void answer(const std::shared_ptr<Conn>& c, std::size_t head) {
    // The search starts at `head`, so only the body can mark a request as slow.
    const bool slow = hold_all_ || c->in.find(kSlowMark, head) != std::string::npos;
    const std::string body =
        R"({"choices":[{"message":{"role":"assistant","content":"您说得对，这次确实做得不够好，我们马上改进，欢迎再来尝尝。"},)"
        R"("finish_reason":"stop"}],"usage":{"total_tokens":12}})";
    c->out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    // A call counts as in flight from here until its answer is written, which includes the hold.
    // Quick calls take the same path with a timer of zero.
    ++in_flight_;
    c->timer.expires_after(slow ? kHold : milliseconds(0));
    c->timer.async_wait([this, c](const asio::error_code&) {
      asio::async_write(c->socket, asio::buffer(c->out), [this, c](const asio::error_code&, std::size_t) {
        // Runs whether or not the write succeeded, so a dropped connection cannot leave the count
        // too high.
        --in_flight_;
        asio::error_code ignored;
        c->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      });
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  // Atomic because the main thread reads this count, and sets hold_all_, while the server thread
  // runs.
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<bool> hold_all_{false};
};

// The bridge in a forked child, its standard input and output on pipes; a
// reader thread notes when each answer line arrives.
class Bridge {
 public:
  explicit Bridge(const std::filesystem::path& data_home) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // The child must drop its copy of the input's write end, or it would never see end of input
      // when the parent closes its own.
      close(in[1]);
      close(out[0]);
      setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      __gnu_cxx::stdio_filebuf<char> inbuf(in[0], std::ios::in);
      __gnu_cxx::stdio_filebuf<char> outbuf(out[1], std::ios::out);
      std::istream is(&inbuf);
      std::ostream os(&outbuf);
      std::ofstream err("/dev/null");
      int code = velmora::shell::run_bridge(velmora::generate_context(), velmora::start_application, is, os, err);
      // _exit runs no destructors, which keeps the child from tearing down its copies of the
      // parent's objects, so the output has to be flushed by hand.
      os.flush();
      _exit(code);
    }
    close(in[0]);
    // With the parent's copy closed, the reader gets end of file once the child has exited, and
    // its loop ends.
    close(out[1]);
    to_child_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      __gnu_cxx::stdio_filebuf<char> buf(fd, std::ios::in);
      std::istream is(&buf);
      std::string line;
      while (std::getline(is, line)) {
        // Taken before the parsing and the lock, so neither adds to the measured time.
        auto at = Clock::now();
        auto p = line.find("\"id\":\"");
        if (p == std::string::npos) continue;
        auto end = line.find('"', p + 6);
        std::lock_guard<std::mutex> lock(mutex_);
        // The key is the first quoted id in the line. A repeated id would replace the earlier
        // entry and not raise the count, so ids must be unique within one Bridge.
        answers_[line.substr(p + 6, end - p - 6)] = {at, line};
        changed_.notify_all();
      }
    });
  }
  ~Bridge() { finish(); }

  void send(const std::string& line) {
    // A pipe holds far less than the whole flood, so this write can block until the bridge has
    // read enough of it.
    std::string l = line + "\n";
    if (write(to_child_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
  }
  // Waits for the answer of this id; returns when it came and its line.
  std::pair<Clock::time_point, std::string> answer(const std::string& id) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return answers_.count(id) > 0; });
    return answers_[id];
  }
  std::size_t answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_.size();
  }
  // Waits until `n` answers have come.
  void wait_answers(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return answers_.size() >= n; });
  }
  // The bridge's thread count now (0 when it cannot be read).
  int threads() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    // Goes through the status file word by word until the label, whose next word is the number.
    while (status >> key)
      if (key == "Threads:") {
        int n = 0;
        status >> n;
        return n;
      }
    return 0;
  }
  // Ends the input, waits for the child and returns its peak resident kB.
  long finish() {
    // Makes a second call harmless: main calls this for the peak, and the destructor calls it
    // again.
    if (pid_ <= 0) return peak_kb_;
    // End of input is what lets the bridge finish, so this must come before the wait. The reader
    // is joined last, as it runs until the child's output closes.
    close(to_child_);
    int status = 0;
    rusage usage{};
    wait4(pid_, &status, 0, &usage);
    pid_ = -1;
    reader_.join();
    peak_kb_ = usage.ru_maxrss;
    return peak_kb_;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  long peak_kb_ = 0;
  // Started in the constructor body, because the mutex, condition and map it uses are declared
  // after it and must exist first.
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::pair<Clock::time_point, std::string>> answers_;
};

std::string provider_request(int port) {
  return R"({"id":"save","cmd":"save_provider","args":{"input":{"name":"主力","model_id":"m","base_url":"http://127.0.0.1:)" +
         std::to_string(port) +
         R"(","api_key":"sk-bench","modality":"text","enabled":1,"priority":1,"is_offline":0,"rpm_limit":0,"token_limit_month":0,"weight":1.0}}})";
}

// Returns the provider id from save_provider's answer line.
std::string saved_id(const std::string& line) {
  // A successful answer holds the id as a string under "ok": `"ok":"abc"` yields abc. The marker
  // is six characters long, hence the offset.
  auto p = line.find("\"ok\":\"");
  if (p == std::string::npos) throw std::runtime_error("save_provider failed: " + line);
  return line.substr(p + 6, line.find('"', p + 6) - p - 6);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main() {
  // Writing to a bridge that has exited then fails with an error, which send() throws, instead of
  // killing the bench.
  signal(SIGPIPE, SIG_IGN);
  auto home = std::filesystem::temp_directory_path() / ("velmora-task-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  SlowServer server;

  double alone_ms = 0, beside_ms = 0;
  {
    // This scope ends the first bridge before the second opens the same data folder.
    Bridge bridge(home);
    bridge.send(provider_request(server.port()));
    const std::string id = saved_id(bridge.answer("save").second);
    // The tail of a request whose id is still open: `{"id":"alone0` followed by this makes one
    // complete line.
    const std::string quick = R"(","cmd":"test_provider","args":{"id":")" + id + "\"}}";

    for (int round = 0; round < 3; ++round) {  // the last of three, once warm
      auto t0 = Clock::now();
      bridge.send(R"({"id":"alone)" + std::to_string(round) + quick);
      alone_ms = ms_between(t0, bridge.answer("alone" + std::to_string(round)).first);
    }

    std::string lines = R"(["慢慢来一","慢慢来二","慢慢来三","慢慢来四","慢慢来五"])";
    for (int i = 0; i < 16; ++i)
      bridge.send(R"({"id":"batch)" + std::to_string(i) + R"(","cmd":"generate_batch_text","args":{"input":{"lines":)" +
                  lines + "}}}");
    while (server.in_flight() < 16) std::this_thread::sleep_for(milliseconds(5));
    // The clock starts only after sixteen chat calls are being held at the server, so the quick
    // task really competes with them.
    auto t0 = Clock::now();
    bridge.send(R"({"id":"beside)" + quick);
    auto [at, line] = bridge.answer("beside");
    beside_ms = ms_between(t0, at);
    std::printf("quick task alone:                       %8.1f ms\n", alone_ms);
    std::printf("quick task beside 16 batches in flight: %8.1f ms (in flight then: %zu)\n", beside_ms,
                server.in_flight());
    std::printf("ratio beside / alone:                   %8.2f\n", beside_ms / alone_ms);
    if (line.find("\"ok\":true") == std::string::npos) std::printf("quick task failed: %s\n", line.c_str());
    // The total is one save, three quick tasks alone, sixteen batches and one quick task beside
    // them: 21 answers.
    bridge.wait_answers(1 + 3 + 16 + 1);
    std::printf("16 batches of 5 lines (2 s per call) all answered %.1f s after the quick one\n",
                ms_between(at, Clock::now()) / 1000.0);
  }

  {
    server.hold_all(true);
    Bridge bridge(home);
    bridge.send(R"({"id":"list","cmd":"list_providers","args":{}})");
    const std::string listed = bridge.answer("list").second;
    // The search starts at "ok" to pass over the request's own id and reach that of the first
    // provider, saved by the earlier bridge.
    auto p = listed.find("\"id\":\"", listed.find("\"ok\""));
    const std::string id = listed.substr(p + 6, listed.find('"', p + 6) - p - 6);
    constexpr int kFlood = 1000;
    std::atomic<bool> done{false};
    // A plain int is enough: only the sampler writes it, and main reads it after the join. Peaks
    // shorter than the 20 ms between samples can be missed.
    int max_threads = 0;
    std::thread sampler([&] {
      while (!done) {
        max_threads = std::max(max_threads, bridge.threads());
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
    auto t0 = Clock::now();
    std::string all;
    for (int i = 0; i < kFlood; ++i)
      all += R"({"id":"f)" + std::to_string(i) + R"(","cmd":"test_provider","args":{"id":")" + id + "\"}}\n";
    // send() adds the final newline itself, so the last one is dropped to avoid an empty line.
    all.pop_back();
    bridge.send(all);
    bridge.wait_answers(1 + kFlood);
    const double flood_s = ms_between(t0, Clock::now()) / 1000.0;
    // The sampler has to stop before finish(), which resets the process id that threads() reads.
    done = true;
    sampler.join();
    long peak_kb = bridge.finish();
    std::printf("flood of %d test_provider (each call held 2 s): all answered in %.1f s, "
                "bridge threads at most %d, peak resident %.1f MiB\n",
                kFlood, flood_s, max_threads, peak_kb / 1024.0);
  }
  std::error_code ec;
  // The error_code form keeps a failed clean-up from throwing after the figures are printed.
  std::filesystem::remove_all(home, ec);
  return 0;
}
