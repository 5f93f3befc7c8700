/*
 * Checks and trims a reply, then stores it under a new id and the current time.
 */
#include "replies/merchant_reply_library.h"

#include "replies/merchant_reply_store.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

namespace {

constexpr std::string_view kEmptyLibraryTextMessage = "话术内容不能为空";

}  // namespace

Result<void> add_reply_to_library(DbState& state, const std::optional<std::string>& review_id, std::string_view text,
                                  const std::optional<std::string>& main_type) {
  const std::string trimmed(trim_ws(text));
  if (trimmed.empty()) return fail(AppError::empty_input(std::string(kEmptyLibraryTextMessage)));
  // A blank type is stored as absent; any other is kept untrimmed.
  std::optional<std::string> kept_type;
  if (main_type && !is_blank(*main_type)) kept_type = *main_type;

  // Taken after the checks, so blank text never waits for the lock.
  auto db = state.lock();
  return insert_library_reply(*db, uuid_v4(), review_id, trimmed, kept_type, unix_now());
}

}  // namespace velmora
