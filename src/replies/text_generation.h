// Replies to reviews the merchant types (generate_single) or pastes one per
// line (generate_batch_text), each through the reply pipeline.
//
// Both run as tasks and lock DbState only inside the pipeline's steps,
// never across a chat call or a progress event. A review's row, its token
// usage and its dependent rows are written in one transaction: an error
// answer means nothing of that review was stored.
#pragma once

#include <vector>

#include "core/app.h"
#include "core/error.h"
#include "replies/reply_records.h"

namespace velmora {

// Returns the stored reply of one typed review.
Task<Result<GeneratedReply>> generate_single_review(DbState& state, const App& app, const SingleReviewInput& input);

// Returns one stored reply per non-empty line, in line order; the first
// failing line ends the batch (earlier lines stay stored).
Task<Result<std::vector<GeneratedReply>>> generate_text_batch(DbState& state, const App& app,
                                                              const BatchTextInput& input);

}  // namespace velmora
