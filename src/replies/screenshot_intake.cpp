/*
 * Turns screenshots into stored replies with two kinds of model call. For each picture a vision
 * call returns its reviews as a JSON array, which read_extracted_items checks; each review with
 * text then gets its own reply call and is stored before the next one starts. The settings, style,
 * batch id and batch platform are fixed once for the whole run. A failed picture or reply is noted
 * in `failed` and the loop goes on, while unsupported vision or a failed store ends the call with
 * an error, and nothing here undoes replies already stored.
 */
#include "replies/screenshot_intake.h"

#include <nlohmann/json.hpp>

#include "chat/router.h"
#include "replies/reply_pipeline.h"
#include "util/stars.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

// The four key names must match those read_item looks for, since it ignores other keys. The answer
// must be an array even for one review, because read_extracted_items searches for square brackets.
const std::string_view kExtractionSystemPrompt =
    "你是一个外卖商家助手，专门从「顾客评价截图」里抽取评价。下面会发来一张外卖平台（美团/饿了么/大众点评/抖音外卖）的截图，"
    "里面可能有一条或多条顾客评价。请识别每一条评价，返回一个 JSON 数组，数组里每个对象包含：- \"customer_name\"："
    "顾客昵称，没有就填 \"\"；- \"stars\"：星级 1~5，支持 0.5 步进（如 1.5、2.5），看不清就填 null；- \"platform\"："
    "平台名，从 美团/饿了么/大众点评/抖音外卖/其他 里选一个，推测不到填 \"其他\"；- \"raw_text\"：评价正文，尽量原样提取，"
    "去掉多余换行和空格。只输出 JSON 数组本身，不要任何解释、不要加 ```json 代码块标记、不要输出数组以外的内容。";

const std::string_view kExtractionUserText = "请按系统要求，把这张截图里的所有顾客评价抽成 JSON 数组返回。";

namespace {

constexpr std::string_view kDefaultStyle = "诚恳";
constexpr std::string_view kEmptyImagesMessage = "先放一条评价进来哦";
constexpr std::string_view kUnreadableScreenshot = "这张图没认出评价，换张清楚点的再来";

using ReadError = std::unexpected<std::string>;

// The view points into the caller's string, which must outlive it.
std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::expected<ExtractedItem, std::string> read_item(const Json& value) {
  if (!value.is_object()) return ReadError("not an object");
  ExtractedItem item;
  // Unknown keys are skipped and missing ones leave their field unset, so {"stars": 4} is a valid
  // item without text. A known key whose value cannot be read rejects the item.
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "customer_name" || key == "platform" || key == "raw_text") {
      auto s = deserialize_optional_string(it.value());
      if (!s) return ReadError(s.error());
      (key == "customer_name" ? item.customer_name : key == "platform" ? item.platform : item.raw_text) = *s;
    } else if (key == "stars") {
      // Only the type is checked here; import_screenshot_batch checks the value with valid_stars.
      auto f = deserialize_optional_f64(it.value());
      if (!f) return ReadError(f.error());
      item.stars = *f;
    }
  }
  return item;
}

}  // namespace

std::expected<BatchImageInput, std::string> deserialize_batch_image_input(const Json& value) {
  if (!value.is_object())
    return ReadError("invalid type: " + json_describe(value) + ", expected struct BatchImageInput");
  BatchImageInput in;
  // Read before platform and style, so a problem with the images is the one reported when several
  // fields are wrong.
  auto images = read_required_strings(value, "images");
  if (!images) return ReadError(images.error());
  in.images = std::move(*images);
  if (auto r = read_platform_and_style(value, in.platform, in.style); !r) return ReadError(r.error());
  return in;
}

