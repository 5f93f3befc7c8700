// Reply generation commands: one typed review (generate_single), pasted text
// lines (generate_batch_text), and the merchant's reply library
// (add_to_reply_library); the records they read and answer, and the writer
// of a generated review's row.
//
// The generate bodies run as tasks. They lock DbState only for their reads
// (settings, providers, shop knowledge; per review the system prompt and the
// length override) and for the writes of each review, never across a chat
// call or a progress event. A review's row, its token usage and its
// dependent rows are written in one transaction: an error answer means
// nothing of that review was stored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/providers.h"
#include "core/app.h"
#include "core/error.h"
#include "replies/generation.h"
#include "replies/reply_prompt.h"
#include "util/json.h"

namespace velmora {

// The `input` of generate_single.
struct SingleReviewInput {
  std::string raw_text;
  std::optional<double> stars;
  std::optional<std::string> platform;
  std::optional<std::string> style;  // none means "诚恳"
  std::optional<std::string> custom_samples;
};

// The `input` of generate_batch_text.
struct BatchTextInput {
  std::vector<std::string> lines;
  std::optional<std::string> platform;
  std::optional<std::string> style;  // none means "诚恳"
};

// The answer record of the generate commands (14 keys, in this order).
struct GeneratedReply {
  std::string id;
  std::string reply_text;
  std::string main_type;
  std::string sub_type;
  std::optional<double> stars;
  std::string style;
  std::string platform;
  std::string model_used;  // id of the provider that answered
  std::int64_t tokens_used = 0;
  std::int64_t is_pending = 0;
  std::optional<std::string> customer_name;
  std::string raw_text;
  std::optional<std::string> source_image;
  bool quality_warning = false;
};

// The 13 values of a generated review's row, bound as ?1 to ?13.
struct GeneratedReviewRow {
  std::string id;
  std::optional<double> stars;
  std::string main_type;
  std::string sub_type;
  std::int64_t emotion = 0;  // the stored emotion value
  std::int64_t type_conflict = 0;
  std::string raw_text;
  std::string reply_text;
  std::string platform;
  std::string model_used;
  std::int64_t tokens_used = 0;
  std::int64_t created_at = 0;  // also first_generated_at (?10) for a 差 review
};

// The reads a generate command makes once: settings, enabled providers and
// shop knowledge.
struct GenerationSettings {
  std::string route_mode;
  std::string default_platform;
  std::vector<ProviderRecord> providers;
  ShopKbSections kb;
};

// Reads route_mode ("ordered_fallback" when unset), default_platform, the
// enabled providers and the shop knowledge under one lock.
Result<GenerationSettings> read_generation_settings(DbState& state);

// Writes the generate_stats row inside a savepoint so that its failure,
// which is ignored, cannot undo the review's other rows. Fails only when the
// failure has already ended the whole transaction.
Result<void> insert_stats_ignoring_failure(Database& db, std::string_view review_id, const GenerationOutcome& outcome);

// The review-row statements of generate_single and generate_batch_text.
extern const std::string_view kInsertSingleReviewSql;
extern const std::string_view kInsertBatchTextReviewSql;

// Returns the input read from a JSON object, or the reader's description of
// the mismatch.
std::expected<SingleReviewInput, std::string> deserialize_single_review_input(const Json& value);
std::expected<BatchTextInput, std::string> deserialize_batch_text_input(const Json& value);
// Reads the optional `platform` and `style` members that every generate
// input carries.
std::expected<void, std::string> read_platform_and_style(const Json& value, std::optional<std::string>& platform,
                                                         std::optional<std::string>& style);

// Returns the record as the page's JSON object.
Json generated_reply_to_json(const GeneratedReply& reply);

// Runs one of the review-row statements (which must have exactly 13
// parameters) with the row's values; DbError on any failure.
Result<void> insert_generated_review(Database& db, std::string_view sql, const GeneratedReviewRow& row);

// Returns the stored reply of one typed review.
Task<Result<GeneratedReply>> generate_single_review(DbState& state, const App& app, const SingleReviewInput& input);

// Returns one stored reply per non-empty line, in line order; the first
// failing line ends the batch (earlier lines stay stored).
Task<Result<std::vector<GeneratedReply>>> generate_text_batch(DbState& state, const App& app,
                                                              const BatchTextInput& input);

// Stores a reply the merchant approved in the reply library.
Result<void> add_reply_to_library(DbState& state, const std::optional<std::string>& review_id, std::string_view text,
                                  const std::optional<std::string>& main_type);

}  // namespace velmora
