/*
 * Imports reviews from a CSV or workbook file into the reviews and review_dimensions tables.
 * Either reader yields sheets of ImportRow, where cells holds texts and dates holds values taken
 * from real date cells. import_review_file finds its columns by header words, loads the keys of
 * all stored reviews, then classifies and inserts each new row in one transaction. The key set
 * grows during the import, so it catches repeats inside the file as well as against the database.
 * A row without text or with a known key is counted as skipped, while a database error ends the
 * import before its commit.
 */
#include "services/review_import.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_set>

#include "util/calendar.h"
#include "util/json.h"
#include "util/outside_file.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

// source and status are fixed here; ?1 to ?10 must stay in step with the bind calls in
// import_review_file.
const std::string_view kInsertImportedReviewSql =
    "INSERT INTO reviews (id, source, customer_name, stars, main_type, sub_type, emotion,\n"
    "             type_conflict, raw_text, platform, status, created_at)\n"
    "             VALUES (?1,'excel',?2,?3,?4,?5,?6,?7,?8,?9,'待处理',?10)";

namespace {

constexpr std::string_view kInsertDimensionSql = "INSERT INTO review_dimensions (id, review_id, dim, polarity, tag)\n"
                                                 "                 VALUES (?1,?2,?3,?4,?5)";
// Covers every stored review, not only imported ones, so a row can also repeat a review that came
// in another way. The callback reads these columns by position.
constexpr std::string_view kStoredKeysSql = "SELECT platform, customer_name, raw_text, created_at FROM reviews";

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

// An alias matches anywhere inside a header cell, so "顾客昵称" counts as a name column. The table is
// built once, on first use.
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

// An absent column and a row shorter than the header both read as empty text, so callers need no
// bounds checks.
std::string cell_at(const std::vector<std::string>& row, std::optional<std::size_t> index) {
  if (!index || *index >= row.size()) return std::string();
  return std::string(trim_ws(row[*index]));
}

// Fixed notation avoids exponents in cell text. Even 5e-324 takes only 326 characters, so the
// buffer holds any finite double.
std::string shortest_fixed(double v) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::string();
  return std::string(buf, end);
}

