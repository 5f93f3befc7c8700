// The chat router: every feature that needs a chat model hands a ChatRequest
// to route_chat and gets back one ChatAnswer or one AppError. The router
// picks the enabled providers of the request (only "multimodal" ones for
// TaskKind::Vision), orders them by priority or by a weighted shuffle, skips
// providers without a model id or over their monthly token budget, and
// tries them one after another: up to 3 attempts per online provider (1 for
// a local server), waiting chat_timing()'s two waits between retryable
// failures. The last recorded error ends a call in which nothing succeeded.
//
// The router touches no database and holds no lock: callers load providers
// (load_providers) under the DbState lock, release it, call route_chat, and
// lock again for add_token_usage. Its exchanges and waits run on the chat
// loop and end early on interrupt_chat_calls(); the calling task goes on on
// its own scheduler. Several calls may run at once; each works on its own
// copies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "chat/http_call.h"
#include "chat/providers.h"
#include "chat/timing.h"
#include "core/error.h"

namespace velmora {

// The kind of a request: it picks the default sampling values and whether
// the request needs a provider that can read images.
enum class TaskKind : int {
  Reply = 0,         // reply generation: single reviews and screenshot batches
  ReplyBatch = 1,    // reply generation: text-line batches
  ProviderTest = 2,  // test_provider
  Vision = 3,        // reading screenshots and photos; needs "multimodal"
  Themes = 4,        // theme tagging; question answering without images
  Summary = 5,       // dashboard summary; question answering without images
};

// Returns the kind's sampling values (top_p 0.9 for every kind).
SamplingParams sampling_for_kind(TaskKind kind);

struct ChatRequest {
  std::optional<SamplingParams> sampling;  // replaces the kind's three values when set
  std::string system_prompt;
  std::string user_text;
  std::vector<std::string> images;  // image URLs, sent only to "multimodal" providers
  std::string route_mode;           // "weighted", else priority order
  std::vector<ProviderRecord> providers;
  TaskKind kind = TaskKind::Reply;
};

// Upper bound of the copies one provider gets in the weighted mode.
inline constexpr std::size_t kMaxWeightedCopies = 100;

// Returns how many copies a provider of this weight gets in the weighted
// mode: max(weight, 0) x 10 rounded half away from zero, at least 1, at
// most kMaxWeightedCopies; a weight that is not a number counts as 0.
std::size_t weighted_copies(double weight);

// Sorts by ascending priority, keeping the order of equal priorities.
void sort_providers_by_priority(std::vector<ProviderRecord>& providers);

// Returns the answer of the first provider that succeeds, or the error that
// ends the call (NoProvider, VisionUnsupported, AllFailed or the last
// attempt's error). The awaiting task holds no thread while the exchanges
// and the retry waits run on the chat loop.
Task<Result<ChatAnswer>> route_chat_async(const ChatRequest& request);
// The same, run to its end on the calling thread.
Result<ChatAnswer> route_chat(const ChatRequest& request);

}  // namespace velmora
