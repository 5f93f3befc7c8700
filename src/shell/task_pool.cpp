#include "shell/task_pool.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <asio/post.hpp>

#include <cstdio>

#include "chat/timing.h"

namespace velmora::shell {

namespace {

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
  join();
  pthread_kill(watcher_.native_handle(), SIGUSR1);
  watcher_.join();
}

void TaskPool::PoolScheduler::post(std::coroutine_handle<> coroutine) {
  asio::post(pool_, [this, coroutine] {
    SchedulerScope scope(this);
    coroutine.resume();
  });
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
  wait_idle_for(std::chrono::seconds(5));
  // Answers are flushed line by line; only stdout and stderr are touched
  // here (stdin's lock may be held by the loop's read).
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(128 + sig);
}

}  // namespace velmora::shell
