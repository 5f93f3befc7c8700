/*
 * Holds the database side of theme tagging. select_untagged_reviews picks the input for one model
 * request, and store_themes later writes what the model answered through insert_themes, inside one
 * transaction. A review that gains a theme row here no longer matches the selection, so later runs
 * move on to others.
 */
#include "workbench/theme_store.h"

#include <set>
#include <string_view>
#include <utility>

namespace velmora {

namespace {

// The LEFT JOIN keeps a review without theme rows as one row with a NULL theme, which
// COUNT(rt.theme) does not count; that is how 0 finds the untagged ones.
constexpr std::string_view kSelectUntaggedSql =
    "SELECT r.id, r.raw_text FROM reviews r LEFT JOIN review_themes rt ON rt.review_id = r.id WHERE r.raw_text IS "
    "NOT NULL AND TRIM(r.raw_text) != '' AND r.created_at >= ?1 GROUP BY r.id HAVING COUNT(rt.theme) = 0 ORDER BY "
    "r.created_at DESC LIMIT ?2";
constexpr std::string_view kInsertThemeSql =
    "INSERT OR IGNORE INTO review_themes (review_id, theme, sentiment, created_at) VALUES (?1, ?2, ?3, ?4)";

// Inserts the themes of one answer, a (review, theme) pair once, and
// returns how many rows were written. The caller holds the transaction.
Result<std::int64_t> insert_themes(Database& db, const std::vector<LlmOut>& items, std::int64_t created_at) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kInsertThemeSql));
  // The views point into items, which outlives the set. The first entry of a repeated pair wins,
  // so a later one with another sentiment is dropped.
  std::set<std::pair<std::string_view, std::string_view>> written;
  std::int64_t count = 0;
  for (const auto& item : items) {
    for (const auto& entry : item.themes) {
      if (!written.emplace(item.review_id, entry.theme).second) continue;
      st.reset();
      st.bind(1, item.review_id).bind(2, entry.theme).bind(3, static_cast<std::int64_t>(entry.sentiment));
      st.bind(4, created_at);
      RETURN_IF_ERROR(st.run());
      ++count;
    }
  }
  return count;
}

}  // namespace

Result<std::int64_t> store_themes(Database& db, const std::vector<LlmOut>& items, std::int64_t created_at) {
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  ASSIGN_OR_RETURN(auto count, insert_themes(db, items, created_at));
  RETURN_IF_ERROR(tx.commit());
  return count;
}

Result<std::vector<ThemeInputReview>> select_untagged_reviews(Database& db, std::int64_t since, std::int64_t limit) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kSelectUntaggedSql));
  st.bind(1, since).bind(2, limit);
  std::vector<ThemeInputReview> out;
  RETURN_IF_ERROR(st.for_each_row([&](Statement& row) -> Result<void> {
    ASSIGN_OR_RETURN(auto id, row.text(0));
    ASSIGN_OR_RETURN(auto text, row.text(1));
    out.push_back({std::move(id), std::move(text)});
    return {};
  }));
  return out;
}

}  // namespace velmora
