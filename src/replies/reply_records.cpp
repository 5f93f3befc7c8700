/*
 * Converts between the JSON of the generate commands and their plain records. The input readers
 * fill a local record member by member and stop at the first mismatch, so the caller gets either a
 * whole record or one message. Both share one helper for platform and style, and the stored reply
 * goes the other way through a single writer.
 */
#include "replies/reply_records.h"

#include <nlohmann/json.hpp>

#include "util/json.h"

namespace velmora {

namespace {

using ReadError = std::unexpected<std::string>;

}  // namespace

std::expected<SingleReviewInput, std::string> deserialize_single_review_input(const Json& value) {
  if (!value.is_object())
    return ReadError("invalid type: " + json_describe(value) + ", expected struct SingleReviewInput");
  SingleReviewInput in;
  // A missing member gives a null pointer, which is an error here because the text is required;
  // the optional members below accept it.
  const Json* raw = json_object_get(value, "raw_text");
  if (!raw) return ReadError("missing field `raw_text`");
  auto text = json_to_string(*raw);
  if (!text) return ReadError(text.error());
  in.raw_text = std::move(*text);
  // An absent member leaves the stars empty, while a present one must pass the number reader or
  // the whole input is refused.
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

// Both members are read before either output is assigned, so a bad style leaves the caller's
// platform untouched too.
std::expected<void, std::string> read_platform_and_style(const Json& value, std::optional<std::string>& platform,
                                                         std::optional<std::string>& style) {
  auto p = read_optional_string(json_object_get(value, "platform"));
  if (!p) return ReadError(p.error());
  auto s = read_optional_string(json_object_get(value, "style"));
  if (!s) return ReadError(s.error());
  platform = std::move(*p);
  style = std::move(*s);
  return {};
}

Json generated_reply_to_json(const GeneratedReply& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["reply_text"] = r.reply_text;
  o["main_type"] = r.main_type;
  o["sub_type"] = r.sub_type;
  // An empty optional is written as an explicit null, so the key is present in every record. Both
  // branches are wrapped in Json because a double and a null pointer have no common type for the
  // conditional.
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

}  // namespace velmora
