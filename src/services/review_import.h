// Spreadsheet review import: a .csv (its own small grammar) or a workbook
// (.xlsx/.xlsm/.xls through the shared grid reader) whose header row names
// the columns; every data row with text becomes a stored review without a
// reply, classified by rules, all rows in one transaction. Rows without
// text and rows already stored are skipped.
//
// The file is read and converted before any lock is taken; the database
// lock is held briefly for the stored keys and then from BEGIN to COMMIT.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "error.h"
#include "services/review_classifier.h"
#include "services/spreadsheet.h"
#include "util/json.h"

namespace velmora {

// The answer of import_excel.
struct ReviewImportResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t rows = 0;
  std::vector<std::string> errors;  // always empty
};

// One data row: its texts and, per cell, the Unix seconds of a workbook
// date cell (which the time column takes as the review's time).
struct ImportRow {
  std::vector<std::string> cells;
  std::vector<std::optional<std::int64_t>> dates;  // empty for CSV rows
};

// Rows of a CSV text (one sheet): lines split at line feeds (one carriage
// return before each removed), blank lines skipped, fields split at commas
// outside double quotes ("" inside quotes is one quote), every field trimmed.
std::vector<std::vector<std::string>> read_csv_rows(std::string_view text);

// A workbook cell as import text: integers and whole numbers in decimal,
// other numbers in their shortest round-trip form, text as stored, booleans
// "true"/"false", date-times as their serial day number, anything else "".
std::string cell_to_text(const Cell& cell);

// Index of the first header cell whose trimmed text contains one of the
// column's aliases; the key is "text", "platform", "name", "stars", "time"
// or "tags".
std::optional<std::size_t> find_header_column(const std::vector<std::string>& header, std::string_view key);

// Stars of a cell rounded to the nearest half, when within 1..5.
std::optional<double> parse_star_cell(std::string_view cell);

// Unix seconds (UTC) of "Y-M-D", "Y-M-D H:M" or "Y-M-D H:M:S" ("/" read as "-").
std::optional<std::int64_t> parse_date_cell(std::string_view cell);

// Dimension rows of a tags cell: pieces that name a dimension, in order.
std::vector<DimensionTag> dimension_tags_from_cell(std::string_view tags, std::string_view polarity);

// Reads the file at `path` and imports its reviews.
Result<ReviewImportResult> import_review_file(DbState& state, const std::string& path);

// The answer as the page's JSON object {imported, skipped, rows, errors}.
Json review_import_result_to_json(const ReviewImportResult& result);

}  // namespace velmora
