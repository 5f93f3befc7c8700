// Reply generation for one review: at most two routed chat calls, each
// announced to the page with a "generate_progress" event and checked by
// check_reply_text, the second one at a higher temperature, and a cut
// fallback text with a quality warning when neither answer passes. Also the
// platform choice the generate commands make before building prompts.
//
// generate_reply_with_retries is a task that holds no lock and must be
// awaited without the DbState lock held: it waits for the chat model (no
// thread is held meanwhile) and emits events.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/router.h"
#include "core/error.h"
#include "replies/reply_checks.h"

namespace velmora {

class App;

// The payload of one "generate_progress" event.
struct GenerateProgress {
  std::uint32_t attempt = 1;  // attempts started so far, 1 or 2
  std::uint32_t total = 2;    // always 2
  std::uint64_t elapsed_ms = 0;
  std::string status;  // "generating" or "fallback"
};

// The result of one review's generation.
struct GenerationOutcome {
  std::string reply_text;
  std::vector<std::string> isolated;  // internal-talk sentences of an accepted answer
  std::string provider_id;            // the provider of the last chat call
  std::int64_t tokens = 0;            // total tokens of the last chat call
  std::uint64_t elapsed_ms = 0;
  std::uint32_t attempts = 0;  // 1 or 2
  bool quality_warning = false;  // true exactly when the fallback text was taken
  bool passed_first_try = false;
};

// Most attempts of one generation.
inline constexpr std::uint32_t kGenerateAttempts = 2;

// Returns the payload as compact JSON {attempt, total, elapsed_ms, status}.
std::string generate_progress_json(const GenerateProgress& progress);

// Sends "generate_progress" to every page listener; a failure to send is ignored.
void emit_generate_progress(const App& app, const GenerateProgress& progress);

// Returns the temperature of the second attempt: 0.15 higher, at most 1.0
// (single-precision arithmetic).
float retry_temperature(float temperature);

// Returns the first candidate, in order, that normalize_platform maps to a
// platform other than 其他; 其他 when none does. Absent candidates are skipped.
std::string choose_review_platform(std::initializer_list<std::optional<std::string_view>> candidates);

// Returns the checked reply of one review, or the router's error unchanged.
Task<Result<GenerationOutcome>> generate_reply_with_retries(const ChatRequest& request,
                                                            const ReplyCheckContext& context, const App& app);

}  // namespace velmora
