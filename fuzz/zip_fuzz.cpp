// ZIP archives arrive from outside (workbooks, packages): the bounded reader
// must answer every byte string without crashing, and within its caps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  velmora::ZipLimits limits;
  limits.max_entry_size = 8u << 20;
  limits.max_total_size = 16u << 20;
  auto all = velmora::read_zip(bytes, limits);
  if (all) {
    for (const auto& e : *all) (void)e.name.size();
  }
  auto one = velmora::read_zip_member(bytes, "xl/workbook.xml", limits);
  (void)one;
  return 0;
}
