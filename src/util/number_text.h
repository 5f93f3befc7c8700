// The text of a number as a spreadsheet shows it: the shortest decimal
// digits that read back as the same double, laid out positionally, never
// with an exponent (12.5, 3, 0.0001, 1000000000000000000000, -0.5).
// Pure and thread-safe.
#pragma once

#include <string>

namespace velmora {

// Non-finite values keep their usual spelling ("inf", "-inf", "nan").
std::string shortest_decimal(double v);

}  // namespace velmora
