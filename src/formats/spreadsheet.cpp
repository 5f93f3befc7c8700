/*
 * Opens a workbook in layers: one function picks a reader and keeps a result per sheet, the next
 * turns the first failed sheet into an error for the whole workbook, and the last loads the bytes
 * from a path first. The shared storage behind CellText is here too.
 */
#include "formats/spreadsheet.h"

#include <memory>
#include <ostream>

#include "formats/outside_file.h"
#include "formats/sheet_grid.h"
#include "formats/xls_reader.h"
#include "formats/xlsx.h"
#include "util/text.h"

namespace velmora {
namespace {

using sheet_grid::ends_with_ci;

bool has_format_extension(std::string_view name) {
  return ends_with_ci(name, ".xlsx") || ends_with_ci(name, ".xlsm") || ends_with_ci(name, ".xls");
}

}  // namespace

// An empty string leaves text_ null, so blank texts allocate nothing.
CellText::CellText(std::string text) {
  if (!text.empty()) text_ = std::make_shared<const std::string>(std::move(text));
}

CellText::CellText(const char* text) : CellText(std::string(text ? text : "")) {}

// The static string gives a null text_ something to refer to, so the returned reference never
// dangles for a default CellText.
const std::string& CellText::str() const {
  static const std::string empty;
  return text_ ? *text_ : empty;
}

std::ostream& operator<<(std::ostream& out, const CellText& t) { return out << t.str(); }

std::expected<std::vector<NamedSheet>, std::string> read_workbook_sheets(std::string_view bytes,
                                                                         std::string_view name_for_format) {
  if (!has_format_extension(name_for_format)) return std::unexpected(std::string("只认 .xlsx / .xlsm / .xls 文件"));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "PK") return read_xlsx(bytes);
  static constexpr char kOle[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view(kOle, 8)) return read_xls_in_child(bytes);
  // Tested after both signatures, which empty input cannot match, so that it gets its own message.
  if (bytes.empty()) return std::unexpected(std::string("文件是空的"));
  return std::unexpected(std::string("文件不是 Excel 表格"));
}

std::expected<std::vector<SheetGrid>, std::string> read_workbook_bytes(std::string_view bytes,
                                                                       std::string_view name_for_format) {
  auto sheets = read_workbook_sheets(bytes, name_for_format);
  if (!sheets) return std::unexpected(std::move(sheets.error()));
  std::vector<SheetGrid> out;
  out.reserve(sheets->size());
  for (auto& s : *sheets) {
    // Grids already moved are dropped: if sheet 1 reads and sheet 2 fails, the caller gets only
    // sheet 2's error.
    if (!s.grid) return std::unexpected("工作表 " + excerpt(s.name) + " 读不出来：" + s.grid.error());
    out.push_back(std::move(*s.grid));
  }
  return out;
}

std::expected<std::vector<SheetGrid>, std::string> read_workbook_file(const std::filesystem::path& path) {
  auto bytes = read_outside_file(path.string(), kWorkbookFile);
  if (!bytes) return std::unexpected(bytes.error().named());
  // The extension is judged after reading, so a missing a.csv reports the open failure instead.
  return read_workbook_bytes(*bytes, path.filename().string());
}

}  // namespace velmora
