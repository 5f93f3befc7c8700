#include "replies/screenshot_intake.h"

#include <nlohmann/json.hpp>

#include "chat/router.h"
#include "core/args.h"
#include "core/command_table.h"
#include "replies/classifier.h"
#include "replies/generation.h"
#include "replies/reply_length.h"
#include "replies/reply_prompt.h"
#include "replies/review_import.h"
#include "util/stars.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

const std::string_view kExtractionSystemPrompt =
    "你是一个外卖商家助手，专门从「顾客评价截图」里抽取评价。下面会发来一张外卖平台（美团/饿了么/大众点评/抖音外卖）的截图，"
    "里面可能有一条或多条顾客评价。请识别每一条评价，返回一个 JSON 数组，数组里每个对象包含：- \"customer_name\"："
    "顾客昵称，没有就填 \"\"；- \"stars\"：星级 1~5，支持 0.5 步进（如 1.5、2.5），看不清就填 null；- \"platform\"："
    "平台名，从 美团/饿了么/大众点评/抖音外卖/其他 里选一个，推测不到填 \"其他\"；- \"raw_text\"：评价正文，尽量原样提取，"
    "去掉多余换行和空格。只输出 JSON 数组本身，不要任何解释、不要加 ```json 代码块标记、不要输出数组以外的内容。";

const std::string_view kExtractionUserText = "请按系统要求，把这张截图里的所有顾客评价抽成 JSON 数组返回。";

namespace {

const std::string_view kInsertImageReviewSql =
    "INSERT INTO reviews (id, batch_id, source_image, customer_name, stars, main_type, sub_type, emotion,\n"
    "                 type_conflict, raw_text, reply_text, platform, status, is_pending,\n"
    "                 first_generated_at, model_used, tokens_used, created_at)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,'待处理',?13,?14,?15,?16,?17)";

constexpr std::string_view kDefaultStyle = "诚恳";
constexpr std::string_view kEmptyImagesMessage = "先放一条评价进来哦";
constexpr std::string_view kUnreadableScreenshot = "这张图没认出评价，换张清楚点的再来";
constexpr float kReplyTemperature = 0.7f;
constexpr float kReplyTopP = 0.9f;

using ReadError = std::unexpected<std::string>;

std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::expected<ExtractedItem, std::string> read_item(const Json& value) {
  if (!value.is_object()) return ReadError("not an object");
  ExtractedItem item;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "customer_name" || key == "platform" || key == "raw_text") {
      auto s = deserialize_optional_string(it.value());
      if (!s) return ReadError(s.error());
      (key == "customer_name" ? item.customer_name : key == "platform" ? item.platform : item.raw_text) = *s;
    } else if (key == "stars") {
      auto f = deserialize_optional_f64(it.value());
      if (!f) return ReadError(f.error());
      item.stars = *f;
    }
  }
  return item;
}

struct StoredImageReview {
  std::string id;
  std::string batch_id;
  std::string source_image;
  std::optional<std::string> customer_name;
  std::optional<double> stars;
  ReviewClassification cls;
  std::string raw_text;
  std::string platform;
  std::int64_t pending = 0;
  std::int64_t now = 0;
};

Result<void> insert_image_review(Database& db, const StoredImageReview& r, const GenerationOutcome& outcome) {
  auto st = db.prepare(kInsertImageReviewSql);
  if (!st) return fail(st.error());
  st->bind(1, r.id).bind(2, r.batch_id).bind(3, r.source_image).bind(4, r.customer_name).bind(5, r.stars);
  st->bind(6, r.cls.main_type).bind(7, r.cls.sub_type).bind(8, emotion_stored_value(r.cls.emotion));
  st->bind(9, emotion_type_conflict(r.cls.emotion)).bind(10, r.raw_text).bind(11, outcome.reply_text);
  st->bind(12, r.platform).bind(13, r.pending);
  st->bind(14, r.cls.main_type == "差" ? std::optional<std::int64_t>(r.now) : std::nullopt);
  st->bind(15, outcome.provider_id).bind(16, outcome.tokens).bind(17, r.now);
  return st->run();
}