// Casting an out-of-range double to an integer is undefined, so both ends are clamped first. The
// upper literal rounds to 2^63, one past the largest int64, which is why the test is >= and not >.
std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// A whole number loses its decimal point: 5.0 gives "5" and 4.5 gives "4.5".
std::string number_text(double v) {
  if (std::isfinite(v) && v == std::trunc(v)) return std::to_string(saturating_i64(v));
  return shortest_fixed(v);
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads 1..max_digits ASCII digits at s[i].
bool read_number(std::string_view s, std::size_t& i, std::size_t max_digits, std::int64_t& out) {
  // i moves past the digits read, and stays put when there are none. Digits beyond max_digits are
  // left for the caller, whose separator check then fails.
  std::size_t start = i;
  out = 0;
  while (i < s.size() && i - start < max_digits && s[i] >= '0' && s[i] <= '9') out = out * 10 + (s[i++] - '0');
  return i > start;
}

// The Unix seconds of a workbook date cell, to the second.
std::optional<std::int64_t> serial_to_unix(double serial) {
  if (!std::isfinite(serial)) return std::nullopt;
  // Day fractions are rarely exact in binary, so the product is rounded, not cut off. 25570.25
  // gives 1.25 * 86400 = 108000.
  const double seconds = std::round((serial - 25569.0) * 86400.0);
  // Keeps the cast below within int64 range.
  if (std::fabs(seconds) > 1e15) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

// A cell written as an ISO date-time ("2024-03-15T12:00:00", with optional
// fraction or "Z") read through the same rule as text.
std::optional<std::int64_t> iso_cell_to_unix(std::string_view text) {
  std::string s(trim_ws(text));
  // The "Z" goes first, then the fraction, then the "T" becomes a blank: "2024-03-15T12:00:00.5Z"
  // ends as "2024-03-15 12:00:00". Position 10 is the first character after a ten-character date,
  // so a dot inside the date part is left for parse_date_cell to refuse.
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.pop_back();
  if (auto dot = s.find('.'); dot != std::string::npos && dot > 10) s.erase(dot);
  if (s.size() > 10 && (s[10] == 'T' || s[10] == 't')) s[10] = ' ';
  return parse_date_cell(s);
}

struct SheetRows {
  std::vector<ImportRow> rows;
};

Result<std::vector<SheetRows>> read_csv_file(const std::string& path) {
  auto read = read_outside_file(path, kReviewSheetFile);
  if (!read) return fail(AppError::parse_error(std::string(kCsvFailed) + read.error().named()));
  const std::string& text = *read;
  // The whole file is checked before any row is split, so a file in another encoding is refused
  // outright and no garbled text reaches the table.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_valid_sequence_length(text, i);
    if (n == 0) return fail(AppError::parse_error(std::string(kCsvFailed).append("文件不是 UTF-8 编码")));
    i += n;
  }
  SheetRows sheet;
  // CSV rows have an empty dates vector; the import then reads the time column from its text.
  for (auto& fields : read_csv_rows(text)) sheet.rows.push_back(ImportRow{std::move(fields), {}});
  std::vector<SheetRows> out;
  out.push_back(std::move(sheet));
  return out;
}

Result<std::vector<SheetRows>> read_workbook(const std::string& path) {
  auto read = read_outside_file(path, kReviewSheetFile);
  if (!read) return fail(AppError::parse_error(std::string(kWorkbookFailed) + read.error().named()));
  std::string bytes = std::move(*read);
  auto sheets = read_workbook_sheets(bytes, path);
  if (!sheets) return fail(AppError::parse_error(std::string(kWorkbookFailed) + sheets.error()));
  std::vector<SheetRows> out;
  out.reserve(sheets->size());
  for (auto& named : *sheets) {
    // One unreadable sheet fails the whole file, even when earlier sheets were read.
    if (!named.grid) {
      return fail(AppError::parse_error("读工作表 " + excerpt(named.name) + " 失败：" + named.grid.error()));
    }
    SheetRows rows;
    rows.rows.reserve(named.grid->rows.size());
    for (auto& grid_row : named.grid->rows) {
      ImportRow row;
      // The grid starts at its first used column; the row's texts start at A.
      const std::size_t lead = named.grid->first_col;
      // cells and dates are padded alike, so one column index addresses both and columns line up
      // across sheets that start at different columns.
      row.cells.assign(lead, std::string());
      row.dates.assign(lead, std::nullopt);
      row.cells.reserve(lead + grid_row.size());
      row.dates.reserve(lead + grid_row.size());
      for (Cell& c : grid_row) {
        // Pushes exactly one entry per cell, none for a cell that isn't a date, to keep dates
        // parallel to cells.
        if (c.kind == Cell::Kind::DateTime) {
          row.dates.push_back(serial_to_unix(c.number));
        } else if (c.kind == Cell::Kind::DateTimeIso) {
          row.dates.push_back(iso_cell_to_unix(c.text));
        } else {
          row.dates.push_back(std::nullopt);
        }
        if (c.kind == Cell::Kind::String) {
          // Moving is fine because the grid is thrown away after this sheet.
          row.cells.push_back(std::move(c.text));
        } else {
          row.cells.push_back(cell_to_text(c));
        }
      }
      rows.rows.push_back(std::move(row));
    }
    // Frees this sheet's grid before the next one is converted, so the file isn't held twice in
    // memory.
    named.grid->rows.clear();
    named.grid->rows.shrink_to_fit();
    out.push_back(std::move(rows));
  }
  return out;
}

// Only s is folded, so suffix must be given in lower case.
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Stored rows and file rows must build their key here, or duplicates go unnoticed. ("A", "B", "C",
// 5) gives "A|B|C|5"; the 24 extra bytes cover three bars and the at most 20 characters of an
// int64.
std::string duplicate_key(std::string_view platform, std::string_view name, std::string_view text,
                          std::int64_t created_at) {
  std::string key;
  key.reserve(platform.size() + name.size() + text.size() + 24);
  key.append(platform).append("|").append(name).append("|").append(text).append("|");
  key += std::to_string(created_at);
  return key;
}

// Keeps the message and relabels the error as a database error, whatever kind it had.
AppError db_text_error(Database& db, const AppError& e) {
  (void)db;
  return AppError::db_error(e.message);
}

}  // namespace

// Lines are split before quotes are looked at, so the quote state starts anew on each line and a
// field never spans two. Blank lines give no row. Fields are trimmed even when quoted.
std::vector<std::vector<std::string>> read_csv_rows(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::size_t start = 0;
  // A text ending in a line feed yields one last empty line at start == size, which is dropped as
  // blank; the break after it ends the loop.
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) {
      std::vector<std::string> fields;
      std::string field;
      bool quoted = false;
      for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // A quote toggles the state and is not kept, and a doubled one inside quotes stands for
        // one: "a,b",c gives the fields a,b and c, while "x""y" gives x"y.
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
          fields.emplace_back(trim_ws(field));
          field.clear();
        } else {
          field += c;
        }
      }
      // The last field has no comma after it, so it is added here; "a," therefore gives two
      // fields, the second empty.
      fields.emplace_back(trim_ws(field));
      rows.push_back(std::move(fields));
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return rows;
}

