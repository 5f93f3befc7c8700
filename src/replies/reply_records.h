// The records of the generate commands: the inputs of generate_single and
// generate_batch_text as read from their JSON arguments, and the stored
// reply every generate command answers with. Plain data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace velmora
