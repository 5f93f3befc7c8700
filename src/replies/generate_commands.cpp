/*
 * Turns typed reviews into generated replies and stores both together. A request is decoded from
 * JSON, checked and combined with one reading of the settings; each review is then classified,
 * prompted, generated and written in a single transaction. Single and batch requests share that
 * path and differ in their insert statement, task kind and star handling. The database lock is
 * taken for short stretches around the model call and is not held during it. The merchant's reply
 * library is a separate, direct insert.
 */
#include "replies/generate_commands.h"

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "chat/router.h"
#include "core/args.h"
#include "db/settings.h"
#include "replies/classifier.h"
#include "replies/generation.h"
#include "replies/reply_checks.h"
#include "replies/reply_length.h"
#include "replies/reply_prompt.h"
#include "util/stars.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

// Both insert statements number their placeholders alike, because insert_generated_review binds
// them by position without knowing which one it received. A column that changes place here must
// keep its number in the other statement as well.
const std::string_view kInsertSingleReviewSql =
    "INSERT INTO reviews (id, source_image, customer_name, stars, main_type, sub_type, emotion,\n"
    "         type_conflict, raw_text, reply_text, platform, status, is_pending,\n"
    "         first_generated_at, model_used, tokens_used, created_at)\n"
    "         VALUES (?1,NULL,NULL,?2,?3,?4,?5,?6,?7,?8,?9,'待处理',0,?10,?11,?12,?13)";

// Differs from the single insert in naming batch_id where that one names source_image; both
// columns are set to NULL.
const std::string_view kInsertBatchTextReviewSql =
    "INSERT INTO reviews (id, batch_id, customer_name, stars, main_type, sub_type, emotion,\n"
    "             type_conflict, raw_text, reply_text, platform, status, is_pending,\n"
    "             first_generated_at, model_used, tokens_used, created_at)\n"
    "             VALUES (?1,NULL,NULL,?2,?3,?4,?5,?6,?7,?8,?9,'待处理',0,?10,?11,?12,?13)";

