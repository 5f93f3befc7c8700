/*
 * Puts the review workflow on top of the SQL statements of the review store: arguments are checked
 * and times worked out first, then DbState is locked and the store is called with plain values.
 * The dismissed ids are the exception, kept as one JSON array in a setting that is read, changed
 * and written back as a whole. The respond functions take finished results and turn them into
 * answers without touching the database.
 */
#include "workbench/review_flow.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/args.h"
#include "db/settings.h"
#include "util/json.h"
#include "util/saturating.h"
#include "util/stars.h"
#include "util/text.h"
#include "util/time.h"
#include "workbench/review_store.h"

namespace velmora {

namespace {

constexpr std::string_view kDismissedKey = "dismissed_reviews";

// Returns the stored value read as a JSON array of texts, or none when it is
// anything else (a leading byte-order mark included).
std::optional<std::vector<std::string>> parse_text_array(std::string_view value) {
  if (value.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto doc = json_parse(value);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(doc->size());
  for (const auto& e : *doc) {
    // One element that cannot be read as text rejects the whole array, so callers get a complete
    // list or none.
    auto s = json_to_string(e);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

bool is_review_status(std::string_view s) { return s == kStatusPending || s == kStatusHandled || s == kStatusIgnored; }

}  // namespace

Result<std::vector<ReviewRecord>> list_reviews(DbState& state, const std::optional<std::string>& status_filter) {
  auto db = state.lock();
  return select_reviews_newest_first(*db, status_filter);
}

Result<std::string> list_reviews_json(DbState& state, const std::optional<std::string>& status_filter) {
  auto db = state.lock();
  return select_reviews_json_newest_first(*db, status_filter);
}

Result<void> set_review_status(DbState& state, std::string_view id, std::string_view status) {
  // Checked before the lock is taken, so a wrong status never reaches the database.
  if (!is_review_status(status))
    return fail(AppError::invalid_input("这条评价的状态只能是「待处理 / 已处理 / 已忽略」之一"));
  const std::int64_t now = unix_now();
  const bool handled = status == kStatusHandled;
  // Only the handled status passes a time here; the other two pass none, while `now` goes along
  // separately for all three.
  const std::optional<std::int64_t> stamp = handled ? std::optional<std::int64_t>(now) : std::nullopt;
  auto db = state.lock();
  return update_review_status(*db, id, status, stamp, now);
}

Result<void> delete_review(DbState& state, std::string_view id) {
  auto db = state.lock();
  return delete_review_rows(*db, id);
}

Result<std::vector<ReviewRecord>> overdue_reviews(DbState& state, std::int64_t hours) {
  // Saturating arithmetic keeps a huge `hours` at the limit of the range instead of wrapping round
  // to a wrong threshold. For 24 hours the threshold is now - 86400 seconds.
  const std::int64_t threshold = sat_sub(unix_now(), sat_mul(hours, 3600));
  auto db = state.lock();
  return select_overdue_negative_reviews(*db, threshold);
}

Result<PendingDiff> pending_diff(DbState& state) {
  std::vector<ReviewRecord> rows;
  {
    auto db = state.lock();
    ASSIGN_OR_RETURN(rows, select_waiting_negative_reviews(*db));
  }
  PendingDiff diff;
  for (auto& r : rows) {
    // A reply of nothing but blanks counts as no reply. Rows are moved in the order read, so both
    // lists keep the order of the query.
    if (r.reply_text && !is_blank(*r.reply_text))
      diff.has_reply.push_back(std::move(r));
    else
      diff.no_reply.push_back(std::move(r));
  }
  return diff;
}

Result<void> dismiss_review(DbState& state, std::string_view id) {
  // Held from the read to the write: if it were released in between, two dismissals could start
  // from the same list and the later write would drop the other's id.
  auto db = state.lock();
  std::vector<std::string> ids;
  if (auto stored = get_config(*db, kDismissedKey)) {
    if (auto parsed = parse_text_array(*stored)) {
      // Keep the first copy of each id; the stored list may hold repeats.
      for (auto& s : *parsed)
        if (std::find(ids.begin(), ids.end(), s) == ids.end()) ids.push_back(std::move(s));
    }
  }
  // With ["a","b","a"] stored, dismissing "b" writes ["a","b"], and dismissing "c" writes
  // ["a","b","c"]. A setting that is missing or does not parse counts as an empty list, so only
  // the new id is written.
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
  return update_confirmed_review(*db, id, customer_name, stored_stars, now);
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

}  // namespace velmora
