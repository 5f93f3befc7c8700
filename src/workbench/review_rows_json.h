// The review list's answer written straight from a statement's rows: the
// fast path of the list, which at 100 000 reviews keeps each row's values as
// JSON text in huge-page buffers and writes the sorted answer once, without
// building records.
//
// Steps the statement it is given, which the caller owns under its DbState
// lock; no other state.
#pragma once

#include <optional>
#include <string>

#include "db/connection.h"

namespace velmora {

// Returns the text serialize_review_list would write for the records of
// every row of `stmt` (kReviewSelectList with no ORDER BY) sorted by
// created_at, newest first, rows of equal created_at in the order stepped:
// the order of "ORDER BY created_at DESC". Each row's values go straight
// from the statement into the text, without records. None when a step
// fails or a row does not read strictly as a record; the caller then reads
// the rows in their sorted order to report the error the reader gives.
std::optional<std::string> review_rows_json_newest_first(Statement& stmt);

}  // namespace velmora
