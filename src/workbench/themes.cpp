#include "workbench/themes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "chat/providers.h"
#include "chat/router.h"
#include "core/args.h"
#include "db/settings.h"
#include "util/json.h"
#include "util/saturating.h"
#include "util/text.h"
#include "util/time.h"
#include "workbench/analytics_prompts.h"
#include "workbench/theme_answer.h"

namespace velmora {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::string_view kDefaultRouteMode = "ordered_fallback";

constexpr std::string_view kSelectUntaggedSql =
    "SELECT r.id, r.raw_text FROM reviews r LEFT JOIN review_themes rt ON rt.review_id = r.id WHERE r.raw_text IS "
    "NOT NULL AND TRIM(r.raw_text) != '' AND r.created_at >= ?1 GROUP BY r.id HAVING COUNT(rt.theme) = 0 ORDER BY "
    "r.created_at DESC LIMIT ?2";
constexpr std::string_view kInsertThemeSql =
    "INSERT OR IGNORE INTO review_themes (review_id, theme, sentiment, created_at) VALUES (?1, ?2, ?3, ?4)";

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
  auto providers = load_providers(db, true);
  if (!providers) return fail(providers.error());
  s.providers = std::move(*providers);
  return s;
}

AppError with_prefix(std::string_view prefix, const AppError& e) {
  return AppError::db_error(std::string(prefix) + e.message);
}

// The untagged reviews of the window, newest first, and the route settings.
struct ThemeSelection {
  std::vector<ThemeInputReview> reviews;
  RouteSettings route;
};

Result<ThemeSelection> select_untagged_reviews(DbState& state, std::int64_t since, std::int64_t limit) {
  ThemeSelection out;
  auto db = state.lock();
  {
    auto st = db->prepare(kSelectUntaggedSql);
    if (!st) return fail(with_prefix("fetch 失败：", st.error()));
    st->bind(1, since).bind(2, limit);
    auto rows = st->for_each_row([&](Statement& row) -> Result<void> {
      ASSIGN_OR_RETURN(auto id, row.text(0));
      ASSIGN_OR_RETURN(auto text, row.text(1));
      out.reviews.push_back({std::move(id), std::move(text)});
      return {};
    });
    if (!rows) return fail(with_prefix("fetch 失败：", rows.error()));
  }
  auto route = read_route_settings(*db);
  if (!route) return fail(route.error());
  out.route = std::move(*route);
  return out;
}

// Inserts the themes of one answer, a (review, theme) pair once, and
// returns how many rows were written. The caller holds the transaction.
Result<std::int64_t> insert_themes(Database& db, const std::vector<LlmOut>& items, std::int64_t created_at) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kInsertThemeSql));
  std::set<std::pair<std::string_view, std::string_view>> written;
  std::int64_t count = 0;
  for (const auto& item : items) {
    for (const auto& entry : item.themes) {
      if (!written.emplace(item.review_id, entry.theme).second) continue;
      st.reset();
      st.bind(1, item.review_id).bind(2, entry.theme).bind(3, static_cast<std::int64_t>(entry.sentiment));
      st.bind(4, created_at);
      RETURN_IF_ERROR(st.run());
      ++count;
    }
  }
  return count;
}

// Stores the themes of one answer in one transaction; on an error no row of
// the run stays.
Result<std::int64_t> store_themes(Database& db, const std::vector<LlmOut>& items, std::int64_t created_at) {
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  ASSIGN_OR_RETURN(auto count, insert_themes(db, items, created_at));
  RETURN_IF_ERROR(tx.commit());
  return count;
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

  auto selection = select_untagged_reviews(state, since, limit);
  if (!selection) co_return fail(selection.error());
  const auto n = static_cast<std::int64_t>(selection->reviews.size());

  emit_theme_progress(app, "fetch", n, n);
  if (n == 0) {
    emit_theme_progress(app, "done", 0, 0);
    co_return 0;
  }

  ChatRequest request;
  request.system_prompt = std::string(prompt_texts::kThemeSystemPrompt);
  request.user_text = theme_model_input(selection->reviews);
  request.route_mode = std::move(selection->route.route_mode);
  request.providers = std::move(selection->route.providers);
  request.kind = TaskKind::Themes;

  emit_theme_progress(app, "llm", 0, n);
  auto answer = co_await route_chat_async(request);
  if (!answer) co_return fail(answer.error());
  emit_theme_progress(app, "store", 0, n);

  auto items = read_theme_answer(answer->text);
  if (!items) {
    write_parse_warning(items.error());
    emit_theme_progress(app, "done", 0, n);
    co_return 0;
  }

  std::int64_t count = 0;
  {
    auto db = state.lock();
    auto stored = store_themes(*db, *items, unix_now());
    if (!stored) co_return fail(with_prefix("insert 失败：", stored.error()));
    count = *stored;
    // Usage counts only once the rows are committed; a failure to record it
    // loses no theme.
    if (answer->total_tokens != 0) (void)add_token_usage(*db, answer->provider_id, answer->total_tokens);
  }
  emit_theme_progress(app, "done", count, n);
  co_return count;
}

Task<Result<std::string>> dashboard_ai_summary(DbState& state, std::int64_t range_days, std::string_view summary_json) {
  RouteSettings route;
  {
    auto db = state.lock();
    auto r = read_route_settings(*db);
    if (!r) co_return fail(r.error());
    route = std::move(*r);
  }
  if (route.providers.empty()) co_return std::string();

  ChatRequest request;
  request.system_prompt = std::string(prompt_texts::kDashboardSummarySystemPrompt);
  request.user_text = "经营数据（近" + i64_to_string(range_days) + "天）：" + std::string(summary_json);
  request.route_mode = std::move(route.route_mode);
  request.providers = std::move(route.providers);
  request.kind = TaskKind::Summary;
  auto answer = co_await route_chat_async(request);
  if (!answer) co_return fail(answer.error());
  co_return truncate_chars(trim_ws(answer->text), kSummaryMaxChars);
}

void register_themes_commands(CommandList& table) {
  table.push_back({"analyze_themes", RunOn::Task, nullptr, [](Args& a) -> Task<Answer> {
                     App& app = a.app();
                     auto& st = a.state();
                     auto range_days = a.integer("rangeDays");
                     auto max_reviews = a.integer("maxReviews");
                     if (a.failed()) co_return a.failure_answer();
                     co_return to_answer(co_await analyze_themes(st, app, range_days, max_reviews));
                   }});
  table.push_back({"dashboard_ai_summary", RunOn::Task, nullptr, [](Args& a) -> Task<Answer> {
                     auto& st = a.state();
                     auto range_days = a.integer("rangeDays");
                     auto summary_json = a.text("summaryJson");
                     if (a.failed()) co_return a.failure_answer();
                     co_return to_answer(co_await dashboard_ai_summary(st, range_days, summary_json));
                   }});
}

}  // namespace velmora
