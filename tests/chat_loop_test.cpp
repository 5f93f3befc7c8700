// The chat loop: on which thread a task goes on after a chat wait or
// exchange, what a wait cut short reports, and how many exchanges the open-
// file limit leaves room for. Exchanges run against the fake chat server.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "chat/call_loop.h"
#include "chat/http_call.h"
#include "chat/timing.h"
#include "shell/task_pool.h"
#include "support/fake_chat_server.h"

using namespace velmora;
using velmora::testing::FakeChatServer;
using namespace std::chrono_literals;

namespace {

// Where a task was running: its thread and the scheduler current there.
struct Where {
  std::thread::id thread;
  Scheduler* scheduler = nullptr;
};

Where here() { return {std::this_thread::get_id(), current_scheduler()}; }

// Records where the task runs before a wait of the loop, after it, and after
// one exchange with the server at `base_url`.
Task<void> wait_then_exchange(std::string base_url, std::vector<Where>& seen, bool& answered) {
  seen.push_back(here());
  const bool waited = co_await chat_sleep(1ms);
  seen.push_back(here());
  ProviderRecord provider;
  provider.id = "p";
  provider.model_id = "gpt-4o-mini";
  provider.base_url = std::move(base_url);
  const std::vector<std::string> no_images;
  HttpClient client;
  auto answer = co_await send_chat_completion_async(client, provider, "系统提示", "你好", no_images, SamplingParams{});
  seen.push_back(here());
  answered = waited && answer.has_value();
}

void expect_went_on_where_it_started(const std::vector<Where>& seen) {
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const char* after = i == 1 ? "after the wait" : "after the exchange";
    EXPECT_EQ(seen[i].thread, seen[0].thread) << after;
    EXPECT_EQ(seen[i].scheduler, seen[0].scheduler) << after;
  }
}

// Lifts the process-wide interrupt when the test ends, however it ends.
struct ResumeChatCalls {
  ~ResumeChatCalls() { resume_chat_calls(); }
};

}  // namespace

// The loop's thread drives every exchange of the process: a task must never
// go on there, or its database work would hold all of them up.
TEST(ChatLoop, TaskGoesOnOnItsOwnThreadAfterAWaitAndAnExchange) {
  FakeChatServer server;

  std::vector<Where> seen;
  bool answered = false;
  run_blocking(wait_then_exchange(server.base_url(), seen, answered));
  EXPECT_TRUE(answered);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
  expect_went_on_where_it_started(seen);

  // The same on the shell's task pool, with one thread so that "its own
  // thread" is that one. The pool blocks the shell's signals on the thread
  // that makes it; this thread gets its mask back.
  std::vector<Where> pooled;
  bool pooled_answered = false;
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  {
    shell::TaskPool pool(1);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    pool.spawn(wait_then_exchange(server.base_url(), pooled, pooled_answered));
    pool.join();
  }
  EXPECT_TRUE(pooled_answered);
  ASSERT_EQ(pooled.size(), 3u);
  EXPECT_NE(pooled[0].thread, std::this_thread::get_id());
  EXPECT_NE(pooled[0].scheduler, nullptr);
  expect_went_on_where_it_started(pooled);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ChatLoop, WaitCutShortReportsThatItDidNotRunToItsEnd) {
  ResumeChatCalls resume_at_end;
  EXPECT_TRUE(run_blocking(chat_sleep(1ms)));

  const auto started = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [] { return run_blocking(chat_sleep(30s)); });
  for (int i = 0; i < 500 && chat_loop_pending() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // the wait is on its timer by now
  interrupt_chat_calls();
  EXPECT_FALSE(waiting.get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // A wait that starts while the interrupt holds ends at once, not completed.
  EXPECT_FALSE(run_blocking(chat_sleep(30s)));
}

TEST(ChatLoop, TransferCapFollowsTheOpenFileLimit) {
  // At every limit: at least one exchange (a cap of 0 would leave every
  // chat call waiting for ever), at most the fixed cap, and never fewer for
  // a higher limit.
  std::size_t previous = 1;
  for (std::uint64_t limit = 0; limit <= 4096; ++limit) {
    const std::size_t cap = chat_transfer_cap(limit);
    ASSERT_GE(cap, previous) << "limit " << limit;
    ASSERT_LE(cap, kMaxChatTransfers) << "limit " << limit;
    previous = cap;
  }
  // 32 descriptors kept for the rest of the program, 3 for each exchange.
  const std::pair<std::uint64_t, std::size_t> rows[] = {
      {0, 1},  {16, 1},  {32, 1},    {33, 1},    {34, 1},     {35, 1},         {37, 1},
      {38, 2}, {64, 10}, {799, 255}, {800, 256}, {1024, 256}, {1u << 20, 256}, {~std::uint64_t{0}, 256},
  };
  for (const auto& [limit, cap] : rows) EXPECT_EQ(chat_transfer_cap(limit), cap) << "limit " << limit;
}
