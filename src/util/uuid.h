// Random identifiers.
#pragma once

#include <string>

namespace velmora {

// Returns a random version-4 UUID, lower-case and hyphenated.
std::string uuid_v4();

}  // namespace velmora
