/*
 * Holds one mutex-guarded timing value and one interrupt flag for the whole process. Readers get a
 * copy of the timing, so a change reaches only the code that reads it afterwards.
 */
#include "chat/timing.h"

#include <atomic>
#include <mutex>

#include "chat/call_loop.h"

namespace velmora {

namespace {

struct TimingState {
  std::mutex mutex;
  ChatTiming timing;
  std::atomic<bool> interrupted{false};
};

TimingState& state() {
  static TimingState s;
  return s;
}

}  // namespace

ChatTiming chat_timing() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.timing;
}

void set_chat_timing(const ChatTiming& timing) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.timing = timing;
}

void interrupt_chat_calls() {
  auto& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.interrupted = true;
  }
  // The flag is set first, so whatever this abort ends already finds it set.
  abort_chat_loop_work();
}

void resume_chat_calls() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.interrupted = false;
}

bool chat_calls_interrupted() { return state().interrupted.load(); }

AppError chat_interrupted_error() { return AppError::unknown("AI 调用已停止：程序正在退出"); }

}  // namespace velmora
