// Frequent two-character terms of review texts (word_freq): every pair of
// neighbouring letters, digits or CJK ideographs, counted over the texts of
// a time window and weighted by the review's dimension rows.
//
// Locks DbState only for the scan (word counts' statements are in
// dashboard_store); counting runs on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/error.h"

namespace velmora {

// A two-character term and its count.
using WordCount = std::pair<std::string, std::int64_t>;

// Returns up to 40 two-character terms of the window's review texts that
// occur at least twice, most frequent first ("" polarity: every review).
Result<std::vector<WordCount>> word_freq(DbState& state, std::int64_t range_days, std::string_view polarity);

}  // namespace velmora
