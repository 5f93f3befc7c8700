/*
 * Writes a double as plain positional digits: std::to_chars gives the shortest scientific form,
 * which is split into sign, digits and exponent and then laid out again around the decimal point.
 */
#include "util/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace velmora {

std::string shortest_decimal(double v) {
  char buf[64];
  if (!std::isfinite(v)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // 12.5 arrives as 1.25e+01, so the digits are 125, point is 2 and the last branch gives 12.5.
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // The value is 0.digits * 10^(exponent + 1): `point` digits before the
  // decimal point.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  // 0.0001 is 1e-04: point is -3, so three zeros precede the digit 1.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    // 1e+21 has one digit and point 22, so 21 zeros follow it.
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace velmora
