// The CSV export of the profit pages: the recalculated orders of a date range
// as one file in a folder the caller names, in the columns the merchant's
// spreadsheet expects, with text fields that no spreadsheet runs as formulas.
//
// export_profit_csv takes the connection under the caller's hold of the
// DbState lock.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"
#include "profit/report_store.h"

namespace velmora {

// Returns "velmora_profit_<digits of start>_<digits of end>.csv".
std::string profit_export_file_name(std::string_view start, std::string_view end);

// Writes the orders of [start, end] (every status) as CSV into `dir` under
// profit_export_file_name and returns the file's path. The file is written
// beside its final name and renamed into place, so whatever stood at that
// name (a symbolic link included) is replaced, never written through.
Result<std::string> export_profit_csv(Database& db, std::string_view start, std::string_view end,
                                      const std::string& dir);

// One CSV line of the export (without the line feed), for the values given.
std::string export_csv_line(const ExportRow& row);

}  // namespace velmora
