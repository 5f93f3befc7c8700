// Random identifiers.
//
// Ids come from OpenSSL's cryptographic generator, drawn a block at a time
// into a per-thread buffer; a forked child never reuses its parent's
// buffered bytes. Any thread.
#pragma once

#include <string>

namespace velmora {

// Returns a random version-4 UUID, lower-case and hyphenated.
std::string uuid_v4();

}  // namespace velmora
