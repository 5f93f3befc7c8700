// Star ratings as reviews carry them: 1, 1.5, 2, ..., 5.
#pragma once

#include <cmath>
#include <optional>

namespace velmora {

// True for 1, 1.5, ..., 5; false for anything else, NaN and infinities too.
inline bool valid_stars(double s) { return s >= 1.0 && s <= 5.0 && std::floor(s * 2) == s * 2; }
// False when there is no rating.
inline bool valid_stars(const std::optional<double>& s) { return s && valid_stars(*s); }

}  // namespace velmora
