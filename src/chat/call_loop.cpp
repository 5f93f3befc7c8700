#include "chat/call_loop.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "chat/timing.h"

namespace velmora {

namespace {

// Descriptors kept for the rest of the program: standard input, output and
// error; the database with its -wal and -shm files; the loop's own (its
// epoll, event and timer descriptors, libcurl's wake-up pair); the key file;
// and the files that commands running on the pool open meanwhile (a
// workbook or archive being read, an export being written, the pipes of the
// .xls reader's child, temporary files), a few per pool thread.
constexpr std::uint64_t kReservedFiles = 32;
// Descriptors one exchange may hold at once. Measured: one socket for an
// address given by number; while a host name resolves, libcurl's resolver
// thread holds a socket pair and the resolver opens /etc/hosts or a DNS
// socket; while connecting, happy eyeballs may try two sockets and TLS reads
// the CA bundle.
constexpr std::uint64_t kFilesPerTransfer = 3;

using Completion = std::function<void(int)>;
using WaitCompletion = std::function<void(bool)>;

// One socket libcurl asked to watch. Its descriptor is libcurl's: it is
// released, never closed, when libcurl says it is done with it.
struct WatchedSocket {
  explicit WatchedSocket(asio::io_context& io) : descriptor(io) {}
  asio::posix::stream_descriptor descriptor;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

// Everything below runs on the loop thread, except the entry points, which
// only post to it.
class ChatLoop {
 public:
  ChatLoop() : work_(asio::make_work_guard(io_)), curl_timer_(io_) {
    rlimit files{};
    max_running_ = getrlimit(RLIMIT_NOFILE, &files) == 0 ? chat_transfer_cap(files.rlim_cur) : kMaxChatTransfers;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ChatLoop::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ChatLoop::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    thread_ = std::thread([this] {
      // Signals are for the shell's watcher, never for this thread.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      io_.run();
    });
    thread_.detach();  // lives for the rest of the process
  }

  void add_transfer(CURL* easy, Completion done) {
    pending_.fetch_add(1);
    asio::post(io_, [this, easy, done = std::move(done)]() mutable {
      if (chat_calls_interrupted()) return finish(std::move(done), CURLE_ABORTED_BY_CALLBACK);
      queued_.emplace_back(easy, std::move(done));
      start_queued();
    });
  }

  void add_wait(std::chrono::milliseconds duration, WaitCompletion done) {
    pending_.fetch_add(1);
    asio::post(io_, [this, duration, done = std::move(done)]() mutable {
      if (chat_calls_interrupted()) return finish_wait(std::move(done), false);
      auto timer = std::make_shared<asio::steady_timer>(io_, duration);
      const std::uint64_t id = next_wait_id_++;
      waits_.emplace(id, timer);
      timer->async_wait([this, id, timer, done = std::move(done)](const asio::error_code& ec) mutable {
        waits_.erase(id);
        finish_wait(std::move(done), !ec);
      });
    });
  }

  void abort_all() {
    asio::post(io_, [this] {
      for (auto& [id, timer] : waits_) timer->cancel();
      while (!queued_.empty()) {
        auto [easy, done] = std::move(queued_.front());
        queued_.pop_front();
        finish(std::move(done), CURLE_ABORTED_BY_CALLBACK);
      }
      auto running = std::move(running_);
      running_.clear();
      for (auto& [easy, done] : running) {
        curl_multi_remove_handle(multi_, easy);
        finish(std::move(done), CURLE_ABORTED_BY_CALLBACK);
      }
    });
  }

  std::size_t pending() const { return pending_.load(); }

 private:
  void finish(Completion done, int code) {
    pending_.fetch_sub(1);
    done(code);
  }
  void finish_wait(WaitCompletion done, bool completed) {
    pending_.fetch_sub(1);
    done(completed);
  }

  void start_queued() {
    while (!queued_.empty() && running_.size() < max_running_) {
      auto [easy, done] = std::move(queued_.front());
      queued_.pop_front();
      if (CURLMcode rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
        finish(std::move(done), rc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT);
        continue;
      }
      running_.emplace(easy, std::move(done));
    }
  }

