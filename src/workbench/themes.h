// The two chat-model features of the review workbench: theme tagging of the
// recent reviews that have no theme yet (analyze_themes, with
// "theme-progress" events to the page) and the one-sentence summary above
// the dashboard (dashboard_ai_summary).
//
// Both run as tasks on a worker thread. They lock DbState only around their
// statements and never while the model works; theme tagging stores its rows
// in one transaction and records the model's token usage only after that
// transaction has committed. The summary writes nothing, not even usage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/command_table.h"
#include "core/error.h"

namespace velmora {

// Most reviews one theme-tagging run sends to the model.
inline constexpr std::int64_t kMaxThemeReviews = 100;
// Longest dashboard summary, in characters.
inline constexpr std::size_t kSummaryMaxChars = 30;

// Sends one "theme-progress" event {stage, current, total}; a failure to
// send is ignored.
void emit_theme_progress(const App& app, std::string_view stage, std::int64_t current, std::int64_t total);

// Tags the untagged reviews of the last range_days days (at least 1), the
// newest max_reviews of them (at most 100; none for 0 or less), and returns
// the number of theme rows stored. An answer that cannot be read stores
// nothing, writes one warning line to standard error and returns 0.
Task<Result<std::int64_t>> analyze_themes(DbState& state, const App& app, std::int64_t range_days,
                                          std::int64_t max_reviews);

// Returns the model's one-sentence summary of the period, trimmed and cut to
// 30 characters, or the empty text when no provider is enabled.
Task<Result<std::string>> dashboard_ai_summary(DbState& state, std::int64_t range_days, std::string_view summary_json);

}  // namespace velmora
