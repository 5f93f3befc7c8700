// Little-endian integers as ZIP archives store them: reading 16 and 32 bits
// from bytes, and appending them to a byte string.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// Returns the 16-bit value at p[0..1].
inline std::uint32_t le16(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}
// Returns the 32-bit value at p[0..3].
inline std::uint32_t le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }

// Appends the low 16 bits of v, low byte first.
inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
// Appends v, low byte first.
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace velmora
