// Workbooks arrive from outside: the .xlsx grid reader (ZIP, relationships,
// styles, shared strings and the sheet scanner) must answer every byte
// string without crashing, and whatever it answers stays within its caps:
// rectangular grids, at most kMaxWorkbookCells cells counted from column A,
// at most kMaxWorkbookTextBytes of cell text counted once per cell. The .xls
// path runs in a child process and is not fuzzed here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/spreadsheet.h"
#include "workbook_bounds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() >= 2 && bytes.substr(0, 2) != "PK") return 0;  // only the ZIP path
  auto sheets = velmora::read_workbook_sheets(bytes, "fuzz.xlsx");
  if (!sheets) return 0;
  check_workbook_bounds(*sheets);
  return 0;
}
