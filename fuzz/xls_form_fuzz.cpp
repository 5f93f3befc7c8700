// The .xls reader's child writes the cells it read to a pipe; the parent
// checks that form before building grids, since the child runs a library
// that hostile files can take over. Whatever the child writes, the parent
// answers without crashing, and its grids stay rectangular and within the
// workbook caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/spreadsheet.h"
#include "workbook_bounds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view form(reinterpret_cast<const char*>(data), size);
  auto sheets = velmora::parse_xls_child_output(form);
  if (!sheets) return 0;
  check_workbook_bounds(*sheets);
  return 0;
}
