/*
 * Converts bytes to base64 text and back, three bytes at a time through a 24-bit number that
 * splits into four 6-bit values. kAlphabet and decode_char are inverses and must change together.
 * The decoder refuses whatever the encoder would not write, so each byte sequence has exactly one
 * accepted text.
 */
#include "util/base64.h"

namespace velmora {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks a character outside the alphabet, '=' included, which is why the decoder handles
// padding before it calls this.
int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Adding 2 rounds up to whole groups: 4 bytes give 6 / 3 = 2 groups, so 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Plain char may be signed; without the cast a byte such as 0xFF would become -1 and overwrite
  // the neighbouring bits.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // The 8 bits left over fill two characters, the second ending in four zero bits: "M" gives
  // "TQ==". Two bytes fill three, with two zero bits: "Ma" gives "TWE=".
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(const std::vector<unsigned char>& bytes) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<unsigned char>> base64_decode_strict(std::string_view text) {
  // Empty text passes and decodes to an empty vector, not to none.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int c[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char ch = text[i + k];
      if (ch == '=') {
        // Padding may stand only in the last two places of the last group, so "T===" is refused.
        if (!last || k < 2) return std::nullopt;
        c[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;  // data after padding
        c[k] = decode_char(ch);
        if (c[k] < 0) return std::nullopt;
      }
    }
    unsigned v = (c[0] << 18) | (c[1] << 12) | (c[2] << 6) | c[3];
    out.push_back(static_cast<unsigned char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<unsigned char>(v & 0xFF));
    // Unused bits under the padding must be zero (canonical form).
    if (pad == 1 && (c[2] & 0x3)) return std::nullopt;
    // "TR==" would give the same byte as "TQ==", but R is 17 and 17 & 0xF is 1, so it is refused.
    if (pad == 2 && (c[1] & 0xF)) return std::nullopt;
  }
  return out;
}

}  // namespace velmora
