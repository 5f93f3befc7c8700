// The statements of the review list and of the review workflow: the lists
// of records (every review or one status, overdue and waiting negative
// reviews), the list answer written straight from the rows, and the
// updates and deletes that move a review on.
//
// Every function runs on a connection the caller has locked (DbState) and
// finalises its statements before it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "workbench/review_record.h"

namespace velmora {

// Returns every review, or those whose status equals the filter exactly
// (none or "" means no filter), newest first.
Result<std::vector<ReviewRecord>> select_reviews_newest_first(Database& db,
                                                              const std::optional<std::string>& status_filter);

// Returns the JSON array text of select_reviews_newest_first, written
// straight from the rows; on a row that does not read as a record, the
// error of the first such row in that order.
Result<std::string> select_reviews_json_newest_first(Database& db, const std::optional<std::string>& status_filter);

// Returns the negative waiting reviews whose reply was first generated
// before `threshold`, oldest first.
Result<std::vector<ReviewRecord>> select_overdue_negative_reviews(Database& db, std::int64_t threshold);

// Returns the negative waiting reviews, newest first.
Result<std::vector<ReviewRecord>> select_waiting_negative_reviews(Database& db);

// Sets a review's status, handled_at (`stamp`), the first replied_at
// (`stamp` when none) and updated_at. An unknown id is no error.
Result<void> update_review_status(Database& db, std::string_view id, std::string_view status,
                                  std::optional<std::int64_t> stamp, std::int64_t now);

// Deletes a review and its dimension, reply-library, to-do and statistics
// rows in one transaction; nothing is deleted on failure.
Result<void> delete_review_rows(Database& db, std::string_view id);

// Stores a confirmed customer name and star rating and clears is_pending.
Result<void> update_confirmed_review(Database& db, std::string_view id, const std::optional<std::string>& customer_name,
                                     std::optional<double> stars, std::int64_t now);

}  // namespace velmora
