// The .xls reader runs its child as a separate program; in the test binary
// that program is the built `velmora`, not the running executable.
#include "formats/spreadsheet.h"

namespace {
const bool kXlsHelperSet = [] {
  velmora::set_xls_helper_executable(VELMORA_BINARY);
  return true;
}();
}  // namespace
