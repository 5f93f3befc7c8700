// Scoring a knowledge passage against a question: the dot product of the
// question's hashed text vector with the passage's stored vector, and the
// threshold a hit must reach. Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Passages scoring at least this are hits; at most kMaxKnowledgeHits are kept.
inline constexpr double kHitThreshold = 0.7;
inline constexpr std::size_t kMaxKnowledgeHits = 3;

// One passage found for a question.
struct KnowledgeHit {
  std::string text;
  std::optional<std::string> source_doc;
  std::optional<std::string> version;
  double score = 0;
};

// Single-precision dot product over the first min(question, blob floats)
// positions of a little-endian float blob (trailing partial floats ignored).
double embedding_score(const std::vector<float>& question, const unsigned char* blob, std::size_t blob_bytes);

// Returns whether a score reaches the threshold. A score is the widened
// single-precision sum, and no float equals 0.7: the threshold is compared in
// single precision so that a passage scoring 0.7 (the float nearest to it) is
// a hit. NaN is never a hit.
inline bool is_hit_score(double score) { return static_cast<float>(score) >= static_cast<float>(kHitThreshold); }

}  // namespace velmora
