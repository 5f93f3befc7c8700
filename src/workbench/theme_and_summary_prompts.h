// The fixed system prompts of the two chat-model features of the review
// workbench: theme tagging of recent reviews and the one-sentence dashboard
// summary. Each lives in one constant, pinned by golden tests.
// Immutable; safe from any thread.
#pragma once

#include <string_view>

namespace velmora::prompt_texts {

// Theme tagging: ten lines joined by line feeds, none after the last (529 bytes).
extern const std::string_view kThemeSystemPrompt;
// Dashboard summary: one line (242 bytes).
extern const std::string_view kDashboardSummarySystemPrompt;

}  // namespace velmora::prompt_texts
