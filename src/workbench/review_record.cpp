/*
 * Turns rows of a review statement into structs and the structs into compact JSON text.
 * read_review_rows steps the statement and passes each row to read_review_row;
 * serialize_review_list later writes the records through member, which picks a put overload by the
 * field's type. Both directions go by position, so a new column has to be added to
 * kReviewSelectList, the struct, the take calls and the member calls together, and to the tables
 * in review_rows_json.cpp, whose text has to match.
 */
#include "workbench/review_record.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "util/json.h"
#include "util/text.h"

namespace velmora {

Result<ReviewRecord> read_review_row(const Statement& row) {
  ReviewRecord r;
  std::optional<AppError> err;  // the first column that could not be read
  // Once an error is held, later calls change nothing, so the lowest failing column is reported:
  // with columns 4 and 12 both bad, the error is that of column 4.
  auto take = [&err](auto&& value, auto& field) {
    if (err) return;
    if (value)
      field = std::move(*value);
    else
      err = std::move(value.error());
  };
  // Each number is a position in kReviewSelectList. Swapping two columns of one type, such as 13
  // and 14, still compiles and silently exchanges their values.
  take(row.text(0), r.id);
  take(row.opt_text(1), r.batch_id);
  take(row.opt_text(2), r.source_image);
  take(row.opt_text(3), r.customer_name);
  take(row.opt_real(4), r.stars);
  take(row.opt_text(5), r.main_type);
  take(row.opt_text(6), r.sub_type);
  take(row.opt_real(7), r.confidence);
  take(row.text(8), r.raw_text);
  take(row.opt_text(9), r.reply_text);
  take(row.opt_text(10), r.platform);
  take(row.text(11), r.status);
  take(row.int64(12), r.is_pending);
  take(row.opt_int64(13), r.first_generated_at);
  take(row.opt_int64(14), r.handled_at);
  take(row.opt_text(15), r.model_used);
  take(row.int64(16), r.tokens_used);
  take(row.int64(17), r.created_at);
  take(row.opt_int64(18), r.updated_at);
  if (err) return fail(std::move(*err));
  return r;
}

Result<std::vector<ReviewRecord>> read_review_rows(Statement& stmt) {
  std::vector<ReviewRecord> out;
  RETURN_IF_ERROR(stmt.for_each_row([&](Statement& row) -> Result<void> {
    // Returns from the lambda only; the outer RETURN_IF_ERROR then leaves before `out` is handed
    // over, dropping the rows gathered so far.
    ASSIGN_OR_RETURN(auto rec, read_review_row(row));
    out.push_back(std::move(rec));
    return {};
  }));
  return out;
}

namespace {

void put(std::string& out, const std::string& v) { json_write_string(out, v); }

void put(std::string& out, const std::optional<std::string>& v) {
  if (v)
    json_write_string(out, *v);
  else
    out += "null";
}

void put(std::string& out, std::int64_t v) {
  // The longest int64, -9223372036854775808, takes 20 characters, so to_chars can't run out of
  // room and its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void put(std::string& out, const std::optional<std::int64_t>& v) {
  if (v)
    put(out, *v);
  else
    out += "null";
}

void put(std::string& out, const std::optional<double>& v) {
  if (v)
    json_write_number(out, *v);  // null when not finite
  else
    out += "null";
}

// Appends one member: a comma unless first, the key (a fixed ASCII name with
// nothing to escape), a colon and the value.
template <typename T>
void member(std::string& out, bool first, std::string_view key, const T& value) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
  put(out, value);
}

// Returns about the bytes a record's JSON object takes: the keys and numbers
// (under 400 bytes) plus its texts, escapes aside.
std::size_t estimated_size(const ReviewRecord& r) {
  // An absent text counts as 0; its four-byte null is left to the flat 400.
  auto len = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  return 400 + r.id.size() + len(r.batch_id) + len(r.source_image) + len(r.customer_name) + len(r.main_type) +
         len(r.sub_type) + r.raw_text.size() + len(r.reply_text) + len(r.platform) + r.status.size() +
         len(r.model_used);
}

}  // namespace

void serialize_review_list(const std::vector<ReviewRecord>& records, std::string& out) {
  // One allocation up front: a long list is tens of megabytes.
  std::size_t size = out.size() + 2;
  for (const auto& r : records) size += estimated_size(r);
  // Two records with 100 bytes of text each, appended to an empty string, reserve 2 + 500 + 500 =
  // 1002 bytes. Escapes may exceed the estimate; the string then grows as usual.
  out.reserve(size);
  out += '[';
  bool first_record = true;
  for (const auto& r : records) {
    if (!first_record) out += ',';
    first_record = false;
    out += '{';
    // Only the opening member passes true; a key put ahead of it must take over that flag, or the
    // commas go wrong.
    member(out, true, "id", r.id);
    member(out, false, "batch_id", r.batch_id);
    member(out, false, "source_image", r.source_image);
    member(out, false, "customer_name", r.customer_name);
    member(out, false, "stars", r.stars);
    member(out, false, "main_type", r.main_type);
    member(out, false, "sub_type", r.sub_type);
    member(out, false, "confidence", r.confidence);
    member(out, false, "raw_text", r.raw_text);
    member(out, false, "reply_text", r.reply_text);
    member(out, false, "platform", r.platform);
    member(out, false, "status", r.status);
    member(out, false, "is_pending", r.is_pending);
    member(out, false, "first_generated_at", r.first_generated_at);
    member(out, false, "handled_at", r.handled_at);
    member(out, false, "model_used", r.model_used);
    member(out, false, "tokens_used", r.tokens_used);
    member(out, false, "created_at", r.created_at);
    member(out, false, "updated_at", r.updated_at);
    out += '}';
  }
  out += ']';
}

std::string review_list_json(const std::vector<ReviewRecord>& records) {
  std::string out;
  serialize_review_list(records, out);
  return out;
}

}  // namespace velmora
