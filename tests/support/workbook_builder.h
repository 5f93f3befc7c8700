// Builds .xlsx workbooks in memory for tests: the few parts a reader needs
// around one sheet, each member packed with the method given. Stored members
// are what SheetJS's default export and Python's zipfile write.
#pragma once

#include <string>
#include <vector>

#include "support/zip_builder.h"

namespace velmora::test {

struct WorkbookParts {
  bool with_sheet_part = true;     // false leaves the sheet's part out
  std::string shared_strings_xml = {};  // "xl/sharedStrings.xml" when not empty
  std::string sheet_name = "S";
  ZipMethod method = ZipMethod::Deflate;
};

// Returns a minimal workbook around one sheet's XML.
std::string workbook_with_sheet(const std::string& sheet_xml, const WorkbookParts& parts = {});

// Returns the XML of a sheet whose rows hold these texts as inline strings,
// from A1 on.
std::string sheet_of_rows(const std::vector<std::vector<std::string>>& rows);

}  // namespace velmora::test
