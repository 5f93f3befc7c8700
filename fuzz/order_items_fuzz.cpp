// An order's stored items JSON comes from imported bills and may have been
// edited by hand: reading it, and keying each item name to a dish, must
// answer every byte string without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/profit_dishes.h"
#include "services/profit_recalc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto items = velmora::parse_order_items(text)) {
    for (const auto& item : *items) {
      (void)velmora::normalize_dish_name(item.name);
      (void)velmora::is_not_dish_name(item.name);
    }
  }
  (void)velmora::normalize_dish_name(text);
  (void)velmora::is_not_dish_name(text);
  return 0;
}
