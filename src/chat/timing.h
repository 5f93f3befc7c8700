// The one timing value of chat calls (the router's two retry waits and the
// time-out of one HTTP exchange) and the process-wide interrupt that ends
// every wait and exchange in progress so the program can exit. The waits
// and exchanges themselves run on the chat loop (chat_loop.h).
//
// Process-wide and thread-safe. Tests shorten the timing with
// set_chat_timing(); production code only reads it.
#pragma once

#include <chrono>

#include "core/error.h"

namespace velmora {

struct ChatTiming {
  std::chrono::milliseconds first_retry_wait{3000};   // after a retryable failure of attempt 1
  std::chrono::milliseconds second_retry_wait{8000};  // after a retryable failure of attempt 2
  std::chrono::milliseconds request_timeout{120000};  // the whole exchange of one attempt
};

// Returns the timing in force (the defaults unless set).
ChatTiming chat_timing();
// Replaces the timing for every later wait and exchange.
void set_chat_timing(const ChatTiming& timing);

// Ends every chat wait and exchange now and makes later ones end at once.
void interrupt_chat_calls();
// Lifts the interrupt (tests, or a process that keeps running).
void resume_chat_calls();
// True after interrupt_chat_calls() until resume_chat_calls().
bool chat_calls_interrupted();

// The error that ends a call cut short by the interrupt (Unknown, not retryable).
AppError chat_interrupted_error();

}  // namespace velmora
