// The chat model's answer to a dish-cost photo is outside text: cutting the
// array out of it and reading it tolerantly must answer every byte string
// without crashing, with names trimmed and amounts never below 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "profit/dish_cost_photos.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool menu : {false, true}) {
    for (const auto& d : velmora::read_recognized_dishes(text, menu)) {
      if (d.name.empty() || !(d.material_cost >= 0) || d.packing_cost != 0) std::abort();
    }
  }
  return 0;
}
