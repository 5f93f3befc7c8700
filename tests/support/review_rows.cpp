/*
 * Inserts reviews and their dimensions while holding the database lock for the whole call. A
 * statement that cannot be prepared or run throws with the database's message. Callers must not
 * already hold the lock unless it can be taken again by the same thread.
 */
#include "support/review_rows.h"

#include <atomic>
#include <stdexcept>

namespace velmora::testing {

void insert_review(DbState& state, const ReviewRow& r) {
  // Declared before the statement, so the statement is destroyed first and the lock is released
  // last.
  auto db = state.lock();
  auto stmt = db->prepare(
      "INSERT INTO reviews (id, raw_text, main_type, stars, platform, status, reply_text, created_at,"
      " first_generated_at, replied_at, customer_name, is_pending) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
  if (!stmt) throw std::runtime_error(stmt.error().message);
  stmt->bind(1, r.id).bind(2, r.raw_text).bind(3, r.main_type).bind(4, r.stars).bind(5, r.platform);
  stmt->bind(6, r.status).bind(7, r.reply_text).bind(8, r.created_at).bind(9, r.first_generated_at);
  stmt->bind(10, r.replied_at).bind(11, r.customer_name).bind(12, r.is_pending);
  if (auto ok = stmt->run(); !ok) throw std::runtime_error(ok.error().message);
}

void insert_dimension(DbState& state, const std::string& review_id, const std::string& dim, const std::string& polarity,
                      const std::optional<std::string>& tag) {
  // Numbers rows across the whole process: "dim-1", "dim-2" and so on, also between databases. It
  // is atomic because the counter is shared by callers using different databases, whose locks
  // would not protect it.
  static std::atomic<int> next{0};
  auto db = state.lock();
  auto stmt = db->prepare("INSERT INTO review_dimensions (id, review_id, dim, polarity, tag) VALUES (?1,?2,?3,?4,?5)");
  if (!stmt) throw std::runtime_error(stmt.error().message);
  stmt->bind(1, "dim-" + std::to_string(++next)).bind(2, review_id).bind(3, dim).bind(4, polarity).bind(5, tag);
  if (auto ok = stmt->run(); !ok) throw std::runtime_error(ok.error().message);
}

}  // namespace velmora::testing
