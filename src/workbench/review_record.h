// ReviewRecord: a stored review as it leaves the back end, in the answers of
// the review list, the overdue list and the pending split, and as the
// "reviews" member of the data export.
//
// The record's fields, the columns of kReviewSelectList and the keys of its
// JSON object share one order. Rows are read strictly: a value of another
// storage class, or NULL in a required column, is a DbError for the whole
// read. Plain data; the functions are pure apart from stepping the statement
// they are given, which the caller owns under its DbState lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

struct ReviewRecord {
  std::string id;
  std::optional<std::string> batch_id;
  std::optional<std::string> source_image;
  std::optional<std::string> customer_name;
  std::optional<double> stars;
  std::optional<std::string> main_type;
  std::optional<std::string> sub_type;
  std::optional<double> confidence;
  std::string raw_text;
  std::optional<std::string> reply_text;
  std::optional<std::string> platform;
  std::string status;
  std::int64_t is_pending = 0;
  std::optional<std::int64_t> first_generated_at;
  std::optional<std::int64_t> handled_at;
  std::optional<std::string> model_used;
  std::int64_t tokens_used = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> updated_at;
};

// The select list of every statement that reads records; each statement
// appends its own " FROM ..." clause.
inline constexpr std::string_view kReviewSelectList =
    "SELECT id,batch_id,source_image,customer_name,stars,main_type,sub_type,confidence,raw_text,reply_text,"
    "platform,status,is_pending,first_generated_at,handled_at,model_used,tokens_used,created_at,updated_at";

// Returns the record in the current row (columns 0..18 in record order), or
// DbError naming the first column of the wrong storage class.
Result<ReviewRecord> read_review_row(const Statement& row);

// Returns the records of every remaining row of a statement that starts with
// kReviewSelectList, in row order; no partial list on failure.
Result<std::vector<ReviewRecord>> read_review_rows(Statement& stmt);

// Appends the records as one compact JSON array: "[]" when empty, each
// record an object with all nineteen keys in record order, none as null.
void serialize_review_list(const std::vector<ReviewRecord>& records, std::string& out);

// Returns the JSON array text of the records (serialize_review_list into a
// fresh text).
std::string review_list_json(const std::vector<ReviewRecord>& records);

}  // namespace velmora
