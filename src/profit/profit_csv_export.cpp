#include "profit/profit_csv_export.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <filesystem>

#include "formats/whole_file.h"

namespace velmora {

namespace {

constexpr std::string_view kExportHeader =
    "平台,订单时间,商家实收,平台佣金,食材成本,配送成本,推广成本,毛利,净利,状态\n";

// Shortest text that reads back to the same double, never with an exponent.
std::string shortest_fixed(double v) {
  std::array<char, 400> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf.data(), r.ptr);
}

// A text field of the export: a leading formula sign gets an apostrophe, and
// a field holding a comma, a double quote or a line break is quoted.
void append_text_field(std::string& out, std::string_view text) {
  std::string field;
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) field += '\'';
  field += text;
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string profit_export_file_name(std::string_view start, std::string_view end) {
  auto digits = [](std::string_view s) {
    std::string out;
    for (char ch : s)
      if (ch >= '0' && ch <= '9') out += ch;
    return out;
  };
  return fmt::format("velmora_profit_{}_{}.{}", digits(start), digits(end), "csv");
}

std::string export_csv_line(const ExportRow& r) {
  std::string line;
  append_text_field(line, r.platform);
  line += ',';
  append_text_field(line, r.order_time);
  line += fmt::format(",{:.2f},{},{:.2f},{:.2f},{:.2f},{:.2f},{:.2f},", r.merchant_revenue,
                      shortest_fixed(r.platform_fee), r.material_cost, r.delivery_cost, r.marketing_cost,
                      r.gross_profit, r.net_profit);
  append_text_field(line, r.order_status);
  return line;
}

Result<std::string> export_profit_csv(Database& db, std::string_view start, std::string_view end,
                                      const std::string& dir) {
  ASSIGN_OR_RETURN(auto rows, read_export_rows(db, start, end));
  std::string content(kExportHeader);
  for (const ExportRow& row : rows) {
    content += export_csv_line(row);
    content += '\n';
  }

  const std::string path = (std::filesystem::path(dir) / profit_export_file_name(start, end)).string();
  // A private file beside the final name, then renamed over it; the error
  // is the system's text alone.
  RETURN_IF_ERROR_WRAP(replace_file(path, content, 0600), [](const std::string& e) { return AppError::io_error(e); });
  return path;
}

}  // namespace velmora
