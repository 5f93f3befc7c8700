// The shell's pool for task commands, with a count of the tasks still
// running, and the watcher that ends the process on SIGINT/SIGTERM: it
// interrupts every chat call in progress, gives the running tasks a moment
// to answer, then exits.
//
// A task is a coroutine (util/task.h): it runs on a pool thread until it
// awaits a chat call or a wait, which the chat loop carries on without a
// thread, and goes on on a pool thread when that completes. So the pool's
// few threads serve any number of tasks in flight, and no task waits for
// another one's chat call.
//
// Construct the pool on the loop thread before any other thread starts:
// it blocks the two signals for every thread so that only the watcher
// receives them. Thread-safe after construction.
#pragma once

#include <asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "util/task.h"

namespace velmora::shell {

class TaskPool {
 public:
  explicit TaskPool(std::size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Starts a task; returns at once.
  void spawn(Task<void> task);
  // Returns how many started tasks have not finished.
  std::size_t running();
  // Waits until every started task has finished.
  void join();
  // Waits at most `limit` for the running tasks; returns true when none is left.
  bool wait_idle_for(std::chrono::milliseconds limit);

 private:
  void watch_signals();

  // Resumes suspended tasks on the pool's threads. post() is called from
  // the chat loop's thread, and may still be inside the pool after the task
  // it resumed has ended: `handing_off_` counts those calls, and the pool is
  // destroyed only once none is left (wait_settled()).
  class PoolScheduler : public Scheduler {
   public:
    explicit PoolScheduler(asio::thread_pool& pool) : pool_(pool) {}
    void post(std::coroutine_handle<> coroutine) override;
    // Waits until no post() is in progress.
    void wait_settled();

   private:
    asio::thread_pool& pool_;
    std::mutex mutex_;
    std::condition_variable settled_;
    std::size_t handing_off_ = 0;
  };

  asio::thread_pool pool_;
  PoolScheduler scheduler_{pool_};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::thread watcher_;
};

}  // namespace velmora::shell
