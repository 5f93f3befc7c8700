// A chat model's theme answer is outside input: the reader must answer every
// byte string with the elements or a refusal, never crash. The model input
// writer gets the same bytes as review ids and texts and must always write
// JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "workbench/theme_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto items = velmora::read_theme_answer(text);
  if (items) {
    for (const auto& item : *items) (void)item.themes.size();
  }

  const std::size_t half = size / 2;
  std::vector<velmora::ThemeInputReview> reviews = {
      {std::string(text.substr(0, half)), std::string(text.substr(half))}};
  auto input = velmora::theme_model_input(reviews);
  auto parsed = velmora::json_parse(input);
  if (!parsed || !parsed->is_array() || parsed->size() != 1) std::abort();
  return 0;
}
