/*
 * Sends one chat request to the first provider that answers. It filters the request's providers by
 * state and task, orders the copies by priority or by weighted chance, then walks them with
 * retries for each. The latest error is remembered and becomes the result if no entry succeeds.
 * Provider usage is read from the records passed in and is not updated here.
 */
#include "chat/router.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "chat/call_loop.h"
#include "util/text.h"

namespace velmora {

namespace {

bool serves(const ProviderRecord& p, TaskKind kind) {
  // Only the exact value 1 counts as enabled. Modality matters for Vision alone; a multimodal
  // provider also serves the text tasks.
  return p.enabled == 1 && (kind != TaskKind::Vision || p.modality == "multimodal");
}

// A per-thread generator seeded from the operating system's random source.
std::mt19937_64& thread_rng() {
  // Each thread seeds its own generator on first use, so shuffles on different threads share no
  // state and need no lock.
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return rng;
}

std::vector<ProviderRecord> weighted_order(const std::vector<ProviderRecord>& candidates) {
  std::vector<ProviderRecord> out;
  for (const auto& c : candidates) {
    std::size_t n = weighted_copies(c.weight);
    // More copies raise the chance of coming first: weights 2.0 and 1.0 give 20 and 10 entries, so
    // the first leads two times in three. The copies stay in the list, so the walk can meet a
    // provider again.
    for (std::size_t i = 0; i < n; ++i) out.push_back(clone_provider(c));
  }
  auto& rng = thread_rng();
  // Shuffles from the back, swapping each place with one at or before it. Lists of zero or one
  // entry skip the body.
  for (std::size_t i = out.size(); i-- > 1;) {
    std::uniform_int_distribution<std::size_t> pick(0, i);
    std::swap(out[i], out[pick(rng)]);
  }
  return out;
}

}  // namespace

SamplingParams sampling_for_kind(TaskKind kind) {
  switch (kind) {
    case TaskKind::Reply:
    case TaskKind::ReplyBatch: return {0.7f, 220, 0.9f};
    case TaskKind::ProviderTest: return {0.2f, 60, 0.9f};
    case TaskKind::Vision: return {0.3f, 1500, 0.9f};
    case TaskKind::Themes: return {0.3f, 4096, 0.9f};
    case TaskKind::Summary: return {0.6f, 4096, 0.9f};
  }
  return {0.7f, 220, 0.9f};
}

std::size_t weighted_copies(double weight) {
  double w = std::isnan(weight) ? 0.0 : std::max(weight, 0.0);
  // Tenths of weight become copies: 0.25 gives 2.5 and so 3. A weight of 0.04 rounds to 0 and
  // still gets one copy, as do negative and NaN weights. The upper limit is applied before the
  // cast, so infinity is handled too.
  double n = std::round(w * 10.0);  // halves away from zero
  if (!(n >= 1.0)) return 1;
  if (n >= static_cast<double>(kMaxWeightedCopies)) return kMaxWeightedCopies;
  return static_cast<std::size_t>(n);
}

void sort_providers_by_priority(std::vector<ProviderRecord>& providers) {
  // Lower numbers come first, and equal priorities keep the order they had in the request.
  std::stable_sort(providers.begin(), providers.end(),
                   [](const ProviderRecord& a, const ProviderRecord& b) { return a.priority < b.priority; });
}

Task<Result<ChatAnswer>> route_chat_async(const ChatRequest& request) {
  // The request is held by reference and read again after suspensions, so it must outlive the
  // task.
  const TaskKind kind = request.kind;
  if (std::none_of(request.providers.begin(), request.providers.end(),
                   [](const ProviderRecord& p) { return p.enabled == 1; }))
    co_return fail(AppError::make(ErrorCode::NoProvider, "还没接好能写回复的 AI，先去【设置】里填一下钥匙", false));
  if (kind == TaskKind::Vision && std::none_of(request.providers.begin(), request.providers.end(),
                                               [&](const ProviderRecord& p) { return serves(p, kind); }))
    co_return fail(
        AppError::make(ErrorCode::VisionUnsupported, "这功能需要能看图的小模型，去【设置】开一个支持图画的", false));

  const SamplingParams sampling = request.sampling ? *request.sampling : sampling_for_kind(kind);

  std::vector<ProviderRecord> candidates;
  for (const auto& p : request.providers)
    if (serves(p, kind)) candidates.push_back(clone_provider(p));
  if (request.route_mode == "weighted")
    candidates = weighted_order(candidates);
  else
    sort_providers_by_priority(candidates);

  std::optional<AppError> last;
  for (const auto& entry : candidates) {
    if (chat_calls_interrupted()) co_return fail(chat_interrupted_error());
    if (is_blank(entry.model_id)) {
      last = AppError::parse_error("有模型的“模型 ID”为空，请到设置里补全后再用");
      continue;
    }
    const bool local = entry.is_offline == 1;
    const int limit = local ? 1 : 3;
    // A reached limit skips the provider without setting `last`; if every candidate is skipped
    // this way, the result is AllFailed. Local providers ignore the limit.
    if (!local && entry.token_limit_month > 0 && entry.token_used_month >= entry.token_limit_month) continue;

    HttpClient client;
    for (int attempt = 1; attempt <= limit; ++attempt) {
      auto answer = co_await send_chat_completion_async(client, entry, request.system_prompt, request.user_text,
                                                        request.images, sampling);
      if (answer) co_return answer;
      last = answer.error();
      // A final or non-retryable failure moves on to the next entry without waiting. Otherwise a
      // non-local provider gets up to three attempts, with the first wait after attempt 1 and the
      // second after attempt 2.
      if (!answer.error().retryable || attempt == limit) break;
      ChatTiming timing = chat_timing();
      if (!co_await chat_sleep(attempt == 1 ? timing.first_retry_wait : timing.second_retry_wait))
        co_return fail(chat_interrupted_error());
    }
  }
  if (last) co_return fail(std::move(*last));
  co_return fail(AppError::make(ErrorCode::AllFailed, "几个 AI 都试了没成功，过会儿再试", true));
}

Result<ChatAnswer> route_chat(const ChatRequest& request) { return run_blocking(route_chat_async(request)); }

}  // namespace velmora
