// Screenshot intake: each screenshot is read by a vision model into its
// reviews, and each review is answered and stored through the reply
// pipeline (generate_batch_image).
//
// The batch runs as a task: it locks DbState only for its reads and for
// each review's writes, never across a chat call or an event.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/error.h"
#include "replies/reply_records.h"
#include "util/json.h"

namespace velmora {

// The `input` of generate_batch_image.
struct BatchImageInput {
  std::vector<std::string> images;  // opaque image addresses, sent and stored unchanged
  std::optional<std::string> platform;
  std::optional<std::string> style;  // none means "诚恳"
};

// One review as the vision model reports it.
struct ExtractedItem {
  std::optional<std::string> customer_name;
  std::optional<double> stars;
  std::optional<std::string> platform;
  std::optional<std::string> raw_text;
};

struct BatchFailure {
  std::uint64_t index = 0;  // position of the screenshot in `images`
  std::string reason;
};

struct BatchGenerateResult {
  std::vector<GeneratedReply> items;
  std::vector<BatchFailure> failed;
};

// The extraction request's system prompt and user text.
extern const std::string_view kExtractionSystemPrompt;
extern const std::string_view kExtractionUserText;

std::expected<BatchImageInput, std::string> deserialize_batch_image_input(const Json& value);

// Reads a vision answer: the text from its first "[" through its last "]"
// as a JSON array of ExtractedItem objects (no member twice, every member
// of its type). None when any of this fails or the array is empty.
std::optional<std::vector<ExtractedItem>> read_extracted_items(std::string_view answer);

Json batch_generate_result_to_json(const BatchGenerateResult& result);

// The task body of generate_batch_image.
Task<Result<BatchGenerateResult>> import_screenshot_batch(DbState& state, const App& app, const BatchImageInput& input);

}  // namespace velmora