std::string cell_to_text(const Cell& cell) {
  switch (cell.kind) {
    case Cell::Kind::Int: return std::to_string(saturating_i64(cell.number));
    case Cell::Kind::Float: return number_text(cell.number);
    case Cell::Kind::String: return cell.text;
    case Cell::Kind::Bool: return cell.number != 0 ? "true" : "false";
    // A date cell's text is its serial number; the import takes the moment itself from
    // ImportRow::dates. Kinds not listed, ISO dates among them, become empty text.
    case Cell::Kind::DateTime: return std::isfinite(cell.number) ? shortest_fixed(cell.number) : std::string();
    default: return std::string();
  }
}

// The leftmost header cell that contains any alias wins; the order of the aliases doesn't matter.
// An unknown key gives none, like a missing column.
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

// Tries the cell as a plain number, then falls back to its digits, so "5星" reads as 5. The value
// is rounded to half stars and must then lie within 1 to 5: 4.3 gives 8.6, rounded 9, so 4.5,
// while 5.3 gives 10.6, rounded 11, so 5.5 and none.
std::optional<double> parse_star_cell(std::string_view cell) {
  std::string_view t = trim_ws(cell);
  if (t.empty()) return std::nullopt;
  auto parse = [](std::string_view s) -> std::optional<double> {
    // Decimal floating point as a whole: an optional sign, digits with an
    // optional fraction and exponent, or inf/nan words.
    if (s.empty()) return std::nullopt;
    std::string_view body = s;
    if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
    // from_chars takes no leading "+", so it is skipped below; without this test "+-5" would then
    // pass as -5.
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
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(r >= 1.0 && r <= 5.0)) return std::nullopt;
  return r;
}

// Accepts year-month-day with "-" or "/", optionally followed by blanks and h:mm or h:mm:ss, and
// refuses anything left over. No time zone is applied: "2024/3/15 12:30" gives 1710460800 + 45000
// = 1710505800.
std::optional<std::int64_t> parse_date_cell(std::string_view cell) {
  std::string s(trim_ws(cell));
  for (char& c : s) {
    if (c == '/') c = '-';
  }
  std::size_t i = 0;
  std::int64_t y = 0, m = 0, d = 0;
  // s[i++] steps over the separator only after the bounds check before it has passed. Nine year
  // digits at most keep the cast to int below in range.
  if (!read_number(s, i, 9, y) || i >= s.size() || s[i++] != '-') return std::nullopt;
  if (!read_number(s, i, 2, m) || i >= s.size() || s[i++] != '-') return std::nullopt;
  if (!read_number(s, i, 2, d)) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  // The day is checked against its own month, so February 29 passes only in a leap year.
  const int month_days = kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
  if (d > month_days) return std::nullopt;
  const std::int64_t day = days_from_civil(CivilDate{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)}) *
                           86400;
  // A date alone means midnight.
  if (i == s.size()) return day;
  std::size_t spaces = i;
  while (i < s.size() && is_white_space(static_cast<unsigned char>(s[i]))) ++i;
  // At least one blank must part the date from the time.
  if (i == spaces) return std::nullopt;
  std::int64_t h = 0, mi = 0, se = 0;
  if (!read_number(s, i, 2, h) || i >= s.size() || s[i++] != ':') return std::nullopt;
  if (!read_number(s, i, 2, mi)) return std::nullopt;
  // Seconds may be missing; when anything follows the minutes, it must be a colon and seconds that
  // end the text.
  if (i < s.size()) {
    if (s[i++] != ':' || !read_number(s, i, 2, se) || i != s.size()) return std::nullopt;
  }
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  return day + h * 3600 + mi * 60 + se;
}

