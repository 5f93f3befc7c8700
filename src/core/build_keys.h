// Keys that come from the build configuration rather than the source tree.
// The definitions are generated at configure time into the build folder
// (see cmake/PackKey.cmake); nothing here may be logged or stored.
#pragma once

#include <span>
#include <string_view>

namespace velmora {

// Returns the sealed-pack key K of this build.
std::span<const unsigned char> build_pack_key();

// Returns the base64 text of the Ed25519 public key that verifies update packages.
std::string_view build_update_pubkey_b64();

}  // namespace velmora