  void socket_action(curl_socket_t fd, int events) {
    int still_running = 0;
    curl_multi_socket_action(multi_, fd, events, &still_running);
    collect_done();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const int code = msg->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto it = running_.find(easy);
      if (it == running_.end()) continue;
      Completion done = std::move(it->second);
      running_.erase(it);
      finish(std::move(done), code);
    }
    start_queued();
  }

  void watch(const std::shared_ptr<WatchedSocket>& s, curl_socket_t fd) {
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->descriptor.async_wait(asio::posix::descriptor_base::wait_read, [this, s, fd](const asio::error_code& ec) {
        s->reading = false;
        if (ec || s->gone || !(s->want & CURL_POLL_IN)) return;
        socket_action(fd, CURL_CSELECT_IN);
        if (!s->gone) watch(s, fd);
      });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->descriptor.async_wait(asio::posix::descriptor_base::wait_write, [this, s, fd](const asio::error_code& ec) {
        s->writing = false;
        if (ec || s->gone || !(s->want & CURL_POLL_OUT)) return;
        socket_action(fd, CURL_CSELECT_OUT);
        if (!s->gone) watch(s, fd);
      });
    }
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) noexcept {
    auto* self = static_cast<ChatLoop*>(user);
    try {
      auto it = self->sockets_.find(fd);
      if (what == CURL_POLL_REMOVE) {
        if (it != self->sockets_.end()) {
          auto s = it->second;
          self->sockets_.erase(it);
          s->gone = true;
          asio::error_code ignored;
          s->descriptor.cancel(ignored);
          (void)s->descriptor.release();
        }
        return 0;
      }
      if (it == self->sockets_.end()) {
        auto s = std::make_shared<WatchedSocket>(self->io_);
        asio::error_code ec;
        s->descriptor.assign(fd, ec);
        if (ec) return -1;
        it = self->sockets_.emplace(fd, std::move(s)).first;
      }
      it->second->want = what;
      self->watch(it->second, fd);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) noexcept {
    auto* self = static_cast<ChatLoop*>(user);
    try {
      self->curl_timer_.cancel();
      if (timeout_ms < 0) return 0;
      self->curl_timer_.expires_after(std::chrono::milliseconds(timeout_ms));
      self->curl_timer_.async_wait([self](const asio::error_code& ec) {
        if (!ec) self->socket_action(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    } catch (...) {
      return -1;
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer curl_timer_;
  CURLM* multi_ = nullptr;
  std::size_t max_running_ = kMaxChatTransfers;  // exchanges run at once, set from the open-file limit
  std::thread thread_;
  std::atomic<std::size_t> pending_{0};
  std::unordered_map<curl_socket_t, std::shared_ptr<WatchedSocket>> sockets_;
  std::deque<std::pair<CURL*, Completion>> queued_;
  std::unordered_map<CURL*, Completion> running_;
  std::unordered_map<std::uint64_t, std::shared_ptr<asio::steady_timer>> waits_;
  std::uint64_t next_wait_id_ = 0;
};

std::atomic<ChatLoop*> started{nullptr};

// The loop, started on first use; never destroyed, since its thread runs
// until the process ends.
ChatLoop& loop() {
  static ChatLoop* instance = [] {
    auto* l = new ChatLoop();
    started.store(l);
    return l;
  }();
  return *instance;
}

}  // namespace

std::size_t chat_transfer_cap(std::uint64_t open_files) {
  if (open_files <= kReservedFiles + kFilesPerTransfer) return 1;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>((open_files - kReservedFiles) / kFilesPerTransfer, kMaxChatTransfers));
}

Task<int> perform_on_chat_loop(void* easy_handle) {
  CURL* easy = static_cast<CURL*>(easy_handle);
  co_return co_await await_callback<int>(
      [easy](std::function<void(int)> done) { loop().add_transfer(easy, std::move(done)); });
}

Task<bool> chat_sleep(std::chrono::milliseconds duration) {
  co_return co_await await_callback<bool>(
      [duration](std::function<void(bool)> done) { loop().add_wait(duration, std::move(done)); });
}

void abort_chat_loop_work() {
  if (ChatLoop* l = started.load()) l->abort_all();
}

std::size_t chat_loop_pending() {
  ChatLoop* l = started.load();
  return l ? l->pending() : 0;
}

}  // namespace velmora
