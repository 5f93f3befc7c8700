// How sold item names are matched to dishes: the key a name is looked up
// by, and the texts of a bill's item column that are no dish at all.
// Stateless.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Returns the key that matches a sold item's name to a dish: trimmed, fully
// lower-cased, bracketed spans ("(...)" and "（...）") removed, every white
// space character removed.
std::string normalize_dish_name(std::string_view name);

// True when a sold item name is not a dish: empty, a date or time stamp, a
// text naming a time or payment, or one without any CJK ideograph or ASCII letter.
bool is_not_dish_name(std::string_view text);

}  // namespace velmora
