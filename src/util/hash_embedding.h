// A model-free text vector for the knowledge base: every character and every
// pair of neighbouring characters (white space removed) is hashed with 64-bit
// FNV-1a into one of 512 buckets, and the counts are scaled to unit length in
// exact single precision. Vectors made anywhere in the program are comparable
// only because every caller uses this one function.
//
// Stored form: 512 little-endian IEEE 754 single-precision floats, component
// 0 first (2048 bytes), as kept in knowledge.embedding.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr std::size_t kEmbeddingDims = 512;
inline constexpr std::size_t kEmbeddingBytes = kEmbeddingDims * 4;

// Returns the 512-component vector of a text; all zeros when no character
// other than white space remains.
std::vector<float> hash_embedding(std::string_view text);

// Returns the 2048-byte stored form of a 512-component vector.
std::vector<unsigned char> embedding_to_bytes(const std::vector<float>& vector);
// Returns the vector of a stored form, or none unless it is exactly 2048 bytes.
std::optional<std::vector<float>> embedding_from_bytes(const void* data, std::size_t size);

// Returns the SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace velmora
