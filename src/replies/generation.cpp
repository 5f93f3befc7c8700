#include "replies/generation.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/app.h"
#include "replies/classifier.h"
#include "replies/reply_length.h"
#include "util/json.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

namespace {

constexpr std::string_view kInsertDimension = "INSERT INTO review_dimensions (id, review_id, dim, polarity, tag)\n"
                                              "             VALUES (?1,?2,?3,?4,?5)";
constexpr std::string_view kInsertTodo =
    "INSERT INTO internal_todo (id, review_id, action, detail, status, created_at)\n"
    "             VALUES (?1,?2,'内部话术隔离',?3,'待处理',?4)";
constexpr std::string_view kInsertStats =
    "INSERT INTO generate_stats (id, review_id, attempts, total_ms, passed_first_try, created_at)\n"
    "         VALUES (?1,?2,?3,?4,?5,?6)";

constexpr float kRetryTemperatureStep = 0.15f;
constexpr float kMaxTemperature = 1.0f;

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

std::int64_t to_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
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
    if (attempt > 1 && request.sampling) {
      attempt_request.sampling->temperature = retry_temperature(request.sampling->temperature);
    }
    emit_generate_progress(app, {attempt, kGenerateAttempts, elapsed_ms_since(start), "generating"});

    CO_ASSIGN_OR_RETURN(auto answer, co_await route_chat_async(attempt_request));
    last_text = std::string(trim_ws(answer.text));
    last_provider = std::move(answer.provider_id);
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

Result<void> insert_review_dimensions(Database& db, std::string_view review_id, std::string_view sub_type) {
  auto tags = parse_dimension_tags(sub_type);
  if (tags.empty()) return {};
  ASSIGN_OR_RETURN(auto st, db.prepare(kInsertDimension));
  for (const auto& tag : tags) {
    st.reset();
    st.bind(1, uuid_v4()).bind(2, review_id).bind(3, tag.dim).bind(4, tag.polarity).bind(5, tag.tag);
    RETURN_IF_ERROR(st.run());
  }
  return {};
}

Result<void> insert_internal_todos(Database& db, std::string_view review_id,
                                   const std::vector<std::string>& sentences) {
  if (sentences.empty()) return {};
  ASSIGN_OR_RETURN(auto st, db.prepare(kInsertTodo));
  for (const auto& sentence : sentences) {
    st.reset();
    st.bind(1, uuid_v4()).bind(2, review_id).bind(3, sentence).bind(4, unix_now());
    RETURN_IF_ERROR(st.run());
  }
  return {};
}

Result<void> insert_generate_stats(Database& db, std::string_view review_id, std::uint32_t attempts,
                                   std::uint64_t total_ms, bool passed_first_try) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kInsertStats));
  st.bind(1, uuid_v4()).bind(2, review_id).bind(3, static_cast<std::int64_t>(attempts));
  st.bind(4, to_i64(total_ms)).bind(5, passed_first_try ? 1 : 0).bind(6, unix_now());
  return st.run();
}

}  // namespace velmora
