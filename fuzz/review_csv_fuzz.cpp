// Review CSV files come from outside: splitting, star and date cells and
// the tags cell must answer every text without crashing. The grid is packed
// in place over the text, so its cells are checked against a plain
// character-by-character reading of the same grammar, and every star value
// must be a half step from 1 to 5.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "replies/review_import.h"
#include "util/text.h"

namespace {

std::vector<std::vector<std::string>> plain_csv_rows(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!velmora::is_blank(line)) {
      std::vector<std::string> fields;
      std::string field;
      bool quoted = false;
      for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
          if (!quoted) {
            quoted = true;
          } else if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            ++i;
          } else {
            quoted = false;
          }
        } else if (c == ',' && !quoted) {
          fields.emplace_back(velmora::trim_ws(field));
          field.clear();
        } else {
          field += c;
        }
      }
      fields.emplace_back(velmora::trim_ws(field));
      rows.push_back(std::move(fields));
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = velmora::read_csv_rows(text);
  if (rows != plain_csv_rows(text)) std::abort();
  for (const auto& row : rows) {
    for (const auto& cell : row) {
      if (auto stars = velmora::parse_star_cell(cell)) {
        const double twice = *stars * 2;
        if (!(*stars >= 1 && *stars <= 5) || twice != std::floor(twice)) std::abort();
      }
      (void)velmora::parse_date_cell(cell);
      (void)velmora::dimension_tags_from_cell(cell, "中");
    }
  }
  if (!rows.empty()) (void)velmora::find_header_column(rows.front(), "text");
  return 0;
}
