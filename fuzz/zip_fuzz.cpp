// ZIP archives arrive from outside (workbooks, packages): the bounded reader
// must answer every byte string without crashing, and whatever it returns
// must stay within the caps it was given, whatever sizes the archive states.
// A refusal by a guard is named in a short text, whatever the member's name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  velmora::ZipLimits limits;
  limits.max_entries = 64;
  limits.max_entry_size = 1u << 20;
  limits.max_total_size = 3u << 19;
  limits.max_ratio = 200;
  auto all = velmora::read_zip(bytes, limits);
  if (all) {
    if (all->size() > limits.max_entries) std::abort();
    std::uint64_t total = 0;
    for (const auto& e : *all) {
      if (e.data.size() > limits.max_entry_size) std::abort();
      if (!e.is_regular && !e.data.empty()) std::abort();
      total += e.data.size();
    }
    if (total > limits.max_total_size) std::abort();
  } else if (all.error().guard != velmora::ZipGuard::None) {
    const std::string text = velmora::zip_guard_text(all.error());
    if (text.empty() || text.size() > 512) std::abort();
  }
  auto one = velmora::read_zip_member(bytes, "xl/workbook.xml", limits);
  if (one && *one && (*one)->size() > limits.max_entry_size) std::abort();
  return 0;
}
