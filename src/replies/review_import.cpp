#include "replies/review_import.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_set>

#include "formats/outside_file.h"
#include "replies/review_store.h"
#include "util/calendar.h"
#include "util/json.h"
#include "util/number_text.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

namespace {

constexpr std::string_view kOnlyTheseFiles = "只支持 .xlsx / .xls / .csv 文件哦";
constexpr std::string_view kCsvFailed = "读 CSV 失败：";
constexpr std::string_view kWorkbookFailed = "打不开这个表格（请用平台导出的 .xlsx/.xls）：";
constexpr std::string_view kEmptyTable = "表格是空的，没读到任何内容";
constexpr std::string_view kNoTextColumn =
    "找不到【正文】这一列，请用模板：平台 / 昵称 / 星级 / 正文 / 评价时间（列名顺序无所谓）";

struct ColumnAliases {
  std::string_view key;
  std::vector<std::string_view> aliases;
};

const std::vector<ColumnAliases>& column_aliases() {
  static const std::vector<ColumnAliases> table = {
      {"text", {"正文", "评价", "内容", "评论", "文本"}},
      {"platform", {"平台", "渠道", "来源"}},
      {"name", {"昵称", "顾客", "客户", "用户名", "用户", "买家", "会员", "微信"}},
      {"stars", {"星级", "评分", "星"}},
      {"time", {"时间", "日期"}},
      {"tags", {"维度标签", "标签", "维度"}},
  };
  return table;
}

std::string shortest_fixed(double v) { return shortest_decimal(v); }

std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::string number_text(double v) {
  if (std::isfinite(v) && v == std::trunc(v)) return std::to_string(saturating_i64(v));
  return shortest_fixed(v);
}

// Reads 1..max_digits ASCII digits at s[i].
bool read_number(std::string_view s, std::size_t& i, std::size_t max_digits, std::int64_t& out) {
  std::size_t start = i;
  out = 0;
  while (i < s.size() && i - start < max_digits && s[i] >= '0' && s[i] <= '9') out = out * 10 + (s[i++] - '0');
  return i > start;
}

// The Unix seconds of a workbook date cell, to the second.
std::optional<std::int64_t> serial_to_unix(double serial) {
  if (!std::isfinite(serial)) return std::nullopt;
  const double seconds = std::round((serial - 25569.0) * 86400.0);
  if (std::fabs(seconds) > 1e15) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

// A cell written as an ISO date-time ("2024-03-15T12:00:00", with optional
// fraction or "Z") read through the same rule as text.
std::optional<std::int64_t> iso_cell_to_unix(std::string_view text) {
  std::string s(trim_ws(text));
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.pop_back();
  if (auto dot = s.find('.'); dot != std::string::npos && dot > 10) s.erase(dot);
  if (s.size() > 10 && (s[10] == 'T' || s[10] == 't')) s[10] = ' ';
  return parse_date_cell(s);
}

// The character at s[i] as trim_ws reads it: an invalid sequence is U+FFFD.
char32_t char_at(std::string_view s, std::size_t i) { return next_char(s, i); }

// Trims white space at both ends as trim_ws does, without walking the
// whole text when its first and last characters are not white space (the
// usual cell). A last character that is not a whole UTF-8 sequence is not
// white space either: trim_ws reads it as a replacement character.
std::string_view trim_cell(std::string_view s) {
  if (s.empty()) return s;
  if (is_white_space(char_at(s, 0))) return trim_ws(s);
  std::size_t lead = s.size() - 1;
  while (lead > 0 && s.size() - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
  if (utf8_valid_sequence_length(s, lead) == s.size() - lead) {
    if (is_white_space(char_at(s, lead))) return trim_ws(s);
  }
  return s;
}

bool blank_line(std::string_view s) {
  if (s.empty()) return true;
  if (!is_white_space(char_at(s, 0))) return false;
  return is_blank(s);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t len = utf8_valid_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Reads the whole of a review sheet file through the one opening path for
// outside files (regular files only, never blocking, at most the review
// sheet cap). Errors carry `prefix`.
Result<std::string> read_review_sheet_bytes(const std::string& path, std::string_view prefix) {
  ASSIGN_OR_RETURN_WRAP(std::string bytes, read_outside_file(path, kReviewSheetFile),
                        [prefix](const auto& e) { return AppError::parse_error(std::string(prefix) + e.named()); });
  return bytes;
}

// Appends one cell to a grid being built; false when the packed text would
// outgrow the 32-bit offsets.
bool push_cell(ImportGrid& grid, std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max() - grid.text.size()) return false;
  grid.text.append(text);
  grid.cell_end.push_back(static_cast<std::uint32_t>(grid.text.size()));
  return true;
}

AppError workbook_text_too_large() {
  static constexpr std::string_view kTooMuchText =
      "打不开这个表格（请用平台导出的 .xlsx/.xls）：表格里的文字太多了，请拆成几个小一些的表格再导入";
  return AppError::parse_error(std::string(kTooMuchText));
}

Result<std::vector<ImportGrid>> read_workbook(const std::string& path) {
  ASSIGN_OR_RETURN(std::string bytes, read_review_sheet_bytes(path, kWorkbookFailed));
  ASSIGN_OR_RETURN_WRAP(auto sheets, read_workbook_sheets(bytes, path),
                        [](const std::string& e) { return AppError::parse_error(std::string(kWorkbookFailed) + e); });
  std::string().swap(bytes);
  std::vector<ImportGrid> out;
  out.reserve(sheets.size());
  for (auto& named : sheets) {
    if (!named.grid) {
      return fail(AppError::parse_error("读工作表 " + excerpt(named.name) + " 失败：" + named.grid.error()));
    }
    ImportGrid grid;
    // The grid starts at its first used column; the row's texts start at A,
    // so the columns before it read as empty cells without being stored.
    grid.lead = named.grid->first_col;
    for (auto& grid_row : named.grid->rows) {
      if (grid.cell_end.size() + grid_row.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(workbook_text_too_large());
      }
      for (Cell& c : grid_row) {
        std::optional<std::int64_t> date;
        if (c.kind == Cell::Kind::DateTime) {
          date = serial_to_unix(c.number);
        } else if (c.kind == Cell::Kind::DateTimeIso) {
          date = iso_cell_to_unix(c.text);
        }
        if (date) grid.dates.emplace_back(static_cast<std::uint32_t>(grid.cell_end.size()), *date);
        const bool fits = c.kind == Cell::Kind::String ? push_cell(grid, c.text) : push_cell(grid, cell_to_text(c));
        if (!fits) return fail(workbook_text_too_large());
        c.text = CellText();
      }
      grid.row_end.push_back(static_cast<std::uint32_t>(grid.cell_end.size()));
      std::vector<Cell>().swap(grid_row);
    }
    named.grid->rows.clear();
    named.grid->rows.shrink_to_fit();
    out.push_back(std::move(grid));
  }
  return out;
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// A duplicate key, platform + "|" + name + "|" + text + "|" + created_at in
// decimal, held as views of its parts: two keys are equal when their joined
// bytes are, and the hash is over the joined bytes too. A stored review's
// parts live in the key set's own storage; an imported row's in its sheet.
struct DuplicateKey {
  std::string_view platform, name, text;
  char digits[20] = {};
  std::uint8_t digit_count = 0;

  DuplicateKey(std::string_view p, std::string_view n, std::string_view t, std::int64_t created_at)
      : platform(p), name(n), text(t) {
    digit_count = static_cast<std::uint8_t>(std::to_chars(digits, digits + sizeof digits, created_at).ptr - digits);
  }
  std::array<std::string_view, 7> parts() const {
    return {platform, "|", name, "|", text, "|", std::string_view(digits, digit_count)};
  }
  std::size_t size() const { return platform.size() + name.size() + text.size() + 3 + digit_count; }
};

struct DuplicateKeyHash {
  std::size_t operator()(const DuplicateKey& key) const {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a over the joined bytes
    for (std::string_view part : key.parts()) {
      for (char c : part) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return static_cast<std::size_t>(h);
  }
};

struct DuplicateKeyEqual {
  bool operator()(const DuplicateKey& a, const DuplicateKey& b) const {
    if (a.size() != b.size()) return false;
    const auto pa = a.parts(), pb = b.parts();
    std::size_t ia = 0, oa = 0, ib = 0, ob = 0;
    for (;;) {
      while (ia < pa.size() && oa == pa[ia].size()) ++ia, oa = 0;
      while (ib < pb.size() && ob == pb[ib].size()) ++ib, ob = 0;
      if (ia == pa.size() || ib == pb.size()) return ia == pa.size() && ib == pb.size();
      const std::size_t k = std::min(pa[ia].size() - oa, pb[ib].size() - ob);
      if (std::memcmp(pa[ia].data() + oa, pb[ib].data() + ob, k) != 0) return false;
      oa += k;
      ob += k;
    }
  }
};

// The keys of stored reviews and of rows imported so far.
class DuplicateKeys {
 public:
  bool contains(const DuplicateKey& key) const { return keys_.contains(key); }
  // Adds a key whose parts outlive the set.
  void add_view(const DuplicateKey& key) { keys_.insert(key); }
  // Adds a key whose parts are copied into the set's storage.
  void add_copy(std::string_view platform, std::string_view name, std::string_view text, std::int64_t created_at) {
    std::string& joined = storage_.emplace_back();
    joined.reserve(platform.size() + name.size() + text.size());
    joined.append(platform).append(name).append(text);
    const std::string_view all(joined);
    keys_.insert(DuplicateKey(all.substr(0, platform.size()), all.substr(platform.size(), name.size()),
                              all.substr(platform.size() + name.size()), created_at));
  }

 private:
  std::deque<std::string> storage_;  // stable addresses for the views
  std::unordered_set<DuplicateKey, DuplicateKeyHash, DuplicateKeyEqual> keys_;
};

}  // namespace

std::string_view ImportGrid::cell(std::size_t r, std::size_t col) const {
  if (col < lead) return {};
  const std::size_t k = first_cell(r) + (col - lead);
  if (k >= row_end[r]) return {};
  const std::size_t begin = k == 0 ? 0 : cell_end[k - 1];
  return std::string_view(text).substr(begin, cell_end[k] - begin);
}

std::optional<std::int64_t> ImportGrid::date(std::size_t r, std::size_t col) const {
  if (dates.empty() || col < lead) return std::nullopt;
  const std::size_t k = first_cell(r) + (col - lead);
  if (k >= row_end[r]) return std::nullopt;
  auto it = std::lower_bound(dates.begin(), dates.end(), k,
                             [](const auto& d, std::size_t key) { return d.first < key; });
  if (it == dates.end() || it->first != k) return std::nullopt;
  return it->second;
}

std::vector<std::string> ImportGrid::row_texts(std::size_t r) const {
  std::vector<std::string> out;
  out.reserve(row_size(r));
  for (std::size_t c = 0; c < row_size(r); ++c) out.emplace_back(cell(r, c));
  return out;
}

ImportGrid parse_csv_grid(std::string text) {
  // Every field's bytes are a subsequence of the line's, so the packed cells
  // never overtake the text still to be read: `w` (the packed end) stays at
  // or before the read position, and the cells are written over the text.
  ImportGrid grid;
  // The offsets are 32-bit: a text beyond 4 GiB is read up to there (the
  // import reads at most kReviewSheetFile.max_bytes).
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) text.resize(std::numeric_limits<std::uint32_t>::max());
  char* const buf = text.data();
  const std::size_t n = text.size();
  std::size_t w = 0;
  auto end_field = [&](std::size_t start) {
    const std::string_view field = trim_cell(std::string_view(buf + start, w - start));
    if (field.data() != buf + start) std::memmove(buf + start, field.data(), field.size());
    w = start + field.size();
    grid.cell_end.push_back(static_cast<std::uint32_t>(w));
  };
  std::size_t pos = 0;
  for (;;) {
    const void* found = std::memchr(buf + pos, '\n', n - pos);
    const std::size_t lf = found ? static_cast<std::size_t>(static_cast<const char*>(found) - buf) : n;
    std::size_t end = lf;
    if (found && end > pos && buf[end - 1] == '\r') --end;
    const std::string_view line(buf + pos, end - pos);
    if (!blank_line(line)) {
      if (line.find('"') == std::string_view::npos) {
        std::size_t field = pos;
        for (;;) {
          const void* comma = std::memchr(buf + field, ',', end - field);
          const std::size_t stop = comma ? static_cast<std::size_t>(static_cast<const char*>(comma) - buf) : end;
          const std::string_view cell = trim_cell(std::string_view(buf + field, stop - field));
          std::memmove(buf + w, cell.data(), cell.size());
          w += cell.size();
          grid.cell_end.push_back(static_cast<std::uint32_t>(w));
          if (!comma) break;
          field = stop + 1;
        }
      } else {
        std::size_t start = w;
        bool quoted = false;
        for (std::size_t i = pos; i < end; ++i) {
          const char c = buf[i];
          if (c == '"') {
            if (!quoted) {
              quoted = true;
            } else if (i + 1 < end && buf[i + 1] == '"') {
              buf[w++] = '"';
              ++i;
            } else {
              quoted = false;
            }
          } else if (c == ',' && !quoted) {
            end_field(start);
            start = w;
          } else {
            buf[w++] = c;
          }
        }
        end_field(start);
      }
      grid.row_end.push_back(static_cast<std::uint32_t>(grid.cell_end.size()));
    }
    if (!found) break;
    pos = lf + 1;
  }
  text.resize(w);
  grid.text = std::move(text);
  return grid;
}

std::vector<std::vector<std::string>> read_csv_rows(std::string_view text) {
  const ImportGrid grid = parse_csv_grid(std::string(text));
  std::vector<std::vector<std::string>> rows;
  rows.reserve(grid.row_count());
  for (std::size_t r = 0; r < grid.row_count(); ++r) rows.push_back(grid.row_texts(r));
  return rows;
}

Result<ImportGrid> read_review_csv(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, read_review_sheet_bytes(path, kCsvFailed));
  if (!valid_utf8(text)) return fail(AppError::parse_error(std::string(kCsvFailed) + "文件不是 UTF-8 编码"));
  return parse_csv_grid(std::move(text));
}

std::string cell_to_text(const Cell& cell) {
  switch (cell.kind) {
    case Cell::Kind::Int: return std::to_string(saturating_i64(cell.number));
    case Cell::Kind::Float: return number_text(cell.number);
    case Cell::Kind::String: return cell.text;
    case Cell::Kind::Bool: return cell.number != 0 ? "true" : "false";
    case Cell::Kind::DateTime: return std::isfinite(cell.number) ? shortest_fixed(cell.number) : std::string();
    default: return std::string();
  }
}

std::optional<std::size_t> find_header_column(const std::vector<std::string>& header, std::string_view key) {
  const ColumnAliases* column = nullptr;
  for (const auto& c : column_aliases()) {
    if (c.key == key) column = &c;
  }
  if (!column) return std::nullopt;
  for (std::size_t i = 0; i < header.size(); ++i) {
    std::string_view cell = trim_ws(header[i]);
    for (std::string_view alias : column->aliases) {
      if (cell.find(alias) != std::string_view::npos) return i;
    }
  }
  return std::nullopt;
}

std::optional<double> parse_star_cell(std::string_view cell) {
  std::string_view t = trim_ws(cell);
  if (t.empty()) return std::nullopt;
  auto parse = [](std::string_view s) -> std::optional<double> {
    // Decimal floating point as a whole: an optional sign, digits with an
    // optional fraction and exponent, or inf/nan words.
    if (s.empty()) return std::nullopt;
    std::string_view body = s;
    if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data() + (s.front() == '+' ? 1 : 0), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  };
  std::optional<double> x = parse(t);
  if (!x) {
    std::string digits;
    for (char c : t) {
      if (c >= '0' && c <= '9') digits += c;
    }
    if (digits.empty()) return std::nullopt;
    x = parse(digits);
    if (!x) return std::nullopt;
  }
  const double r = std::round(*x * 2.0) / 2.0;  // std::round takes halves away from zero
  if (!(r >= 1.0 && r <= 5.0)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> parse_date_cell(std::string_view cell) {
  std::string s(trim_ws(cell));
  for (char& c : s) {
    if (c == '/') c = '-';
  }
  std::size_t i = 0;
  std::int64_t y = 0, m = 0, d = 0;
  if (!read_number(s, i, 9, y) || i >= s.size() || s[i++] != '-') return std::nullopt;
  if (!read_number(s, i, 2, m) || i >= s.size() || s[i++] != '-') return std::nullopt;
  if (!read_number(s, i, 2, d)) return std::nullopt;
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  if (d > days_in_month(static_cast<int>(y), static_cast<int>(m))) return std::nullopt;
  const std::int64_t day = days_from_civil(CivilDate{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)}) *
                           86400;
  if (i == s.size()) return day;
  std::size_t spaces = i;
  while (i < s.size() && is_white_space(static_cast<unsigned char>(s[i]))) ++i;
  if (i == spaces) return std::nullopt;
  std::int64_t h = 0, mi = 0, se = 0;
  if (!read_number(s, i, 2, h) || i >= s.size() || s[i++] != ':') return std::nullopt;
  if (!read_number(s, i, 2, mi)) return std::nullopt;
  if (i < s.size()) {
    if (s[i++] != ':' || !read_number(s, i, 2, se) || i != s.size()) return std::nullopt;
  }
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  return day + h * 3600 + mi * 60 + se;
}

std::vector<DimensionTag> dimension_tags_from_cell(std::string_view tags, std::string_view polarity) {
  static const std::vector<std::string_view> kSeparators = {"，", ",", "、", ";", "；"};
  static const std::vector<std::string_view> kDimensions = {"口味", "包装", "配送", "服务", "性价比", "环境"};
  std::vector<DimensionTag> out;
  std::size_t start = 0;
  std::size_t i = 0;
  auto take = [&](std::size_t end) {
    std::string_view piece = trim_ws(tags.substr(start, end - start));
    for (std::string_view dim : kDimensions) {
      if (piece == dim) out.push_back(DimensionTag{std::string(dim), std::string(polarity), "excel"});
    }
  };
  while (i < tags.size()) {
    std::size_t matched = 0;
    for (std::string_view sep : kSeparators) {
      if (tags.substr(i, sep.size()) == sep) {
        matched = sep.size();
        break;
      }
    }
    if (matched) {
      take(i);
      i += matched;
      start = i;
    } else {
      ++i;
    }
  }
  take(tags.size());
  return out;
}

namespace {

// The columns the header row names; only the text column must be there.
struct ReviewColumns {
  std::optional<std::size_t> text, platform, name, stars, time, tags;
};

// One data row with text, as it is stored: views of the sheet's cells
// (the platform a view of the import's own set of platform texts).
struct ImportedRow {
  std::string_view text;
  std::string_view platform;
  std::string_view name;
  std::optional<double> stars;
  std::int64_t created_at = 0;
};

// Platform texts of one import, each held once for the rows' views.
using PlatformTexts = std::set<std::string, std::less<>>;

AppError as_db_error(AppError e) { return AppError::db_error(std::move(e.message)); }

// Reads the sheets of a .csv or workbook file; ParseError for any other suffix.
Result<std::vector<ImportGrid>> read_review_sheets(const std::string& path) {
  // Only ASCII suffixes are compared, so ASCII case folding of the end
  // gives the same answer as Unicode lower-casing of the whole path.
  std::vector<ImportGrid> sheets;
  if (ends_with_ascii_ci(path, ".csv")) {
    ASSIGN_OR_RETURN(ImportGrid grid, read_review_csv(path));
    sheets.push_back(std::move(grid));
  } else if (ends_with_ascii_ci(path, ".xlsx") || ends_with_ascii_ci(path, ".xls") ||
             ends_with_ascii_ci(path, ".xlsm")) {
    ASSIGN_OR_RETURN(sheets, read_workbook(path));
  } else {
    return fail(AppError::parse_error(std::string(kOnlyTheseFiles)));
  }
  return sheets;
}

// Index of the first sheet with a row (its first row is the header);
// ParseError when every sheet is empty.
Result<std::size_t> header_sheet(const std::vector<ImportGrid>& sheets) {
  std::size_t first = 0;
  while (first < sheets.size() && sheets[first].row_count() == 0) ++first;
  if (first == sheets.size()) return fail(AppError::parse_error(std::string(kEmptyTable)));
  return first;
}

// The columns the header names; ParseError without a text column.
Result<ReviewColumns> map_review_columns(const std::vector<std::string>& header) {
  ReviewColumns cols;
  cols.text = find_header_column(header, "text");
  cols.platform = find_header_column(header, "platform");
  cols.name = find_header_column(header, "name");
  cols.stars = find_header_column(header, "stars");
  cols.time = find_header_column(header, "time");
  cols.tags = find_header_column(header, "tags");
  if (!cols.text) return fail(AppError::parse_error(std::string(kNoTextColumn)));
  return cols;
}

// The trimmed cell of a mapped column, "" for a column the header lacks.
std::string_view column_cell(const ImportGrid& sheet, std::size_t r, std::optional<std::size_t> col) {
  return col ? trim_cell(sheet.cell(r, *col)) : std::string_view();
}

// The stored form of data row `r`, or none when its text cell is empty.
std::optional<ImportedRow> build_imported_row(const ImportGrid& sheet, std::size_t r, const ReviewColumns& cols,
                                              PlatformTexts& platforms) {
  ImportedRow row;
  row.text = column_cell(sheet, r, cols.text);
  if (row.text.empty()) return std::nullopt;
  row.platform = *platforms.insert(normalize_platform(column_cell(sheet, r, cols.platform))).first;
  row.name = column_cell(sheet, r, cols.name);
  row.stars = cols.stars ? parse_star_cell(column_cell(sheet, r, cols.stars)) : std::nullopt;
  std::optional<std::int64_t> created;
  if (cols.time) {
    created = sheet.date(r, *cols.time);
    if (!created) created = parse_date_cell(column_cell(sheet, r, cols.time));
  }
  row.created_at = created ? *created : unix_now();
  return row;
}

// The dimension rows of an imported review: its tags cell when the header
// has one, else the tags of its sub type.
std::vector<DimensionTag> imported_row_tags(const ImportGrid& sheet, std::size_t r, const ReviewColumns& cols,
                                            const ReviewClassification& cls) {
  if (!cols.tags) return parse_dimension_tags(cls.sub_type);
  const std::string_view polarity = cls.main_type == "差" ? "负" : cls.main_type == "好" ? "正" : "中";
  return dimension_tags_from_cell(column_cell(sheet, r, cols.tags), polarity);
}

// Writes every data row (the header sheet's rows after the first, then
// every row of the later sheets) that has text and is not stored yet, in
// one write transaction taken before the stored keys are read, so that no
// other connection can add a row between the read and the writes.
Result<ReviewImportResult> write_imported_rows(Database& db, const std::vector<ImportGrid>& sheets, std::size_t first,
                                               const ReviewColumns& cols) {
  ReviewImportResult result;
  const WiderPageCache wide_cache(db);
  ASSIGN_OR_RETURN_WRAP(auto tx, Transaction::begin(db, "BEGIN IMMEDIATE"), as_db_error);

  DuplicateKeys keys;
  RETURN_IF_ERROR_WRAP(
      for_each_stored_review_key(db, [&keys](std::string_view platform, std::string_view name, std::string_view text,
                                             std::int64_t created) { keys.add_copy(platform, name, text, created); }),
      as_db_error);

  ASSIGN_OR_RETURN_WRAP(auto writer, ImportedReviewWriter::open(db), as_db_error);
  PlatformTexts platforms;
  std::uint64_t data_index = 0;
  for (std::size_t s = first; s < sheets.size(); ++s) {
    const ImportGrid& sheet = sheets[s];
    for (std::size_t r = (s == first ? 1 : 0); r < sheet.row_count(); ++r) {
      const std::uint64_t row_number = data_index + 2;
      ++data_index;
      ++result.rows;
      const std::optional<ImportedRow> row = build_imported_row(sheet, r, cols, platforms);
      if (!row) {
        ++result.skipped;
        continue;
      }
      const DuplicateKey key(row->platform, row->name, row->text, row->created_at);
      if (keys.contains(key)) {
        ++result.skipped;
        continue;
      }

      ReviewClassification cls = ReviewRuleClassifier::classify(row->text, row->stars);
      const std::string review_id = uuid_v4();
      RETURN_IF_ERROR_WRAP(
          writer.insert_review(review_id, row->name, row->stars, cls, row->text, row->platform, row->created_at),
          [row_number](AppError e) {
            return AppError::db_error("第 " + std::to_string(row_number) + " 行写不进去：" + e.message);
          });
      for (const auto& tag : imported_row_tags(sheet, r, cols, cls)) {
        RETURN_IF_ERROR_WRAP(writer.insert_dimension(review_id, tag), as_db_error);
      }
      ++result.imported;
      keys.add_view(key);
    }
  }
  writer.finish();
  RETURN_IF_ERROR_WRAP(tx.commit(), as_db_error);
  return result;
}

}  // namespace

Result<ReviewImportResult> import_review_file(DbState& state, const std::string& path) {
  ASSIGN_OR_RETURN(const std::vector<ImportGrid> sheets, read_review_sheets(path));
  ASSIGN_OR_RETURN(const std::size_t first, header_sheet(sheets));
  ASSIGN_OR_RETURN(const ReviewColumns cols, map_review_columns(sheets[first].row_texts(0)));
  auto db = state.lock();
  return write_imported_rows(*db, sheets, first, cols);
}

Json review_import_result_to_json(const ReviewImportResult& result) {
  Json o = Json::object();
  o["imported"] = result.imported;
  o["skipped"] = result.skipped;
  o["rows"] = result.rows;
  o["errors"] = Json::array();
  for (const auto& e : result.errors) o["errors"].push_back(e);
  return o;
}

}  // namespace velmora
