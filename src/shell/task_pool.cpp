#include "shell/task_pool.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <asio/post.hpp>

#include <cstdio>
#include <future>
#include <memory>

#include "chat/timing.h"

namespace velmora::shell {

namespace {

// How long a signal's shutdown waits for running tasks to answer, then for
// the output to be flushed; the process ends within their sum.
constexpr std::chrono::milliseconds kShutdownTaskWait{3000};
constexpr std::chrono::milliseconds kShutdownFlushWait{1000};

// Blocks the watched signals on the calling thread (and every thread it
// starts later) and returns the set.
sigset_t block_watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);  // sent by the destructor to end the watcher
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace

TaskPool::TaskPool(std::size_t threads) : pool_((block_watched_signals(), threads)) {
  watcher_ = std::thread([this] { watch_signals(); });
}

TaskPool::~TaskPool() {
  // Every task has ended once join() returns, so no new hand-off can start;
  // the ones still inside the pool must leave it before it goes.
  join();
  scheduler_.wait_settled();
  pthread_kill(watcher_.native_handle(), SIGUSR1);
  watcher_.join();
}

void TaskPool::PoolScheduler::post(std::coroutine_handle<> coroutine) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++handing_off_;
  }
  asio::post(pool_, [this, coroutine] {
    SchedulerScope scope(this);
    coroutine.resume();
  });
  // Notified under the lock: the waiter destroys this object as soon as it
  // can take the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  if (--handing_off_ == 0) settled_.notify_all();
}

void TaskPool::PoolScheduler::wait_settled() {
  std::unique_lock<std::mutex> lock(mutex_);
  settled_.wait(lock, [this] { return handing_off_ == 0; });
}

void TaskPool::spawn(Task<void> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
  }
  asio::post(pool_, [this, task = std::move(task)]() mutable {
    SchedulerScope scope(&scheduler_);
    start_detached(std::move(task), [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--running_ == 0) idle_.notify_all();
    });
  });
}

std::size_t TaskPool::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void TaskPool::join() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

bool TaskPool::wait_idle_for(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

void TaskPool::watch_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  int sig = 0;
  if (sigwait(&set, &sig) != 0 || sig == SIGUSR1) return;
  // Running chat calls and their retry waits end at once; their tasks then
  // answer with an error before the process goes.
  interrupt_chat_calls();
  wait_idle_for(kShutdownTaskWait);
  // Answers are flushed line by line, so this only finishes a line being
  // written. It may block for good: a reader that stopped reading leaves the
  // writer inside write(1) holding stdout's lock. So the flush runs on a
  // thread of its own and the process ends when it is done or the grace
  // time is up, whichever comes first. Only stdout and stderr are touched
  // (stdin's lock may be held by the loop's read).
  auto flushed = std::make_shared<std::promise<void>>();
  auto done = flushed->get_future();
  try {
    std::thread([flushed] {
      std::fflush(stdout);
      std::fflush(stderr);
      flushed->set_value();
    }).detach();
    done.wait_for(kShutdownFlushWait);
  } catch (...) {
    // No thread for the flush: end without it.
  }
  _exit(128 + sig);
}

}  // namespace velmora::shell
