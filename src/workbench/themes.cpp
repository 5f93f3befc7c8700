#include "workbench/themes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "chat/providers.h"
#include "chat/router.h"
#include "db/settings.h"
#include "util/json.h"
#include "util/saturating.h"
#include "util/text.h"
#include "util/time.h"
#include "workbench/theme_and_summary_prompts.h"
#include "workbench/theme_answer.h"
#include "workbench/theme_store.h"

namespace velmora {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::string_view kDefaultRouteMode = "ordered_fallback";

// What a chat feature reads before its request: the route mode and the
// enabled providers.
struct RouteSettings {
  std::string route_mode;
  std::vector<ProviderRecord> providers;
};

// Reads the route settings; the caller holds the lock.
Result<RouteSettings> read_route_settings(Database& db) {
  RouteSettings s;
  s.route_mode = get_config(db, "route_mode").value_or(std::string(kDefaultRouteMode));
  ASSIGN_OR_RETURN(s.providers, load_providers(db, true));
  return s;
}

// Returns a callable that turns an error into a DbError whose message
// starts with `prefix`.
auto with_prefix(std::string_view prefix) {
  return [prefix](const AppError& e) { return AppError::db_error(std::string(prefix) + e.message); };
}

// The untagged reviews of the window, newest first, and the route settings.
struct ThemeSelection {
  std::vector<ThemeInputReview> reviews;
  RouteSettings route;
};

Result<ThemeSelection> select_theme_work(DbState& state, std::int64_t since, std::int64_t limit) {
  ThemeSelection out;
  auto db = state.lock();
  ASSIGN_OR_RETURN_WRAP(out.reviews, select_untagged_reviews(*db, since, limit), with_prefix("fetch 失败："));
  ASSIGN_OR_RETURN(out.route, read_route_settings(*db));
  return out;
}

void write_parse_warning(const std::string& message) {
  const std::string line = "[analyze_themes] parse warning: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void emit_theme_progress(const App& app, std::string_view stage, std::int64_t current, std::int64_t total) {
  try {
    Json payload = Json::object();
    payload["stage"] = std::string(stage);
    payload["current"] = current;
    payload["total"] = total;
    app.emit("theme-progress", json_dump(payload));
  } catch (...) {
    // An event that cannot be delivered changes nothing.
  }
}

Task<Result<std::int64_t>> analyze_themes(DbState& state, const App& app, std::int64_t range_days,
                                          std::int64_t max_reviews) {
  const std::int64_t now = unix_now();
  const std::int64_t days = std::max<std::int64_t>(range_days, 1);
  const std::int64_t since = sat_sub(now, sat_mul(days, kSecondsPerDay));
  // A negative count selects nothing (SQLite would read a negative LIMIT as
  // no limit at all).
  const std::int64_t limit = std::clamp<std::int64_t>(max_reviews, 0, kMaxThemeReviews);

  CO_ASSIGN_OR_RETURN(auto selection, select_theme_work(state, since, limit));
  const auto n = static_cast<std::int64_t>(selection.reviews.size());

  emit_theme_progress(app, "fetch", n, n);
  if (n == 0) {
    emit_theme_progress(app, "done", 0, 0);
    co_return 0;
  }

  ChatRequest request;
  request.system_prompt = std::string(prompt_texts::kThemeSystemPrompt);
  request.user_text = theme_model_input(selection.reviews);
  request.route_mode = std::move(selection.route.route_mode);
  request.providers = std::move(selection.route.providers);
  request.kind = TaskKind::Themes;

  emit_theme_progress(app, "llm", 0, n);
  CO_ASSIGN_OR_RETURN(auto answer, co_await route_chat_async(request));
  emit_theme_progress(app, "store", 0, n);

  auto items = read_theme_answer(answer.text);
  if (!items) {
    write_parse_warning(items.error());
    emit_theme_progress(app, "done", 0, n);
    co_return 0;
  }

  std::int64_t count = 0;
  {
    auto db = state.lock();
    auto stored = store_themes(*db, *items, unix_now());
    if (!stored) co_return fail(with_prefix("insert 失败：")(stored.error()));
    count = *stored;
    // Usage counts only once the rows are committed; a failure to record it
    // loses no theme.
    if (answer.total_tokens != 0) (void)add_token_usage(*db, answer.provider_id, answer.total_tokens);
  }
  emit_theme_progress(app, "done", count, n);
  co_return count;
}

Task<Result<std::string>> dashboard_ai_summary(DbState& state, std::int64_t range_days, std::string_view summary_json) {
  RouteSettings route;
  {
    auto db = state.lock();
    CO_ASSIGN_OR_RETURN(route, read_route_settings(*db));
  }
  if (route.providers.empty()) co_return std::string();

  ChatRequest request;
  request.system_prompt = std::string(prompt_texts::kDashboardSummarySystemPrompt);
  request.user_text = "经营数据（近" + i64_to_string(range_days) + "天）：" + std::string(summary_json);
  request.route_mode = std::move(route.route_mode);
  request.providers = std::move(route.providers);
  request.kind = TaskKind::Summary;
  CO_ASSIGN_OR_RETURN(auto answer, co_await route_chat_async(request));
  co_return truncate_chars(trim_ws(answer.text), kSummaryMaxChars);
}

}  // namespace velmora
