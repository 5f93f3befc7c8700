// The sealed-pack container: data exports leave the machine sealed, and
// template packs and update packages may arrive sealed. A pack hides its
// content with a keystream and guards it with a tag, both HMAC-SHA-256 under
// one secret key K:
//
//   "VAZOVE1" (7 bytes) | nonce (16) | tag (32) | ciphertext (n)
//
// nonce = first 16 bytes of HMAC(D | BE64(n) | P) for a fixed 12-byte label
// D, so sealing is deterministic; keystream block i = HMAC(nonce | BE64(i));
// tag = HMAC(nonce | ciphertext). open_pack passes input that does not start
// with the magic through unchanged, so plain files share the same path.
//
// K is the build's key (build_pack_key()); the overloads that take a key are
// for callers and tests that bring their own. K is never logged or written
// anywhere. All functions are pure and may run on any thread at once;
// buffers are handled whole in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace velmora {

using PackBytes = std::vector<unsigned char>;
using PackKey = std::span<const unsigned char>;

inline constexpr std::string_view kPackMagic = "VAZOVE1";
inline constexpr std::size_t kPackNonceSize = 16;
inline constexpr std::size_t kPackTagSize = 32;
inline constexpr std::size_t kPackHeaderSize = 7 + kPackNonceSize + kPackTagSize;  // 55

// Why a sealed pack could not be opened.
enum class PackCryptoError {
  TagMismatch,  // wrong key, or a changed byte of nonce, tag or ciphertext
  TooShort,     // starts with the magic but is shorter than 55 bytes
};

// Returns the merchant-facing text of the error.
std::string_view pack_error_text(PackCryptoError e);

// Returns HMAC-SHA-256 of the message under K (32 bytes).
PackBytes pack_hmac_sha256(std::span<const unsigned char> message);
PackBytes pack_hmac_sha256(std::span<const unsigned char> message, PackKey key);

// Returns n keystream bytes for a 16-byte nonce.
PackBytes pack_keystream(std::span<const unsigned char> nonce, std::size_t n);
PackBytes pack_keystream(std::span<const unsigned char> nonce, std::size_t n, PackKey key);

// Returns the sealed pack of a plaintext (55 + n bytes). Cannot fail.
PackBytes seal_pack(std::span<const unsigned char> plaintext);
PackBytes seal_pack(std::span<const unsigned char> plaintext, PackKey key);

// Returns the plaintext of a sealed pack, or the input unchanged when it is
// not sealed (empty, 6 bytes or fewer, or without the magic).
std::expected<PackBytes, PackCryptoError> open_pack(std::span<const unsigned char> input);
std::expected<PackBytes, PackCryptoError> open_pack(std::span<const unsigned char> input, PackKey key);

// Returns a view of a text's bytes, for passing strings to the functions above.
inline std::span<const unsigned char> pack_bytes_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace velmora
