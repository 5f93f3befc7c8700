// The reader of .xlsx/.xlsm workbooks: a ZIP package of SpreadsheetML
// parts, read through formats/zip (under its caps) and pugixml for the small
// parts, and a scanner of its own for the sheets and the shared strings,
// which are the bulk of a workbook. Internal to formats/: callers go
// through spreadsheet.h.
//
// Pure function over the bytes given; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "formats/spreadsheet.h"

namespace velmora {

// Returns every sheet of the .xlsx/.xlsm bytes in workbook order, each with
// its own result, or why the workbook cannot be opened at all.
[[nodiscard]] std::expected<std::vector<NamedSheet>, std::string> read_xlsx(std::string_view bytes);

}  // namespace velmora
