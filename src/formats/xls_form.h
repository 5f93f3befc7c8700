// The form in which the .xls child hands a workbook to its parent, and what
// both ends agree on: the hidden argument that starts the child and the
// time it is given (and the hidden argument of the tests' check that the
// child's filter kills). The parent reads the form with parse_xls_child_output
// (spreadsheet.h). Internal to formats/.
//
// Form: "VXLS1" then u32 sheet count; per sheet u32 name length, the name,
// u8 status (0 read, 1 failed); a failed sheet: u32 length and its error
// text; a read sheet: records, each starting with a u32:
//   - a row: a cell (u32 column, u8 kind, then f64 for Int/Float/DateTime
//     or, for a text, the u32 number of a text defined before);
//   - 0xFFFFFFFE: the next text of the workbook (u32 length and bytes),
//     numbered from 0 (each distinct text is sent once);
//   - 0xFFFFFFFD: the sheet failed after all, u32 length and its error text,
//     which ends the sheet;
//   - 0xFFFFFFFF: the end of the sheet.
// A whole-file failure is "VXLSE" and u32 length and text. Integers are in
// the machine's own byte order: both ends are one program.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::xls_form {

constexpr std::string_view kXlsArg = "--velmora-read-xls";
// `velmora --velmora-xls-probe <call>`: the child confines itself as it
// does to read, then makes one call its filter forbids ("open-write",
// "socket"), which must end it with SIGSYS; a call that comes back exits 5.
constexpr std::string_view kXlsProbeArg = "--velmora-xls-probe";
constexpr std::uint32_t kEndOfSheet = 0xFFFFFFFFu;
constexpr std::uint32_t kNewText = 0xFFFFFFFEu;
constexpr std::uint32_t kSheetFailed = 0xFFFFFFFDu;
constexpr int kChildSeconds = 30;

}  // namespace velmora::xls_form
