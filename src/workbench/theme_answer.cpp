/*
 * Turns the selected reviews into the JSON text sent to the model and reads the model's answer
 * back. On the way back, read_theme_answer cuts out the bracketed part, parse_answer_array turns
 * it into a document while watching for repeated members, and read_item and read_entry check and
 * copy one element each. Every step hands its fault up as text, and read_theme_answer wraps it
 * with a preview of the raw answer. The first fault ends the reading, so no partial list is
 * returned.
 */
#include "workbench/theme_answer.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <unordered_set>

#include "util/json.h"
#include "util/text.h"

namespace velmora {

namespace {

constexpr std::size_t kMarkerPreviewBytes = 100;
// The parse-failure message spells this length out as raw[:200], so the number and that text
// change together.
constexpr std::size_t kRawPreviewBytes = 200;

using ReadError = std::unexpected<std::string>;

// Where an object or array sits in the answer, as far as the record reading
// cares: the top array, an LlmOut, its themes array, a ThemeEntry, or a value
// the reading ignores.
enum class Place { Top, Item, ThemeList, Entry, Ignored };

// One frame stands for each array or object still open during the parse; the innermost is at the
// back of the stack, and its last_key tells which member a newly opened value belongs to.
struct Frame {
  Place place = Place::Ignored;
  std::string last_key;
  std::unordered_set<std::string> seen;  // record members met so far (Item and Entry only)
};

bool is_record_member(Place place, const std::string& key) {
  if (place == Place::Item) return key == "review_id" || key == "themes";
  if (place == Place::Entry) return key == "theme" || key == "sentiment";
  return false;
}

// Parses the array text. A member of LlmOut or ThemeEntry given twice is an
// error; repeated members that the reading ignores are not.
std::expected<Json, std::string> parse_answer_array(std::string_view text) {
  std::vector<Frame> stack;
  std::optional<std::string> duplicate;
  // The callback is needed because the finished document keeps one value per key: in
  // {"theme":"a","theme":"b"} the repeat can be seen only while the keys go by.
  auto on_event = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::array_start: {
        Place place = Place::Ignored;
        if (stack.empty()) {
          place = Place::Top;
        } else if (stack.back().place == Place::Item && stack.back().last_key == "themes") {
          place = Place::ThemeList;
        }
        stack.push_back(Frame{place, {}, {}});
        break;
      }
      case Json::parse_event_t::object_start: {
        Place place = Place::Ignored;
        // Only the direct parent decides: an object under an unknown member of an item stays
        // Ignored, so repeats inside it raise no error.
        if (!stack.empty() && stack.back().place == Place::Top) place = Place::Item;
        if (!stack.empty() && stack.back().place == Place::ThemeList) place = Place::Entry;
        stack.push_back(Frame{place, {}, {}});
        break;
      }
      case Json::parse_event_t::key:
        if (!stack.empty() && parsed.is_string()) {
          Frame& f = stack.back();
          f.last_key = parsed.get<std::string>();
          if (is_record_member(f.place, f.last_key) && !f.seen.insert(f.last_key).second && !duplicate)
            duplicate = f.last_key;
        }
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      default: break;
    }
    return true;
  };
  try {
    Json doc = Json::parse(text.begin(), text.end(), on_event);
    // Checked after the parse, so malformed text is reported as such even when a repeated member
    // came before the fault.
    if (duplicate) return ReadError("duplicate field `" + excerpt(*duplicate) + "`");
    return doc;
  } catch (const nlohmann::json::exception& e) {
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep the description.
    std::string what = e.what();
    auto pos = what.find("] ");
    return ReadError(pos == std::string::npos ? what : what.substr(pos + 2));
  }
}

std::string at_element(std::string message, std::size_t index) {
  return message + " at element " + std::to_string(index);
}

std::expected<std::int32_t, std::string> read_sentiment(const Json& v) {
  auto wide = json_to_i64(v);
  if (!wide) {
    // An unsigned number that json_to_i64 refuses is still quoted with its digits; a string or
    // null gets the type message instead.
    if (v.is_number_unsigned())
      return ReadError("invalid value: integer `" + std::to_string(v.get<std::uint64_t>()) + "`, expected i32");
    return ReadError("invalid type: " + json_describe(v) + ", expected i32");
  }
  if (*wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max())
    return ReadError("invalid value: integer `" + std::to_string(*wide) + "`, expected i32");
  return static_cast<std::int32_t>(*wide);
}

