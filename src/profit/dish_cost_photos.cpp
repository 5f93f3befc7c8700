/*
 * Sends a photo to a chat model told to answer with a JSON array of dishes, and turns the answer
 * into names and amounts. The photo type becomes one bool that picks both the prompt and the order
 * in which amount keys are tried, so both steps must get the same value. Reading takes two passes:
 * each element is type-checked first, then named and priced. One element of the wrong shape
 * therefore empties the whole list, while one without a name is merely dropped.
 */
#include "profit/dish_cost_photos.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <span>

#include "chat/providers.h"
#include "chat/router.h"
#include "db/settings.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora {

namespace {

constexpr std::string_view kCostSheetPrompt =
    "你是一个外卖商家助手。这张图是商家的「菜品成本表/进货单」，上面列着菜品名和对应的【食材成本】。请识别图中所有菜品，"
    "返回 JSON 数组，每个元素含：name(菜品名，字符串), cost(每份食材成本，数字)。只输出 JSON 数组本体，不要任何解释、不要 "
    "markdown 代码块、不要多余文字。";
constexpr std::string_view kMenuPrompt =
    "你是一个外卖商家助手。这张图是商家的「菜单」，上面列着菜品名和对应的【售价】。请识别图中所有菜品，返回 JSON "
    "数组，每个元素含：name(菜品名，字符串), price(每份售价，数字)。只输出 JSON 数组本体，不要任何解释、不要 markdown "
    "代码块、不要多余文字。";
constexpr std::string_view kUserText = "请按系统要求，把这张图里的菜品识别成 JSON 数组返回。";
constexpr std::string_view kDefaultRouteMode = "ordered_fallback";

constexpr std::string_view kNameKeys[] = {"name", "dish", "菜品"};
// Both orders must hold the same keys: amounts are stored by position in kCostFirst and looked up
// by text, so a key found just in kPriceFirst would never yield an amount.
constexpr std::string_view kCostFirst[] = {"cost", "成本", "price", "售价", "金额"};
constexpr std::string_view kPriceFirst[] = {"price", "售价", "cost", "成本", "金额"};

// One element as the model wrote it; none when an accepted member has the
// wrong type or is given twice (other members are never looked at).
struct RawDish {
  std::optional<std::string> names[3];
  std::optional<double> amounts[5];  // in the order of kCostFirst
};

std::optional<RawDish> read_raw(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  RawDish raw;
  for (std::size_t i = 0; i < std::size(kNameKeys); ++i) {
    const Json* v = json_object_get(e, kNameKeys[i]);
    if (!v) continue;
    auto s = deserialize_optional_string(*v);
    if (!s) return std::nullopt;
    raw.names[i] = std::move(*s);
  }
  for (std::size_t i = 0; i < std::size(kCostFirst); ++i) {
    const Json* v = json_object_get(e, kCostFirst[i]);
    if (!v) continue;
    auto n = deserialize_optional_f64(*v);
    if (!n) return std::nullopt;
    raw.amounts[i] = *n;
  }
  return raw;
}

// Maps a key back to its slot, which lets a menu try the amounts in another order than they were
// stored in.
std::optional<double> amount_of(const RawDish& raw, std::string_view key) {
  for (std::size_t i = 0; i < std::size(kCostFirst); ++i)
    if (kCostFirst[i] == key) return raw.amounts[i];
  return std::nullopt;
}

}  // namespace

bool is_menu_photo(std::string_view photo_type) { return photo_type == "menu"; }

std::string_view dish_cost_system_prompt(bool menu) { return menu ? kMenuPrompt : kCostSheetPrompt; }

std::string_view dish_cost_user_text() { return kUserText; }

std::vector<RecognizedDish> read_recognized_dishes(std::string_view answer, bool menu) {
  const std::string_view text = trim_ws(answer);
  const auto open = text.find('[');
  const auto close = text.rfind(']');
  // A ']' that comes before the first '[' would make the length below wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return {};
  auto doc = json_parse_record(text.substr(open, close - open + 1));
  if (!doc || !doc->is_array()) return {};

  std::vector<RawDish> raws;
  raws.reserve(doc->size());
  for (const auto& e : *doc) {
    auto raw = read_raw(e);
    if (!raw) return {};
    raws.push_back(std::move(*raw));
  }

  std::vector<RecognizedDish> out;
  for (const auto& raw : raws) {
    std::string name;
    // The first name present wins even when blank: {"name":"","dish":"A"} is dropped, not named A.
    for (const auto& n : raw.names) {
      if (n) {
        name = *n;
        break;
      }
    }
    const std::string trimmed(trim_ws(name));
    if (trimmed.empty()) continue;
    double amount = 0;
    // With {"cost":8,"price":20} a cost sheet yields 8 and a menu 20. A zero counts as present, so
    // later keys are not tried.
    const std::span<const std::string_view> order = menu ? std::span(kPriceFirst) : std::span(kCostFirst);
    for (std::string_view key : order) {
      if (auto a = amount_of(raw, key)) {
        amount = *a;
        break;
      }
    }
    // Negative amounts become 0. For a menu, material_cost carries the selling price.
    out.push_back(RecognizedDish{trimmed, std::max(amount, 0.0), 0});
  }
  return out;
}

Task<Result<std::vector<RecognizedDish>>> recognize_dish_cost(DbState& state, const std::string& image_b64,
                                                              std::string_view photo_type) {
  const bool menu = is_menu_photo(photo_type);
  ChatRequest request;
  {
    // The lock lives in this block so that it is released before the coroutine suspends on the
    // model call.
    auto db = state.lock();
    request.route_mode = get_config(*db, "route_mode").value_or(std::string(kDefaultRouteMode));
    CO_ASSIGN_OR_RETURN(request.providers, load_providers(*db, true));
  }
  request.system_prompt = std::string(dish_cost_system_prompt(menu));
  request.user_text = std::string(kUserText);
  request.images.push_back(image_b64);
  request.kind = TaskKind::Vision;
  CO_ASSIGN_OR_RETURN(auto answer, co_await route_chat_async(request));
  // Takes the lock afresh after the call. A failure to record the tokens is dropped, so the dishes
  // are still returned.
  if (!answer.provider_id.empty()) {
    auto db = state.lock();
    (void)add_token_usage(*db, answer.provider_id, answer.total_tokens);
  }
  co_return read_recognized_dishes(answer.text, menu);
}

}  // namespace velmora
