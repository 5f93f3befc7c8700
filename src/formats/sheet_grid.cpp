#include "formats/sheet_grid.h"

#include <algorithm>

namespace velmora::sheet_grid {

Extent extent_of(const std::vector<SparseCell>& cells) {
  Extent e;
  for (const auto& c : cells) {
    e.r0 = std::min(e.r0, c.row);
    e.c0 = std::min(e.c0, c.col);
    e.r1 = std::max(e.r1, c.row);
    e.c1 = std::max(e.c1, c.col);
  }
  return e;
}

// Lays sparse cells out on their extent; later duplicates of a position
// win, as in the writers that produce them. Cells share their texts with
// the table.
SheetGrid lay_out(std::string name, const SheetCells& sheet, const Extent& e, const TextTable& texts) {
  SheetGrid grid;
  grid.name = std::move(name);
  if (sheet.cells.empty()) return grid;
  grid.first_row = e.r0;
  grid.first_col = e.c0;
  grid.rows.resize(e.r1 - e.r0 + 1);
  for (auto& row : grid.rows) row.resize(e.c1 - e.c0 + 1);
  for (const auto& c : sheet.cells) {
    Cell& cell = grid.rows[c.row - e.r0][c.col - e.c0];
    cell.kind = c.kind;
    cell.number = c.number;
    cell.text = c.text == UINT32_MAX ? CellText() : CellText(texts[c.text]);
  }
  return grid;
}

SheetResult to_grid(std::string name, const SheetCells& sheet, const TextTable& texts, std::uint64_t& cells_left) {
  const Extent e = extent_of(sheet.cells);
  if (e.charged_cells() > cells_left) return std::unexpected(kTooManyCells);
  cells_left -= e.charged_cells();
  return lay_out(std::move(name), sheet, e, texts);
}

}  // namespace velmora::sheet_grid
