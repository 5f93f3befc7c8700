/*
 * Pins how platform bills become stored orders, at two levels. The first tests call BillParser and
 * its helper functions directly on text or hand-built sheet grids; the BillCommands tests run the
 * profit_ commands by name through a TestApp and check both the JSON answers and the database
 * rows. Each command test gets a new app and temporary folder, so batch ids start at 1 and the
 * order of calls inside a test decides which orders count as duplicates. Several checks compare
 * whole dumped JSON texts, which makes member order, number form and the Chinese wording part of
 * what is held fixed.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "profit/bill_import.h"
#include "profit/bill_parser.h"
#include "support/test_env.h"
#include "support/workbook_builder.h"
#include "util/json.h"

using velmora::AppError;
using velmora::BillOptions;
using velmora::BillParser;
using velmora::ErrorCode;
using velmora::FieldMap;
using velmora::Json;
using velmora::ParsedBill;
using velmora::SheetGrid;
using velmora::testing::exec_sql;
using velmora::testing::query_int;
using velmora::testing::TempDir;
using velmora::testing::TestApp;
using SheetCell = velmora::Cell;

namespace {

// VELMORA_FIXTURES is a macro the build has to define; bills/ below it holds the ready-made bill
// files.
std::string fixture(const std::string& name) {
  return (std::filesystem::path(VELMORA_FIXTURES) / "bills" / name).string();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  // Binary mode keeps line feeds and NUL bytes as given on every platform; the stream closes at
  // the end of the function, so the bytes are on disk before a parser opens the file.
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

ParsedBill parse_csv_ok(const std::string& text, BillOptions opts = {}) {
  auto r = BillParser::parse_csv(text, opts);
  // The text after << is evaluated only when the check fails, so r.error() is not touched on a
  // good parse. A failure is recorded without stopping the test, and the caller then gets an empty
  // bill.
  EXPECT_TRUE(r) << r.error().text_form();
  return r ? *r : ParsedBill{};
}

// Names the platform and leaves the field map and the document type unset, so the parser skips
// detection but still chooses columns by itself.
BillOptions on(const std::string& platform) { return BillOptions{platform, std::nullopt, std::nullopt}; }

TEST(BillCsv, GrammarQuotesLineBreaksAndCarriageReturns) {
  // One text covers the grammar: a doubled quote becomes one, a CRLF inside quotes is kept while
  // one outside ends the row without leaving a \r, an empty line is a row with one empty field,
  // and the last row needs no line end.
  auto rows = velmora::read_bill_csv("a,\"b \"\"q\"\" c\",\"x\r\ny\"\r\n1,2\n\n3");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0], (std::vector<std::string>{"a", "b \"q\" c", "x\r\ny"}));
  EXPECT_EQ((*rows)[1], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ((*rows)[2], (std::vector<std::string>{""}));
  EXPECT_EQ((*rows)[3], (std::vector<std::string>{"3"}));
  // A quote closed by another character goes on outside quotes.
  auto mixed = velmora::read_bill_csv("\"ab\"c,d");
  ASSERT_TRUE(mixed);
  EXPECT_EQ((*mixed)[0], (std::vector<std::string>{"abc", "d"}));
}

TEST(BillCsv, EmptyAndNotUtf8AreRefused) {
  // No platform is given either, yet the answer is about the empty text, so that check comes
  // before platform detection.
  auto empty = BillParser::parse_csv("", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, ErrorCode::ParseError);
  EXPECT_EQ(empty.error().message, "CSV 是空的");
  // The first byte, 0xB6, can only continue a UTF-8 character, never start one. Such text is an
  // IoError, a reading fault, while the empty text above is a ParseError.
  auto gbk = BillParser::parse_csv("\xb6\xa9\xb5\xa5\xba\xc5,x\n", on("meituan"));
  ASSERT_FALSE(gbk);
  EXPECT_EQ(gbk.error().code, ErrorCode::IoError);
  EXPECT_TRUE(gbk.error().message.starts_with("读 CSV 失败：")) << gbk.error().message;
}

TEST(BillCsv, FirstLineIsTheHeaderAndByteOrderMarkStays) {
  auto bill = parse_csv_ok("\xEF\xBB\xBF订单号,下单时间,商家实收,状态\nA1,2024-03-05 12:00:00,20,已完成\n",
                           on("meituan"));
  // One row shows that the built-in column search still finds the order number with the mark in
  // front of its name; headers and mapping then report the name with the mark included.
  ASSERT_EQ(bill.rows.size(), 1u);
  EXPECT_EQ(bill.headers[0], "\xEF\xBB\xBF订单号");
  EXPECT_EQ(bill.mapping[0].source_column, "\xEF\xBB\xBF订单号");
  // A saved pair naming the column without the mark does not find it.
  BillOptions mapped{"shop", FieldMap{{"order_id", "订单号"}}, std::nullopt};
  EXPECT_TRUE(parse_csv_ok("\xEF\xBB\xBF订单号,下单时间,商家实收\nA1,t,1\n", mapped).rows.empty());
  // A title line is the header of a CSV: nothing maps, nothing is read.
  auto titled = parse_csv_ok("美团订单明细\n订单号,商家实收\nA1,2\n", on("meituan"));
  // The parse succeeds with no rows and a warning instead of failing. A workbook behaves
  // differently: parse_sheets finds the header below a title row, as the sheet test further down
  // shows.
  EXPECT_TRUE(titled.rows.empty());
  EXPECT_EQ(titled.warnings, (std::vector<std::string>{"没找到金额列，可能导错了表"}));
}

TEST(BillParse, AmountsReadAsBillsWriteThem) {
  // An unreadable cell and an empty one both give 0, so a caller cannot tell them apart. Commas
  // are accepted only between groups of three digits: 1,234.00 is 1234, while 12,34 and 1,2345
  // give 0. The words inf and nan also give 0, which keeps non-finite values out of the sums.
  struct Case {
    const char* cell;
    double want;
  } cases[] = {{"12.5", 12.5},
               {" -3.5 ", -3.5},
               {"¥12.50", 12.5},
               {"￥1,234.50", 1234.5},
               {"1,234.00", 1234},
               {"12元", 12},
               {"¥ 8 元", 8},
               {"-¥3", -3},
               {"1e2", 100},
               {"+7", 7},
               {"12,34", 0},
               {"1,2345", 0},
               {"abc", 0},
               {"", 0},
               {"inf", 0},
               {"nan", 0},
               {"$5", 0},
               {"12.5.1", 0},
               {"1,234,567.5", 1234567.5}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(velmora::read_bill_amount(c.cell), c.want) << c.cell;
}

// A partial compensation counts as refunded, and an empty status counts as completed rather than
// unknown.
TEST(BillParse, StatusTexts) {
  EXPECT_EQ(velmora::bill_status("已退款"), "refunded");
  EXPECT_EQ(velmora::bill_status("部分赔付"), "refunded");
  EXPECT_EQ(velmora::bill_status("用户取消"), "cancelled");
  EXPECT_EQ(velmora::bill_status("已完成"), "completed");
  EXPECT_EQ(velmora::bill_status(""), "completed");
}

TEST(BillParse, ItemSplitting) {
  // The quantity stands after x, X, * or ×, with or without spaces, or in front of the name, where
  // the unit stays in the name: 2份凉菜 gives 份凉菜 times 2. A mark without a number, a zero quantity
  // and a lone x2 all fall back to 1, and a letter x inside a name, as in Xbox套餐, is no mark. The
  // text 下单时间 2024 yields no item at all.
  struct Case {
    const char* cell;
    std::vector<std::pair<std::string, double>> want;
  } cases[] = {
      {"宫保鸡丁x2，米饭*1；可乐", {{"宫保鸡丁", 2}, {"米饭", 1}, {"可乐", 1}}},
      {"2份凉菜", {{"份凉菜", 2}}},
      {"鸡腿饭×3", {{"鸡腿饭", 3}}},
      {"x2", {{"x2", 1}}},
      {"下单时间 2024", {}},
      {"宫保鸡丁 x 2", {{"宫保鸡丁", 2}}},
      {"Box饭x2", {{"Box饭", 2}}},
      {"酸梅汤X2.5、 \n 薯条x0", {{"酸梅汤", 2.5}, {"薯条", 1}}},
      {"Xbox套餐", {{"Xbox套餐", 1}}},
      {"拉面x", {{"拉面", 1}}},
  };
  for (const auto& c : cases) {
    auto items = velmora::split_bill_items(c.cell);
    std::vector<std::pair<std::string, double>> got;
    for (const auto& i : items) {
      got.emplace_back(i.name, i.qty);
      // The cell text carries no prices, so price stays 0 for each item.
      EXPECT_EQ(i.price, 0);
    }
    EXPECT_EQ(got, c.want) << c.cell;
  }
  // Quantities are written as doubles, so 2 appears as 2.0, and a quote in a name is escaped.
  EXPECT_EQ(velmora::bill_items_json(velmora::split_bill_items("A\"x2,B*2.5")),
            R"([{"name":"A\"","qty":2.0,"price":0.0},{"name":"B","qty":2.5,"price":0.0}])");
  EXPECT_EQ(velmora::bill_items_json({}), "[]");
}

TEST(BillParse, OrderTimesAreStoredAsDateTimeText) {
  // Slash dates and dates without leading zeros are rewritten in full, so 2024/3/5 gains a
  // midnight time. Text already in padded dash form is left alone, even without seconds or a time.
  // An impossible date such as 2024/2/30 comes back unchanged instead of rolling over into March.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {{"2024/3/5 9:05", "2024-03-05 09:05:00"},
               {"2024/03/05 12:00:01", "2024-03-05 12:00:01"},
               {"2024-3-5 12:00:00", "2024-03-05 12:00:00"},
               {"2024/3/5", "2024-03-05 00:00:00"},
               {"2024-03-05 12:00:00", "2024-03-05 12:00:00"},
               {"2024-03-05", "2024-03-05"},
               {"2024-03-05 12:00", "2024-03-05 12:00"},
               {"2024/13/5", "2024/13/5"},
               {"昨天", "昨天"},
               {"2024/2/30 1:00", "2024/2/30 1:00"}};
  for (const auto& c : cases) EXPECT_EQ(velmora::normalize_order_time_text(c.text), c.want) << c.text;
  // A serial counts days, with the time of day as its fraction: .5 is noon.
  EXPECT_EQ(velmora::serial_to_order_time(45356.5), "2024-03-05 12:00:00");
  // The time is 32707 seconds, a day fraction that binary cannot hold exactly; the result must
  // still land on second 07.
  EXPECT_EQ(velmora::serial_to_order_time(45356.0 + (9 * 3600 + 5 * 60 + 7) / 86400.0), "2024-03-05 09:05:07");
  // Spreadsheet serials count a 29 February 1900 that never existed, as day 60. Serial 1 is 1
  // January, 59 is 28 February and 61 is 1 March, so the conversion has to treat days before and
  // after 60 differently.
  EXPECT_EQ(velmora::serial_to_order_time(1), "1900-01-01 00:00:00");
  EXPECT_EQ(velmora::serial_to_order_time(61), "1900-03-01 00:00:00");
}

TEST(BillParse, PlatformDetectionAndDocumentType) {
  // No options are passed, so both the platform and the document type come from the header words
  // alone.
  auto dy = parse_csv_ok("订单号,下单时间,抖店结算金额,状态\n1,t,5,\n");
  EXPECT_EQ(dy.platform, "douyin");
  EXPECT_EQ(dy.doc_type, "settlement_bill");
  auto el = parse_csv_ok("订单编号,下单时间,商家收入,用户实付,商品金额\n1,t,5,6,7\n");
  EXPECT_EQ(el.platform, "eleme");
  EXPECT_EQ(el.doc_type, "order_detail");  // three order-detail words beat one settlement word
  // 订单编号 and 商家收入 also stand in the bill recognised as eleme just above, but here they do not
  // settle on a platform, and the parser refuses instead of guessing.
  auto unknown = BillParser::parse_csv("订单编号,商家收入,结算时间\n1,2,3\n", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::ParseError);
  EXPECT_EQ(unknown.error().message, velmora::kUnknownPlatformMessage);
  // A given platform is used unchecked; a custom one has no document type.
  auto custom = parse_csv_ok("订单明细订单号,实收\n1,2\n", on("my_shop"));
  EXPECT_EQ(custom.platform, "my_shop");
  EXPECT_FALSE(custom.doc_type);
  // A document type given by the caller is trimmed and kept, for a custom platform too.
  EXPECT_EQ(parse_csv_ok("订单号,实收\n1,2\n", {"my_shop", std::nullopt, std::string(" settlement_bill ")}).doc_type,
            "settlement_bill");
}

TEST(BillParse, OrderDetailEstimatesRevenueAndFee) {
  // Without a revenue column, row A is estimated as 30 − 3 − 2 = 25, and its fee as the
  // difference, 30 − 25 = 5. The third row has no order number and is dropped, which leaves two
  // rows.
  auto bill = parse_csv_ok("订单号,下单时间,用户实付,配送费,打包费\nA,t,30,3,2\nB,t,4,3,2\n,t,1,1,1\n",
                           {"meituan", std::nullopt, std::string("order_detail")});
  ASSERT_EQ(bill.rows.size(), 2u);
  EXPECT_DOUBLE_EQ(bill.rows[0].merchant_revenue, 25);
  EXPECT_DOUBLE_EQ(bill.rows[0].order_amount, 30);
  EXPECT_DOUBLE_EQ(bill.rows[0].platform_fee, 5);
  // For row B, 4 − 3 − 2 is −1; the estimate is held at 0 so that an order never shows negative
  // revenue.
  EXPECT_DOUBLE_EQ(bill.rows[1].merchant_revenue, 0);
  EXPECT_EQ(bill.warnings,
            (std::vector<std::string>{"订单明细无平台佣金列，商家实收按「用户实付−配送费−打包费」毛估，未减佣金",
                                      "订单明细未识别到商家实收且用户实付列缺失，商家实收记为0"}));
  // Merchant revenue is not required in an order-detail document.
  EXPECT_FALSE(bill.mapping[2].required);
  EXPECT_EQ(bill.mapping[2].canonical, "merchant_revenue");
  // A settlement column turns the fee estimate off.
  auto settled = parse_csv_ok("订单号,订单金额,结算金额\nA,30,25\n", on("meituan"));
  EXPECT_DOUBLE_EQ(settled.rows[0].platform_fee, 0);
  // The fee is order amount minus revenue when no fee column exists: 30 − 25 = 5 for A. For B, 20
  // − 25 would be −5, and the fee is held at 0.
  auto plain = parse_csv_ok("订单号,订单金额,实收\nA,30,25\nB,20,25\n", on("meituan"));
  EXPECT_DOUBLE_EQ(plain.rows[0].platform_fee, 5);
  EXPECT_DOUBLE_EQ(plain.rows[1].platform_fee, 0);
}

TEST(BillParse, FieldMapPairsMatchTrimmedHeadersExactly) {
  FieldMap map{{"order_id", " 单号 "}, {"merchant_revenue", "钱"}};
  // The bill also has a 订单号 column holding B; getting A proves that a saved pair wins over the
  // built-in names. Both the saved name and the header are trimmed before they are compared.
  auto bill = parse_csv_ok(" 单号 ,钱,订单号\nA,12,B\n", {"shop", map, std::nullopt});
  ASSERT_EQ(bill.rows.size(), 1u);
  EXPECT_EQ(bill.rows[0].order_id, "A");
  EXPECT_DOUBLE_EQ(bill.rows[0].merchant_revenue, 12);
  // 单号 is part of 订单号, but a saved pair has to match the whole header. When it finds nothing there
  // is no fallback to the built-in names, so the order number stays unmapped and no row is read.
  auto none = parse_csv_ok("订单号,实收\nA,12\n", {"shop", FieldMap{{"order_id", "单号"}}, std::nullopt});
  EXPECT_TRUE(none.rows.empty());
  EXPECT_FALSE(none.mapping[0].source_column);
}

SheetCell text(const std::string& s) { return SheetCell{SheetCell::Kind::String, 0, s}; }
// A date cell carries its serial in the same double as a plain number, so only the kind tells the
// two apart.
SheetCell num(double v, SheetCell::Kind k = SheetCell::Kind::Float) { return SheetCell{k, v, ""}; }
SheetCell empty() { return SheetCell{}; }

// A totals row sums the bill and is no order: it is skipped wherever it
// stands, by its exact (trimmed) order-number text, and named by its row in
// the sheet after the other warnings.
TEST(BillParse, TotalsRowsAreSkippedWithTheirRowNumbers) {
  BillOptions opts = on("meituan");
  opts.doc_type = "order_detail";
  // Row numbers count records, not text lines: the quoted line break in the M2 record does not
  // shift the rows after it. With the header as row 1, M1 is 2, 小计 3, M2 4, 合计 5, 汇总单1 6, 总计 7 and
  // 汇总 8.
  auto b = parse_csv_ok("订单号,下单时间,用户实付,订单状态\n"
                        "M1,2024-03-05 12:00:00,0,已完成\n"
                        "小计,,0,\n"
                        "\"M2\",2024-03-05 13:00:00,0,\"已\n完成\"\n"
                        " 合计 ,,0,\n"
                        "汇总单1,2024-03-06 09:00:00,0,已完成\n"
                        "总计\n"
                        "汇总,,,\n",
                        opts);
  std::vector<std::string> ids;
  for (const auto& r : b.rows) ids.push_back(r.order_id);
  // 汇总单1 starts with a totals word but is not equal to one, so it stays an order.
  EXPECT_EQ(ids, (std::vector<std::string>{"M1", "M2", "汇总单1"}));
  // A paid amount of 0 gives no revenue estimate, and the warning repeats for each kept order:
  // three times here, with none from the skipped rows.
  const std::string no_revenue = "订单明细未识别到商家实收且用户实付列缺失，商家实收记为0";
  EXPECT_EQ(b.warnings, (std::vector<std::string>{no_revenue, no_revenue, no_revenue, "已跳过合计行（第 3 行）",
                                                  "已跳过合计行（第 5 行）", "已跳过合计行（第 7 行）",
                                                  "已跳过合计行（第 8 行）"}));
}

TEST(BillSheets, TitleRowsDateCellsAndEmptySheets) {
  SheetGrid g;
  g.name = "Sheet1";
  // A title row and a blank row stand above the header, which is found on the third row. The
  // 19-digit order number is a text cell, because a double could not hold all its digits.
  g.rows = {{text("美团外卖订单明细"), empty(), empty(), empty()},
            {empty(), empty(), empty(), empty()},
            {text("订单号"), text("下单时间"), text("商家实收"), text("订单状态")},
            {text("1234567890123456789"), num(45356.5, SheetCell::Kind::DateTime), num(12.5), text("已完成")},
            {num(42, SheetCell::Kind::Int), text("2024/3/5 8:00"), num(3), text("已退款")},
            {num(1e18), text("2024-03-05 12:00:00"), text("¥1,000"), empty()}};
  auto r = BillParser::parse_sheets({g}, on("meituan"));
  ASSERT_TRUE(r) << r.error().text_form();
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(r->headers[0], "订单号");
  EXPECT_EQ(r->rows[0].order_id, "1234567890123456789");
  EXPECT_EQ(r->rows[0].order_time, "2024-03-05 12:00:00");
  EXPECT_EQ(r->rows[1].order_id, "42");
  EXPECT_EQ(r->rows[1].order_time, "2024-03-05 08:00:00");
  EXPECT_EQ(r->rows[1].order_status, "refunded");
  // An order number stored as a float is written out in plain digits, not as 1e+18.
  EXPECT_EQ(r->rows[2].order_id, "1000000000000000000");
  EXPECT_DOUBLE_EQ(r->rows[2].merchant_revenue, 1000);

  // A whole number loses its decimal part, a Bool cell becomes a word, text is trimmed and an
  // error cell keeps its own text.
  EXPECT_EQ(velmora::row_cell_texts({num(3), num(12.5), num(1, SheetCell::Kind::Bool), text("  a "),
                                     SheetCell{SheetCell::Kind::Error, 0, "#N/A"}}),
            (std::vector<std::string>{"3", "12.5", "true", "a", "#N/A"}));

  SheetGrid no_header;
  // The second row holds two known column names, but that does not make it the header here; the
  // first row serves instead and the parse still succeeds.
  no_header.rows = {{text("x"), text("y")}, {text("订单号"), text("状态")}};
  auto first = BillParser::parse_sheets({no_header}, on("meituan"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->headers, (std::vector<std::string>{"x", "y"}));

  // A workbook without sheets and a sheet without rows are told apart by their messages.
  auto none = BillParser::parse_sheets({}, on("meituan"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "表格没有工作表");
  auto blank = BillParser::parse_sheets({SheetGrid{}}, on("meituan"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "表格是空的");
}

// A bill's header row holds the platform's column names: a cell with a NUL
// byte or over 256 characters (not bytes) makes it no bill, in a CSV file
// and in a workbook alike. The answer names the header's row and column and
// quotes only an excerpt, a NUL shown as "␀". Data rows are not held to it.
TEST(BillParse, HeaderRowWithNulOrOverlongCellIsNoBill) {
  // Each of these characters takes three bytes in UTF-8, so the text is 768 bytes long yet exactly
  // at the limit of 256 characters. It must be accepted, and one more character must not.
  const std::string zi256 = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "订";
    return s;
  }();
  // 96 bytes are 32 whole characters, the length of the excerpt a refusal quotes before its
  // ellipsis.
  const std::string zi32 = zi256.substr(0, 32 * 3);
  // Each case runs as a CSV text and as a sheet. The first header cell needs its explicit length
  // of 10 bytes (6 + 1 + 3), since a plain literal would end at the NUL. The last case puts more
  // than 100000 characters in a data cell, which is allowed.
  struct Case {
    std::string header_cell;
    std::string data_cell;
    std::string refusal;  // after "账单第 N 行的表头第 3 列"; empty when the bill is read
  } cases[] = {
      {std::string("订单\0号", 10), "x", "有空字符（NUL），不像平台导出的账单：「订单␀号」"},
      {std::string(40, '\0'), "x",
       "有空字符（NUL），不像平台导出的账单：「" +
           [] {
             std::string s;
             for (int i = 0; i < 32; ++i) s += "␀";
             return s;
           }() +
           "…」"},
      {zi256 + "订", "x", "超过 256 个字符，不像平台导出的账单：「" + zi32 + "…」"},
      {zi256, "x", ""},
      {"备注", std::string(100000, 'k') + zi256, ""},
  };
  for (const auto& c : cases) {
    const std::string label = c.header_cell.substr(0, 12);
    auto csv = BillParser::parse_csv("订单号,实收," + c.header_cell + "\nA1,5," + c.data_cell + "\n", on("meituan"));
    SheetGrid g;
    g.first_row = 1;  // the used range starts on row 2; a title row above the header
    g.rows = {{text("美团账单")},
              {text("订单号"), text("实收"), text(c.header_cell)},
              {text("A1"), num(5), text(c.data_cell)}};
    auto sheet = BillParser::parse_sheets({g}, on("meituan"));
    if (c.refusal.empty()) {
      ASSERT_TRUE(csv) << label << ": " << csv.error().text_form();
      ASSERT_TRUE(sheet) << label << ": " << sheet.error().text_form();
      EXPECT_EQ(csv->rows.size(), 1u) << label;
      EXPECT_EQ(sheet->rows.size(), 1u) << label;
      continue;
    }
    ASSERT_FALSE(csv) << label;
    EXPECT_EQ(csv.error().code, ErrorCode::ParseError);
    EXPECT_EQ(csv.error().message, "账单第 1 行的表头第 3 列" + c.refusal) << label;
    ASSERT_FALSE(sheet) << label;
    EXPECT_EQ(sheet.error().code, ErrorCode::ParseError);
    // first_row counts from 0, so the title stands on sheet row 2 and the header on row 3. The CSV
    // has nothing above its header and reports row 1.
    EXPECT_EQ(sheet.error().message, "账单第 3 行的表头第 3 列" + c.refusal) << label;
  }
}

TEST(BillParse, FileKindAndMissingFiles) {
  TempDir dir;
  auto missing = BillParser::parse(dir.path() / "nope.csv", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::IoError);
  EXPECT_EQ(missing.error().message, "文件不存在，检查一下路径");
  // The extension is compared without regard to case, so .CSV is read as CSV.
  write_file(dir.path() / "bill.CSV", "订单号,实收\nA,1\n");
  auto upper = BillParser::parse(dir.path() / "bill.CSV", on("meituan"));
  ASSERT_TRUE(upper) << upper.error().text_form();
  // The extension decides how a file is read, not its content: valid CSV text under an .xlsx name
  // is opened as a workbook and fails.
  write_file(dir.path() / "fake.xlsx", "订单号,实收\nA,1\n");
  auto fake = BillParser::parse(dir.path() / "fake.xlsx", on("meituan"));
  ASSERT_FALSE(fake);
  EXPECT_EQ(fake.error().code, ErrorCode::ParseError);
  EXPECT_TRUE(fake.error().message.starts_with("打不开表格：")) << fake.error().message;
}

// Command-level tests over a temporary app.
class BillCommands : public ::testing::Test {
 protected:
  // Runs one command and returns its parsed answer. A refusal is recorded as a failure but does
  // not stop the test, and an answer that is not JSON gives a null value.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto a = app_.call(name, velmora::json_dump(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    auto j = velmora::json_parse(a.json);
    return j ? *j : Json();
  }
  std::string err(const std::string& name, const Json& args) {
    auto a = app_.call(name, velmora::json_dump(args));
    EXPECT_FALSE(a.ok) << name;
    auto j = velmora::json_parse(a.json);
    // An error answer is normally an object with a message member; an answer that is no object is
    // returned as raw text, so the caller's comparison shows it.
    return j && j->is_object() ? (*j)["message"].get<std::string>() : a.json;
  }
  std::string file(const std::string& name, const std::string& bytes) {
    auto p = dir_.path() / name;
    write_file(p, bytes);
    return p.string();
  }
  velmora::DbState::Guard db_guard() { return app_.state().lock(); }
  // Takes the state lock for its one query. The tests end the block holding a db_guard before they
  // call this, since both take the same lock.
  std::int64_t count(const std::string& sql) {
    auto g = app_.state().lock();
    return query_int(*g, sql);
  }

  TestApp app_;
  TempDir dir_;
};

// Four rows, three orders: M1 comes twice, with its time written in two forms that normalise to
// the same text. M2 is refunded and M3 cancelled.
const char* kMeituanCsv = "订单号,下单时间,订单原价,商家实收,配送费,订单状态,商品\n"
                          "M1,2024/3/5 12:00,30,¥24.50,3,已完成,宫保鸡丁x2，米饭\n"
                          "M2,2024-03-05 13:00:00,20,15,2,已退款,可乐*2.5\n"
                          "M1,2024-03-05 12:00:00,30,24.5,3,已完成,\n"
                          "M3,2024-03-06 09:00:00,10,8,1,用户取消,\n";

TEST_F(BillCommands, PreviewConfirmAndDuplicates) {
  auto path = file("mt.csv", kMeituanCsv);
  Json args = {{"platform", "meituan"}, {"filePath", path}, {"fieldMap", nullptr}, {"docType", nullptr}};
  auto p = ok("profit_import_preview", args);
  EXPECT_EQ(p["platform"], "meituan");
  EXPECT_EQ(p["total_rows"], 4);
  ASSERT_EQ(p["rows"].size(), 4u);
  // No column gives the commission, so the fee is 30 − 24.5 = 5.5. The slash date is already
  // rewritten, and an item without a quantity shows as x1.
  EXPECT_EQ(velmora::json_dump(p["rows"][0]),
            R"({"order_id":"M1","order_time":"2024-03-05 12:00:00","order_amount":30.0,"merchant_revenue":24.5,)"
            R"("platform_fee":5.5,"marketing_fee":0.0,"status":"completed","items":"宫保鸡丁x2, 米饭x1",)"
            R"("is_duplicate":false})");
  // The preview shows a whole quantity for display; the stored items checked further down keep
  // 2.5.
  EXPECT_EQ(p["rows"][1]["items"], "可乐x2");
  EXPECT_EQ(p["warnings"], Json::array());
  EXPECT_EQ(p["missing_required"], Json::array());
  EXPECT_EQ(p["mapping"].size(), 12u);
  EXPECT_EQ(velmora::json_dump(p["mapping"][4]),
            R"({"canonical":"platform_fee","label":"平台佣金","source_column":null,"required":false})");
  // A preview must leave the database untouched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM import_batches"), 0);

  auto c = ok("profit_import_confirm", args);
  // The repeated M1 is the one skipped row, so 3 + 1 = 4. refund_removed is not taken off
  // success_rows: M2 is among the stored orders and is read back below.
  EXPECT_EQ(velmora::json_dump(c),
            R"({"batch_id":1,"success_rows":3,"skipped_dup":1,"refund_removed":1,"total_rows":4})");
  // The count of 1 shows two things at once: the second M1 was not stored, and the first one had
  // its profit calculated during the confirm.
  EXPECT_EQ(count("SELECT COUNT(*) FROM profit_orders WHERE order_time='2024-03-05 12:00:00' AND "
                  "recalculated_at IS NOT NULL"),
            1);
  {
    auto g = db_guard();
    auto st = g->prepare("SELECT items_json FROM profit_orders WHERE order_id_platform='M2'");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->text(0), R"([{"name":"可乐","qty":2.5,"price":0.0}])");
  }

  auto again = ok("profit_import_preview", args);
  EXPECT_EQ(again["rows"][0]["is_duplicate"], true);
  // The count is of bill rows, so the repeated M1 is included and the text says 4, although three
  // orders are stored.
  EXPECT_EQ(again["warnings"], Json::array({"其中 4 单已在库内，导入时会自动跳过（拒绝重复导入）"}));
  auto c2 = ok("profit_import_confirm", args);
  EXPECT_EQ(velmora::json_dump(c2),
            R"({"batch_id":2,"success_rows":0,"skipped_dup":4,"refund_removed":0,"total_rows":4})");
  // A confirm that adds nothing still records its batch, and skipped duplicates are not booked as
  // failed rows.
  EXPECT_EQ(count("SELECT fail_rows + success_rows FROM import_batches WHERE id=2"), 0);
  auto batches = ok("profit_list_batches");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0]["file_name"], "mt.csv");
  // Position 1 is just after the opening brace, so id must be the first member.
  EXPECT_EQ(velmora::json_dump(batches[0]).find(R"("id":)"), 1u);
}

// A write that fails partway leaves neither the batch nor any of its orders,
// and answers the database's error; the same bill then imports whole.
TEST_F(BillCommands, FailedConfirmLeavesNoPartialBatch) {
  auto path = file("mt.csv", kMeituanCsv);
  Json args = {{"platform", "meituan"}, {"filePath", path}, {"fieldMap", nullptr}, {"docType", nullptr}};
  // The trigger lets M1 pass and aborts on M2, so the failure falls in the middle of the orders.
  // RAISE makes 'refused' the database's error text, which the command's message has to carry
  // through.
  exec_sql(app_.state(), "CREATE TRIGGER refuse_m2 BEFORE INSERT ON profit_orders WHEN NEW.order_id_platform='M2' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_NE(err("profit_import_confirm", args).find("refused"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM import_batches"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profit_orders"), 0);
  exec_sql(app_.state(), "DROP TRIGGER refuse_m2");
  // All three orders go in, so the failed attempt left nothing behind that would count as a
  // duplicate.
  auto c = ok("profit_import_confirm", args);
  EXPECT_EQ(c["success_rows"], 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profit_orders WHERE order_status='completed' AND recalculated_at IS NULL"), 0);
}

TEST_F(BillCommands, ArgumentsAndParseErrors) {
  auto empty = file("empty.csv", "");
  EXPECT_EQ(err("profit_import_preview", {{"platform", "meituan"}, {"filePath", empty}}), "CSV 是空的");
  auto unknown = file("u.csv", "订单编号,金额\n1,2\n");
  EXPECT_EQ(err("profit_import_preview", {{"filePath", unknown}}), velmora::kUnknownPlatformMessage);
  // The confirm needs a platform; the preview runs without one.
  auto a = app_.call("profit_import_confirm", velmora::json_dump(Json{{"filePath", unknown}}));
  EXPECT_FALSE(a.ok);
  // fieldMap is a list of two-element pairs; a pair with one element is refused rather than read
  // as having an empty column name.
  auto bad_map = app_.call(
      "profit_import_preview",
      velmora::json_dump(Json{{"filePath", unknown}, {"fieldMap", Json::array({Json::array({"a"})})}}));
  EXPECT_FALSE(bad_map.ok);
  EXPECT_NE(bad_map.json.find("a tuple of size 2"), std::string::npos) << bad_map.json;
}

// A file of NUL bytes is one header cell of megabytes: the preview (with a
// platform or without) and the confirm answer the same short refusal, and
// nothing is stored.
TEST_F(BillCommands, NulFilledCsvAnswersAShortRefusal) {
  const auto path = file("nul.csv", std::string(std::size_t{4} << 20, '\0'));
  const std::string want = "账单第 1 行的表头第 1 列有空字符（NUL），不像平台导出的账单：「";
  const Json on_meituan = {{"platform", "meituan"}, {"filePath", path}};
  const std::pair<const char*, Json> calls[] = {{"profit_import_preview", on_meituan},
                                                {"profit_import_preview", Json{{"filePath", path}}},
                                                {"profit_import_confirm", on_meituan}};
  // The preview without a platform gives the header refusal too, not the unknown-platform message,
  // so the header is checked before detection.
  for (const auto& [command, args] : calls) {
    const auto a = app_.call(command, velmora::json_dump(args));
    ASSERT_FALSE(a.ok) << command;
    // The bound covers the whole answer, so a cell of 4 MiB cannot be echoed back to the page.
    EXPECT_LT(a.json.size(), 300u) << command << ": " << a.json.substr(0, 300);
    auto j = velmora::json_parse(a.json);
    ASSERT_TRUE(j && j->is_object()) << a.json.substr(0, 300);
    const std::string m = (*j)["message"].get<std::string>();
    EXPECT_TRUE(m.starts_with(want)) << command << ": " << m;
    EXPECT_TRUE(m.ends_with("…」")) << command << ": " << m;
    EXPECT_EQ(m.find('\0'), std::string::npos) << command;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM import_batches"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profit_orders"), 0);
}

TEST_F(BillCommands, ThirtyFiveRowsPreviewTwenty) {
  std::string csv = "订单号,下单时间,商家实收,状态\n";
  // The status cell is left empty in each row; the order numbers differ, so no row is a repeat.
  for (int i = 0; i < 35; ++i) csv += "N" + std::to_string(i) + ",2024-03-05 12:00:00,10,\n";
  auto p = ok("profit_import_preview", {{"platform", "jd"}, {"filePath", file("35.csv", csv)}});
  EXPECT_EQ(p["total_rows"], 35);
  // The list is capped at 20 rows while total_rows still counts the whole bill.
  EXPECT_EQ(p["rows"].size(), 20u);
}

TEST_F(BillCommands, FieldMapsSavedListedUsedAndDeleted) {
  EXPECT_EQ(err("profit_save_platform_map",
                {{"platformKey", "meituan"}, {"platformName", "美团"}, {"mappings", Json::array()}}),
            "系统平台（美团/淘宝闪购/微信小店/京东/抖音）不支持自定义字段映射");
  EXPECT_EQ(err("profit_delete_platform_map", {{"platformKey", "eleme"}}),
            "系统平台（美团/淘宝闪购/微信小店/京东/抖音）不支持删除字段映射");
  Json pairs = Json::array({Json::array({"order_id", "单号"}), Json::array({"merchant_revenue", "到手"})});
  // The three saves leave two sets, one without a document type and one for order_detail: the
  // third save replaces the first instead of adding to it. The listing folds both sets into one
  // platform entry.
  ok("profit_save_platform_map", {{"platformKey", "shop"}, {"platformName", "小店"}, {"mappings", pairs}});
  ok("profit_save_platform_map",
     {{"platformKey", "shop"}, {"platformName", "小店"}, {"mappings", pairs}, {"docType", "order_detail"}});
  ok("profit_save_platform_map", {{"platformKey", "shop"}, {"platformName", "小店"}, {"mappings", pairs}});
  EXPECT_EQ(velmora::json_dump(ok("profit_list_platform_maps")),
            R"([{"platform_key":"shop","platform_name":"小店","doc_types":["order_detail",""],)"
            R"("mappings":[["order_id","单号"],["merchant_revenue","到手"]]}])");

  // The saved map is used by the preview and, without a map of its own, by the confirm.
  auto path = file("shop.csv", "单号,到手,订单号,实收\nS1,9,X,1\n");
  Json args = {{"platform", "shop"}, {"filePath", path}};
  auto p = ok("profit_import_preview", args);
  EXPECT_EQ(p["rows"][0]["order_id"], "S1");
  EXPECT_EQ(p["rows"][0]["merchant_revenue"], 9.0);
  ok("profit_import_confirm", args);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profit_orders WHERE order_id_platform='S1' AND merchant_revenue=9"), 1);

  // A confirm with its own map for a custom platform remembers it; a built-in one never.
  Json own = Json::array({Json::array({"order_id", "订单号"})});
  ok("profit_import_confirm", {{"platform", "other"}, {"filePath", path}, {"fieldMap", own}});
  ok("profit_import_confirm", {{"platform", "jd"}, {"filePath", path}, {"fieldMap", own}});
  // A remembered platform without a given name takes its key as its name.
  EXPECT_EQ(count("SELECT COUNT(*) FROM platform_field_maps WHERE platform_key='other' AND platform_name='other'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM platform_field_maps WHERE platform_key='jd'"), 0);
  // The map sent along with jd still applies to this one import, as order X shows; it is only not
  // saved.
  EXPECT_EQ(count("SELECT COUNT(*) FROM profit_orders WHERE platform='jd' AND order_id_platform='X'"), 1);

  // Two pairs under two document types make four rows. Deleting one type removes its two and
  // leaves the other two in place.
  ok("profit_delete_platform_map", {{"platformKey", "shop"}, {"docType", "order_detail"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM platform_field_maps WHERE platform_key='shop'"), 2);
  ok("profit_delete_platform_map", {{"platformKey", "shop"}, {"docType", nullptr}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM platform_field_maps WHERE platform_key='shop'"), 0);
}

TEST_F(BillCommands, RenamesMoveOrdersAndKeepOneMappingRow) {
  ok("profit_import_confirm", {{"platform", "shop_a"}, {"filePath", file("a.csv", "订单号,实收\nA1,5\n")}});
  // The name is trimmed before the check, so spaces around a built-in platform do not get past it.
  EXPECT_EQ(err("profit_rename_platform", {{"from", " meituan "}, {"to", "x"}}),
            "固定平台（美团/淘宝闪购/微信小店/京东/抖音团购）不允许改名");
  EXPECT_EQ(err("profit_rename_platform", {{"from", " "}, {"to", "x"}}), "平台名不能为空");
  // After trimming both names are equal; the call is accepted but leaves no mapping, as the single
  // pair loaded below shows.
  ok("profit_rename_platform", {{"from", "x"}, {"to", " x "}});
  // The rename moves the stored orders and the batch record together.
  ok("profit_rename_platform", {{"from", "shop_a"}, {"to", "shop_b"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM profit_orders WHERE platform='shop_b'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM import_batches WHERE platform='shop_b'"), 1);
  // The orders moved away with the first rename, so this one finds none. It only replaces the
  // target remembered for shop_a, and the order stays with shop_b.
  ok("profit_rename_platform", {{"from", "shop_a"}, {"to", "shop_c"}});
  EXPECT_EQ(velmora::json_dump(ok("profit_load_mapping")), R"([["shop_a","shop_c"]])");
  EXPECT_EQ(count("SELECT COUNT(*) FROM profit_orders WHERE platform='shop_b'"), 1);
}

TEST_F(BillCommands, DeletingABatchRemovesItsOrdersAndRecalculates) {
  ok("profit_import_confirm",
     {{"platform", "meituan"}, {"filePath", file("1.csv", "订单号,下单时间,实收\nA,2024-03-05 12:00:00,20\n")}});
  ok("profit_import_confirm",
     {{"platform", "meituan"}, {"filePath", file("2.csv", "订单号,下单时间,实收\nB,2024-03-05 13:00:00,30\n")}});
  {
    auto g = db_guard();
    // The same odd profit is written into both orders as a marker: once an order is recalculated,
    // the marker is gone.
    ASSERT_TRUE(g->exec("UPDATE profit_orders SET net_profit=12345"));
  }
  // Deleting a batch that does not exist succeeds and recalculates nothing, so both markers are
  // still there.
  ok("profit_delete_batch", {{"batchId", 99}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM profit_orders WHERE net_profit=12345"), 2);
  ok("profit_delete_batch", {{"batchId", 2}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM profit_orders"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM import_batches"), 1);
  // Order B went with its batch. Order A belongs to the other batch, and its lost marker proves
  // that the remaining orders were recalculated.
  EXPECT_EQ(count("SELECT COUNT(*) FROM profit_orders WHERE net_profit=12345"), 0);
  // The id has to be a JSON number; the text "1" is not converted.
  EXPECT_FALSE(app_.call("profit_delete_batch", R"({"batchId":"1"})").ok);
}

}  // namespace

namespace {

// The workbook's used range starts on row 2; its totals row is row 8.
TEST_F(BillCommands, TotalsRowOfAWorkbookIsNotImported) {
  Json args = {{"platform", "meituan"}, {"filePath", fixture("meituan_totals.xlsx")}};
  auto p = ok("profit_import_preview", args);
  // The totals row is left out of total_rows as well, so the count equals the number of orders.
  EXPECT_EQ(p["total_rows"], 3);
  EXPECT_EQ(p["rows"].size(), 3u);
  EXPECT_EQ(p["warnings"], Json::array({"已跳过合计行（第 8 行）"}));
  EXPECT_EQ(velmora::json_dump(ok("profit_import_confirm", args)),
            R"({"batch_id":1,"success_rows":3,"skipped_dup":0,"refund_removed":1,"total_rows":3})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM profit_orders WHERE order_id_platform='合计'"), 0);
  // Stored orders: the duplicate warning follows the totals row's.
  EXPECT_EQ(ok("profit_import_preview", args)["warnings"],
            Json::array({"已跳过合计行（第 8 行）", "其中 3 单已在库内，导入时会自动跳过（拒绝重复导入）"}));
}

// A bill workbook whose members are stored, not compressed, with a sheet
// far over the ratio's floor: preview and confirm read every order.
TEST_F(BillCommands, StoredWorkbookBillReadsEveryOrder) {
  constexpr int kOrders = 5000;
  // Seven columns, with an order number that differs in each row, so nothing is skipped as a
  // duplicate.
  std::vector<std::vector<std::string>> rows = {
      {"订单号", "下单时间", "订单原价", "商家实收", "配送费", "订单状态", "商品"}};
  for (int i = 0; i < kOrders; ++i)
    rows.push_back({"M" + std::to_string(i), "2024-03-05 12:00:00", "30", "24.5", "3", "已完成", "宫保鸡丁x2"});
  const std::string sheet = velmora::test::sheet_of_rows(rows);
  // A precondition of the test: a sheet under 1 MiB would not exercise the case, so a smaller
  // builder output must stop the test here.
  ASSERT_GT(sheet.size(), 1u << 20);
  const std::string path = file("stored.xlsx",
                                velmora::test::workbook_with_sheet(sheet, {.method = velmora::test::ZipMethod::Store}));
  Json args = {{"platform", "meituan"}, {"filePath", path}};
  auto p = ok("profit_import_preview", args);
  EXPECT_EQ(p["total_rows"], kOrders);
  EXPECT_EQ(p["missing_required"], Json::array());
  EXPECT_EQ(velmora::json_dump(ok("profit_import_confirm", args)),
            R"({"batch_id":1,"success_rows":5000,"skipped_dup":0,"refund_removed":0,"total_rows":5000})");
  // M4999 is the last row; finding it shows that the sheet was read to its end.
  EXPECT_EQ(count("SELECT COUNT(*) FROM profit_orders WHERE order_id_platform = 'M4999'"), 1);
}

TEST_F(BillCommands, FixtureBillsOfThreePlatforms) {
  auto mt = ok("profit_import_preview", {{"platform", "meituan"}, {"filePath", fixture("meituan_order.csv")}});
  // All 19 digits survive, which shows that the order number was never passed through a double.
  EXPECT_EQ(mt["rows"][0]["order_id"], "1234567890123456789");
  EXPECT_EQ(mt["rows"][0]["order_time"], "2024-03-05 12:00:00");
  EXPECT_EQ(mt["rows"][0]["merchant_revenue"], 24.5);
  EXPECT_EQ(velmora::json_dump(
                ok("profit_import_confirm", {{"platform", "meituan"}, {"filePath", fixture("meituan_order.csv")}})),
            R"({"batch_id":1,"success_rows":3,"skipped_dup":1,"refund_removed":1,"total_rows":4})");

  // No platform is passed from here on for the previews, so eleme and later douyin have to be
  // recognised from the workbooks themselves. The confirms do name the platform, which they
  // require.
  auto el = ok("profit_import_preview", {{"filePath", fixture("eleme_order.xlsx")}});
  EXPECT_EQ(el["platform"], "eleme");
  EXPECT_EQ(el["doc_type_key"], "order_detail");
  EXPECT_EQ(el["total_rows"], 4);
  EXPECT_EQ(el["rows"][0]["order_id"], "2403051234567890123");
  EXPECT_EQ(el["rows"][0]["order_time"], "2024-03-05 12:00:00");
  EXPECT_EQ(el["rows"][1]["order_time"], "2024-03-05 18:30:05");
  EXPECT_EQ(el["rows"][2]["order_time"], "2024-03-06 09:05:00");
  EXPECT_EQ(el["rows"][0]["items"], "鸡腿饭x3");
  EXPECT_EQ(el["rows"][2]["status"], "cancelled");
  EXPECT_EQ(el["missing_required"], Json::array());
  // The three confirms share one database, so their batch ids run 1, 2, 3.
  EXPECT_EQ(velmora::json_dump(
                ok("profit_import_confirm", {{"platform", "eleme"}, {"filePath", fixture("eleme_order.xlsx")}})),
            R"({"batch_id":2,"success_rows":3,"skipped_dup":1,"refund_removed":1,"total_rows":4})");

  auto dy = ok("profit_import_preview", {{"filePath", fixture("douyin_settlement.xls")}});
  EXPECT_EQ(dy["platform"], "douyin");
  EXPECT_EQ(dy["doc_type_key"], "settlement_bill");
  EXPECT_EQ(dy["rows"][0]["order_id"], "7301234567890123456");
  EXPECT_EQ(dy["rows"][0]["order_time"], "2024-03-05 11:00:00");
  auto c = ok("profit_import_confirm", {{"platform", "douyin"}, {"filePath", fixture("douyin_settlement.xls")}});
  // Two orders are stored and one row is skipped, although nothing from this platform was stored
  // before: the repeat is inside the file.
  EXPECT_EQ(velmora::json_dump(c),
            R"({"batch_id":3,"success_rows":2,"skipped_dup":1,"refund_removed":1,"total_rows":3})");
  auto again = ok("profit_import_confirm", {{"platform", "douyin"}, {"filePath", fixture("douyin_settlement.xls")}});
  // On the second confirm all three rows are skipped, the repeated one included.
  EXPECT_EQ(again["skipped_dup"], 3);
  EXPECT_EQ(again["success_rows"], 0);
  EXPECT_TRUE(err("profit_import_preview", {{"platform", "meituan"}, {"filePath", file("t.xlsx", "not a workbook")}})
                  .starts_with("打不开表格："));
}

}  // namespace
