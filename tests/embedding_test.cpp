/*
 * Checks how text becomes a 512-float vector, how that vector is stored as bytes, and two SHA-256
 * hex digests. The expected values show characters and adjacent pairs being counted into hashed
 * buckets, then the counts scaled to unit length. Two local helpers, one listing occupied buckets
 * and one taking a dot product, let the tests inspect that result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "util/hash_embedding.h"

using namespace velmora;

namespace {

// Indices come out ascending, so results compare directly with a sorted list.
std::vector<std::size_t> nonzero_buckets(const std::vector<float>& v) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < v.size(); ++k)
    if (v[k] != 0.0f) out.push_back(k);
  return out;
}

// The loop runs over a's length, so b must be at least as long.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0.0f;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

}  // namespace

TEST(HashEmbedding, NothingButWhiteSpaceGivesZeros) {
  for (std::string text : {std::string(), std::string(" \t\n\r\v\f"), std::string("\u3000 \u3000\n"),
                           std::string("\u00a0\u2028\u2029\u202f\u205f\u1680\u2000\u200a\u0085")}) {
    auto v = hash_embedding(text);
    ASSERT_EQ(v.size(), 512u);
    EXPECT_TRUE(nonzero_buckets(v).empty()) << text;
  }
}

// A lone character has no pair, so one count of 1 is divided by a norm of 1.
TEST(HashEmbedding, OneCharacterIsAUnitComponent) {
  auto v = hash_embedding("好");
  auto nz = nonzero_buckets(v);
  ASSERT_EQ(nz.size(), 1u);
  EXPECT_EQ(v[nz[0]], 1.0f);
}

TEST(HashEmbedding, TwoLettersHitKnownBucketsWithExactBytes) {
  auto v = hash_embedding("ab");
  // One bucket each for a, b and the pair ab: three counts of 1, so each becomes 1/sqrt(3).
  EXPECT_EQ(nonzero_buckets(v), (std::vector<std::size_t>{106, 140, 421}));
  auto bytes = embedding_to_bytes(v);
  ASSERT_EQ(bytes.size(), 2048u);
  for (std::size_t k : {106u, 140u, 421u}) {
    EXPECT_EQ(v[k], 0.57735026f);
    // 0.57735026f is 0x3F13CD3A, stored low byte first; none of its four bytes is zero, which the
    // count below relies on.
    EXPECT_EQ(bytes[4 * k + 0], 0x3A);
    EXPECT_EQ(bytes[4 * k + 1], 0xCD);
    EXPECT_EQ(bytes[4 * k + 2], 0x13);
    EXPECT_EQ(bytes[4 * k + 3], 0x3F);
  }
  // Every other component is stored as four zero bytes.
  std::size_t zero_bytes = 0;
  for (auto b : bytes) zero_bytes += (b == 0);
  EXPECT_EQ(zero_bytes, 2048u - 12u);
}

TEST(HashEmbedding, WhiteSpaceNeverSeparatesAPair) {
  auto joined = hash_embedding("好吃");
  EXPECT_EQ(hash_embedding("好\u3000吃"), joined);
  EXPECT_EQ(hash_embedding(" 好\n\t吃 "), joined);
  // Both orders hold the same characters, so the difference comes from the pair alone.
  EXPECT_NE(hash_embedding("吃好"), joined);
}

TEST(HashEmbedding, RepeatedCharacterCountsTwice) {
  auto v = hash_embedding("好好");
  auto nz = nonzero_buckets(v);
  ASSERT_EQ(nz.size(), 2u);  // the character and the pair fall into different buckets
  float a = v[nz[0]], b = v[nz[1]];
  // Bucket order says nothing about which feature is which, so sort by size: character count 2,
  // pair count 1, norm sqrt(4 + 1).
  if (a < b) std::swap(a, b);
  EXPECT_EQ(a, 2.0f / std::sqrt(5.0f));
  EXPECT_EQ(b, 1.0f / std::sqrt(5.0f));
  EXPECT_NEAR(a, 0.8944272f, 1e-7f);
  EXPECT_NEAR(b, 0.4472136f, 1e-7f);
}

TEST(HashEmbedding, NoCaseFoldingOrWidthNormalisation) {
  EXPECT_NE(hash_embedding("A"), hash_embedding("a"));
  EXPECT_NE(hash_embedding("１"), hash_embedding("1"));
}

TEST(HashEmbedding, UnitLengthAndBoundedDotProducts) {
  const std::string long_text =
      "宣传文案禁用极限词；不得宣称疗效或医疗作用。Delivery was late, 汤都凉了!!! 😀 emoji 与 ASCII 混排。";
  for (const std::string& t : {long_text, std::string("差评"), std::string("xyz😀")}) {
    auto v = hash_embedding(t);
    EXPECT_NEAR(dot(v, v), 1.0f, 1e-5f) << t;
  }
  // The texts share 汤都凉了, giving common characters and pairs; unit vectors cap the product at 1,
  // plus rounding slack.
  float d = dot(hash_embedding(long_text), hash_embedding("汤都凉了，配送太慢"));
  EXPECT_GT(d, 0.0f);
  EXPECT_LE(d, 1.0f + 1e-6f);
}

TEST(HashEmbedding, StoredFormRoundTripsAndChecksSize) {
  auto v = hash_embedding("配送很快，包装也好");
  auto bytes = embedding_to_bytes(v);
  auto back = embedding_from_bytes(bytes.data(), bytes.size());
  ASSERT_TRUE(back.has_value());
  // Exact equality: the byte form must lose no precision.
  EXPECT_EQ(*back, v);
  // One byte short of 512 * 4 is rejected.
  EXPECT_FALSE(embedding_from_bytes(bytes.data(), 2047).has_value());
  EXPECT_FALSE(embedding_from_bytes(bytes.data(), 0).has_value());
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
