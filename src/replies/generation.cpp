/*
 * Turns one review's chat answers into a GenerationOutcome. Each pass of the loop emits progress,
 * awaits the router, trims the answer and hands it to check_reply_text; a text that is not
 * rejected returns at once. When both passes are rejected, the second answer is cut to the cap for
 * the review's main type and override. Events and outcome measure time from one start point, so
 * the elapsed value spans both attempts.
 */
#include "replies/generation.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "core/app.h"
#include "replies/classifier.h"
#include "replies/reply_length.h"
#include "util/json.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora {

namespace {

constexpr float kRetryTemperatureStep = 0.15f;
constexpr float kMaxTemperature = 1.0f;

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A negative count becomes 0 before the cast, which would otherwise wrap it to a huge unsigned
  // value.
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

}  // namespace

std::string generate_progress_json(const GenerateProgress& progress) {
  Json payload = Json::object();
  payload["attempt"] = progress.attempt;
  payload["total"] = progress.total;
  payload["elapsed_ms"] = progress.elapsed_ms;
  payload["status"] = progress.status;
  return json_dump(payload);
}

void emit_generate_progress(const App& app, const GenerateProgress& progress) {
  // The JSON is built inside the try as well, so a failure there is also dropped and generation
  // goes on.
  try {
    app.emit("generate_progress", generate_progress_json(progress));
  } catch (...) {
    // An event that cannot be delivered changes nothing.
  }
}

float retry_temperature(float temperature) { return std::min(temperature + kRetryTemperatureStep, kMaxTemperature); }

std::string choose_review_platform(std::initializer_list<std::optional<std::string_view>> candidates) {
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    std::string platform = normalize_platform(*candidate);
    // A candidate that normalizes to 其他 does not end the search, so a later one can still win.
    if (platform != "其他") return platform;
  }
  return "其他";
}

Task<Result<GenerationOutcome>> generate_reply_with_retries(const ChatRequest& request,
                                                            const ReplyCheckContext& context, const App& app) {
  const auto start = std::chrono::steady_clock::now();
  ChatRequest attempt_request = request;
  std::string last_text;
  std::string last_provider;
  std::int64_t last_tokens = 0;

  for (std::uint32_t attempt = 1; attempt <= kGenerateAttempts; ++attempt) {
    // The step is added to the caller's own temperature: 0.7 gives 0.85, and 0.95 stops at 1.0.
    // Without sampling settings the second request equals the first.
    if (attempt > 1 && request.sampling) {
      attempt_request.sampling->temperature = retry_temperature(request.sampling->temperature);
    }
    emit_generate_progress(app, {attempt, kGenerateAttempts, elapsed_ms_since(start), "generating"});

    // A router error ends the task even on the second attempt; the rejected first text is then
    // dropped, not cut.
    CO_ASSIGN_OR_RETURN(auto answer, co_await route_chat_async(attempt_request));
    last_text = std::string(trim_ws(answer.text));
    last_provider = std::move(answer.provider_id);
    // Overwritten, not summed: attempts of 300 and 280 tokens report 280.
    last_tokens = answer.total_tokens;

    ReplyCheckOutcome checked = check_reply_text(last_text, context);
    if (!checked.rejected()) {
      GenerationOutcome out;
      out.reply_text = std::move(checked.text);
      if (checked.kind == ReplyCheckOutcome::Kind::Accepted) out.isolated = std::move(checked.isolated);
      out.provider_id = std::move(last_provider);
      out.tokens = last_tokens;
      out.attempts = attempt;
      out.passed_first_try = attempt == 1;
      out.quality_warning = false;
      out.elapsed_ms = elapsed_ms_since(start);
      co_return out;
    }
  }

  const std::uint64_t cap = reply_length_cap(context.main_type, context.length_override);
  emit_generate_progress(app, {kGenerateAttempts, kGenerateAttempts, elapsed_ms_since(start), "fallback"});
  GenerationOutcome out;
  out.reply_text = cut_fallback_reply(last_text, cap);
  out.provider_id = std::move(last_provider);
  out.tokens = last_tokens;
  out.attempts = kGenerateAttempts;
  out.passed_first_try = false;
  out.quality_warning = true;
  out.elapsed_ms = elapsed_ms_since(start);
  co_return out;
}

}  // namespace velmora