// Cuts the cell at the separators and keeps pieces that equal a known dimension exactly:
// "口味，好吃、配送" gives 口味 and 配送, both with the given polarity. Other words are dropped, and a
// repeated dimension gives a repeated tag.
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
      // Comparing bytes is enough: in valid UTF-8 a separator can't match in the middle of another
      // character.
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
  // The last piece has no separator after it.
  take(tags.size());
  return out;
}

Result<ReviewImportResult> import_review_file(DbState& state, const std::string& path) {
  // Only ASCII suffixes are compared, so ASCII case folding of the end
  // gives the same answer as Unicode lower-casing of the whole path.
  std::vector<SheetRows> sheets;
  if (ends_with_ascii_ci(path, ".csv")) {
    ASSIGN_OR_RETURN(sheets, read_csv_file(path));
  } else if (ends_with_ascii_ci(path, ".xlsx") || ends_with_ascii_ci(path, ".xls") ||
             ends_with_ascii_ci(path, ".xlsm")) {
    ASSIGN_OR_RETURN(sheets, read_workbook(path));
  } else {
    return fail(AppError::parse_error(std::string(kOnlyTheseFiles)));
  }

  // Header: the first row of the first sheet with a row; data: the rest of
  // that sheet, then every row of the later sheets.
  std::size_t first = 0;
  while (first < sheets.size() && sheets[first].rows.empty()) ++first;
  if (first == sheets.size()) return fail(AppError::parse_error(std::string(kEmptyTable)));
  // Only the text column is required; each of the others may be absent, and its value is then
  // filled in or left out row by row.
  const std::vector<std::string> header = sheets[first].rows.front().cells;
  const auto text_col = find_header_column(header, "text");
  const auto platform_col = find_header_column(header, "platform");
  const auto name_col = find_header_column(header, "name");
  const auto stars_col = find_header_column(header, "stars");
  const auto time_col = find_header_column(header, "time");
  const auto tags_col = find_header_column(header, "tags");
  if (!text_col) return fail(AppError::parse_error(std::string(kNoTextColumn)));

  std::unordered_set<std::string> keys;
  {
    // This hold of the lock ends with the block, before state.lock() is called again for the
    // writes.
    auto db = state.lock();
    auto st = db->prepare(kStoredKeysSql);
    if (!st) return fail(AppError::db_error(st.error().message));
    auto walked = st->for_each_row([&](Statement& s) -> Result<void> {
      ASSIGN_OR_RETURN(auto platform, s.opt_text(0));
      ASSIGN_OR_RETURN(auto name, s.opt_text(1));
      ASSIGN_OR_RETURN(auto text, s.text(2));
      ASSIGN_OR_RETURN(auto created, s.int64(3));
      // A null platform or name counts as empty text, as a missing name does in the key of a file
      // row.
      keys.insert(duplicate_key(platform.value_or(""), name.value_or(""), text, created));
      return {};
    });
    if (!walked) return fail(AppError::db_error(walked.error().message));
  }

  ReviewImportResult result;
  // Held until the function returns. The locals below are destroyed in reverse order, so
  // statements and transaction are gone before the lock is released.
  auto db = state.lock();
  const WiderPageCache wide_cache(*db);
  auto tx = Transaction::begin(*db, "BEGIN DEFERRED");
  if (!tx) return fail(AppError::db_error(tx.error().message));
  // Both inserts are prepared once and reused for every row.
  auto insert_review = db->prepare(kInsertImportedReviewSql);
  if (!insert_review) return fail(AppError::db_error(insert_review.error().message));
  auto insert_dimension = db->prepare(kInsertDimensionSql);
  if (!insert_dimension) return fail(db_text_error(*db, insert_dimension.error()));
  std::uint64_t data_index = 0;
  for (std::size_t s = first; s < sheets.size(); ++s) {
    const auto& rows = sheets[s].rows;
    // Only the sheet that supplied the header skips its first row; a header repeated on a later
    // sheet is treated as data.
    for (std::size_t r = (s == first ? 1 : 0); r < rows.size(); ++r) {
      const ImportRow& row = rows[r];
      // The header counts as row 1, so data index 0 is row 2. The count runs on across sheets and
      // serves the error message.
      const std::uint64_t row_number = data_index + 2;
      ++data_index;
      // On success rows equals imported plus skipped, since each row ends in exactly one of them.
      ++result.rows;
      std::string text = cell_at(row.cells, text_col);
      if (text.empty()) {
        ++result.skipped;
        continue;
      }
      // Normalized before the key is built, because this is the form that gets stored and is later
      // read back into keys.
      const std::string platform = normalize_platform(cell_at(row.cells, platform_col));
      std::optional<std::string> name;
      if (std::string n = cell_at(row.cells, name_col); !n.empty()) name = std::move(n);
      const std::optional<double> stars = stars_col ? parse_star_cell(cell_at(row.cells, stars_col)) : std::nullopt;
      std::optional<std::int64_t> created;
      if (time_col) {
        // A real date cell wins over its text. The size check matters because dates is empty for
        // CSV and may be short for a workbook row.
        if (*time_col < row.dates.size() && row.dates[*time_col]) {
          created = row.dates[*time_col];
        } else {
          created = parse_date_cell(cell_at(row.cells, time_col));
        }
      }
      // A row with no readable time takes the current one, which also becomes part of its
      // duplicate key.
      const std::int64_t created_at = created ? *created : unix_now();
      std::string key = duplicate_key(platform, name.value_or(""), text, created_at);
      if (keys.contains(key)) {
        ++result.skipped;
        continue;
      }

      // The rules see the parsed stars, or none when the cell is missing or unreadable.
      ReviewClassification cls = ReviewRuleClassifier::classify(text, stars);
      const std::string review_id = uuid_v4();
      {
        Statement* st = &*insert_review;
        // A statement that has run must be reset before it takes new values.
        st->reset();
        st->bind(1, review_id).bind(2, name).bind(3, stars).bind(4, cls.main_type).bind(5, cls.sub_type);
        st->bind(6, emotion_stored_value(cls.emotion)).bind(7, emotion_type_conflict(cls.emotion));
        st->bind(8, text).bind(9, platform).bind(10, created_at);
        if (auto done = st->run(); !done) {
          return fail(AppError::db_error("第 " + std::to_string(row_number) + " 行写不进去：" + done.error().message));
        }
      }
      std::vector<DimensionTag> tags;
      // When the file has a tags column it decides alone: an empty cell gives no tags, and the
      // classifier's sub_type is used only without such a column.
      if (tags_col) {
        const std::string_view polarity = cls.main_type == "差" ? "负" : cls.main_type == "好" ? "正" : "中";
        tags = dimension_tags_from_cell(cell_at(row.cells, tags_col), polarity);
      } else {
        tags = parse_dimension_tags(cls.sub_type);
      }
      // The review row goes in first, since each dimension row refers to its id.
      for (const auto& tag : tags) {
        Statement* st = &*insert_dimension;
        st->reset();
        st->bind(1, uuid_v4()).bind(2, review_id).bind(3, tag.dim).bind(4, tag.polarity).bind(5, tag.tag);
        if (auto done = st->run(); !done) return fail(db_text_error(*db, done.error()));
      }
      ++result.imported;
      // Added only after the review and its tags are written; a later identical row in the file is
      // then skipped.
      keys.insert(std::move(key));
    }
  }
  // Every error return above comes before this point, so the rows are committed together or not at
  // all.
  if (auto done = tx->commit(); !done) return fail(AppError::db_error(done.error().message));
  return result;
}

Json review_import_result_to_json(const ReviewImportResult& result) {
  Json o = Json::object();
  o["imported"] = result.imported;
  o["skipped"] = result.skipped;
  o["rows"] = result.rows;
  // Set up front so that errors is an empty array, not a missing member, when there are none.
  o["errors"] = Json::array();
  for (const auto& e : result.errors) o["errors"].push_back(e);
  return o;
}

}  // namespace velmora