std::expected<ThemeEntry, std::string> read_entry(const Json& v) {
  if (!v.is_object()) return ReadError("invalid type: " + json_describe(v) + ", expected struct ThemeEntry");
  // Both members are looked up before either is converted, so {"theme":5} is refused for the
  // missing sentiment, not for the type of theme.
  const Json* theme = json_object_get(v, "theme");
  if (!theme) return ReadError("missing field `theme`");
  const Json* sentiment = json_object_get(v, "sentiment");
  if (!sentiment) return ReadError("missing field `sentiment`");
  ThemeEntry entry;
  auto text = json_to_string(*theme);
  if (!text) return ReadError(text.error());
  entry.theme = std::move(*text);
  auto s = read_sentiment(*sentiment);
  if (!s) return ReadError(s.error());
  entry.sentiment = *s;
  return entry;
}

std::expected<LlmOut, std::string> read_item(const Json& v) {
  if (!v.is_object()) return ReadError("invalid type: " + json_describe(v) + ", expected struct LlmOut");
  const Json* id = json_object_get(v, "review_id");
  if (!id) return ReadError("missing field `review_id`");
  const Json* themes = json_object_get(v, "themes");
  if (!themes) return ReadError("missing field `themes`");
  LlmOut out;
  auto text = json_to_string(*id);
  if (!text) return ReadError(text.error());
  out.review_id = std::move(*text);
  if (!themes->is_array()) return ReadError("invalid type: " + json_describe(*themes) + ", expected a sequence");
  out.themes.reserve(themes->size());
  for (const auto& e : *themes) {
    auto entry = read_entry(e);
    if (!entry) return ReadError(entry.error());
    out.themes.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace

// The comma goes in front of every element but the first, so an empty list gives [] and nothing
// has to be trimmed at the end.
std::string theme_model_input(const std::vector<ThemeInputReview>& reviews) {
  std::string out = "[";
  for (std::size_t i = 0; i < reviews.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    json_write_str_field(out, true, "review_id", reviews[i].review_id);
    json_write_str_field(out, false, "text", reviews[i].text);
    out += '}';
  }
  out += ']';
  return out;
}

std::string_view byte_preview(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  // With n = 100 and three-byte characters, byte 100 is the second byte of the 34th, so end steps
  // back to 99 and 33 whole characters remain.
  std::size_t end = n;
  // Step back over continuation bytes so the cut falls before a lead byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::expected<std::vector<LlmOut>, std::string> read_theme_answer(std::string_view answer) {
  // Words or a code fence around the array are cut off here; a stray [ in the words before it
  // would become the start, and the parse then decides.
  const std::size_t start = answer.find('[');
  if (start == std::string_view::npos)
    return ReadError("LLM 输出无 JSON 数组起点（[:" + std::string(byte_preview(answer, kMarkerPreviewBytes)) + "）");
  const std::size_t end = answer.rfind(']');
  if (end == std::string_view::npos || end < start)
    return ReadError("LLM 输出无 JSON 数组终点（]:" + std::string(byte_preview(answer, kMarkerPreviewBytes)) + "）");

  auto failure = [&](const std::string& reason) {
    return ReadError("LLM JSON 解析失败：" + reason +
                     " (raw[:200]: " + std::string(byte_preview(answer, kRawPreviewBytes)) + ")");
  };
  auto doc = parse_answer_array(answer.substr(start, end - start + 1));
  if (!doc) return failure(doc.error());
  if (!doc->is_array()) return failure("invalid type: " + json_describe(*doc) + ", expected a sequence");

  std::vector<LlmOut> items;
  items.reserve(doc->size());
  std::size_t index = 0;
  for (const auto& v : *doc) {
    auto item = read_item(v);
    // The index counts from 0, and one bad element refuses the good ones before it too.
    if (!item) return failure(at_element(item.error(), index));
    items.push_back(std::move(*item));
    ++index;
  }
  return items;
}

}  // namespace velmora