std::optional<std::vector<ExtractedItem>> read_extracted_items(std::string_view answer) {
  std::string_view text = trim_ws(answer);
  // Models may wrap the array in prose or a code fence, so the slice runs from the first "[" to
  // the last "]": "Result: [{}] done" gives "[{}]". A stray bracket in the prose widens the slice,
  // which then normally fails to parse.
  const std::size_t open = text.find('[');
  const std::size_t close = text.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return std::nullopt;
  auto parsed = json_parse_record(text.substr(open, close - open + 1));
  // An empty array counts as unreadable too, so the caller reports the picture instead of passing
  // over it silently.
  if (!parsed || !parsed->is_array() || parsed->empty()) return std::nullopt;
  std::vector<ExtractedItem> items;
  items.reserve(parsed->size());
  for (const auto& v : *parsed) {
    auto item = read_item(v);
    // One bad item rejects the whole answer; the good items beside it are not returned.
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

Json batch_generate_result_to_json(const BatchGenerateResult& result) {
  Json o = Json::object();
  // Both arrays are created before their loops so that an empty list appears as [] and not as a
  // missing key.
  o["items"] = Json::array();
  for (const auto& r : result.items) o["items"].push_back(generated_reply_to_json(r));
  o["failed"] = Json::array();
  for (const auto& f : result.failed) {
    Json e = Json::object();
    e["index"] = f.index;
    e["reason"] = f.reason;
    o["failed"].push_back(std::move(e));
  }
  return o;
}

Task<Result<BatchGenerateResult>> import_screenshot_batch(DbState& state, const App& app,
                                                          const BatchImageInput& input) {
  // `state`, `app` and `input` are references held across suspensions, so the caller must keep
  // them alive until the task has finished.
  if (input.images.empty()) co_return fail(AppError::empty_input(std::string(kEmptyImagesMessage)));
  // The default replaces only an absent style; an empty string is kept as given.
  const std::string style = input.style.value_or(std::string(kDefaultStyle));
  CO_ASSIGN_OR_RETURN(GenerationSettings settings, read_generation_settings(state));
  // Chosen without any extracted value. It serves below as the second candidate, after the
  // platform read from the screenshot.
  const std::string batch_platform =
      choose_review_platform({as_view(input.platform), std::string_view(settings.default_platform)});
  const std::string batch_id = uuid_v4();

  BatchGenerateResult result;
  for (std::size_t p = 0; p < input.images.size(); ++p) {
    const std::string& shot = input.images[p];
    ChatRequest extract;
    extract.system_prompt = std::string(kExtractionSystemPrompt);
    extract.user_text = std::string(kExtractionUserText);
    extract.images = {shot};
    extract.route_mode = settings.route_mode;
    extract.providers = settings.providers;
    extract.kind = TaskKind::Vision;
    auto answer = co_await route_chat_async(extract);
    if (!answer) {
      // Ends the batch instead of noting one failure, because the same settings serve every later
      // picture.
      if (answer.error().code == ErrorCode::VisionUnsupported) co_return fail(answer.error());
      // The index is the picture's zero-based position in the input, also for the reply failures
      // below, so one picture can appear several times.
      result.failed.push_back({p, std::string(error_code_text(answer.error().code))});
      continue;
    }
    // The extraction call's tokens are not counted against the provider's budget.
    auto items = read_extracted_items(answer->text);
    if (!items) {
      result.failed.push_back({p, std::string(kUnreadableScreenshot)});
      continue;
    }

    for (const auto& item : *items) {
      const std::string text(item.raw_text ? trim_ws(*item.raw_text) : std::string_view());
      // A review without text is dropped without an entry in either list.
      if (text.empty()) continue;
      const bool stars_ok = valid_stars(item.stars);
      // Stars that fail the check do not discard the review: it is stored without stars and marked
      // pending below.
      const std::optional<double> stars = stars_ok ? item.stars : std::nullopt;
      const std::string platform = choose_review_platform(
          {as_view(item.platform), std::string_view(batch_platform), std::string_view(settings.default_platform)});
      std::optional<std::string> name;
      // A blank name is left unset; any other name is kept untrimmed.
      if (item.customer_name && !is_blank(*item.customer_name)) name = *item.customer_name;

      ReplyJob job;
      job.text = text;
      job.stars = stars;
      job.style = style;
      job.platform = platform;
      job.images = {shot};
      job.kind = TaskKind::Reply;
      job.origin = ReviewOrigin::Screenshot;
      job.batch_id = batch_id;
      // With usable stars only a short reference is stored: picture 0 of batch B gives
      // "batch:B:img:0". Without them the row keeps the picture string itself, and
      // answered_source_image below carries it as well.
      job.source_image = stars_ok ? "batch:" + batch_id + ":img:" + std::to_string(p) : shot;
      job.customer_name = name;
      job.is_pending = stars_ok ? 0 : 1;
      if (!stars_ok) job.answered_source_image = shot;

      // Kept in a named local so that the request and context live in the coroutine's frame while
      // the call below is suspended.
      const ReplyPlan plan = plan_reply(state, settings, job);
      auto outcome = co_await generate_reply_with_retries(plan.request, plan.context, app);
      if (!outcome) {
        result.failed.push_back({p, "第" + std::to_string(result.items.size() + 1) + "条生成回复失败：" +
                                        std::string(error_code_text(outcome.error().code))});
        continue;
      }
      CO_ASSIGN_OR_RETURN(auto reply, store_reply(state, job, plan, *outcome));
      result.items.push_back(std::move(reply));
    }
  }
  co_return result;
}

}  // namespace velmora
