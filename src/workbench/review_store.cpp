/*
 * Builds and runs the SQL behind the review lists and the changes to a review. Record lists go
 * through select_reviews, which joins the shared column list to a FROM clause; the JSON list first
 * tries the row-to-text path and falls back to records when that gives nothing. Updates are single
 * statements, while deletion groups several in a transaction.
 */
#include "workbench/review_store.h"

#include <utility>

#include "workbench/review_rows_json.h"

namespace velmora {

namespace {

// Prepares `kReviewSelectList` + `from`, binds the optional ?1 and reads
// every row.
template <typename... Binds>
Result<std::vector<ReviewRecord>> select_reviews(Database& db, std::string_view from, Binds&&... binds) {
  // `from` has to begin with a space, as it directly follows the last column name.
  std::string sql(kReviewSelectList);
  sql += from;
  ASSIGN_OR_RETURN(auto stmt, db.prepare(sql));
  // The comma fold runs left to right, so the first argument becomes ?1, the next ?2; with no
  // arguments nothing is bound.
  int pos = 1;
  (stmt.bind(pos++, std::forward<Binds>(binds)), ...);
  return read_review_rows(stmt);
}

Result<void> run_one(Database& db, std::string_view sql, std::string_view id) {
  ASSIGN_OR_RETURN(auto stmt, db.prepare(sql));
  stmt.bind(1, id);
  return stmt.run();
}

// True also means the optional holds a value, so callers may dereference it after this check.
bool is_filtered(const std::optional<std::string>& status_filter) { return status_filter && !status_filter->empty(); }

}  // namespace

Result<std::vector<ReviewRecord>> select_reviews_newest_first(Database& db,
                                                              const std::optional<std::string>& status_filter) {
  if (!is_filtered(status_filter)) return select_reviews(db, " FROM reviews ORDER BY created_at DESC");
  return select_reviews(db, " FROM reviews WHERE status = ?1 ORDER BY created_at DESC", *status_filter);
}

Result<std::string> select_reviews_json_newest_first(Database& db, const std::optional<std::string>& status_filter) {
  {
    // The rows as stored, sorted in code: the same order as the statements
    // of select_reviews_newest_first, without SQLite sorting every column of
    // every row.
    std::string sql(kReviewSelectList);
    sql += is_filtered(status_filter) ? " FROM reviews WHERE status = ?1" : " FROM reviews";
    ASSIGN_OR_RETURN(auto stmt, db.prepare(sql));
    // Bound under the same condition that added ?1 to the text; without the WHERE clause there is
    // no parameter to bind.
    if (is_filtered(status_filter)) stmt.bind(1, *status_filter);
    if (auto json = review_rows_json_newest_first(stmt)) return std::move(*json);
  }
  // A row that does not read as a record, or a failed step: the records in
  // their listed order give the error of the first such row.
  ASSIGN_OR_RETURN(auto records, select_reviews_newest_first(db, status_filter));
  // Reached when the second read succeeds, for instance after a step that failed only once; the
  // list is then still answered, by way of records.
  return review_list_json(records);
}

Result<std::vector<ReviewRecord>> select_overdue_negative_reviews(Database& db, std::int64_t threshold) {
  // The comparison is strict: with a threshold of 1000, a review first generated at 999 is listed
  // and one at 1000 is not.
  return select_reviews(db,
                        " FROM reviews WHERE main_type='差' AND status='待处理' AND first_generated_at IS NOT NULL\n"
                        "AND first_generated_at < ?1 ORDER BY first_generated_at ASC",
                        threshold);
}

Result<std::vector<ReviewRecord>> select_waiting_negative_reviews(Database& db) {
  return select_reviews(db, " FROM reviews WHERE main_type='差' AND status='待处理'\nORDER BY created_at DESC");
}

Result<void> update_review_status(Database& db, std::string_view id, std::string_view status,
                                  std::optional<std::int64_t> stamp, std::int64_t now) {
  // COALESCE sees the value from before the update, so the first reply time survives. With
  // replied_at 500 and stamp 900, handled_at becomes 900 and replied_at stays 500; a later call
  // without a stamp clears handled_at and still keeps 500.
  ASSIGN_OR_RETURN(auto stmt, db.prepare("UPDATE reviews SET status = ?1, handled_at = ?2, "
                                         "replied_at = COALESCE(replied_at, ?3), updated_at = ?4 WHERE id = ?5"));
  stmt.bind(1, status).bind(2, stamp).bind(3, stamp).bind(4, now).bind(5, id);
  return stmt.run();
}

Result<void> delete_review_rows(Database& db, std::string_view id) {
  // The review itself goes last, after the rows that refer to it by review_id, an order that also
  // suits enforced foreign keys.
  static constexpr std::string_view kDeletes[] = {
      "DELETE FROM review_dimensions      WHERE review_id = ?1",
      "DELETE FROM merchant_reply_library WHERE review_id = ?1",
      "DELETE FROM internal_todo          WHERE review_id = ?1",
      "DELETE FROM generate_stats         WHERE review_id = ?1",
      "DELETE FROM reviews                WHERE id          = ?1",
  };
  // DEFERRED takes no lock yet; the first DELETE asks for the write lock, so a busy database shows
  // up there.
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db, "BEGIN DEFERRED"));
  // On an error the transaction rolls back as it goes out of scope.
  for (auto sql : kDeletes) RETURN_IF_ERROR(run_one(db, sql, id));
  return tx.commit();
}

Result<void> update_confirmed_review(Database& db, std::string_view id, const std::optional<std::string>& customer_name,
                                     std::optional<double> stars, std::int64_t now) {
  // Plain assignments: an absent name or rating replaces the stored one with NULL instead of
  // leaving it as it was.
  ASSIGN_OR_RETURN(auto stmt, db.prepare("UPDATE reviews SET customer_name = ?1, stars = ?2, is_pending = 0, "
                                         "updated_at = ?3 WHERE id = ?4"));
  stmt.bind(1, customer_name).bind(2, stars).bind(3, now).bind(4, id);
  return stmt.run();
}

}  // namespace velmora
