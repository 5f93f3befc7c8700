// An order's stored items JSON comes from imported bills and may have been
// edited by hand: reading it, and keying each item name to a dish, must
// answer every byte string without crashing. The plain reader must give what
// the general JSON reader gives, to the bit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "profit/dish_names.h"
#include "profit/order_items.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto items = velmora::parse_order_items(text);
  const auto reference = velmora::parse_order_items_json(text);
  if (items.has_value() != reference.has_value()) std::abort();
  if (items) {
    if (items->size() != reference->size()) std::abort();
    for (std::size_t i = 0; i < items->size(); ++i) {
      const auto &a = (*items)[i], &b = (*reference)[i];
      if (a.name != b.name || std::memcmp(&a.qty, &b.qty, sizeof a.qty) != 0 ||
          std::memcmp(&a.price, &b.price, sizeof a.price) != 0)
        std::abort();
    }
  }
  if (items) {
    for (const auto& item : *items) {
      (void)velmora::normalize_dish_name(item.name);
      (void)velmora::is_not_dish_name(item.name);
    }
  }
  (void)velmora::normalize_dish_name(text);
  (void)velmora::is_not_dish_name(text);
  return 0;
}
