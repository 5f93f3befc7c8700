// The lines of an order as the importers store them in `items_json`, and
// the readers that turn that text back into lines. Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One line of an order's `items_json`.
struct OrderItem {
  std::string name;
  double qty = 0;
  double price = 0;
};

// Returns the lines of a stored `items_json`: a JSON array whose elements are
// objects with a text `name` and numbers `qty` and `price` (other members
// ignored), or three-element arrays [name, qty, price]. None when the text is
// anything else, one bad element included.
// Reads the plain stored form without building a JSON document and hands
// any other text to parse_order_items_json.
std::optional<std::vector<OrderItem>> parse_order_items(std::string_view items_json);
// As above into `items`, reusing its storage; false for none.
bool parse_order_items(std::string_view items_json, std::vector<OrderItem>& items);
// The same answer, always through the general JSON reader.
std::optional<std::vector<OrderItem>> parse_order_items_json(std::string_view items_json);

}  // namespace velmora
