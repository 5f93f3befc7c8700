/*
 * Binds one library row to a fixed INSERT and runs it, returning the database's error if a step
 * fails.
 */
#include "replies/merchant_reply_store.h"

namespace velmora {

namespace {

// The fifth column is the literal 1, so six columns take five parameters and created_at is ?5.
constexpr std::string_view kInsertLibrary =
    "INSERT INTO merchant_reply_library (id, review_id, text, main_type, is_merchant_added, created_at)\n"
    "         VALUES (?1,?2,?3,?4,1,?5)";

}  // namespace

Result<void> insert_library_reply(Database& db, std::string_view id, const std::optional<std::string>& review_id,
                                  std::string_view text, const std::optional<std::string>& main_type,
                                  std::int64_t created_at) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kInsertLibrary));
  st.bind(1, id).bind(2, review_id).bind(3, text).bind(4, main_type).bind(5, created_at);
  return st.run();
}

}  // namespace velmora
