// The statements of theme tagging: the recent reviews that have no theme
// yet, and the theme rows of one model answer.
//
// Every function runs on a connection the caller has locked (DbState).
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "workbench/theme_answer.h"

namespace velmora {

// Returns the reviews created since `since` with a non-blank text and no
// theme row, newest first, at most `limit` of them.
Result<std::vector<ThemeInputReview>> select_untagged_reviews(Database& db, std::int64_t since, std::int64_t limit);

// Stores the themes of one answer in one transaction, a (review, theme) pair
// once, and returns how many rows were written; on an error no row stays.
Result<std::int64_t> store_themes(Database& db, const std::vector<LlmOut>& items, std::int64_t created_at);

}  // namespace velmora
