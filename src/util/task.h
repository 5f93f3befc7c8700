// Task<T>: a lazily started C++20 coroutine that produces a T, and the
// Scheduler that decides on which thread a suspended task goes on.
//
// A task body is written as an ordinary function returning Task<T> that uses
// co_await and co_return. Awaiting a Task starts it and resumes the awaiter
// when it finishes (no thread is held in between). Operations that complete
// on another thread (a chat call, a timer) hand the suspended coroutine back
// to the Scheduler that was current on the thread that suspended it, so a
// task always goes on on its own scheduler's threads.
//
// Ownership: a Task owns its coroutine frame until it is awaited to its end
// or destroyed. References a task body takes as parameters must outlive it;
// every caller here awaits at once, so its locals do. Exceptions that escape
// a body are rethrown to the awaiter.
//
// run_blocking runs a task to its end on the calling thread (tests, and the
// synchronous wrappers of the chat calls); start_detached hands one to a
// scheduler and calls back when it ends.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"

namespace velmora {

// Where suspended tasks go on. post() may be called from any thread.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Resumes the coroutine soon on one of this scheduler's threads.
  virtual void post(std::coroutine_handle<> coroutine) = 0;
};

// Returns the scheduler whose thread is running now, or nullptr.
Scheduler* current_scheduler();

// Makes `s` the current scheduler of this thread until destroyed.
class SchedulerScope {
 public:
  explicit SchedulerScope(Scheduler* s);
  ~SchedulerScope();
  SchedulerScope(const SchedulerScope&) = delete;
  SchedulerScope& operator=(const SchedulerScope&) = delete;

 private:
  Scheduler* previous_;
};

template <typename T>
class Task;

namespace detail {

// What a finished task does: go on with its awaiter, if any.
struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) noexcept {
    auto next = h.promise().continuation;
    return next ? next : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;

  Task() = default;
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  bool valid() const { return static_cast<bool>(h_); }

  // Awaiting starts the task and yields its result (or rethrows).
  auto operator co_await() && noexcept {
    struct Awaiter {
      std::coroutine_handle<promise_type> h;
      bool await_ready() const noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        h.promise().continuation = awaiting;
        return h;
      }
      T await_resume() { return h.promise().take(); }
    };
    return Awaiter{h_};
  }

 private:
  std::coroutine_handle<promise_type> h_;
};

namespace detail {

template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// A coroutine that starts at once and frees itself at its end.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

inline Detached run_detached(Task<void> task, std::function<void()> done) {
  try {
    co_await std::move(task);
  } catch (...) {
    // A task handed to start_detached reports its own failures; nothing
    // may escape into the scheduler's thread.
  }
  if (done) done();
}

// Runs coroutines on the thread that created it until told to stop.
class InlineScheduler : public Scheduler {
 public:
  // Both notify while holding the lock: the running thread may end the task,
  // return from run() and destroy this scheduler as soon as it can take the
  // lock, so nothing here may touch it after the unlock.
  void post(std::coroutine_handle<> coroutine) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(coroutine);
    wake_.notify_one();
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    wake_.notify_one();
  }
  // Resumes posted coroutines until stop() has been called and none is left.
  void run() {
    for (;;) {
      std::coroutine_handle<> next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (queue_.empty()) return;
        next = queue_.front();
        queue_.pop_front();
      }
      next.resume();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::coroutine_handle<>> queue_;
  bool stopped_ = false;
};

}  // namespace detail

// Starts the task now on the calling thread (which must belong to a
// scheduler, or be one that run_blocking drives); `done` runs when it ends.
inline void start_detached(Task<void> task, std::function<void()> done = {}) {
  detail::run_detached(std::move(task), std::move(done));
}

// Runs the task to its end on the calling thread and returns its result.
template <typename T>
T run_blocking(Task<T> task) {
  detail::InlineScheduler scheduler;
  SchedulerScope scope(&scheduler);
  std::optional<T> result;
  std::exception_ptr error;
  auto wrapper = [](Task<T> t, std::optional<T>& out, std::exception_ptr& err,
                    detail::InlineScheduler& s) -> Task<void> {
    try {
      out.emplace(co_await std::move(t));
    } catch (...) {
      err = std::current_exception();
    }
    s.stop();
  };
  start_detached(wrapper(std::move(task), result, error, scheduler));
  scheduler.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Runs the task to its end on the calling thread.
inline void run_blocking(Task<void> task) {
  auto wrapped = [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  (void)run_blocking(wrapped(std::move(task)));
}

// Awaits an operation that completes through a callback, possibly on
// another thread: `start` receives the completion function and must call it
// exactly once with the result. The task goes on on its own scheduler.
template <typename R, typename Start>
auto await_callback(Start start) {
  struct Awaiter {
    Start start;
    std::optional<R> result;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      Scheduler* s = current_scheduler();
      // The completion may resume (and free) this frame before start()
      // returns: call it from a copy on this thread's stack.
      Start local = std::move(start);
      local([this, h, s](R r) {
        result.emplace(std::move(r));
        if (s)
          s->post(h);
        else
          h.resume();
      });
    }
    R await_resume() { return std::move(*result); }
  };
  return Awaiter{std::move(start), std::nullopt};
}

}  // namespace velmora

// The coroutine forms of RETURN_IF_ERROR and ASSIGN_OR_RETURN (error.h).
#define CO_RETURN_IF_ERROR(expr) \
  VELMORA_CO_RETURN_IF_ERROR_IMPL_(VELMORA_CONCAT_(velmora_co_result_, __COUNTER__), expr)
#define VELMORA_CO_RETURN_IF_ERROR_IMPL_(tmp, expr)              \
  do {                                                           \
    auto&& tmp = (expr);                                         \
    if (!tmp) co_return ::velmora::fail(std::move(tmp).error()); \
  } while (0)
#define CO_ASSIGN_OR_RETURN(lhs, expr) \
  VELMORA_CO_ASSIGN_OR_RETURN_IMPL_(VELMORA_CONCAT_(velmora_co_tmp_, __COUNTER__), lhs, expr)
#define VELMORA_CO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)      \
  auto tmp = (expr);                                           \
  if (!tmp) co_return ::velmora::fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
