// The grid that every workbook reader builds: the texts of a workbook held
// once, its cells as scanned (sparse, referring to texts by index), and the
// laying out of those cells on the rectangle they span, under the caps of
// spreadsheet.h. Shared by the xlsx reader and the parent's side of the .xls
// child; internal to formats/.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/spreadsheet.h"
#include "util/text.h"

namespace velmora::sheet_grid {

using SheetsResult = std::expected<std::vector<NamedSheet>, std::string>;

// Returns whether `s` ends with the lower-case ASCII `suffix`, in any case.
inline bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (ascii_lower(s[s.size() - suffix.size() + i]) != suffix[i]) return false;
  }
  return true;
}

// The texts of a workbook, each held once: the shared-string table first,
// then the texts that cells hold on their own (inline, formula, error and
// ISO texts). Cells refer to them by index until the grid is laid out, and
// then share them.
using TextTable = std::vector<std::shared_ptr<const std::string>>;

// A cell as scanned, before the grid is laid out.
struct SparseCell {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  Cell::Kind kind = Cell::Kind::Empty;
  std::uint32_t text = UINT32_MAX;  // index in the workbook's TextTable; UINT32_MAX: no text
  double number = 0;
};

struct SheetCells {
  std::vector<SparseCell> cells;
};

inline const std::string kTooManyCells = "工作表太大（单元格太多），拒绝读取";
inline const std::string kTooMuchText = "表格里的文字太多，拒绝读取";

// Charges one cell's text to what the workbook may still show; false when
// it is over.
inline bool charge_text(std::uint64_t& text_left, std::size_t size) {
  if (size > text_left) return false;
  text_left -= size;
  return true;
}

// The rectangle that a sheet's cells span.
struct Extent {
  std::uint32_t r0 = UINT32_MAX, c0 = UINT32_MAX, r1 = 0, c1 = 0;
  // What the sheet costs against kMaxWorkbookCells: the cells of its grid.
  std::uint64_t charged_cells() const {
    return r0 > r1 ? 0 : static_cast<std::uint64_t>(r1 - r0 + 1) * (static_cast<std::uint64_t>(c1 - c0) + 1);
  }
};

// Returns the rectangle that the cells span.
Extent extent_of(const std::vector<SparseCell>& cells);

// Lays sparse cells out on their extent; later duplicates of a position
// win, as in the writers that produce them. Cells share their texts with
// the table.
SheetGrid lay_out(std::string name, const SheetCells& sheet, const Extent& e, const TextTable& texts);

// Lays out a sheet, charging its extent to the cell budget first; over the
// budget it is refused unallocated.
SheetResult to_grid(std::string name, const SheetCells& sheet, const TextTable& texts, std::uint64_t& cells_left);

}  // namespace velmora::sheet_grid
