// Error bodies of chat answers are outside input that the key masking reads:
// it must answer every byte string, never read outside it, and never leave
// the key in the result as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/key_protection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t key_size = data[0] % 32;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (rest.size() < key_size) return 0;
  std::string_view key = rest.substr(0, key_size);
  std::string_view text = rest.substr(key_size);
  for (bool cut : {false, true}) {
    std::string out = velmora::redact_secret(text, key, "****", cut);
    if (!key.empty() && key.find('*') == std::string_view::npos && out.find(key) != std::string::npos) std::abort();
  }
  return 0;
}
