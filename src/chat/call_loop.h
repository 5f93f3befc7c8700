// The chat loop: one process-wide thread that drives every chat exchange
// and every router wait, so that no task holds a thread while it waits for a
// chat model. Exchanges run on libcurl's multi interface (its sockets and
// timer watched by an Asio io_context); waits are timers of the same loop.
//
// Threading: the loop starts on first use and runs for the rest of the
// process. Every function here may be called from any thread. A task that
// awaits an exchange or a wait goes on on its own Scheduler (util/task.h)
// when it completes.
//
// How many exchanges run at once follows the process's open-file limit (its
// soft limit, read once when the loop starts): chat_transfer_cap() of it, at
// most kMaxChatTransfers. Later ones start, in order, as earlier ones end,
// so a flood of requests cannot use up the process's file descriptors:
// under a low limit exchanges wait their turn instead of failing, and the
// database, the key file and the files commands open still find theirs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "util/task.h"

namespace velmora {

inline constexpr std::size_t kMaxChatTransfers = 256;

// Returns how many exchanges may run at once in a process allowed
// `open_files` descriptors: what is left after a fixed reserve for the rest
// of the program, shared at a few descriptors per exchange; at least 1, at
// most kMaxChatTransfers.
std::size_t chat_transfer_cap(std::uint64_t open_files);

// Runs the libcurl easy handle (options already set) to its end on the loop
// and returns its CURLcode. A transfer cut short by abort_chat_loop_work()
// ends with CURLE_ABORTED_BY_CALLBACK, as does one started while
// chat_calls_interrupted(). The handle must not be touched until
// the result is back.
Task<int> perform_on_chat_loop(void* easy_handle);

// Waits the duration on a timer of the loop; returns false when the wait was
// ended early by abort_chat_loop_work() (or the loop was already aborted).
Task<bool> chat_sleep(std::chrono::milliseconds duration);

// Ends every exchange and wait in progress. Later ones end at once while
// chat_calls_interrupted() (chat_timing.h) is true. Does nothing before the
// loop has started.
void abort_chat_loop_work();

// Exchanges and waits in progress or queued (for tests and benchmarks).
std::size_t chat_loop_pending();

}  // namespace velmora
