// Standard base64 (RFC 4648, with padding). The decoder is strict: only the
// standard alphabet, length a multiple of four, canonical padding and zero
// unused bits; no white space.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Returns the padded base64 text of the bytes.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(const std::vector<unsigned char>& bytes);

// Returns the decoded bytes, or none when the text is not canonical base64.
std::optional<std::vector<unsigned char>> base64_decode_strict(std::string_view text);

}  // namespace velmora
