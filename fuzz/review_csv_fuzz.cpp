// Review CSV files come from outside: splitting, star and date cells and
// the tags cell must answer every text without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/review_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = velmora::read_csv_rows(text);
  for (const auto& row : rows) {
    for (const auto& cell : row) {
      (void)velmora::parse_star_cell(cell);
      (void)velmora::parse_date_cell(cell);
      (void)velmora::dimension_tags_from_cell(cell, "中");
    }
  }
  if (!rows.empty()) (void)velmora::find_header_column(rows.front(), "text");
  return 0;
}
