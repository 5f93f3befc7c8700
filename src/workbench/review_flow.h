// The review workbench: the review list and the workflow that moves a stored
// review on after its reply was generated (handled or ignored, deleted with
// its dependent rows, pending and overdue negative reviews, the dismissed
// list, confirmation of an uncertain name and star rating).
//
// Every body locks DbState only around its own statements and reads the
// clock (unix_now) at most once. Answers are built after the lock is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/error.h"
#include "core/handler.h"
#include "workbench/review_record.h"

namespace velmora {

inline constexpr std::string_view kStatusPending = "待处理";
inline constexpr std::string_view kStatusHandled = "已处理";
inline constexpr std::string_view kStatusIgnored = "已忽略";

// The negative reviews still waiting, split by whether a reply is there.
struct PendingDiff {
  std::vector<ReviewRecord> has_reply;
  std::vector<ReviewRecord> no_reply;
};

// Returns every review, or those whose status equals the filter exactly
// (none or "" means no filter), newest first.
Result<std::vector<ReviewRecord>> list_reviews(DbState& state, const std::optional<std::string>& status_filter);
// Returns the answer text of list_reviews: respond_with_review_list of the
// same list, written straight from the rows.
Result<std::string> list_reviews_json(DbState& state, const std::optional<std::string>& status_filter);

// Sets a review's status (one of the three, byte for byte); stamps handled_at,
// the first replied_at and updated_at. An unknown id is no error.
Result<void> set_review_status(DbState& state, std::string_view id, std::string_view status);

// Deletes a review and its dimension, reply-library, to-do and statistics
// rows in one transaction; nothing is deleted on failure.
Result<void> delete_review(DbState& state, std::string_view id);

// Returns the negative waiting reviews whose reply was generated more than
// `hours` hours ago, oldest first.
Result<std::vector<ReviewRecord>> overdue_reviews(DbState& state, std::int64_t hours);

// Returns the negative waiting reviews, newest first, split by reply.
Result<PendingDiff> pending_diff(DbState& state);

// Adds an id to the dismissed list (the setting dismissed_reviews).
Result<void> dismiss_review(DbState& state, std::string_view id);

// Returns the dismissed ids in stored order; [] when unset or unreadable.
std::vector<std::string> get_dismissed(DbState& state);

// Stores a confirmed customer name and star rating (invalid stars store
// NULL) and clears is_pending. Fails only on database errors.
Result<void> confirm_pending(DbState& state, std::string_view id, const std::optional<std::string>& customer_name,
                             std::optional<double> stars);

// The answer of a review list: its JSON array, or the error.
Answer respond_with_review_list(const Result<std::vector<ReviewRecord>>& result);
// The answer of pending_diff: {"has_reply":[...],"no_reply":[...]}, or the error.
Answer respond_with_pending_diff(const Result<PendingDiff>& result);

}  // namespace velmora
