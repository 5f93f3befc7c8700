/*
 * Writes the XML parts of a one-sheet workbook by hand and has build_zip pack them. Row texts can
 * first be turned into sheet XML, which then goes in like any other sheet text. Only cell texts
 * are escaped; the sheet name and the XML passed in go out as given.
 */
#include "support/workbook_builder.h"

namespace velmora::test {

namespace {

// The column letters of a 0-based column number (A, …, Z, AA, …).
std::string column_name(std::size_t col) {
  std::string name;
  // Letters have no zero digit, hence the shift by one at each step. Column 27 becomes 28: 27 % 26
  // = 1 gives B, 27 / 26 = 1 gives A in front, so "AB".
  for (++col; col > 0; col = (col - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (col - 1) % 26));
  return name;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string workbook_with_sheet(const std::string& sheet_xml, const WorkbookParts& parts) {
  // A reader follows the chain from _rels/.rels to the workbook, then through its own rels to the
  // sheet. Both use rId1, which is unique only within one rels file.
  std::vector<ZipMember> m = {
      {"[Content_Types].xml", "<Types/>", parts.method},
      {"_rels/.rels",
       R"(<Relationships><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)",
       parts.method},
      {"xl/workbook.xml",
       R"(<workbook><sheets><sheet name=")" + parts.sheet_name + R"(" sheetId="1" r:id="rId1"/></sheets></workbook>)",
       parts.method},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)",
       parts.method},
  };
  // Without the part, the relationship above still names it, so its target is missing.
  if (parts.with_sheet_part) m.push_back({"xl/worksheets/sheet1.xml", sheet_xml, parts.method});
  if (!parts.shared_strings_xml.empty()) m.push_back({"xl/sharedStrings.xml", parts.shared_strings_xml, parts.method});
  return build_zip(m);
}

std::string sheet_of_rows(const std::vector<std::vector<std::string>>& rows) {
  std::string xml = "<worksheet><sheetData>";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::string row = std::to_string(r + 1);
    xml += "<row r=\"" + row + "\">";
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      // Inline strings need no shared table. Text "a<b" in the second column of the first row
      // becomes cell B1 holding a&lt;b.
      xml += "<c r=\"" + column_name(c) + row + "\" t=\"inlineStr\"><is><t>" + escaped(rows[r][c]) + "</t></is></c>";
    }
    xml += "</row>";
  }
  return xml + "</sheetData></worksheet>";
}

}  // namespace velmora::test
