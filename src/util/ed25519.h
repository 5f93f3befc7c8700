// Ed25519 signature checks (RFC 8032) over OpenSSL, hardened against the
// small-order points: OpenSSL accepts the identity point as a public key with
// a zero signature for any message, so a key or a signature commitment R
// that is one of the eight small-order points (in any encoding of its y and
// sign) is refused before OpenSSL sees it. Pure; thread-safe.
#pragma once

#include <span>

namespace velmora {

inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// True when the 32-byte encoding names a point of order 1, 2, 4 or 8.
bool ed25519_is_small_order(std::span<const unsigned char, kEd25519KeySize> encoded);

// True when the 64-byte signature verifies the message under the 32-byte
// public key. A small-order key or R, or a key OpenSSL refuses, gives false.
bool ed25519_verify(std::span<const unsigned char, kEd25519KeySize> public_key,
                    std::span<const unsigned char, kEd25519SignatureSize> signature,
                    std::span<const unsigned char> message);

}  // namespace velmora