namespace {

constexpr std::string_view kInsertLibrary =
    "INSERT INTO merchant_reply_library (id, review_id, text, main_type, is_merchant_added, created_at)\n"
    "         VALUES (?1,?2,?3,?4,1,?5)";

constexpr std::string_view kDefaultStyle = "诚恳";
constexpr std::string_view kDefaultRouteMode = "ordered_fallback";
constexpr std::string_view kEmptyReviewMessage = "先放一条评价进来哦";
constexpr std::string_view kMissingStarsMessage = "这条还没选星哦，先点一下几颗星";
constexpr std::string_view kEmptyLibraryTextMessage = "话术内容不能为空";
constexpr std::string_view kStatsSavepoint = "generate_stats_row";

constexpr float kReplyTemperature = 0.7f;
constexpr float kReplyTopP = 0.9f;
// Has to match the highest placeholder number in the insert statements and the binds in
// insert_generated_review; a statement with another count is refused before anything is bound.
constexpr int kReviewRowParameters = 13;

using ReadError = std::unexpected<std::string>;

// One review to generate and store, already checked.
struct ReviewJob {
  // The views borrow strings owned by the calling coroutine, which stays suspended until the
  // review is finished. A job must not outlive that caller.
  std::string_view text;  // trimmed
  std::optional<double> stars;
  std::string_view style;
  std::string_view platform;
  std::string_view custom_samples;
  TaskKind kind = TaskKind::Reply;
  std::string_view insert_sql;
};

// Writes the review row, its token usage and its dependent rows in one
// transaction; on an error nothing of the review stays.
Result<void> store_generated_review(Database& db, std::string_view sql, const GeneratedReviewRow& row,
                                    const GenerationOutcome& outcome) {
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  RETURN_IF_ERROR(insert_generated_review(db, sql, row));
  RETURN_IF_ERROR(add_token_usage(db, outcome.provider_id, outcome.tokens));
  RETURN_IF_ERROR(insert_review_dimensions(db, row.id, row.sub_type));
  RETURN_IF_ERROR(insert_internal_todos(db, row.id, outcome.isolated));
  RETURN_IF_ERROR(insert_stats_ignoring_failure(db, row.id, outcome));
  return tx.commit();
}

// Classifies, prompts, generates and stores one review.
Task<Result<GeneratedReply>> generate_one_review(DbState& state, const App& app, const GenerationSettings& settings,
                                                 const ReviewJob& job) {
  // Comes before everything else because the main type and emotion steer the system prompt, the
  // length limit and the checks on the reply.
  ReviewClassification cls = ReviewRuleClassifier::classify(job.text, job.stars);

  ChatRequest request;
  {
    // The lock's scope ends with this block, so other users of the database are not held up while
    // the model answers.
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
  // The same override feeds the token limit here and the reply checks below, so the request and
  // its validation work from one length setting.
  const std::uint64_t cap = reply_length_cap(cls.main_type, length_override);
  request.sampling = SamplingParams{kReplyTemperature, reply_token_limit(cap), kReplyTopP};
  request.route_mode = settings.route_mode;
  request.providers = settings.providers;
  request.kind = job.kind;

  ReplyCheckContext context;
  context.main_type = cls.main_type;
  context.emotion = cls.emotion;
  context.length_override = length_override;
  context.anchors = normalize_for_similarity(job.text);
  context.comp_rules = settings.kb.comp;

  // No lock is held across this suspension. If generation fails, the function returns here, before
  // a row exists, so nothing is written for the review.
  CO_ASSIGN_OR_RETURN(auto outcome, co_await generate_reply_with_retries(request, context, app));

  GeneratedReviewRow row;
  row.id = uuid_v4();
  row.stars = job.stars;
  row.main_type = cls.main_type;
  row.sub_type = cls.sub_type;
  // The row takes the column value, not the enum number handed to the prompt and the checks: Anger
  // is 0 there and 1 here.
  row.emotion = emotion_stored_value(cls.emotion);
  row.type_conflict = emotion_type_conflict(cls.emotion);
  row.raw_text = std::string(job.text);
  row.reply_text = outcome.reply_text;
  row.platform = std::string(job.platform);
  row.model_used = outcome.provider_id;
  row.tokens_used = outcome.tokens;
  // Taken after generation, so it marks when the reply was ready, not when the request came in.
  // For a 差 review the same value also becomes first_generated_at.
  row.created_at = unix_now();
  {
    // Held for the whole transaction, so no other holder of this lock can put statements between
    // its begin and its commit.
    auto db = state.lock();
    CO_RETURN_IF_ERROR(store_generated_review(*db, job.insert_sql, row, outcome));
  }

  // The row has been written by now, so its strings can be moved out; row must not be stored again
  // after this. The customer name and source image are not set on this path and appear as null in
  // the JSON.
  GeneratedReply reply;
  reply.id = std::move(row.id);
  reply.reply_text = std::move(row.reply_text);
  reply.main_type = std::move(row.main_type);
  reply.sub_type = std::move(row.sub_type);
  reply.stars = job.stars;
  reply.style = std::string(job.style);
  reply.platform = std::move(row.platform);
  reply.model_used = std::move(row.model_used);
  reply.tokens_used = row.tokens_used;
  reply.is_pending = 0;
  reply.raw_text = std::move(row.raw_text);
  reply.quality_warning = outcome.quality_warning;
  co_return reply;
}

// The view points into the caller's string, so the optional passed in must outlive the result.
std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

// Everything is read under one lock, so the settings belong together, and returned by value for
// use after the lock is gone. A missing route_mode falls back to ordered_fallback and a missing
// default_platform to an empty text, whereas a failure to load the providers or the shop sections
// fails the request.
Result<GenerationSettings> read_generation_settings(DbState& state) {
  auto db = state.lock();
  GenerationSettings s;
  s.route_mode = get_config(*db, "route_mode").value_or(std::string(kDefaultRouteMode));
  s.default_platform = get_config(*db, "default_platform").value_or(std::string());
  ASSIGN_OR_RETURN(s.providers, load_providers(*db, true));
  ASSIGN_OR_RETURN(s.kb, load_shop_kb_sections(*db));
  return s;
}

// Writes the generate_stats row inside a savepoint so that its failure,
// which is ignored, cannot undo the review's other rows. Fails only when the
// failure has already ended the whole transaction (nothing of the review
// would be committed).
Result<void> insert_stats_ignoring_failure(Database& db, std::string_view review_id, const GenerationOutcome& outcome) {
  const std::string name(kStatsSavepoint);
  // Without a savepoint a failed insert could not be undone separately, so the stats row is left
  // out and the review continues.
  if (!db.exec("SAVEPOINT " + name)) return {};
  auto r = insert_generate_stats(db, review_id, outcome.attempts, outcome.elapsed_ms, outcome.passed_first_try);
  // Releasing merges the stats row into the surrounding transaction; it becomes permanent with the
  // caller's commit.
  if (r) return db.exec("RELEASE " + name);
  // SQLite can roll back the whole transaction by itself on some errors, such as a full disk. The
  // review row is then gone too, so the error is passed on instead of being ignored.
  if (!db.in_transaction()) return r;
  (void)db.exec("ROLLBACK TO " + name);
  (void)db.exec("RELEASE " + name);
  // ROLLBACK TO removes the stats row but leaves the savepoint open, hence the RELEASE after it.
  // Success is returned so that the caller goes on to commit the other rows.
  return {};
}

// Fields are checked in the order raw_text, stars, platform, style, custom_samples, and the first
// problem found is the one reported. Unknown fields are ignored. Empty text passes here and is
// rejected later by generate_single_review.
std::expected<SingleReviewInput, std::string> deserialize_single_review_input(const Json& value) {
  if (!value.is_object())
    return ReadError("invalid type: " + json_describe(value) + ", expected struct SingleReviewInput");
  SingleReviewInput in;
  const Json* raw = json_object_get(value, "raw_text");
  if (!raw) return ReadError("missing field `raw_text`");
  auto text = json_to_string(*raw);
  if (!text) return ReadError(text.error());
  in.raw_text = std::move(*text);
  // An absent field leaves the stars empty; whether that is acceptable is decided by valid_stars,
  // not by the decoder.
  if (const Json* stars = json_object_get(value, "stars")) {
    auto s = deserialize_optional_f64(*stars);
    if (!s) return ReadError(s.error());
    in.stars = *s;
  }
  if (auto r = read_platform_and_style(value, in.platform, in.style); !r) return ReadError(r.error());
  auto samples = read_optional_string(json_object_get(value, "custom_samples"));
  if (!samples) return ReadError(samples.error());
  in.custom_samples = std::move(*samples);
  return in;
}

std::expected<BatchTextInput, std::string> deserialize_batch_text_input(const Json& value) {
  if (!value.is_object())
    return ReadError("invalid type: " + json_describe(value) + ", expected struct BatchTextInput");
  BatchTextInput in;
  auto lines = read_required_strings(value, "lines");
  if (!lines) return ReadError(lines.error());
  in.lines = std::move(*lines);
  if (auto r = read_platform_and_style(value, in.platform, in.style); !r) return ReadError(r.error());
  return in;
}

std::expected<void, std::string> read_platform_and_style(const Json& value, std::optional<std::string>& platform,
                                                         std::optional<std::string>& style) {
  // Both values are read before either output is assigned, so an unreadable style leaves the
  // platform untouched as well.
  auto p = read_optional_string(json_object_get(value, "platform"));
  if (!p) return ReadError(p.error());
  auto s = read_optional_string(json_object_get(value, "style"));
  if (!s) return ReadError(s.error());
  platform = std::move(*p);
  style = std::move(*s);
  return {};
}

// Optional values are written as explicit nulls, so the object has the same keys for every reply.
Json generated_reply_to_json(const GeneratedReply& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["reply_text"] = r.reply_text;
  o["main_type"] = r.main_type;
  o["sub_type"] = r.sub_type;
  o["stars"] = r.stars ? Json(*r.stars) : Json(nullptr);
  o["style"] = r.style;
  o["platform"] = r.platform;
  o["model_used"] = r.model_used;
  o["tokens_used"] = r.tokens_used;
  o["is_pending"] = r.is_pending;
  o["customer_name"] = r.customer_name ? Json(*r.customer_name) : Json(nullptr);
  o["raw_text"] = r.raw_text;
  o["source_image"] = r.source_image ? Json(*r.source_image) : Json(nullptr);
  o["quality_warning"] = r.quality_warning;
  return o;
}

Result<void> insert_generated_review(Database& db, std::string_view sql, const GeneratedReviewRow& row) {
  ASSIGN_OR_RETURN(auto st, db.prepare(sql));
  // SQLite reports the highest parameter number, not how many placeholders occur: a statement
  // using ?13 counts as 13 even if a lower number is missing.
  const int wanted = sqlite3_bind_parameter_count(st.raw());
  if (wanted != kReviewRowParameters) {
    return fail(AppError::db_error("Wrong number of parameters passed to query. Got " +
                                   std::to_string(kReviewRowParameters) + ", needed " + std::to_string(wanted)));
  }
  // A first_generated_at is bound for 差 reviews; the other types store NULL there.
  const bool bad = row.main_type == "差";
  st.bind(1, row.id).bind(2, row.stars).bind(3, row.main_type).bind(4, row.sub_type);
  st.bind(5, row.emotion).bind(6, row.type_conflict).bind(7, row.raw_text).bind(8, row.reply_text);
  st.bind(9, row.platform).bind(10, bad ? std::optional<std::int64_t>(row.created_at) : std::nullopt);
  st.bind(11, row.model_used).bind(12, row.tokens_used).bind(13, row.created_at);
  return st.run();
}

Task<Result<GeneratedReply>> generate_single_review(DbState& state, const App& app, const SingleReviewInput& input) {
  const std::string text(trim_ws(input.raw_text));
  // Both input checks come before the settings are read, so a rejected request touches neither the
  // database nor the model.
  if (text.empty()) co_return fail(AppError::empty_input(std::string(kEmptyReviewMessage)));
  if (!valid_stars(input.stars)) co_return fail(AppError::empty_input(std::string(kMissingStarsMessage)));
  const std::string style = input.style.value_or(std::string(kDefaultStyle));

  CO_ASSIGN_OR_RETURN(const auto settings, read_generation_settings(state));
  // The platform named in the request is listed ahead of the configured default. The result is
  // kept in a local string because the job merely points to it, as it does to text and style.
  const std::string platform =
      choose_review_platform({as_view(input.platform), std::string_view(settings.default_platform)});

  ReviewJob job;
  job.text = text;
  job.stars = input.stars;
  job.style = style;
  job.platform = platform;
  job.custom_samples = input.custom_samples ? std::string_view(*input.custom_samples) : std::string_view();
  job.kind = TaskKind::Reply;
  job.insert_sql = kInsertSingleReviewSql;
  co_return co_await generate_one_review(state, app, settings, job);
}

// Lines are handled one after another, each with its own transaction. If the second of three
// fails, the first stays stored, the third is not attempted and the caller receives the error
// instead of a list.
Task<Result<std::vector<GeneratedReply>>> generate_text_batch(DbState& state, const App& app,
                                                              const BatchTextInput& input) {
  const std::string style = input.style.value_or(std::string(kDefaultStyle));
  // Blank lines are dropped before counting: " a ", "" and "b" become two reviews. An error arises
  // when nothing is left.
  std::vector<std::string> lines;
  for (const auto& line : input.lines) {
    std::string_view trimmed = trim_ws(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  if (lines.empty()) co_return fail(AppError::empty_input(std::string(kEmptyReviewMessage)));

  // Read once, so a settings change during the batch does not affect its remaining lines.
  CO_ASSIGN_OR_RETURN(const auto settings, read_generation_settings(state));
  const std::string platform =
      choose_review_platform({as_view(input.platform), std::string_view(settings.default_platform)});

  std::vector<GeneratedReply> replies;
  replies.reserve(lines.size());
  for (const auto& line : lines) {
    // Stars and custom samples stay unset. Without stars a line is classified as 好, unless a C4严重
    // keyword such as "异物" turns it into 差.
    ReviewJob job;
    job.text = line;
    job.style = style;
    job.platform = platform;
    job.kind = TaskKind::ReplyBatch;
    job.insert_sql = kInsertBatchTextReviewSql;
    CO_ASSIGN_OR_RETURN(auto reply, co_await generate_one_review(state, app, settings, job));
    replies.push_back(std::move(reply));
  }
  co_return replies;
}

Result<void> add_reply_to_library(DbState& state, const std::optional<std::string>& review_id, std::string_view text,
                                  const std::optional<std::string>& main_type) {
  const std::string trimmed(trim_ws(text));
  if (trimmed.empty()) return fail(AppError::empty_input(std::string(kEmptyLibraryTextMessage)));
  // A blank type is stored as NULL, like a missing one; any other type is stored as given, without
  // trimming.
  std::optional<std::string> kept_type;
  if (main_type && !is_blank(*main_type)) kept_type = *main_type;

  auto db = state.lock();
  ASSIGN_OR_RETURN(auto st, db->prepare(kInsertLibrary));
  st.bind(1, uuid_v4()).bind(2, review_id).bind(3, trimmed).bind(4, kept_type).bind(5, unix_now());
  return st.run();
}

// Handlers read their arguments first and ask failed() once afterwards, so the values must not be
// used before that check.
void register_review_commands(CommandList& table) {
  // Task entries leave the plain handler slot null and supply a coroutine in the fourth place; the
  // CallingThread entry below fills the third place instead.
  table.push_back({"generate_single", RunOn::Task, nullptr, [](Args& a) -> Task<Answer> {
                     auto& st = a.state();
                     auto input = a.record<SingleReviewInput>("input", deserialize_single_review_input);
                     if (a.failed()) co_return a.failure_answer();
                     auto r = co_await generate_single_review(st, a.app(), input);
                     co_return r ? answer_json(generated_reply_to_json(*r)) : answer_error(r.error());
                   }});
  table.push_back({"generate_batch_text", RunOn::Task, nullptr, [](Args& a) -> Task<Answer> {
                     auto& st = a.state();
                     auto input = a.record<BatchTextInput>("input", deserialize_batch_text_input);
                     if (a.failed()) co_return a.failure_answer();
                     auto r = co_await generate_text_batch(st, a.app(), input);
                     if (!r) co_return answer_error(r.error());
                     Json out = Json::array();
                     for (const auto& reply : *r) out.push_back(generated_reply_to_json(reply));
                     co_return answer_json(out);
                   }});
  table.push_back({"add_to_reply_library", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto review_id = a.opt_text("reviewId");
                     auto text = a.text("text");
                     auto main_type = a.opt_text("mainType");
                     if (a.failed()) return a.failure_answer();
                     return to_answer(add_reply_to_library(st, review_id, text, main_type));
                   }});
}

}  // namespace velmora
