/*
 * Runs real, hand-built and damaged workbooks through the spreadsheet readers and compares grids,
 * error texts and child-process behaviour with fixed expectations. Fixture files or XML built in
 * memory go in. A successful read gives one SheetGrid per sheet, and the tests look cells up by
 * worksheet position, since a grid starts at its first used row and column. Refusals are checked
 * at three levels: one sheet, the whole workbook, and the commands or text extraction built on
 * top. The last process tests start the real binary with fork and exec, so they depend on closing
 * pipe ends, opening the FIFO and reaping the child in the order written.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "formats/spreadsheet.h"
#include "knowledge/knowledge_base.h"
#include "support/files.h"
#include "support/test_env.h"
#include "support/under_sanitizer.h"
#include "support/velmora_call.h"
#include "support/workbook_builder.h"
#include "support/zip_builder.h"

using namespace velmora;
using test::workbook_with_sheet;
using test::ZipMember;
using test::ZipMethod;

namespace {

// Gives the raw bytes of a fixture, for tests that damage, shorten or rename a workbook before
// reading it.
std::string fixture(const std::string& name) {
  return velmora::testing::read_file(std::string(VELMORA_FIXTURES) + "/" + name);
}

// A failed read is recorded but does not stop the test, and the caller gets an empty vector.
// Callers therefore assert the sheet count before they index into the result.
std::vector<SheetGrid> read_fixture(const std::string& name) {
  auto r = read_workbook_file(std::string(VELMORA_FIXTURES) + "/" + name);
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
  return r ? std::move(*r) : std::vector<SheetGrid>{};
}

// Takes zero-based worksheet positions, not positions inside the grid. With first_row 2 and
// first_col 2, at(g, 3, 5) reads rows[1][3]. A position outside the grid gives a shared empty
// cell, so a missing cell fails an expectation instead of reading out of bounds.
const Cell& at(const SheetGrid& g, std::uint32_t row, std::uint32_t col) {
  static const Cell empty;
  // This test has to come before the subtraction below: the values are unsigned, so row 0 minus
  // first_row 2 would wrap to a huge index.
  if (row < g.first_row || col < g.first_col) return empty;
  std::uint32_t r = row - g.first_row, c = col - g.first_col;
  if (r >= g.rows.size() || c >= g.rows[r].size()) return empty;
  return g.rows[r][c];
}

// The kind decides which field counts: text for strings, errors and ISO dates, number for the
// rest, neither for Empty. The argument that does not apply is ignored, which is why callers pass
// 0 or an empty string for it.
void expect_cell(const Cell& c, Cell::Kind kind, double number, const std::string& text, const std::string& where) {
  EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(kind)) << where;
  if (kind == Cell::Kind::String || kind == Cell::Kind::Error || kind == Cell::Kind::DateTimeIso) {
    EXPECT_EQ(c.text, text) << where;
  } else if (kind != Cell::Kind::Empty) {
    // For a date serial, counted in days, 1e-9 is under a tenth of a millisecond, so a time wrong
    // by one second (about 1.2e-5) still fails.
    EXPECT_NEAR(c.number, number, 1e-9) << where;
  }
}

}  // namespace

TEST(Spreadsheet, XlsxCellTypesFormulasAndDateFormats) {
  auto sheets = read_fixture("types_xlsxwriter.xlsx");
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0].name, "Types");
  EXPECT_EQ(sheets[1].name, "第二");
  const SheetGrid& g = sheets[0];
  using K = Cell::Kind;
  // A serial counts days, and its fraction is the time of day: .5 is noon.
  const double noon = 45366.5;  // 2024-03-15 12:00
  expect_cell(at(g, 0, 0), K::Float, 42, "", "A1");
  expect_cell(at(g, 0, 1), K::Float, 4.5, "", "B1");
  expect_cell(at(g, 0, 2), K::String, 0, "文本", "C1");
  expect_cell(at(g, 0, 3), K::Bool, 1, "", "D1");
  expect_cell(at(g, 0, 4), K::DateTime, noon, "", "E1 built-in 14");
  expect_cell(at(g, 0, 5), K::DateTime, 45366, "", "F1 CJK built-in 31");
  expect_cell(at(g, 0, 6), K::DateTime, noon, "", "G1 custom with locale bracket");
  expect_cell(at(g, 0, 7), K::Float, 12.5, "", "H1 quoted 元 is not a date");
  expect_cell(at(g, 1, 0), K::Float, 84, "", "A2 formula value");
  expect_cell(at(g, 1, 1), K::String, 0, "x文本", "B2 formula string");
  expect_cell(at(g, 1, 2), K::Error, 0, "#DIV/0!", "C2 formula error");
  expect_cell(at(g, 1, 3), K::Bool, 0, "", "D2 formula boolean");
  // B2 is the one used cell of the second sheet, so its grid starts at zero-based row 1 and column
  // 1 and rows[0][0] is B2 itself.
  EXPECT_EQ(sheets[1].first_row, 1u);
  EXPECT_EQ(sheets[1].first_col, 1u);
  ASSERT_EQ(sheets[1].rows.size(), 1u);
  expect_cell(sheets[1].rows[0][0], K::String, 0, "次表", "第二!B2");

  auto d1904 = read_fixture("date1904.xlsx");
  ASSERT_EQ(d1904.size(), 1u);
  // The 1904 system counts from a day 1462 days later than the 1900 system. The reader has to add
  // that difference, so callers see one kind of serial whichever system the file uses.
  expect_cell(at(d1904[0], 0, 0), K::DateTime, noon, "", "1904 serial shifted");
}

TEST(Spreadsheet, XlsxQuirksOfRealWriters) {
  // Prefixed elements, absolute and ../ targets, no r attributes, a wrong
  // <dimension>, a missing drawing part, rich and phonetic runs, inline
  // strings, a custom date format, the 1904 system.
  auto sheets = read_fixture("quirks.xlsx");
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0].name, "导出");
  EXPECT_EQ(sheets[1].name, "空表");
  EXPECT_TRUE(sheets[1].rows.empty());
  const SheetGrid& g = sheets[0];
  EXPECT_EQ(g.first_row, 0u);
  EXPECT_EQ(g.first_col, 0u);
  ASSERT_EQ(g.rows.size(), 5u);
  // Rows are padded to the width of the used range, so short and empty rows also have five cells.
  for (const auto& row : g.rows) EXPECT_EQ(row.size(), 5u);
  using K = Cell::Kind;
  expect_cell(at(g, 0, 0), K::String, 0, "正文", "A1");
  expect_cell(at(g, 0, 1), K::String, 0, "时间", "B1 inline");
  expect_cell(at(g, 1, 0), K::String, 0, "好吃 & 快", "A2 rich runs, phonetic left out");
  // The stored serial 43904.5 plus 1462 is 45366.5, the same noon as in the test above.
  expect_cell(at(g, 1, 1), K::DateTime, 43904.5 + 1462, "", "B2 custom date, 1904");
  expect_cell(at(g, 2, 0), K::Empty, 0, "", "A3");
  expect_cell(at(g, 4, 1), K::String, 0, "富文本", "B5 inline rich");
  expect_cell(at(g, 4, 2), K::String, 0, "漢字", "C5 follows B5 without r");
  expect_cell(at(g, 4, 4), K::String, 0, "公式", "E5 str formula");
}

TEST(Spreadsheet, SameRowsFromEveryWriter) {
  // One table saved by different writers in both formats; the expectations below must hold for
  // each file without special cases, apart from the date column.
  const char* files[] = {"reviews_openpyxl.xlsx", "reviews_xlsxwriter.xlsx", "reviews_libreoffice.xlsx",
                         "reviews_xlwt.xls", "reviews_libreoffice.xls"};
  // The times are 12:30, midnight and 18:05:09. The last is 65109 seconds, or about 0.753576 of a
  // day.
  const double times[] = {45356 + 12.5 / 24, 45357, 45358 + (18 * 3600 + 5 * 60 + 9) / 86400.0};
  for (const char* f : files) {
    auto sheets = read_fixture(f);
    ASSERT_EQ(sheets.size(), 1u) << f;
    const SheetGrid& g = sheets[0];
    // A header and three reviews. The date loop therefore reads grid row r + 1 against times[r].
    ASSERT_EQ(g.rows.size(), 4u) << f;
    EXPECT_EQ(g.rows[0].size(), 5u) << f;
    EXPECT_EQ(at(g, 0, 3).text, "正文") << f;
    EXPECT_EQ(at(g, 1, 0).text, "美团") << f;
    EXPECT_EQ(at(g, 3, 3).text, "包装很好，\"满分\"") << f;
    EXPECT_NEAR(at(g, 1, 2).number, 4.5, 1e-12) << f;
    EXPECT_NEAR(at(g, 2, 2).number, 2, 1e-12) << f;
    for (int r = 0; r < 3; ++r) {
      // LibreOffice's CSV import keeps a date without a time as text.
      if (at(g, r + 1, 4).kind == Cell::Kind::String && std::string(f).find("libreoffice") != std::string::npos)
        continue;
      EXPECT_EQ(static_cast<int>(at(g, r + 1, 4).kind), static_cast<int>(Cell::Kind::DateTime)) << f << " row " << r;
      EXPECT_NEAR(at(g, r + 1, 4).number, times[r], 1e-6) << f << " row " << r;
    }
  }
}

TEST(Spreadsheet, XlsThroughTheChildProcess) {
  auto sheets = read_fixture("types_xlwt.xls");
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0].name, "甲");
  EXPECT_EQ(sheets[1].name, "乙");
  const SheetGrid& g = sheets[0];
  // Just the number is compared here, not the kind, and the tolerance of 0 asks for an exact
  // match.
  EXPECT_NEAR(at(g, 0, 0).number, 42, 0);
  expect_cell(at(g, 0, 1), Cell::Kind::Float, 4.5, "", "B1");
  expect_cell(at(g, 0, 2), Cell::Kind::String, 0, "文本", "C1");
  EXPECT_NEAR(at(g, 0, 3).number, 1, 0) << "a boolean comes back as the number 1";
  // 12:30:15 is 45015 seconds, so the fraction is about 0.521007.
  expect_cell(at(g, 0, 4), Cell::Kind::DateTime, 45366 + (12 * 3600 + 30 * 60 + 15) / 86400.0, "", "E1");
  expect_cell(at(g, 0, 5), Cell::Kind::DateTime, 45366, "", "F1");
  EXPECT_EQ(sheets[1].first_row, 2u);
  EXPECT_EQ(sheets[1].first_col, 1u);
  expect_cell(at(sheets[1], 2, 1), Cell::Kind::String, 0, "B3", "乙!B3");

  // A damaged file with the right signature is refused, never a crash here.
  std::string broken = fixture("types_xlwt.xls");
  // The first 600 bytes stay as they are, which keeps the signature and lets the file be taken for
  // an .xls. XOR with a non-zero value changes each byte it touches.
  for (std::size_t i = 600; i < broken.size(); i += 7) broken[i] = static_cast<char>(broken[i] ^ 0x5a);
  auto r = read_workbook_bytes(broken, "x.xls");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "文件不是有效的 xls 表格，或已损坏");
  // The view points into a temporary string, which lives until the end of this full expression and
  // so outlasts the call.
  auto cut = read_workbook_bytes(std::string_view(fixture("types_xlwt.xls")).substr(0, 700), "x.xls");
  EXPECT_FALSE(cut.has_value());
}

TEST(Spreadsheet, RefusalsAndBounds) {
  EXPECT_FALSE(read_workbook_bytes(fixture("not_a_workbook.xlsx"), "not_a_workbook.xlsx").has_value());
  // The bytes are a valid workbook, but the .csv name is enough for a refusal.
  EXPECT_FALSE(read_workbook_bytes(fixture("reviews_openpyxl.xlsx"), "reviews.csv").has_value());
  EXPECT_FALSE(read_workbook_file(std::string(VELMORA_FIXTURES) + "/missing.xlsx").has_value());
  // The format follows the bytes: an .xlsx named .xls reads.
  EXPECT_TRUE(read_workbook_bytes(fixture("reviews_openpyxl.xlsx"), "导出.XLS").has_value());
  std::string good = fixture("reviews_openpyxl.xlsx");
  // A zip is found through the end record at its tail, and the last 30 bytes take that record
  // away.
  EXPECT_FALSE(read_workbook_bytes(std::string_view(good).substr(0, good.size() - 30), "a.xlsx").has_value());

  // A bomb: one sheet part of 300 MB of zeros, written streaming.
  std::string bomb = test::write_zip({{"xl/worksheets/sheet1.xml", "<worksheet>", ZipMethod::Deflate, 300ull << 20}},
                                     true);
  // The clock starts after the archive is built, so the two seconds cover the read alone. A reader
  // that first unpacked and parsed the whole part would risk missing them.
  auto start = std::chrono::steady_clock::now();
  auto b = read_workbook_bytes(bomb, "bomb.xlsx");
  EXPECT_FALSE(b.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Two cells far apart would span 17 billion cells: refused, not allocated.
  auto far = read_workbook_sheets(
      workbook_with_sheet(R"(<worksheet><sheetData><row r="1"><c r="A1"><v>1</v></c></row>)"
                          R"(<row r="1048576"><c r="XFD1048576"><v>2</v></c></row></sheetData></worksheet>)"),
      "far.xlsx");
  // The workbook opens; the refusal sits in the sheet's own grid result. Both reads have to be
  // asserted before (*far)[0] is touched.
  ASSERT_TRUE(far.has_value());
  ASSERT_EQ(far->size(), 1u);
  EXPECT_FALSE((*far)[0].grid.has_value());

  // Per-sheet failures name the sheet; the workbook itself opens.
  struct Case {
    // The sheet part to read, followed by the label that tells the cases apart in a failure
    // message.
    const char* xml;
    const char* why;
  } bad[] = {
      {R"(<worksheet><sheetData><row><c t="s"><v>7</v></c></row></sheetData></worksheet>)", "shared string index"},
      {R"(<worksheet><sheetData><row><c><v>abc</v></c></row></sheetData></worksheet>)", "bad number"},
      {R"(<worksheet><sheetData><row><c r="A0"><v>1</v></c></row></sheetData></worksheet>)", "bad reference"},
      {R"(<worksheet><sheetData><row><c><v>1</v></c></row><row><c><v>2)", "truncated XML"},
      {R"(<worksheet><sheetData><row><c><v>1</v></c></row>)", "truncated between rows"},
  };
  // The same XML goes through both entry points. read_workbook_sheets keeps the failure inside the
  // sheet, while read_workbook_bytes turns one bad sheet into an error for the whole workbook.
  for (const auto& c : bad) {
    auto r = read_workbook_sheets(workbook_with_sheet(c.xml), "a.xlsx");
    ASSERT_TRUE(r.has_value()) << c.why;
    EXPECT_FALSE((*r)[0].grid.has_value()) << c.why;
    auto whole = read_workbook_bytes(workbook_with_sheet(c.xml), "a.xlsx");
    ASSERT_FALSE(whole.has_value()) << c.why;
    // The whole-workbook error has to name the sheet, S, so a user can tell which one failed.
    EXPECT_NE(whole.error().find("S"), std::string::npos);
  }
  // The workbook lists a sheet whose part is absent from the archive. This too is a failure of
  // that sheet and not of the workbook.
  auto missing = read_workbook_sheets(workbook_with_sheet("", {.with_sheet_part = false}), "a.xlsx");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE((*missing)[0].grid.has_value());
}

TEST(Spreadsheet, SparseCellsAndEntities) {
  // The dimension claims A1:Z99, yet the expected grid starts at C3: its bounds come from cells
  // that hold values, not from what the file declares.
  auto r = read_workbook_bytes(
      workbook_with_sheet(
          R"(<?xml version="1.0"?><!-- exporter --><worksheet><dimension ref="A1:Z99"/><sheetData>)"
          R"(<row r="3"><c r="C3" t="inlineStr"><is><t>a&lt;b&#x4E2D;&#25991;_x000D_</t></is></c><c r="E3" s="0"/></row>)"
          R"(<row r="4" spans="1:5"><c r="D4" t="e"><v>#N/A</v></c><c r="F4" t="d"><v>2024-03-15T12:00:00</v></c></row>)"
          R"(</sheetData></worksheet>)"),
      "a.xlsm");
  ASSERT_TRUE(r.has_value()) << r.error();
  const SheetGrid& g = (*r)[0];
  EXPECT_EQ(g.first_row, 2u);
  EXPECT_EQ(g.first_col, 2u);
  ASSERT_EQ(g.rows.size(), 2u);
  ASSERT_EQ(g.rows[0].size(), 4u);  // C..F; the styled empty E3 holds no value
  // Named, hexadecimal and decimal entities are decoded, and the _x000D_ escape becomes a carriage
  // return.
  expect_cell(at(g, 2, 2), Cell::Kind::String, 0, "a<b中文\r", "C3");
  expect_cell(at(g, 3, 3), Cell::Kind::Error, 0, "#N/A", "D4");
  // An ISO date cell keeps its text as written and is not turned into a serial, so code that uses
  // it has to parse the text.
  expect_cell(at(g, 3, 5), Cell::Kind::DateTimeIso, 0, "2024-03-15T12:00:00", "F4");
}

TEST(Spreadsheet, SharedStringTable) {
  // Plain, rich and phonetic items, entities, CDATA, comments, escapes and
  // XML line ends; an item with no text is an empty string, not skipped.
  const std::string sst =
      "<?xml version=\"1.0\"?>\r\n<x:sst xmlns:x=\"m\" count=\"6\" uniqueCount=\"999999999\">"
      "<x:si><x:t>甲 &amp; 乙</x:t></x:si>"
      "<x:si><x:r><x:rPr><x:b/><x:t>not text</x:t></x:rPr><x:t>好</x:t></x:r><x:r><x:t xml:space=\"preserve\"> 吃 "
      "</x:t></x:r><x:rPh sb=\"0\" eb=\"1\"><x:t>ハオ</x:t></x:rPh><x:phoneticPr fontId=\"1\"/></x:si>"
      "<x:si><x:t/></x:si><x:si/>"
      "<x:si><x:t>a<![CDATA[<b>&amp;]]><!-- c -->&#x4E2D;_x0009_</x:t></x:si>"
      "<x:si><x:t>一\r\n二\r三&#13;</x:t></x:si>"
      "</x:sst>";
  // Six cells point at items 0 to 5 in order. An empty item that was skipped would shift the later
  // ones and show up as wrong text. The table's uniqueCount of 999999999 against six real items
  // must not upset the read.
  std::string sheet = "<worksheet><sheetData><row>";
  for (int i = 0; i < 6; ++i) sheet += "<c t=\"s\"><v>" + std::to_string(i) + "</v></c>";
  sheet += "</row></sheetData></worksheet>";
  auto r = read_workbook_bytes(workbook_with_sheet(sheet, {.shared_strings_xml = sst}), "a.xlsx");
  ASSERT_TRUE(r.has_value()) << r.error();
  const SheetGrid& g = (*r)[0];
  // Text inside rPr and rPh is left out. CDATA keeps its &amp; undecoded. A raw CRLF or lone CR
  // becomes one newline, while &#13; stays a carriage return because it is decoded after line ends
  // are normalised.
  const char* want[] = {"甲 & 乙", "好 吃 ", "", "", "a<b>&amp;中\t", "一\n二\n三\r"};
  for (int i = 0; i < 6; ++i) expect_cell(at(g, 0, i), Cell::Kind::String, 0, want[i], "item " + std::to_string(i));

  // A table cut short, or not XML at all, is refused with its own text.
  for (const std::string& bad : {sst.substr(0, sst.size() - 9), sst.substr(0, 120), std::string("not xml"),
                                 std::string("<sst><si><t>a</t></si>")}) {
    // The closing tag is 8 characters, so dropping 9 also breaks the last item's end tag. The
    // other inputs stop inside an item, are not XML, or end on a complete item with the table left
    // open.
    auto b = read_workbook_bytes(workbook_with_sheet(sheet, {.shared_strings_xml = bad}), "a.xlsx");
    ASSERT_FALSE(b.has_value()) << bad;
    EXPECT_NE(b.error().find("共享字符串表已损坏"), std::string::npos) << b.error();
  }
}

TEST(Spreadsheet, SharedStringsAreHeldOnceAndTextIsCapped) {
  const std::string sst = "<sst><si><t>同一条评价</t></si></sst>";
  auto r = read_workbook_bytes(
      workbook_with_sheet(R"(<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>0</v></c>)"
                          R"(</row><row r="2"><c r="C2" t="s"><v>0</v></c></row></sheetData></worksheet>)",
                          {.shared_strings_xml = sst}),
      "a.xlsx");
  ASSERT_TRUE(r.has_value()) << r.error();
  const SheetGrid& g = (*r)[0];
  EXPECT_EQ(at(g, 0, 0).text, "同一条评价");
  // Comparing addresses shows that the cells share one string object; comparing the text would
  // also pass with a copy per cell.
  EXPECT_EQ(&at(g, 0, 0).text.str(), &at(g, 0, 1).text.str());
  EXPECT_EQ(&at(g, 0, 0).text.str(), &at(g, 1, 2).text.str());
  // A2 has no cell in the file, so it reads as empty text.
  EXPECT_TRUE(at(g, 1, 0).text.empty());

  // 65 cells showing one 1 MiB string are 65 MiB of cell text: refused,
  // though the file holds the string once.
  const std::string big = "<sst><si><t>" + std::string(1 << 20, 'a') + "</t></si></sst>";
  std::string sheet = "<worksheet><sheetData>";
  // The rows and cells carry no references, so their positions follow from their order.
  for (int row = 1; row <= 65; ++row) sheet += "<row><c t=\"s\"><v>0</v></c></row>";
  sheet += "</sheetData></worksheet>";
  auto fan = read_workbook_bytes(workbook_with_sheet(sheet, {.shared_strings_xml = big}), "a.xlsx");
  ASSERT_FALSE(fan.has_value());
  EXPECT_NE(fan.error().find("表格里的文字太多，拒绝读取"), std::string::npos) << fan.error();
  sheet = "<worksheet><sheetData>";
  // 60 MiB passes where 65 MiB was refused, so the two reads bracket the cap. A change to the cap
  // has to stay between them or move these numbers.
  for (int row = 1; row <= 60; ++row) sheet += "<row><c t=\"s\"><v>0</v></c></row>";
  sheet += "</sheetData></worksheet>";
  EXPECT_TRUE(read_workbook_bytes(workbook_with_sheet(sheet, {.shared_strings_xml = big}), "a.xlsx").has_value());
}

TEST(Spreadsheet, CellsCountTheUsedRange) {
  // Cells far to the right cost what they are, not the columns before them:
  // 3,000 cells in the last column read as a grid of one column (laid out
  // from column A they would be 49 million cells).
  auto one = read_workbook_bytes(
      workbook_with_sheet(R"(<worksheet><sheetData><row r="7"><c r="XFD7"><v>1</v></c></row></sheetData></worksheet>)"),
      "a.xlsx");
  ASSERT_TRUE(one.has_value()) << one.error();
  // XFD is 24*676 + 6*26 + 4 = 16384, the last column an .xlsx sheet may have, or 16383 counted
  // from zero.
  EXPECT_EQ((*one)[0].first_col, 16383u);
  EXPECT_EQ((*one)[0].first_row, 6u);
  ASSERT_EQ((*one)[0].rows.size(), 1u);
  EXPECT_EQ((*one)[0].rows[0].size(), 1u);

  auto padded = read_workbook_file(std::string(VELMORA_FIXTURES) + "/hostile/padding.xlsx");
  ASSERT_TRUE(padded.has_value()) << padded.error();
  EXPECT_EQ((*padded)[0].first_col, 16383u);
  ASSERT_EQ((*padded)[0].rows.size(), 3000u);
  EXPECT_EQ((*padded)[0].rows[0].size(), 1u);

  // FreeXL refuses this hand-made file in some runs; when it reads it, the
  // text cap answers.
  auto xls = read_workbook_file(std::string(VELMORA_FIXTURES) + "/hostile/fanout.xls");
  ASSERT_FALSE(xls.has_value());
  EXPECT_TRUE(xls.error().find("表格里的文字太多，拒绝读取") != std::string::npos ||
              xls.error() == "文件不是有效的 xls 表格，或已损坏")
      << xls.error();
}

namespace {

// The .xls child has no system-call filter under AddressSanitizer.
constexpr bool kUnderAsan = VELMORA_TEST_UNDER_ASAN;

}  // namespace

TEST(Spreadsheet, HostileWorkbooksAnswerWithinAFixedAddressSpace) {
  // Each file with what import_excel and import_knowledge_file answer: the
  // cells far to the right are read as the rows they are, the fanned-out
  // texts are refused.
  struct Case {
    const char* file;
    const char* import_want;
    const char* knowledge_want;
  } cases[] = {
      {"padding.xlsx", "\"rows\":2999", "18\n"},
      {"fanout.xlsx", "表格里的文字太多", "表格里的文字太多"},
      {"fanout.xls", "表格里的文字太多", "表格里的文字太多"},
  };
  // FreeXL refuses the hand-made .xls in some runs: that answer is clear too.
  const std::string xls_refused = "文件不是有效的 xls 表格，或已损坏";
  // One home directory serves the six calls, three files times two commands.
  velmora::testing::TempDir home;
  for (const auto& c : cases) {
    const std::string path = std::string(VELMORA_FIXTURES) + "/hostile/" + c.file;
    // The path goes into the JSON without escaping, so the fixture directory must not contain
    // quotes or backslashes.
    const std::string quoted = "\"" + path + "\"";
    for (const std::string& call : {std::string("import_excel"), std::string("import_knowledge_file")}) {
      const std::string args = "{\"path\":" + quoted + ",\"category\":\"门店\"}";
      // The wanted text is searched for anywhere in the output, as a result on success or as an
      // error message. For padding.xlsx, import_excel reports 2999, one fewer than the grid's 3000
      // rows.
      const std::string want = call == "import_excel" ? c.import_want : c.knowledge_want;
      // The child's address space is capped at 512 MiB.
      auto a = velmora::testing::run_call(home.path(), call, args, {.address_space = 512ull << 20});
      // Running out of address space would most likely end the process abnormally, so a normal
      // exit is required before its output is judged.
      ASSERT_TRUE(a.exited) << c.file << " " << call;
      // "fanout.xlsx" does not end with ".xls", so the second accepted answer applies to the old
      // format alone.
      const bool refused = std::string_view(c.file).ends_with(".xls") && a.out.find(xls_refused) != std::string::npos;
      EXPECT_TRUE(a.out.find(want) != std::string::npos || refused) << c.file << " " << call << ": " << a.out;
    }
  }
}

TEST(Spreadsheet, XlsChildRunsWithoutNewPrivilegesUnderAFilter) {
  // The child blocks opening a FIFO (its input) after it has confined
  // itself: its status shows the filter, then it answers for the bytes.
  velmora::testing::TempDir dir;
  // A FIFO holds the child at a known point, confined but with nothing read yet, so the parent can
  // inspect it without racing it.
  const std::string fifo = (dir.path() / "in.xls").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's standard output becomes the pipe, since that is where it writes its answer.
    dup2(out[1], 1);
    close(out[0]);
    execl(VELMORA_BINARY, VELMORA_BINARY, "--velmora-read-xls", fifo.c_str(), static_cast<char*>(nullptr));
    // Reached when exec fails. _exit leaves without running the exit handlers or flushing the
    // buffers copied from the test process, which would repeat its output.
    _exit(127);
  }
  // The parent has to drop its write end, or the read loop below would never see end of file.
  close(out[1]);
  std::string status;
  // Polls for at most about 5 seconds, 500 rounds of 10 ms. If the state never comes, the last
  // status read is what the checks below report.
  for (int i = 0; i < 500; ++i) {
    std::ifstream f("/proc/" + std::to_string(child) + "/status");
    status.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    // Seccomp mode 2 means a filter is installed. Sleeping state is asked for as well, since it
    // shows the child has gone on to wait at the FIFO.
    const bool confined = status.find("NoNewPrivs:\t1") != std::string::npos &&
                          (kUnderAsan || status.find("Seccomp:\t2") != std::string::npos);
    if (confined && status.find("State:\tS") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
  if (!kUnderAsan) {
    EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
  }
  {
    // Opening the write end releases the child's blocked open, and closing it at the end of this
    // block gives the child its end of input. Without the block the stream would stay open and the
    // child would keep waiting.
    std::ofstream w(fifo, std::ios::binary);
    w << "not a workbook";
  }
  std::string form;
  char buf[4096];
  // The output is drained before waitpid, because a child whose answer filled the pipe would block
  // on writing and never exit.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) form.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int st = 0;
  waitpid(child, &st, 0);
  // A refused workbook still means exit status 0. The refusal travels in the output, and
  // parse_xls_child_output turns it back into the error.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  auto answer = parse_xls_child_output(form);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "文件不是有效的 xls 表格，或已损坏");
}

TEST(Spreadsheet, XlsChildIsKilledByEveryForbiddenCall) {
  // Under AddressSanitizer the child runs without its filter.
  if (kUnderAsan) GTEST_SKIP() << "the .xls child has no system-call filter under AddressSanitizer";
  // Each row names a call the child makes after confining itself: the
  // filter must end it with SIGSYS, not log or refuse the call.
  const char* const forbidden[] = {"open-write", "socket"};
  for (const char* call : forbidden) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      execl(VELMORA_BINARY, VELMORA_BINARY, "--velmora-xls-probe", call, static_cast<char*>(nullptr));
      _exit(127);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    // Used just for the failure message: it tells a filter that let the call through (5) from a
    // child that never got confined (4). A failed exec shows as 127.
    const std::string how = WIFSIGNALED(st) ? "killed by signal " + std::to_string(WTERMSIG(st))
                            : WIFEXITED(st) ? "exited with " + std::to_string(WEXITSTATUS(st)) +
                                                  (WEXITSTATUS(st) == 5   ? " (the call came back)"
                                                   : WEXITSTATUS(st) == 4 ? " (it could not confine itself)"
                                                                          : "")
                                            : "stopped";
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGSYS)
        << "the .xls child's " << call << " call: " << how << ", want SIGSYS (" << SIGSYS << ")";
  }
}

TEST(Spreadsheet, KnowledgeTextOfAWorkbookIsBounded) {
  // 40 cells showing one 1 MiB string pass the reader's caps, but as
  // knowledge text they are more than a document may give.
  const std::string big = "<sst><si><t>" + std::string(1 << 20, 'a') + "</t></si></sst>";
  std::string sheet = "<worksheet><sheetData>";
  for (int row = 1; row <= 40; ++row) sheet += "<row><c t=\"s\"><v>0</v></c></row>";
  sheet += "</sheetData></worksheet>";
  velmora::testing::TempDir dir;
  const std::string path = (dir.path() / "菜单.xlsx").string();
  {
    // The stream has to close before extract_file_text opens the path, or part of the workbook
    // might still sit in its buffer.
    std::ofstream f(path, std::ios::binary);
    f << workbook_with_sheet(sheet, {.shared_strings_xml = big});
  }
  auto text = extract_file_text(path);
  ASSERT_FALSE(text.has_value());
  // 40 MiB lies below the reader's cap but above the 32 MB for knowledge text, so this message can
  // come from the later check alone.
  EXPECT_EQ(text.error().message, "读取工作表 S 失败：表格里的文字超过 32 MB，太多了，请拆成小一些的表格再导入");
}

TEST(Spreadsheet, KnowledgeTextNamesAFailingSheetByItsExcerpt) {
  std::string name;
  // 200 characters of three UTF-8 bytes each, far longer than the message may quote. Index 7 in
  // the sheet below points at no shared string, which makes it fail.
  for (int i = 0; i < 200; ++i) name += "表";
  velmora::testing::TempDir dir;
  const std::string path = (dir.path() / "菜单.xlsx").string();
  {
    std::ofstream f(path, std::ios::binary);
    f << workbook_with_sheet(R"(<worksheet><sheetData><row><c t="s"><v>7</v></c></row></sheetData></worksheet>)",
                             {.sheet_name = name});
  }
  auto text = extract_file_text(path);
  ASSERT_FALSE(text.has_value());
  std::string quoted;
  for (int i = 0; i < 32; ++i) quoted += "表";
  // The excerpt is 32 characters (96 bytes) and an ellipsis, so the cut must count characters and
  // not split one. Searching backwards from position 0 tests for a prefix, which leaves the reason
  // after it open.
  EXPECT_EQ(text.error().message.rfind("读取工作表 " + quoted + "… 失败：", 0), 0u) << text.error().message;
}