// The review row, its token usage and its dependent rows in one
// transaction, as for typed reviews: an error leaves nothing of this review.
Result<void> store_image_review(Database& db, const StoredImageReview& r, const GenerationOutcome& outcome) {
  auto tx = Transaction::begin(db);
  if (!tx) return fail(tx.error());
  RETURN_IF_ERROR(insert_image_review(db, r, outcome));
  RETURN_IF_ERROR(add_token_usage(db, outcome.provider_id, outcome.tokens));
  RETURN_IF_ERROR(insert_review_dimensions(db, r.id, r.cls.sub_type));
  RETURN_IF_ERROR(insert_internal_todos(db, r.id, outcome.isolated));
  RETURN_IF_ERROR(insert_stats_ignoring_failure(db, r.id, outcome));
  return tx->commit();
}

}  // namespace

std::string_view error_code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::NoProvider: return "还没接好能写回复的 AI，先去【设置】里填一下钥匙";
    case ErrorCode::ProviderTimeout: return "AI 回复有点慢，请重试";
    case ErrorCode::Provider401: return "钥匙不对，去【设置】里重新填一下";
    case ErrorCode::Provider429: return "用得太快了，稍等几秒再试";
    case ErrorCode::Provider5xx: return "AI 那边有点卡，马上再试一次";
    case ErrorCode::EmptyAnswer:
      return "AI 没给最终答案（可能只返回了思考过程，或内容被审核拦截）。建议：到【设置】换一家非思考型供应商，"
             "或把其它模型优先级调高先顶上。";
    case ErrorCode::VisionUnsupported: return "这功能需要能看图的小模型，去【设置】开一个支持图画的";
    case ErrorCode::AllFailed: return "几个 AI 都试了没成功，过会儿再试";
    case ErrorCode::BadSignature: return "这个包不对，可能被改坏了，请重新下载一个";
    case ErrorCode::AppTooOld: return "这个包要新版本才能用，先升级一下软件";
    case ErrorCode::EmptyInput: return "先放一条评价进来哦";
    case ErrorCode::InvalidInput: return "这个操作不对哦";
    case ErrorCode::DbError: return "数据读写出了点小问题，稍后再试";
    case ErrorCode::ParseError: return "这个表格不对，把平台导出的表格拖进来就行";
    case ErrorCode::IoError: return "文件读写出了点问题，稍后再试";
    case ErrorCode::NotFound: return "找不到这条数据了，可能已被删除";
    case ErrorCode::Unknown: return "出了点小问题，稍后再试";
  }
  return "出了点小问题，稍后再试";
}

std::expected<BatchImageInput, std::string> deserialize_batch_image_input(const Json& value) {
  if (!value.is_object())
    return ReadError("invalid type: " + json_describe(value) + ", expected struct BatchImageInput");
  BatchImageInput in;
  auto images = read_required_strings(value, "images");
  if (!images) return ReadError(images.error());
  in.images = std::move(*images);
  if (auto r = read_platform_and_style(value, in.platform, in.style); !r) return ReadError(r.error());
  return in;
}

