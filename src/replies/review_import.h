// Spreadsheet review import: a .csv (its own small grammar) or a workbook
// (.xlsx/.xlsm/.xls through the shared grid reader) whose header row names
// the columns; every data row with text becomes a stored review without a
// reply, classified by rules, all rows in one transaction. Rows without
// text and rows already stored are skipped.
//
// The file is read and converted before any lock is taken. The stored keys
// are read and the rows written under the database lock in one write
// transaction taken up front (BEGIN IMMEDIATE), so that two processes
// importing the same file at once never store a row twice: the second waits
// for the first (SQLite's busy timeout) or answers the busy error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/error.h"
#include "formats/spreadsheet.h"
#include "replies/classifier.h"
#include "util/json.h"

namespace velmora {

// The answer of import_excel.
struct ReviewImportResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t rows = 0;
  std::vector<std::string> errors;  // always empty
};

// One sheet's cells packed into one text: cell k is
// text[cell_end[k - 1], cell_end[k]) (from 0 for k = 0), and row r holds
// the cells from row_end[r - 1] (0 for r = 0) up to row_end[r]. Workbook
// date cells also carry their Unix seconds in `dates`, by ascending cell
// index (stored cells only). One allocation per column of offsets instead of one per cell keeps
// a sheet within a small multiple of its file's size.
struct ImportGrid {
  std::string text;
  std::vector<std::uint32_t> cell_end;
  std::vector<std::uint32_t> row_end;
  std::vector<std::pair<std::uint32_t, std::int64_t>> dates;
  // Columns left of a workbook sheet's used range: every row starts with
  // this many empty cells that are not stored.
  std::uint32_t lead = 0;

  std::size_t row_count() const { return row_end.size(); }
  std::size_t row_size(std::size_t r) const { return lead + row_end[r] - first_cell(r); }
  // The cell's text; a column beyond the row's end reads as "".
  std::string_view cell(std::size_t r, std::size_t col) const;
  // The Unix seconds of a workbook date cell, if it is one.
  std::optional<std::int64_t> date(std::size_t r, std::size_t col) const;
  std::vector<std::string> row_texts(std::size_t r) const;

 private:
  std::size_t first_cell(std::size_t r) const { return r == 0 ? 0 : row_end[r - 1]; }
};

// The CSV grammar of the import over `text`, parsed in place (the cells are
// packed into the same buffer): lines split at line feeds (one carriage
// return before each removed), blank lines skipped, fields split at commas
// outside double quotes ("" inside quotes is one quote), every field trimmed.
ImportGrid parse_csv_grid(std::string text);

// The same rows as lists of texts.
std::vector<std::vector<std::string>> read_csv_rows(std::string_view text);

// Reads a review CSV file (at most kReviewSheetFile.max_bytes of UTF-8) into its grid.
Result<ImportGrid> read_review_csv(const std::string& path);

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
