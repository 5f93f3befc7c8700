/*
 * Turns a text into a vector of fixed length by counting its characters and neighbouring pairs in
 * hashed buckets, then scaling to length 1. Two further functions carry such a vector to bytes and
 * back, and sha256_hex gives the digest of a byte string. The hash, the UTF-8 form and the number
 * of buckets together decide where a count lands, so vectors made before and after a change to one
 * of them cannot be compared.
 */
#include "util/hash_embedding.h"

#include <openssl/sha.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "util/text.h"

namespace velmora {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Appends the UTF-8 bytes of one scalar value; returns the byte count.
std::size_t put_utf8(char32_t c, unsigned char* out) {
  // `out` needs room for up to four bytes. U+4E2D takes the three-byte branch and gives E4 B8 AD.
  if (c < 0x80) {
    out[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

// FNV-1a: the XOR comes before the multiplication, and the product wraps modulo 2^64, which is
// well defined for unsigned types. The remainder keeps the index inside the vector; different
// inputs may share a bucket, where their counts add up.
std::size_t bucket_of(const unsigned char* bytes, std::size_t n) {
  std::uint64_t h = kFnvOffsetBasis;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= bytes[i];
    h *= kFnvPrime;
  }
  return static_cast<std::size_t>(h % kEmbeddingDims);
}

}  // namespace

std::vector<float> hash_embedding(std::string_view text) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  // White space goes before the pairs are formed, so "a b" and "ab" give the same vector.
  for (char32_t c : collect_chars(text))
    if (!is_white_space(c)) chars.push_back(c);

  std::vector<float> v(kEmbeddingDims, 0.0f);
  // Room for two characters of at most four bytes each.
  unsigned char buf[8];
  // Written as i + 1 < size because size() - 1 would wrap around for an empty text. "abc" counts
  // the pairs ab and bc here and a, b and c in the next loop, five in all.
  for (std::size_t i = 0; i + 1 < chars.size(); ++i) {
    std::size_t n = put_utf8(chars[i], buf);
    n += put_utf8(chars[i + 1], buf + n);
    v[bucket_of(buf, n)] += 1.0f;
  }
  for (char32_t c : chars) {
    std::size_t n = put_utf8(c, buf);
    v[bucket_of(buf, n)] += 1.0f;
  }

  // Sum of squares in single precision, in bucket order (no fused multiply-add:
  // the build uses -ffp-contract=off).
  float s = 0.0f;
  for (float x : v) s += x * x;
  // A text that is empty or all white space leaves the sum at 0 and stays a zero vector, which
  // avoids dividing by zero. Five counts in five different buckets give s = 5 and about 0.447 in
  // each.
  if (s > 0.0f) {
    const float norm = std::sqrt(s);
    for (float& x : v) x = x / norm;
  }
  return v;
}

std::vector<unsigned char> embedding_to_bytes(const std::vector<float>& vector) {
  std::vector<unsigned char> out(vector.size() * 4);
  for (std::size_t k = 0; k < vector.size(); ++k) {
    // Shifting the bit pattern writes the low byte first whatever the machine's byte order: 1.0f
    // is 0x3F800000 and becomes 00 00 80 3F.
    std::uint32_t bits = std::bit_cast<std::uint32_t>(vector[k]);
    out[4 * k + 0] = static_cast<unsigned char>(bits & 0xFF);
    out[4 * k + 1] = static_cast<unsigned char>((bits >> 8) & 0xFF);
    out[4 * k + 2] = static_cast<unsigned char>((bits >> 16) & 0xFF);
    out[4 * k + 3] = static_cast<unsigned char>((bits >> 24) & 0xFF);
  }
  return out;
}

std::optional<std::vector<float>> embedding_from_bytes(const void* data, std::size_t size) {
  // The loop reads four bytes for each dimension without further checks, so kEmbeddingBytes must
  // stay four times kEmbeddingDims.
  if (size != kEmbeddingBytes || data == nullptr) return std::nullopt;
  const auto* p = static_cast<const unsigned char*>(data);
  std::vector<float> v(kEmbeddingDims);
  for (std::size_t k = 0; k < kEmbeddingDims; ++k) {
    // Each byte is widened before the shift; as a plain int, a high byte of 0x80 or more would be
    // shifted into the sign bit.
    std::uint32_t bits = static_cast<std::uint32_t>(p[4 * k]) | (static_cast<std::uint32_t>(p[4 * k + 1]) << 8) |
                         (static_cast<std::uint32_t>(p[4 * k + 2]) << 16) |
                         (static_cast<std::uint32_t>(p[4 * k + 3]) << 24);
    v[k] = std::bit_cast<float>(bits);
  }
  return v;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  // The high half of each byte comes first, so 0xAF gives "af" and the whole digest 64 lower-case
  // characters.
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace velmora
