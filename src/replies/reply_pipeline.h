// The one path from a review to its stored reply, shared by typed reviews,
// pasted lines and screenshots: classify the review, build the reply
// request and its checks, call the model through the router (with one
// retry and a fallback text), and write the review's row, its usage and
// its dependent rows in one transaction.
//
// Every step locks DbState only for its own reads or writes, never across
// a chat call or a progress event; the generate tasks call them without
// the lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/providers.h"
#include "chat/router.h"
#include "core/app.h"
#include "core/error.h"
#include "replies/classifier.h"
#include "replies/generation.h"
#include "replies/reply_checks.h"
#include "replies/reply_prompt.h"
#include "replies/reply_records.h"
#include "replies/review_store.h"

namespace velmora {

// The reads a generate command makes once: settings, enabled providers and
// shop knowledge.
struct GenerationSettings {
  std::string route_mode;
  std::string default_platform;
  std::vector<ProviderRecord> providers;
  ShopKbSections kb;
};

// One review to answer and store, already checked.
struct ReplyJob {
  std::string_view text;  // trimmed, not empty
  std::optional<double> stars;
  std::string_view style;
  std::string_view platform;
  std::string_view custom_samples;
  std::vector<std::string> images;  // sent with the reply request
  TaskKind kind = TaskKind::Reply;
  ReviewOrigin origin = ReviewOrigin::Typed;
  // Row values only a screenshot's review stores.
  std::string batch_id;
  std::string source_image;
  std::optional<std::string> customer_name;
  std::int64_t is_pending = 0;
  // The source_image of the answer record.
  std::optional<std::string> answered_source_image;
};

// What one review is answered under: its classification, the request for
// the model and the checks of the answer.
struct ReplyPlan {
  ReviewClassification cls;
  ChatRequest request;
  ReplyCheckContext context;
};

// Returns the settings, with route_mode "ordered_fallback" when unset, read
// under one lock.
Result<GenerationSettings> read_generation_settings(DbState& state);

// Returns the classification, request and checks of the job's review.
ReplyPlan plan_reply(DbState& state, const GenerationSettings& settings, const ReplyJob& job);

// Writes the review with its generated reply in one transaction and
// returns the answer record.
Result<GeneratedReply> store_reply(DbState& state, const ReplyJob& job, const ReplyPlan& plan,
                                   const GenerationOutcome& outcome);

// Plans, generates and stores one review; the router's error unchanged
// when no reply came.
Task<Result<GeneratedReply>> generate_and_store_reply(DbState& state, const App& app,
                                                      const GenerationSettings& settings, const ReplyJob& job);

}  // namespace velmora
