// Platform bill parsing: reads an order-detail or settlement export of a
// delivery platform (a CSV file or a workbook) into orders with normalised
// amounts, status and dish lines, plus the header row, a report of which
// column serves which field, and warnings. A totals row (合计, 总计, 小计 or
// 汇总 as its order number) is no order: it is skipped with a warning that
// names its row. Touches no database.
//
// Thread-safe: no shared mutable state; callers need not hold DbState.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "formats/spreadsheet.h"
#include "profit/order_items.h"

namespace velmora {

// [canonical field, source column].
using FieldMapPair = std::pair<std::string, std::string>;
using FieldMap = std::vector<FieldMapPair>;

// One order of a bill.
struct BillRow {
  std::string platform;
  std::string order_id;
  std::string order_time;
  std::string order_status;  // "completed", "refunded" or "cancelled"
  std::vector<OrderItem> items;
  double order_amount = 0;
  double merchant_revenue = 0;
  double platform_fee = 0;
  double delivery_fee = 0;
  double packing_fee = 0;
  double discount_amount = 0;
  double marketing_fee = 0;
  double refund_amount = 0;
};

// Which header column serves one canonical field.
struct FieldMappingEntry {
  std::string canonical;
  std::string label;
  std::optional<std::string> source_column;
  bool required = false;
};

struct ParsedBill {
  std::string platform;
  std::vector<BillRow> rows;
  std::vector<std::string> warnings;
  std::vector<std::string> headers;
  std::vector<FieldMappingEntry> mapping;  // the 12 mapped fields in fixed order
  std::optional<std::string> doc_type;
};

// What the caller tells the parser beside the file. An empty field map
// behaves as none.
struct BillOptions {
  std::optional<std::string> platform;
  std::optional<FieldMap> field_map;
  std::optional<std::string> doc_type;
};

inline constexpr std::string_view kUnknownPlatformMessage =
    "认不出是哪个平台的账单。请在导入时手动选择平台（美团/淘宝闪购/京东/微信小店/抖音），或确认是从平台后台导出的订单表";

class BillParser {
 public:
  // Reads the file at `path`: ".csv" (by the lower-cased extension of the
  // last path component) through the bill CSV reader, anything else through
  // the workbook reader.
  static Result<ParsedBill> parse(const std::filesystem::path& path, const BillOptions& options);
  // The same over a CSV file's bytes (UTF-8; a byte-order mark is kept).
  static Result<ParsedBill> parse_csv(std::string_view bytes, const BillOptions& options);
  // The same over a workbook's bytes, the format taken from `name_for_format`.
  static Result<ParsedBill> parse_workbook(std::string_view bytes, std::string_view name_for_format,
                                           const BillOptions& options);
  // The same over sheets already read (the first one is the bill).
  static Result<ParsedBill> parse_sheets(const std::vector<SheetGrid>& sheets, const BillOptions& options);
};

// The bill CSV grammar: rows of untrimmed fields; ParseError "CSV 是空的" when
// the text yields no row, IoError when it is not UTF-8.
Result<std::vector<std::vector<std::string>>> read_bill_csv(std::string_view bytes);

// The column serving `canonical`: by the field map's first pair for it when
// one is given (exact trimmed header text), else by the field's aliases.
std::optional<std::size_t> find_bill_column(const FieldMap* field_map, const std::vector<std::string>& header,
                                            std::string_view canonical);

// True when some cell names an order number and some cell an amount or a time.
bool is_header_row(const std::vector<std::string>& cells);

// The trimmed texts that the cells of a workbook row display.
std::vector<std::string> row_cell_texts(const std::vector<Cell>& row);

// An amount cell as a number: an optional "¥"/"￥" before and "元" after,
// "," thousands separators in groups of three; anything else unreadable is 0.
double read_bill_amount(std::string_view cell);

// The order status of a status cell.
std::string bill_status(std::string_view cell);

// The dish lines of an items cell.
std::vector<OrderItem> split_bill_items(std::string_view cell);

// A date text with "/" separators or unpadded fields as "YYYY-MM-DD HH:mm:ss";
// any other text unchanged.
std::string normalize_order_time_text(std::string_view text);
// A spreadsheet serial day count (1900 system) as "YYYY-MM-DD HH:mm:ss".
std::string serial_to_order_time(double serial);

// `items_json` of an order: [{"name":..,"qty":2.0,"price":0.0},...]. The
// second form writes it into `out`, reusing its storage.
std::string bill_items_json(const std::vector<OrderItem>& items);
void bill_items_json(const std::vector<OrderItem>& items, std::string& out);

// True for the five built-in profit platform keys.
bool is_builtin_platform(std::string_view key);

}  // namespace velmora
