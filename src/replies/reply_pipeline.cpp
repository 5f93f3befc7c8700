/*
 * Carries one review from classification to its stored reply. plan_reply bundles the
 * classification, the chat request and the check context; generate_and_store_reply awaits the
 * model with that plan, and store_reply writes the row and builds the answer record from it. The
 * settings are read beforehand and passed in, so they can serve several reviews. Database guards
 * live in short scopes and none is held during the chat call.
 */
#include "replies/reply_pipeline.h"

#include "db/settings.h"
#include "replies/reply_length.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

namespace {

constexpr std::string_view kDefaultRouteMode = "ordered_fallback";
constexpr float kReplyTemperature = 0.7f;
constexpr float kReplyTopP = 0.9f;

}  // namespace

Result<GenerationSettings> read_generation_settings(DbState& state) {
  auto db = state.lock();
  GenerationSettings s;
  s.route_mode = get_config(*db, "route_mode").value_or(std::string(kDefaultRouteMode));
  s.default_platform = get_config(*db, "default_platform").value_or(std::string());
  // A failure to load the providers or the shop knowledge fails the whole read, while the two
  // plain settings above fall back to defaults.
  ASSIGN_OR_RETURN(s.providers, load_providers(*db, true));
  ASSIGN_OR_RETURN(s.kb, load_shop_kb_sections(*db));
  return s;
}

// Classification comes first because its main type and emotion choose the prompt sections, the
// length cap and the checks.
ReplyPlan plan_reply(DbState& state, const GenerationSettings& settings, const ReplyJob& job) {
  ReplyPlan plan;
  plan.cls = ReviewRuleClassifier::classify(job.text, job.stars);
  const ReviewClassification& cls = plan.cls;

  ChatRequest& request = plan.request;
  {
    // The guard covers the whole prompt build, which reads several settings and tables, and is
    // released at the end of this block.
    auto db = state.lock();
    request.system_prompt = build_reply_system_prompt(*db, cls.main_type, cls.emotion, job.style, job.platform,
                                                      settings.kb, job.custom_samples);
  }
  request.user_text = build_reply_user_prompt(job.stars, job.platform, job.text);

  std::optional<std::uint64_t> length_override;
  {
    auto db = state.lock();
    length_override = read_length_override(*db, cls.main_type);
  }
  const std::uint64_t cap = reply_length_cap(cls.main_type, length_override);
  // Without an override, a 差 review has a cap of 150 and so a limit of 375 tokens.
  request.sampling = SamplingParams{kReplyTemperature, reply_token_limit(cap), kReplyTopP};
  request.images = job.images;
  request.route_mode = settings.route_mode;
  request.providers = settings.providers;
  request.kind = job.kind;

  ReplyCheckContext& context = plan.context;
  context.main_type = cls.main_type;
  context.emotion = cls.emotion;
  // The check gets the same override that set the token limit, so both work from one cap.
  context.length_override = length_override;
  context.anchors = normalize_for_similarity(job.text);
  context.comp_rules = settings.kb.comp;
  return plan;
}

Result<GeneratedReply> store_reply(DbState& state, const ReplyJob& job, const ReplyPlan& plan,
                                   const GenerationOutcome& outcome) {
  GeneratedReviewRow row;
  row.id = uuid_v4();
  row.batch_id = job.batch_id;
  row.source_image = job.source_image;
  row.customer_name = job.customer_name;
  row.stars = job.stars;
  row.main_type = plan.cls.main_type;
  row.sub_type = plan.cls.sub_type;
  row.emotion = emotion_stored_value(plan.cls.emotion);
  row.type_conflict = emotion_type_conflict(plan.cls.emotion);
  // The job holds only views of its text, so the row takes its own copy.
  row.raw_text = std::string(job.text);
  row.reply_text = outcome.reply_text;
  row.platform = std::string(job.platform);
  row.is_pending = job.is_pending;
  row.model_used = outcome.provider_id;
  row.tokens_used = outcome.tokens;
  row.created_at = unix_now();
  {
    auto db = state.lock();
    // On an error the function returns here, before an answer record exists.
    RETURN_IF_ERROR(store_generated_review(*db, job.origin, row, outcome));
  }

  GeneratedReply reply;
  // Fields are moved out of the row only after the store has read them.
  reply.id = std::move(row.id);
  reply.reply_text = std::move(row.reply_text);
  reply.main_type = std::move(row.main_type);
  reply.sub_type = std::move(row.sub_type);
  reply.stars = job.stars;
  reply.style = std::string(job.style);
  reply.platform = std::move(row.platform);
  reply.model_used = std::move(row.model_used);
  reply.tokens_used = row.tokens_used;
  reply.is_pending = row.is_pending;
  reply.customer_name = std::move(row.customer_name);
  reply.raw_text = std::move(row.raw_text);
  // Comes from the job's separate field, not from the source_image written to the row.
  reply.source_image = job.answered_source_image;
  reply.quality_warning = outcome.quality_warning;
  return reply;
}

// A coroutine that keeps its parameters as references: the state, app, settings and job, and the
// text the job's views point to, must outlive the task.
Task<Result<GeneratedReply>> generate_and_store_reply(DbState& state, const App& app,
                                                      const GenerationSettings& settings, const ReplyJob& job) {
  // The plan lives in the coroutine frame, so the request and context stay valid across the await.
  const ReplyPlan plan = plan_reply(state, settings, job);
  // If generation fails, the error is returned and nothing is stored.
  CO_ASSIGN_OR_RETURN(auto outcome, co_await generate_reply_with_retries(plan.request, plan.context, app));
  co_return store_reply(state, job, plan, outcome);
}

}  // namespace velmora
