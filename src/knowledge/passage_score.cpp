/*
 * Computes a passage's score from its stored bytes without copying the vector.
 */
#include "knowledge/passage_score.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace velmora {

namespace {

float read_le_float(const unsigned char* p) {
  // Building the value byte by byte works on any byte order and alignment: 00 00 80 3F becomes
  // 0x3F800000, which is 1.0.
  std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                       (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return std::bit_cast<float>(bits);
}

}  // namespace

double embedding_score(const std::vector<float>& question, const unsigned char* blob, std::size_t blob_bytes) {
  const std::size_t n = std::min(question.size(), blob_bytes / 4);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float product = question[i] * read_le_float(blob + 4 * i);
    sum = sum + product;
  }
  // Widened only after summing, so is_hit_score can narrow it back without loss.
  return static_cast<double>(sum);
}

}  // namespace velmora