std::optional<std::vector<ExtractedItem>> read_extracted_items(std::string_view answer) {
  std::string_view text = trim_ws(answer);
  const std::size_t open = text.find('[');
  const std::size_t close = text.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return std::nullopt;
  auto parsed = json_parse_record(text.substr(open, close - open + 1));
  if (!parsed || !parsed->is_array() || parsed->empty()) return std::nullopt;
  std::vector<ExtractedItem> items;
  items.reserve(parsed->size());
  for (const auto& v : *parsed) {
    auto item = read_item(v);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

Json batch_generate_result_to_json(const BatchGenerateResult& result) {
  Json o = Json::object();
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
  if (input.images.empty()) co_return fail(AppError::empty_input(std::string(kEmptyImagesMessage)));
  const std::string style = input.style.value_or(std::string(kDefaultStyle));
  CO_ASSIGN_OR_RETURN(GenerationSettings settings, read_generation_settings(state));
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
      if (answer.error().code == ErrorCode::VisionUnsupported) co_return fail(answer.error());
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
      if (text.empty()) continue;
      const bool stars_ok = valid_stars(item.stars);
      const std::optional<double> stars = stars_ok ? item.stars : std::nullopt;
      const std::string platform = choose_review_platform(
          {as_view(item.platform), std::string_view(batch_platform), std::string_view(settings.default_platform)});
      std::optional<std::string> name;
      if (item.customer_name && !is_blank(*item.customer_name)) name = *item.customer_name;

      ReviewClassification cls = ReviewRuleClassifier::classify(text, stars);
      ChatRequest request;
      {
        auto db = state.lock();
        request.system_prompt = build_reply_system_prompt(*db, cls.main_type, cls.emotion, style, platform, settings.kb,
                                                          "");
      }
      request.user_text = build_reply_user_prompt(stars, platform, text);
      std::optional<std::uint64_t> length_override;
      {
        auto db = state.lock();
        length_override = read_length_override(*db, cls.main_type);
      }
      const std::uint64_t cap = reply_length_cap(cls.main_type, length_override);
      request.sampling = SamplingParams{kReplyTemperature, reply_token_limit(cap), kReplyTopP};
      request.images = {shot};
      request.route_mode = settings.route_mode;
      request.providers = settings.providers;
      request.kind = TaskKind::Reply;

      ReplyCheckContext context;
      context.main_type = cls.main_type;
      context.emotion = cls.emotion;
      context.length_override = length_override;
      context.anchors = normalize_for_similarity(text);
      context.comp_rules = settings.kb.comp;

      auto outcome = co_await generate_reply_with_retries(request, context, app);
      if (!outcome) {
        result.failed.push_back({p, "第" + std::to_string(result.items.size() + 1) + "条生成回复失败：" +
                                        std::string(error_code_text(outcome.error().code))});
        continue;
      }

      StoredImageReview row;
      row.id = uuid_v4();
      row.batch_id = batch_id;
      row.source_image = stars_ok ? "batch:" + batch_id + ":img:" + std::to_string(p) : shot;
      row.customer_name = name;
      row.stars = stars;
      row.cls = cls;
      row.raw_text = text;
      row.platform = platform;
      row.pending = stars_ok ? 0 : 1;
      row.now = unix_now();
      {
        auto db = state.lock();
        CO_RETURN_IF_ERROR(store_image_review(*db, row, *outcome));
      }

      GeneratedReply reply;
      reply.id = row.id;
      reply.reply_text = outcome->reply_text;
      reply.main_type = cls.main_type;
      reply.sub_type = cls.sub_type;
      reply.stars = stars;
      reply.style = style;
      reply.platform = platform;
      reply.model_used = outcome->provider_id;
      reply.tokens_used = outcome->tokens;
      reply.is_pending = row.pending;
      reply.customer_name = name;
      reply.raw_text = text;
      if (!stars_ok) reply.source_image = shot;
      reply.quality_warning = outcome->quality_warning;
      result.items.push_back(std::move(reply));
    }
  }
  co_return result;
}

void register_review_intake_commands(CommandList& table) {
  table.push_back({"generate_batch_image", RunOn::Task, nullptr, [](Args& a) -> Task<Answer> {
                     auto& st = a.state();
                     auto input = a.record<BatchImageInput>("input", deserialize_batch_image_input);
                     if (a.failed()) co_return a.failure_answer();
                     auto r = co_await import_screenshot_batch(st, a.app(), input);
                     co_return r ? answer_json(batch_generate_result_to_json(*r)) : answer_error(r.error());
                   }});
  table.push_back({"import_excel", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto path = a.text("path");
                     if (a.failed()) return a.failure_answer();
                     auto r = import_review_file(st, path);
                     return r ? answer_json(review_import_result_to_json(*r)) : answer_error(r.error());
                   }});
}

}  // namespace velmora
