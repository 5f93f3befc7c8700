// The shared workbook reader: .xlsx/.xlsm (ZIP + SpreadsheetML through
// formats/zip and pugixml, in xlsx.cpp) and .xls (BIFF through FreeXL, in a
// child process: xls_reader.cpp and xls_child.cpp) as grids of typed cells.
// It reads what real writers produce (Excel, LibreOffice, WPS, the Java
// exporters of the delivery platforms), not only what Python's modules
// write. Callers render cells as their own rules say; CSV is not read here.
//
// Bounds: the archive through ZipLimits; the cells of a workbook's grids
// (each sheet's used range) and the text its cells show, counted once per cell, are
// capped. A workbook over them is refused, never allocated. A text is held
// once however many cells show it (the shared-string table), so the memory
// of a read is bounded by what the file holds, not by what it claims.
//
// Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The text of a cell. Cells that show the same shared string hold the same
// text: copying a cell copies a pointer, never the characters.
class CellText {
 public:
  CellText() = default;
  CellText(std::string text);  // NOLINT(google-explicit-constructor)
  CellText(const char* text);  // NOLINT(google-explicit-constructor)
  explicit CellText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  const std::string& str() const;
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return str(); }    // NOLINT(google-explicit-constructor)
  bool empty() const { return str().empty(); }
  std::size_t size() const { return str().size(); }
  friend bool operator==(const CellText& a, std::string_view b) { return std::string_view(a.str()) == b; }
  friend std::ostream& operator<<(std::ostream& out, const CellText& t);

 private:
  std::shared_ptr<const std::string> text_;  // null: the empty text
};

// One cell as the workbook stores it.
struct Cell {
  enum class Kind : std::uint8_t {
    Empty,
    Int,          // number: a whole number stored as such (.xls integer cells)
    Float,        // number
    String,       // text: shared, inline or formula string
    Bool,         // number: 0 or 1
    DateTime,     // number: a serial day count in the 1900 system (a 1904 workbook's serials already shifted)
    DateTimeIso,  // text: an ISO 8601 date-time written as such (cell type "d")
    DurationIso,  // text: an ISO 8601 duration
    Error,        // text: the error literal, "#N/A"
  };
  Kind kind = Kind::Empty;
  double number = 0;
  CellText text;
};

// One sheet's used range: rows[r][c] is the cell at (first_row + r,
// first_col + c), zero-based. Every row has the same length; the range
// spans the cells that hold a value, whatever the file's <dimension> says.
struct SheetGrid {
  std::string name;
  std::uint32_t first_row = 0;
  std::uint32_t first_col = 0;
  std::vector<std::vector<Cell>> rows;
};

struct Workbook {
  std::vector<std::string> sheet_names;  // in workbook order
};

// Failure texts are the reader's own short descriptions (Chinese, since the
// merchant sees them); callers wrap them in their own messages.
using SheetResult = std::expected<SheetGrid, std::string>;

// One sheet as read on its own: a sheet that cannot be read does not hide
// the others, and the caller can say which one failed.
struct NamedSheet {
  std::string name;
  SheetResult grid;
};

// Returns every sheet of the workbook in workbook order. `name_for_format`
// must end in .xlsx, .xlsm or .xls (case-insensitive); the bytes decide
// between the ZIP and the BIFF reader, since exporters often name one the
// other. An unknown extension, a damaged or encrypted file, or one over the
// bounds is an error; so is any sheet that cannot be read (its name in the
// text).
[[nodiscard]] std::expected<std::vector<SheetGrid>, std::string> read_workbook_bytes(std::string_view bytes,
                                                                                     std::string_view name_for_format);
// The same for a file on disk.
[[nodiscard]] std::expected<std::vector<SheetGrid>, std::string> read_workbook_file(const std::filesystem::path& path);

// The workbook opened as a whole (an error here means it cannot be opened
// at all), with each sheet's own result in workbook order.
[[nodiscard]] std::expected<std::vector<NamedSheet>, std::string> read_workbook_sheets(
    std::string_view bytes, std::string_view name_for_format);

// The cap on the cells of one workbook: the cells of each sheet's used
// range, summed over the sheets (callers that line rows up by column letter
// do not store the empty columns before a range). A workbook over it is
// refused before its grid is allocated.
inline constexpr std::uint64_t kMaxWorkbookCells = 5'000'000;

// The cap on the text a workbook's cells show, each cell counted with its
// whole text (a shared string once for every cell that shows it): callers
// that turn cells into texts of their own build at most this much.
inline constexpr std::uint64_t kMaxWorkbookTextBytes = 64ull << 20;

// .xls files are read in a child process (the BIFF library is not trusted
// with hostile input): this is the program started for it, by default the
// running executable. Tests point it at the `velmora` binary.
void set_xls_helper_executable(std::filesystem::path path);

// The parent's check of what the .xls child wrote: the sheets it describes,
// or an error for a form that is damaged or over the caps. Exposed for the
// fuzzer; callers read workbooks with the functions above.
[[nodiscard]] std::expected<std::vector<NamedSheet>, std::string> parse_xls_child_output(std::string_view form);

// The child's side: when argv is the hidden xls-reader call, reads the file
// it names, writes the grid to standard output and returns the exit status
// (the hidden probe call makes its forbidden call, xls_form.h); otherwise
// returns -1. Called first thing in main().
int run_xls_helper_if_asked(int argc, char** argv);

}  // namespace velmora
