/*
 * Turns typed or pasted review text into reply jobs and runs them through
 * generate_and_store_reply. Both entry points check their input first, so a bad request ends
 * before the settings are read, then settle style and platform once and fill a ReplyJob. The two
 * differ in job kind and origin, and pasted lines set neither stars nor custom samples. Inputs are
 * held by reference across suspension, so the caller keeps state, app and input alive until the
 * task ends.
 */
#include "replies/text_generation.h"

#include "replies/reply_pipeline.h"
#include "util/stars.h"
#include "util/text.h"

namespace velmora {

namespace {

constexpr std::string_view kDefaultStyle = "诚恳";
constexpr std::string_view kEmptyReviewMessage = "先放一条评价进来哦";
constexpr std::string_view kMissingStarsMessage = "这条还没选星哦，先点一下几颗星";

// The view points into s, so the optional passed in has to outlive it.
std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

Task<Result<GeneratedReply>> generate_single_review(DbState& state, const App& app, const SingleReviewInput& input) {
  const std::string text(trim_ws(input.raw_text));
  if (text.empty()) co_return fail(AppError::empty_input(std::string(kEmptyReviewMessage)));
  // Text is checked before stars, so a request lacking both gets the empty-review message.
  if (!valid_stars(input.stars)) co_return fail(AppError::empty_input(std::string(kMissingStarsMessage)));
  const std::string style = input.style.value_or(std::string(kDefaultStyle));

  CO_ASSIGN_OR_RETURN(const auto settings, read_generation_settings(state));
  const std::string platform =
      choose_review_platform({as_view(input.platform), std::string_view(settings.default_platform)});

  ReplyJob job;
  job.text = text;
  job.stars = input.stars;
  job.style = style;
  job.platform = platform;
  job.custom_samples = input.custom_samples ? std::string_view(*input.custom_samples) : std::string_view();
  job.kind = TaskKind::Reply;
  job.origin = ReviewOrigin::Typed;
  co_return co_await generate_and_store_reply(state, app, settings, job);
}

Task<Result<std::vector<GeneratedReply>>> generate_text_batch(DbState& state, const App& app,
                                                              const BatchTextInput& input) {
  const std::string style = input.style.value_or(std::string(kDefaultStyle));
  std::vector<std::string> lines;
  // Trimming comes before the emptiness test: " a", "  " and "b" leave two jobs, "a" and "b".
  for (const auto& line : input.lines) {
    std::string_view trimmed = trim_ws(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  if (lines.empty()) co_return fail(AppError::empty_input(std::string(kEmptyReviewMessage)));

  CO_ASSIGN_OR_RETURN(const auto settings, read_generation_settings(state));
  const std::string platform =
      choose_review_platform({as_view(input.platform), std::string_view(settings.default_platform)});

  std::vector<GeneratedReply> replies;
  replies.reserve(lines.size());
  // Each reply is awaited before the next job starts, which keeps replies in line order.
  for (const auto& line : lines) {
    ReplyJob job;
    job.text = line;
    job.style = style;
    job.platform = platform;
    job.kind = TaskKind::ReplyBatch;
    job.origin = ReviewOrigin::PastedLine;
    CO_ASSIGN_OR_RETURN(auto reply, co_await generate_and_store_reply(state, app, settings, job));
    replies.push_back(std::move(reply));
  }
  co_return replies;
}

}  // namespace velmora
