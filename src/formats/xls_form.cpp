/*
 * Turns the bytes written by a child process into sheets, each with a grid or its own error text,
 * or into one error for the whole workbook. A cursor moves once through the input, and a field
 * that does not fit ends the parse. Order matters, since a text must be defined before a cell
 * names it. The text table and both budgets span all sheets, so a later sheet can reuse an earlier
 * sheet's texts.
 */
#include <cstring>
#include <memory>
#include <optional>

#include "formats/sheet_grid.h"
#include "formats/spreadsheet.h"
#include "formats/xls_form.h"

namespace velmora {
namespace {

using namespace sheet_grid;
using namespace xls_form;

// Invariant: at_ never exceeds s_.size(), so the subtractions cannot wrap; comparing with the
// bytes left also avoids the overflow that at_ + n could have.
class FormReader {
 public:
  explicit FormReader(std::string_view s) : s_(s) {}
  bool u8(std::uint8_t& v) {
    if (s_.size() - at_ < 1) return false;
    v = static_cast<std::uint8_t>(s_[at_++]);
    return true;
  }
  bool u32(std::uint32_t& v) { return copy(&v, 4); }
  bool f64(double& v) { return copy(&v, 8); }
  bool text(std::string& out) {
    std::uint32_t n = 0;
    // A length of 10 with 6 bytes left fails before anything is assigned, but the four length
    // bytes are already consumed, so the caller cannot retry.
    if (!u32(n) || s_.size() - at_ < n) return false;
    out.assign(s_.substr(at_, n));
    at_ += n;
    return true;
  }
  // Moves only on a match, which lets the parser try VXLSE and then VXLS1 at the same position.
  bool literal(std::string_view lit) {
    if (s_.substr(at_, lit.size()) != lit) return false;
    at_ += lit.size();
    return true;
  }
  bool done() const { return at_ == s_.size(); }

 private:
  bool copy(void* dst, std::size_t n) {
    if (s_.size() - at_ < n) return false;
    std::memcpy(dst, s_.data() + at_, n);
    at_ += n;
    return true;
  }
  std::string_view s_;
  std::size_t at_ = 0;
};

SheetsResult parse_child_form(std::string_view form) {
  const std::string broken = "读取 xls 文件时出错";
  FormReader in(form);
  if (in.literal("VXLSE")) {
    std::string why;
    if (!in.text(why) || !in.done()) return std::unexpected(broken);
    return std::unexpected(why);
  }
  std::uint32_t count = 0;
  if (!in.literal("VXLS1") || !in.u32(count) || count > 0xFFFF) return std::unexpected(broken);
  // The child is checked, not trusted: the same caps hold here.
  std::vector<NamedSheet> out;
  TextTable texts;
  std::uint64_t cells_left = kMaxWorkbookCells;
  std::uint64_t text_left = kMaxWorkbookTextBytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    NamedSheet sheet;
    std::uint8_t status = 0;
    if (!in.text(sheet.name) || !in.u8(status) || status > 1) return std::unexpected(broken);
    if (status == 1) {
      std::string why;
      if (!in.text(why)) return std::unexpected(broken);
      sheet.grid = std::unexpected(why);
      out.push_back(std::move(sheet));
      continue;
    }
    SheetCells read;
    std::vector<SparseCell>& cells = read.cells;
    std::optional<std::string> failed;
    for (;;) {
      std::uint32_t row = 0, col = 0;
      // This value is either a row number or a marker; valid rows end at 1048575, far below the
      // three markers, so the two cannot be confused.
      if (!in.u32(row)) return std::unexpected(broken);
      if (row == kEndOfSheet) break;
      if (row == kSheetFailed) {
        // emplace() engages the optional even when the error text is empty, so the sheet still
        // counts as failed.
        if (!in.text(failed.emplace())) return std::unexpected(broken);
        break;
      }
      if (row == kNewText) {
        std::string t;
        if (!in.text(t) || texts.size() >= UINT32_MAX - 1) return std::unexpected(broken);
        texts.push_back(std::make_shared<const std::string>(std::move(t)));
        continue;
      }
      std::uint8_t kind = 0;
      if (!in.u32(col) || !in.u8(kind) || row > 1048575 || col > 16383) return std::unexpected(broken);
      if (cells.size() >= cells_left) return std::unexpected(kTooManyCells);
      SparseCell cell;
      cell.row = row;
      cell.col = col;
      switch (static_cast<Cell::Kind>(kind)) {
        case Cell::Kind::Int:
        case Cell::Kind::Float:
        case Cell::Kind::DateTime:
          cell.kind = static_cast<Cell::Kind>(kind);
          if (!in.f64(cell.number)) return std::unexpected(broken);
          break;
        case Cell::Kind::String:
          cell.kind = Cell::Kind::String;
          if (!in.u32(cell.text) || cell.text >= texts.size()) return std::unexpected(broken);
          // Charged per cell, not per distinct text: a 50-byte text shown by 1000 cells asks for
          // 50000 bytes although it is stored once.
          if (!charge_text(text_left, texts[cell.text]->size())) return std::unexpected(kTooMuchText);
          break;
        default: return std::unexpected(broken);
      }
      cells.push_back(cell);
    }
    if (failed) {
      sheet.grid = std::unexpected(std::move(*failed));
    } else {
      sheet.grid = to_grid(sheet.name, read, texts, cells_left);
    }
    out.push_back(std::move(sheet));
  }
  if (!in.done()) return std::unexpected(broken);
  return out;
}

}  // namespace

std::expected<std::vector<NamedSheet>, std::string> parse_xls_child_output(std::string_view form) {
  return parse_child_form(form);
}

}  // namespace velmora
