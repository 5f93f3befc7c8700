// The .xls reader's child writes the cells it read to a pipe; the parent
// checks that form before building grids, since the child runs a library
// that hostile files can take over. Whatever the child writes, the parent
// answers without crashing, and its grids stay rectangular and within the
// workbook caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/spreadsheet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view form(reinterpret_cast<const char*>(data), size);
  auto sheets = velmora::parse_xls_child_output(form);
  if (!sheets) return 0;
  std::uint64_t cells = 0;
  std::uint64_t text = 0;
  for (const auto& s : *sheets) {
    if (!s.grid) continue;
    const auto& rows = s.grid->rows;
    if (rows.empty()) continue;
    const std::size_t width = rows.front().size();
    for (const auto& row : rows) {
      if (row.size() != width) std::abort();
      for (const auto& c : row) text += c.text.size();
    }
    cells += rows.size() * (static_cast<std::uint64_t>(s.grid->first_col) + width);
  }
  if (cells > velmora::kMaxWorkbookCells || text > velmora::kMaxWorkbookTextBytes) std::abort();
  return 0;
}
