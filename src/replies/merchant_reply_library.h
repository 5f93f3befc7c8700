// The merchant's own reply library: replies the merchant approved, read
// back into later reply prompts. Locks DbState for its write only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/error.h"

namespace velmora {

// Stores a reply the merchant approved in the reply library; EmptyInput
// when the text is blank.
Result<void> add_reply_to_library(DbState& state, const std::optional<std::string>& review_id, std::string_view text,
                                  const std::optional<std::string>& main_type);

}  // namespace velmora
