// Placeholder bodies of the workbook reader until its implementation is
// merged; weak, so the real definitions take precedence. Remove on merge.
#include "services/spreadsheet.h"

namespace velmora {

[[gnu::weak]] std::expected<std::vector<SheetGrid>, std::string> read_workbook_bytes(std::string_view,
                                                                                     std::string_view) {
  return std::unexpected(std::string("workbook reader not built"));
}

[[gnu::weak]] std::expected<std::vector<SheetGrid>, std::string> read_workbook_file(const std::filesystem::path&) {
  return std::unexpected(std::string("workbook reader not built"));
}

}  // namespace velmora
