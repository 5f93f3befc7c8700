// The parent's side of reading an .xls file: a private temporary copy of
// the bytes, the child started on it (xls_child.cpp) under a deadline, and
// no more of its output read than the file can account for, then checked
// by parse_xls_child_output. Internal to formats/.
//
// Thread-safe: each call has its own child; the helper's path is guarded.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "formats/spreadsheet.h"

namespace velmora {

// Returns every sheet of the .xls bytes in workbook order, each with its
// own result, or why the workbook cannot be read at all.
[[nodiscard]] std::expected<std::vector<NamedSheet>, std::string> read_xls_in_child(std::string_view bytes);

}  // namespace velmora
