// Bridge lines and stored JSON columns are outside input: the strict reader
// must answer every byte string without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = velmora::json_parse(text);
  auto b = velmora::json_parse_no_duplicates(text);
  if (a) (void)velmora::json_dump(*a);
  (void)b;
  return 0;
}
