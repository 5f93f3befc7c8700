// Reading dishes and their amounts from a photo of a cost sheet or a menu:
// the prompts, the call through the chat router (a provider that can see
// images) and the tolerant reader of the model's JSON array. Nothing is
// stored but the call's token usage.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/error.h"

namespace velmora {

// One dish read from the photo: for a cost sheet the amount is the food cost
// of a portion, for a menu the selling price.
struct RecognizedDish {
  std::string name;
  double material_cost = 0;
  double packing_cost = 0;
};

// True only for exactly "menu"; any other photo type is a cost sheet.
bool is_menu_photo(std::string_view photo_type);

// The system prompt for the photo type, and the user text of every call.
std::string_view dish_cost_system_prompt(bool menu);
std::string_view dish_cost_user_text();

// Reads the model's answer: the text from its first '[' through its last ']'
// must be one JSON array of objects; anything unreadable gives an empty list.
std::vector<RecognizedDish> read_recognized_dishes(std::string_view answer, bool menu);

// Loads the enabled providers, asks the model with the photo (no lock held
// during the call), records the tokens and returns the dishes read.
Task<Result<std::vector<RecognizedDish>>> recognize_dish_cost(DbState& state, const std::string& image_b64,
                                                              std::string_view photo_type);

}  // namespace velmora
