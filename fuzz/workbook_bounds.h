// The bounds every workbook read must keep, checked by the workbook fuzz
// targets: each sheet's grid is a rectangle of at least one column, and the
// cells and shown text of the whole workbook stay within the reader's caps.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/spreadsheet.h"

inline void check_workbook_bounds(const std::vector<velmora::NamedSheet>& sheets) {
  std::uint64_t cells = 0;
  std::uint64_t text = 0;
  for (const auto& s : sheets) {
    if (!s.grid) continue;
    const auto& rows = s.grid->rows;
    if (rows.empty()) continue;
    const std::size_t width = rows.front().size();
    if (width == 0) std::abort();
    for (const auto& row : rows) {
      if (row.size() != width) std::abort();
      for (const auto& c : row) text += c.text.size();
    }
    cells += rows.size() * static_cast<std::uint64_t>(width);
  }
  if (cells > velmora::kMaxWorkbookCells || text > velmora::kMaxWorkbookTextBytes) std::abort();
}
