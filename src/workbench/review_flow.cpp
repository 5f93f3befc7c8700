#include "workbench/review_flow.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/args.h"
#include "core/command_rows.h"
#include "db/settings.h"
#include "util/json.h"
#include "util/saturating.h"
#include "util/stars.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora {

namespace {

constexpr std::string_view kDismissedKey = "dismissed_reviews";

// Prepares `kReviewSelectList` + `from`, binds the optional ?1 and reads
// every row.
template <typename... Binds>
Result<std::vector<ReviewRecord>> select_reviews(Database& db, std::string_view from, Binds&&... binds) {
  std::string sql(kReviewSelectList);
  sql += from;
  ASSIGN_OR_RETURN(auto stmt, db.prepare(sql));
  int pos = 1;
  (stmt.bind(pos++, std::forward<Binds>(binds)), ...);
  return read_review_rows(stmt);
}

// Returns the stored value read as a JSON array of texts, or none when it is
// anything else (a leading byte-order mark included).
std::optional<std::vector<std::string>> parse_text_array(std::string_view value) {
  if (value.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto doc = json_parse(value);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(doc->size());
  for (const auto& e : *doc) {
    auto s = json_to_string(e);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

bool is_review_status(std::string_view s) { return s == kStatusPending || s == kStatusHandled || s == kStatusIgnored; }

Result<void> run_one(Database& db, std::string_view sql, std::string_view id) {
  ASSIGN_OR_RETURN(auto stmt, db.prepare(sql));
  stmt.bind(1, id);
  return stmt.run();
}

}  // namespace

namespace {

bool is_filtered(const std::optional<std::string>& status_filter) { return status_filter && !status_filter->empty(); }

Result<std::vector<ReviewRecord>> list_reviews_locked(Database& db, const std::optional<std::string>& status_filter) {
  if (!is_filtered(status_filter)) return select_reviews(db, " FROM reviews ORDER BY created_at DESC");
  return select_reviews(db, " FROM reviews WHERE status = ?1 ORDER BY created_at DESC", *status_filter);
}

}  // namespace

Result<std::vector<ReviewRecord>> list_reviews(DbState& state, const std::optional<std::string>& status_filter) {
  auto db = state.lock();
  return list_reviews_locked(*db, status_filter);
}

Result<std::string> list_reviews_json(DbState& state, const std::optional<std::string>& status_filter) {
  auto db = state.lock();
  {
    // The rows as stored, sorted in code: the same order as the statements
    // of list_reviews, without SQLite sorting every column of every row.
    std::string sql(kReviewSelectList);
    sql += is_filtered(status_filter) ? " FROM reviews WHERE status = ?1" : " FROM reviews";
    ASSIGN_OR_RETURN(auto stmt, db->prepare(sql));
    if (is_filtered(status_filter)) stmt.bind(1, *status_filter);
    if (auto json = review_rows_json_newest_first(stmt)) return std::move(*json);
  }
  // A row that does not read as a record, or a failed step: the records in
  // their listed order give the error of the first such row.
  ASSIGN_OR_RETURN(auto records, list_reviews_locked(*db, status_filter));
  return review_list_json(records);
}

Result<void> set_review_status(DbState& state, std::string_view id, std::string_view status) {
  if (!is_review_status(status))
    return fail(AppError::invalid_input("这条评价的状态只能是「待处理 / 已处理 / 已忽略」之一"));
  const std::int64_t now = unix_now();
  const bool handled = status == kStatusHandled;
  const std::optional<std::int64_t> stamp = handled ? std::optional<std::int64_t>(now) : std::nullopt;
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto stmt, db->prepare("UPDATE reviews SET status = ?1, handled_at = ?2, "
                                          "replied_at = COALESCE(replied_at, ?3), updated_at = ?4 WHERE id = ?5"));
  stmt.bind(1, status).bind(2, stamp).bind(3, stamp).bind(4, now).bind(5, id);
  return stmt.run();
}

Result<void> delete_review(DbState& state, std::string_view id) {
  static constexpr std::string_view kDeletes[] = {
      "DELETE FROM review_dimensions      WHERE review_id = ?1",
      "DELETE FROM merchant_reply_library WHERE review_id = ?1",
      "DELETE FROM internal_todo          WHERE review_id = ?1",
      "DELETE FROM generate_stats         WHERE review_id = ?1",
      "DELETE FROM reviews                WHERE id          = ?1",
  };
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(*db, "BEGIN DEFERRED"));
  // On an error the transaction rolls back as it goes out of scope.
  for (auto sql : kDeletes) RETURN_IF_ERROR(run_one(*db, sql, id));
  return tx.commit();
}

Result<std::vector<ReviewRecord>> overdue_reviews(DbState& state, std::int64_t hours) {
  const std::int64_t threshold = sat_sub(unix_now(), sat_mul(hours, 3600));
  auto db = state.lock();
  return select_reviews(*db,
                        " FROM reviews WHERE main_type='差' AND status='待处理' AND first_generated_at IS NOT NULL\n"
                        "AND first_generated_at < ?1 ORDER BY first_generated_at ASC",
                        threshold);
}

Result<PendingDiff> pending_diff(DbState& state) {
  Result<std::vector<ReviewRecord>> rows;
  {
    auto db = state.lock();
    rows = select_reviews(*db, " FROM reviews WHERE main_type='差' AND status='待处理'\nORDER BY created_at DESC");
  }
  if (!rows) return fail(std::move(rows.error()));
  PendingDiff diff;
  for (auto& r : *rows) {
    if (r.reply_text && !is_blank(*r.reply_text))
      diff.has_reply.push_back(std::move(r));
    else
      diff.no_reply.push_back(std::move(r));
  }
  return diff;
}

Result<void> dismiss_review(DbState& state, std::string_view id) {
  auto db = state.lock();
  std::vector<std::string> ids;
  if (auto stored = get_config(*db, kDismissedKey)) {
    if (auto parsed = parse_text_array(*stored)) {
      // Keep the first copy of each id; the stored list may hold repeats.
      for (auto& s : *parsed)
        if (std::find(ids.begin(), ids.end(), s) == ids.end()) ids.push_back(std::move(s));
    }
  }
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
  Json arr = Json::array();
  for (auto& s : ids) arr.push_back(std::move(s));
  return set_config(*db, kDismissedKey, json_dump(arr));
}

std::vector<std::string> get_dismissed(DbState& state) {
  std::string value;
  {
    auto db = state.lock();
    value = get_config(*db, kDismissedKey).value_or(std::string());
  }
  if (is_blank(value)) return {};
  return parse_text_array(value).value_or(std::vector<std::string>{});
}

Result<void> confirm_pending(DbState& state, std::string_view id, const std::optional<std::string>& customer_name,
                             std::optional<double> stars) {
  const std::optional<double> stored_stars = stars && valid_stars(*stars) ? stars : std::nullopt;
  const std::int64_t now = unix_now();
  auto db = state.lock();
  ASSIGN_OR_RETURN(auto stmt, db->prepare("UPDATE reviews SET customer_name = ?1, stars = ?2, is_pending = 0, "
                                          "updated_at = ?3 WHERE id = ?4"));
  stmt.bind(1, customer_name).bind(2, stored_stars).bind(3, now).bind(4, id);
  return stmt.run();
}

Answer respond_with_review_list(const Result<std::vector<ReviewRecord>>& result) {
  if (!result) return answer_error(result.error());
  return Answer{true, review_list_json(*result)};
}

Answer respond_with_pending_diff(const Result<PendingDiff>& result) {
  if (!result) return answer_error(result.error());
  Answer a{true, "{\"has_reply\":"};
  serialize_review_list(result->has_reply, a.json);
  a.json += ",\"no_reply\":";
  serialize_review_list(result->no_reply, a.json);
  a.json += '}';
  return a;
}

namespace {

Answer list_reviews_answer(DbState& st, const std::optional<std::string>& filter) {
  auto json = list_reviews_json(st, filter);
  if (!json) return answer_error(json.error());
  return Answer{true, std::move(*json)};
}

Answer overdue_reviews_answer(DbState& st, std::int64_t hours) {
  return respond_with_review_list(overdue_reviews(st, hours));
}

Answer pending_diff_answer(DbState& st) { return respond_with_pending_diff(pending_diff(st)); }

Answer dismissed_answer(DbState& st) {
  Json arr = Json::array();
  for (auto& s : get_dismissed(st)) arr.push_back(std::move(s));
  return answer_json(arr);
}

}  // namespace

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

}  // namespace velmora
