// Template packs come from outside (head office, or any file the merchant
// picks): reading one from any bytes must answer a pack or an error, never
// crash. A document sealed and then read must read as the plain document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/sealed_pack.h"
#include "store/template_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const unsigned char> bytes(data, size);
  auto from_file = velmora::read_template_pack(bytes);
  (void)from_file;

  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = velmora::parse_template_pack(text);
  auto sealed = velmora::read_template_pack(velmora::seal_pack(bytes));
  if (plain.has_value() != sealed.has_value()) std::abort();
  if (plain && plain->templates.size() != sealed->templates.size()) std::abort();
  return 0;
}
