// The workbench's commands: the review list and its workflow, the
// dashboards and statistics, theme tagging and the dashboard summary.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/command_rows.h"
#include "util/json.h"
#include "workbench/dashboard.h"
#include "workbench/review_flow.h"
#include "workbench/themes.h"
#include "workbench/word_counts.h"

namespace velmora {

namespace {

// The text from list_reviews_json goes into the answer unchanged, with no Json value built here; a
// failure becomes an error answer instead.
Answer list_reviews_answer(DbState& st, const std::optional<std::string>& filter) {
  auto json = list_reviews_json(st, filter);
  if (!json) return answer_error(json.error());
  return Answer{true, std::move(*json)};
}

Answer overdue_reviews_answer(DbState& st, std::int64_t hours) {
  return respond_with_review_list(overdue_reviews(st, hours));
}

Answer pending_diff_answer(DbState& st) { return respond_with_pending_diff(pending_diff(st)); }

// Has no error branch, because get_dismissed hands back a plain sequence. Its order is kept, and
// an empty one is answered as an empty array.
Answer dismissed_answer(DbState& st) {
  Json arr = Json::array();
  for (auto& s : get_dismissed(st)) arr.push_back(std::move(s));
  return answer_json(arr);
}

// Shared by both dashboard commands, so a day count and an explicit range are answered with the
// same record and the same error form.
Answer respond_with_dashboard_stats(const Result<DashboardStats>& r) {
  if (!r) return answer_error(r.error());
  return Answer{true, dashboard_stats_json(*r)};
}

Answer dashboard_answer(DbState& st, std::int64_t days) { return respond_with_dashboard_stats(dashboard(st, days)); }

Answer dashboard_range_answer(DbState& st, std::int64_t start, std::int64_t end) {
  return respond_with_dashboard_stats(dashboard_range(st, start, end));
}

Answer dimension_detail_answer(DbState& st, const std::string& dimension, std::int64_t days) {
  return list_answer(dashboard_dimension_detail(st, dimension, days), [](const SubTypeCount& c) {
    Json o = Json::object();
    o["sub_type"] = c.sub_type;
    o["count"] = c.count;
    return o;
  });
}

// Each row is a two-element array, the word before its number, as in ["slow", 4], and not an
// object with keys.
Answer word_freq_answer(DbState& st, std::int64_t days, const std::string& polarity) {
  return list_answer(word_freq(st, days, polarity),
                     [](const WordCount& w) { return Json::array({w.first, w.second}); });
}

// Wraps a plain double in a Result that never holds an error, so the -1.0 for a window without
// replies reaches the caller as an ordinary value.
Result<double> first_pass_rate_result(DbState& st, std::int64_t days) { return first_pass_rate(st, days); }

// An empty optional becomes a successful Result holding nothing; it is not turned into an error.
Result<std::optional<double>> benchmark_summary_result(DbState& st, const std::string& category) {
  return benchmark_summary(st, category);
}

// Takes app before state to match the descriptors in register_themes_commands and swaps them for
// analyze_themes. It is no coroutine itself: it passes on the task that analyze_themes returns.
Task<Result<std::int64_t>> analyze_themes_task(App& app, DbState& st, std::int64_t range_days,
                                               std::int64_t max_reviews) {
  return analyze_themes(st, app, range_days, max_reviews);
}

}  // namespace

// Each entry ties a command name to a function and to descriptors that stand in the order of that
// function's parameters, so a changed signature needs its entry changed too. Functions whose
// result needs no reshaping are registered directly; the others go through the adapters above.
void register_workbench_commands(CommandList& table) {
  using OptText = std::optional<std::string>;
  table.push_back(command("list_reviews", list_reviews_answer, state_arg, arg<OptText>("statusFilter")));
  table.push_back(
      command("set_review_status", set_review_status, state_arg, arg<std::string>("id"), arg<std::string>("status")));
  table.push_back(command("delete_review", delete_review, state_arg, arg<std::string>("id")));
  table.push_back(command("overdue_reviews", overdue_reviews_answer, state_arg, arg<std::int64_t>("hours")));
  table.push_back(command("pending_diff", pending_diff_answer, state_arg));
  table.push_back(command("get_dismissed", dismissed_answer, state_arg));
  table.push_back(command("dismiss_review", dismiss_review, state_arg, arg<std::string>("id")));
  table.push_back(command("confirm_pending", confirm_pending, state_arg, arg<std::string>("id"),
                          arg<OptText>("customerName"), arg<std::optional<double>>("stars")));
}

void register_analytics_commands(CommandList& table) {
  table.push_back(command("dashboard", dashboard_answer, state_arg, arg<std::int64_t>("rangeDays")));
  // Both descriptors are 64-bit integers, so the compiler can't catch a swap; exchanged, every
  // range of non-zero length would be refused as ending before it starts.
  table.push_back(command("dashboard_range", dashboard_range_answer, state_arg, arg<std::int64_t>("startTs"),
                          arg<std::int64_t>("endTs")));
  table.push_back(command("dashboard_dimension_detail", dimension_detail_answer, state_arg,
                          arg<std::string>("dimension"), arg<std::int64_t>("rangeDays")));
  table.push_back(
      command("word_freq", word_freq_answer, state_arg, arg<std::int64_t>("rangeDays"), arg<std::string>("polarity")));
  table.push_back(command("first_pass_rate", first_pass_rate_result, state_arg, arg<std::int64_t>("rangeDays")));
  table.push_back(command("benchmark_summary", benchmark_summary_result, state_arg, arg<std::string>("category")));
}

// These entries use task() where the other two functions use command(), since analyze_themes_task
// returns a Task and not a finished answer.
void register_themes_commands(CommandList& table) {
  table.push_back(task("analyze_themes", analyze_themes_task, app_arg, state_arg, arg<std::int64_t>("rangeDays"),
                       arg<std::int64_t>("maxReviews")));
  table.push_back(task("dashboard_ai_summary", dashboard_ai_summary, state_arg, arg<std::int64_t>("rangeDays"),
                       arg<std::string>("summaryJson")));
}

}  // namespace velmora
