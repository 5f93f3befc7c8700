/*
 * Follows a knowledge file from its bytes on disk to passages in the database and back out through
 * the commands. The extraction tests hand fixtures or small files made on the spot to
 * extract_file_text, which picks a reader by the path's ending, and compare the exact text or
 * error. The import tests give text to import_knowledge_text on a locked connection and read the
 * tables with SQL, while the command tests go through TestApp::call and compare JSON. Every test
 * that needs a database builds its own TestApp, and a lock on its state is let go before a command
 * is called. Results that hold a time are fixed by a ClockPin, which must still be alive when the
 * import runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "knowledge/knowledge_base.h"
#include "knowledge/knowledge_files.h"
#include "support/answers.h"
#include "support/clock_pin.h"
#include "support/test_env.h"
#include "support/workbook_builder.h"
#include "support/zip_builder.h"
#include "util/hash_embedding.h"
#include "util/json.h"
#include "util/text.h"
#include "util/time.h"

using namespace velmora;
using velmora::testing::ClockPin;
using velmora::testing::error_message;
using velmora::testing::ok_json;
using velmora::testing::query_int;
using velmora::testing::TempDir;
using velmora::testing::TestApp;

namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(VELMORA_FIXTURES) / "knowledge";
// U+FFFD in UTF-8. It is three bytes long, so replacing one bad byte makes a text two bytes
// longer, which the size expectations below count on.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string fixture(std::string_view name) { return (kFixtures / name).string(); }

// Binary mode keeps carriage returns and bad bytes as given. The stream is a temporary that closes
// at the end of its statement, so the bytes are on file before the path is returned. A file of the
// same name is overwritten.
std::string write_file(const fs::path& dir, std::string_view name, std::string_view bytes) {
  const fs::path p = dir / std::string(name);
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p.string();
}

// Every value goes in as a JSON string. A call that needs another shape passes its JSON text
// directly.
std::string args(std::initializer_list<std::pair<const char*, std::string>> kv) {
  Json o = Json::object();
  for (const auto& [k, v] : kv) o[k] = v;
  return json_dump(o);
}

// The passages of one source name, in text order.
std::vector<std::string> passages(DbState& state, std::string_view source) {
  // The lock is taken here and held until return, so the tests call this before they take a lock
  // of their own. Expected lists are in code point order, not by meaning: "一" (U+4E00), "三"
  // (U+4E09), "二" (U+4E8C), and a passage that starts with a line feed comes first.
  std::vector<std::string> out;
  auto db = state.lock();
  auto st = db->prepare("SELECT raw_text FROM knowledge WHERE source_doc = ?1 ORDER BY raw_text");
  EXPECT_TRUE(st.has_value());
  st->bind(1, source);
  EXPECT_TRUE(st->for_each_row([&](Statement& s) { out.push_back(s.text(0).value()); }).has_value());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Decoding and the kinds of plain text

TEST(KnowledgeExtract, Utf8ReplacesEachMaximalSubpartOnce) {
  // A subpart is the longest run of bytes that could still begin a valid character. In E5 A5 x the
  // first two bytes fit a three-byte character and x does not, so the two become one U+FFFD and x
  // is kept. In E0 80 AF the 80 may not follow E0, so E0 is replaced alone and the two stray bytes
  // after it get one each, three in all.
  const std::string R(kFffd);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"好a\xF0\x9F\x98\x80", "好a\xF0\x9F\x98\x80"},
      // The Unicode standard's example: F1 80 80 and E1 80 are one subpart each.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xF0\x9F\x98", R},                 // cut at the end
      {"\xE0\x80\xAF", R + R + R},         // overlong: E0 takes only A0..BF
      {"\xED\xA0\x80", R + R + R},         // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R}, // beyond U+10FFFF
      {"\xC0\xAF", R + R},
      {"\xFF\xFE", R + R},
      {"\xE5\xA5", R},
      {"\xE5\xA5x", R + "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << json_dump(Json(decode_utf8_lossy(c.in)));
}

TEST(KnowledgeExtract, PlainTextKeepsBomCarriageReturnsAndReplacesBadBytes) {
  auto text = extract_file_text(fixture("bad_utf8.txt"));
  ASSERT_TRUE(text) << text.error().message;
  const std::string R(kFffd);
  // The byte order mark stays in front as three ordinary bytes, and the carriage return stays
  // before the line feed.
  EXPECT_EQ(*text, "\xEF\xBB\xBF好a" + R + R + R + "b" + R + "c" + R + R + "d\r\n");

  auto notes = extract_file_text(fixture("notes.txt"));
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, "营业时间：早上十点到晚上九点。\n\n外卖满 30 元起送。\n第二行\n\n\n差评要在 24 小时内回复。\n");
}

TEST(KnowledgeExtract, KindFollowsTheEndingOfTheLowerCasedPath) {
  TempDir dir;
  // Tells the two treatments apart. As a web page both tags go and so does the lone ">", which
  // leaves its two neighbouring spaces side by side: "粗 a  b". As plain text the string comes back
  // unchanged.
  const std::string page = "<b>粗</b> a > b";
  struct Case {
    const char* name;
    bool stripped;
  } cases[] = {
      {"a.html", true},     {"A.HTM", true},     {"x.Html", true}, {"a.txt", false},
      {"NOTES.TXT", false}, {"a.md", false},     {"a.csv", false}, {"a.doc", false},
      {"a.xlsm", false},    {"noending", false}, {"a.pdf", false}, {"a.htmlx", false},
  };
  // The whole ending has to match, in either case: ".htmlx" is not a web page. Endings without a
  // reader of their own, such as ".doc", ".xlsm" and ".pdf", and names with no ending are read as
  // plain text and not refused.
  for (const auto& c : cases) {
    auto text = extract_file_text(write_file(dir.path(), c.name, page));
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.stripped ? "粗 a  b" : page) << c.name;
  }
}

TEST(KnowledgeExtract, WebPageFlagWalk) {
  auto text = extract_file_text(fixture("page.html"));
  ASSERT_TRUE(text);
  // Only tags are removed. The style rule and the script line remain as text, and "&nbsp;" is not
  // decoded. The tag that never closes swallows the rest of the page.
  EXPECT_EQ(*text, "p{color:red}\n"
                   "门店&nbsp;公告\n"
                   "var a = 1;a  b\n"
                   "未闭合 ");
  // One flag decides what is kept: "<" turns output off, ">" turns it on, and neither is copied.
  // Comments get no special treatment, so in "<!-- x > y -->z" the first ">" turns output on
  // again, " y --" is copied, the next ">" is dropped and z follows.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a>b", "ab"},
      {"a<b", "a"},
      {"<!-- x > y -->z", " y --z"},
      {"\xFF<i>\xE5</i>", std::string(kFffd) + std::string(kFffd)},
  };
  for (const auto& c : cases) {
    // The name serves only to choose the kind of text; no such file exists.
    auto r = extract_text_from_bytes(c.in, "p.htm");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

// ---------------------------------------------------------------------------
// Reading the file

TEST(KnowledgeExtract, UnreadableFilesAreIoErrors) {
  TempDir dir;
  auto missing = extract_file_text((dir.path() / "nope.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::IoError);
  // The message is the system's own text for a missing file, with nothing put before or after it.
  EXPECT_EQ(missing.error().message, std::make_error_code(std::errc::no_such_file_or_directory).message());

  auto folder = extract_file_text(dir.path().string() + "/");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, ErrorCode::IoError);

  // The length must be given: built from the literal alone, the string would end at the NUL and
  // name the file "a". With 7 the NUL is part of the path, and such a path has to fail and not be
  // shortened silently.
  auto nul = extract_file_text(std::string("a\0b.txt", 7));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().code, ErrorCode::IoError);

  // No bytes means no text, whatever the ending here. An empty .docx is different: it is not a ZIP
  // archive and fails as a ParseError in NotAZipDocxIsParseError.
  for (const char* name : {"e.txt", "e.html", "e.pdf", "e"}) {
    auto empty = extract_file_text(write_file(dir.path(), name, ""));
    ASSERT_TRUE(empty) << name;
    EXPECT_EQ(*empty, "") << name;
  }
}

TEST(KnowledgeExtract, NamedPipeIsRefusedWithoutBlocking) {
  TempDir dir;
  const fs::path fifo = dir.path() / "pipe.txt";
  // Nothing ever opens the pipe for writing, so a blocking open for reading would have no end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = extract_file_text(fifo.string());  // would block forever if opened for a blocking read
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::IoError);
  // The wording shows that the file's type was the reason, and not some other I/O error with the
  // same code.
  EXPECT_NE(r.error().message.find("不是一个普通文件"), std::string::npos) << r.error().message;
}

TEST(KnowledgeExtract, FileOverTheBoundIsRefusedBeforeReading) {
  TempDir dir;
  const fs::path big = dir.path() / "big.txt";
  {
    // Creates the file with one byte and closes it at the end of the block, since resize_file
    // needs a file that exists.
    std::ofstream(big).put('a');
  }
  fs::resize_file(big, kMaxKnowledgeFileBytes + 1);  // sparse: no disk space used
  auto r = extract_file_text(big.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::IoError);
  EXPECT_EQ(r.error().message,
            "读取文件失败（" + big.string() + "）：文件超过 64 MB，太大了，请拆成小一些的文件再导入");

  // One byte less is exactly the bound, which is still accepted. The file is now an "a" followed
  // by NUL bytes; each is valid UTF-8 of one byte, so decoding leaves the size as it was.
  fs::resize_file(big, kMaxKnowledgeFileBytes);
  auto at_bound = extract_file_text(big.string());
  ASSERT_TRUE(at_bound) << at_bound.error().message;
  EXPECT_EQ(at_bound->size(), kMaxKnowledgeFileBytes);
}

// ---------------------------------------------------------------------------
// Word documents

TEST(KnowledgeExtract, DocxScanRules) {
  // Text comes only from w:t elements, and each "</w:p>" adds a line feed; the self-closed
  // "<w:p/>", tabs and breaks add nothing. Names that merely begin with "<w:t", such as w:tbl,
  // w:tc or w:tabs, must not count as text. The five named entities are decoded in one pass, so
  // "&amp;lt;" gives "&lt;" and not "<", while numeric and unknown ones stay. Where a text element
  // has no end the scan stops, so "b</w:p>" adds neither the b nor a line feed.
  struct Case {
    std::string xml, text;
  } cases[] = {
      {R"(<w:p><w:r><w:t>A</w:t></w:r><w:r><w:t xml:space="preserve"> B</w:t></w:r></w:p><w:p><w:r><w:t>C</w:t></w:r></w:p>)",
       "A B\nC\n"},
      {"<w:p><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/></w:p>", "ab\n"},
      {"<w:tbl><w:tblPr/><w:tr><w:tc><w:p><w:t>x</w:t></w:p></w:tc><w:tc><w:p><w:t>y</w:t></w:p></w:tc></w:tr></w:tbl>",
       "x\ny\n"},
      {"<w:p/><w:p></w:p>", "\n"},
      {"<w:t>&amp;lt;&lt;&gt;&quot;&apos;&amp;&#20013;&bogus;</w:t>", "&lt;<>\"'&&#20013;&bogus;"},
      {"<w:t>a</w:t><w:t", "a"},           // no ">" after the tag: stop
      {"<w:t>a</w:t><w:t>b</w:p>", "a"},   // no "</w:t>": stop
      {"<w:tabs><w:t\tx='1'>t</w:t>", "t"},
      {"<w:t/><w:p>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_docx_document_xml(c.xml), c.text) << c.xml;
}

TEST(KnowledgeExtract, NotAZipDocxIsParseError) {
  TempDir dir;
  // The second path also shows that the capital ".DOCX" goes to the Word reader: as plain text an
  // empty file would succeed.
  for (const std::string& path : {fixture("not_zip.docx"), write_file(dir.path(), "empty.DOCX", "")}) {
    auto r = extract_file_text(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().code, ErrorCode::ParseError) << path;
  }
}

TEST(KnowledgeExtract, DocxMainPartOnly) {
  auto text = extract_file_text(fixture("doc.docx"));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "A B\nC&lt;<\n单元格一\n单元格二\n");

  // An archive that opens but lacks the main part is an empty document, not an error.
  auto no_main = extract_file_text(fixture("no_main.docx"));
  ASSERT_TRUE(no_main) << no_main.error().message;
  EXPECT_EQ(*no_main, "");
}

TEST(KnowledgeExtract, DocxDamageEitherFailsOrLeavesNoText) {
  const std::string xml = "<w:body><w:p><w:r><w:t>你好</w:t></w:r></w:p></w:body>";
  // The main part is stored uncompressed, so its bytes lie in the archive as written and can be
  // changed at a known place.
  const std::string good = test::build_zip({{"[Content_Types].xml", "<Types/>", test::ZipMethod::Deflate},
                                            {"word/styles.xml", "<w:styles/>", test::ZipMethod::Store},
                                            {"word/document.xml", xml, test::ZipMethod::Store}});
  // Offsets in that archive: each local header is 30 bytes plus the name.
  const std::size_t styles = good.find("word/styles.xml") - 30;
  // The first match of the name is in the local header, because the members come before the
  // central directory; the last match, used for main_central below, is in the directory.
  const std::size_t main = good.find("word/document.xml") - 30;
  // 17 is the length of "word/document.xml"; the member's data starts right after it.
  const std::size_t main_data = main + 30 + 17;
  // An entry in the central directory has 46 fixed bytes before its name.
  const std::size_t main_central = good.rfind("word/document.xml") - 46;
  // Works on a copy, so each case starts from the intact archive. The flag word and the method
  // stand in both headers, at 6 and 8 in the local one and at 8 and 10 in the central one, so
  // those cases change both places to keep the headers in agreement.
  auto patched = [&](std::initializer_list<std::pair<std::size_t, char>> changes) {
    std::string z = good;
    for (auto [at, c] : changes) z[at] = c;
    return z;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> text;  // none: the failure below
    // The code and the prefix are compared only when text is not set.
    ErrorCode code = ErrorCode::Unknown;
    std::string_view prefix = {};
  } cases[] = {
      {"intact", good, "你好\n"},
      {"another member's local header damaged", patched({{styles + 3, 9}}), "你好\n"},
      {"main part's local header damaged", patched({{main + 3, 9}}), ""},
      {"main part encrypted", patched({{main + 6, 1}, {main_central + 8, 1}}), ""},
      {"main part in an unknown method", patched({{main + 8, 99}, {main_central + 10, 99}}), ""},
      {"main part's data damaged", patched({{main_data + 20, 'X'}}), std::nullopt, ErrorCode::Unknown,
       "读取 document.xml 失败："},
      {"cut short", good.substr(0, good.size() - 22), std::nullopt, ErrorCode::ParseError,
       "这个 .docx 文件不是有效的 Word 文档"},
      {"central directory damaged", patched({{main_central + 1, 'X'}}), std::nullopt, ErrorCode::ParseError,
       "这个 .docx 文件不是有效的 Word 文档"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Each case overwrites the same file. Damage confined to the main part's headers leaves an
    // empty text, damaged data is a read failure, and an archive whose directory cannot be read is
    // no Word document at all. Byte 20 of the data lies inside the "<w:t>" tag; as the part is
    // stored, no decompression step could stumble over the change, which leaves the checksum to
    // show it.
    auto r = extract_file_text(write_file(dir.path(), "doc.docx", c.bytes));
    if (c.text) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message;
      EXPECT_EQ(*r, *c.text) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().code, c.code) << c.what << ": " << r.error().message;
      EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << c.what << ": " << r.error().message;
    }
  }
}

TEST(KnowledgeExtract, DocxBombIsRefusedQuickly) {
  const auto t0 = std::chrono::steady_clock::now();
  // Calls the Word reader directly, without the choice by ending. The failure has the same code
  // and prefix as damaged data.
  auto r = read_docx_text(fixture("bomb.docx"));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Unknown);
  EXPECT_TRUE(r.error().message.starts_with("读取 document.xml 失败：")) << r.error().message;
  // Generous: a reader that unpacked the whole 40 MiB would still pass this
  // on a fast machine, so the cap itself is checked in the ZIP reader's tests.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(KnowledgeExtract, PackageFileErrorWrapsTheTextForm) {
  AppError e = package_file_error("knowledge/a.docx", AppError::parse_error("坏了"));
  EXPECT_EQ(e.code, ErrorCode::ParseError);
  EXPECT_FALSE(e.retryable);
  // The inner error's code is carried over, and its text form, the code name in brackets before
  // the message, becomes the end of the new message.
  EXPECT_EQ(e.message, "解析 knowledge/a.docx 失败：[ParseError] 坏了");
}

// ---------------------------------------------------------------------------
// Workbooks

TEST(KnowledgeExtract, XlsxEveryCellOfEverySheet) {
  auto text = extract_file_text(fixture("book.xlsx"));
  ASSERT_TRUE(text) << text.error().message;
  // Cells are joined by tabs, each row ends in a line feed, and each sheet adds one more. The five
  // rows of the first sheet are therefore followed by its closing line feed, the second sheet has
  // only its own, and the third has one row and its own. Empty cells keep their tabs, so columns
  // stay aligned. Numbers are written without an exponent or a needless ".0", as in 0.0000001 and
  // 12.
  EXPECT_EQ(*text, "菜名\t价格\t数量\t在售\n"
                   "红烧肉\t38.5\t2\ttrue\n"
                   "米饭\t12\t-3\tfalse\n"
                   "\tx\t\t\n"
                   "0.1\t0.0000001\t\t尾\n"
                   "\n"
                   "\n"
                   "第三张\n"
                   "\n");
}

TEST(KnowledgeExtract, XlsEveryCellOfEverySheet) {
  auto text = extract_file_text(fixture("book.xls"));
  ASSERT_TRUE(text) << text.error().message;
  // Same layout as for .xlsx, here with three columns, so the row holding only "x" ends in one tab
  // and not two.
  EXPECT_EQ(*text, "菜名\t价格\t数量\n"
                   "红烧肉\t38.5\t2\n"
                   "米饭\t12\t-3\n"
                   "\tx\t\n"
                   "\n"
                   "\n"
                   "第三张\n"
                   "\n");
}

TEST(KnowledgeExtract, WorkbookThatCannotBeOpenedIsUnknown) {
  TempDir dir;
  for (const char* name : {"bad.xlsx", "bad.XLS"}) {
    auto r = extract_file_text(write_file(dir.path(), name, "不是表格"));
    ASSERT_FALSE(r) << name;
    // Unlike a broken .docx, which is a ParseError, a workbook that does not open has the code
    // Unknown; the message carries the advice on which files to use.
    EXPECT_EQ(r.error().code, ErrorCode::Unknown) << name;
    EXPECT_TRUE(r.error().message.starts_with("打开表格失败（请用平台导出的 .xlsx/.xls）：")) << r.error().message;
  }
}

// ---------------------------------------------------------------------------
// Chunking and storing

TEST(KnowledgeImport, ChunkText) {
  // Exactly at the bound of 500 characters, so it must stay in one piece.
  const std::string a500(500, 'a');
  // Holds 501 characters of three bytes each. The bound counts characters, not bytes: the first
  // chunk is 500 of them, or 1500 bytes, and the last one forms a chunk of its own.
  const std::string zh500 = [] {
    std::string s;
    for (int i = 0; i < 501; ++i) s += "字";
    return s;
  }();
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"a\n\nb", {"a", "b"}},
      {"a\r\n\r\nb", {"a\r\n\r\nb"}},
      {"", {""}},
      {"\n\na\n\n", {"", "a", ""}},
      {"a\n\n\n\nb", {"a", "", "b"}},
      {"a\n\n\nb", {"a", "\nb"}},
      {a500, {a500}},
      {std::string(1201, 'b'), {std::string(500, 'b'), std::string(500, 'b'), std::string(201, 'b')}},
      {zh500, {zh500.substr(0, 1500), "字"}},
  };
  // The text is split at each "\n\n" from left to right, and a line feed is used only once: four
  // in a row give an empty chunk between two separators, while three leave the odd one at the head
  // of the next chunk. "\r\n\r\n" contains no such pair and does not split. Blank chunks are still
  // present here; the import drops them.
  for (const auto& c : cases) EXPECT_EQ(chunk_text(c.in), c.out) << json_dump(Json(c.in)).substr(0, 40);
}

TEST(KnowledgeImport, SourceNameIsTheLastPathComponent) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/home/a/菜单.xlsx", "菜单.xlsx"},
      {"C:\\Users\\a\\说明.docx", "说明.docx"},
      {"d/e\\f.txt", "f.txt"},
      {"plain.md", "plain.md"},
      {"dir/", "导入文件"},
      {"", "导入文件"},
  };
  // Both kinds of slash separate, also when mixed in one path. If nothing follows the last one, a
  // fixed name stands in, so the source name is never empty.
  for (const auto& c : cases) EXPECT_EQ(knowledge_source_name(c.path), c.name) << c.path;
}

TEST(KnowledgeImport, StoresNonBlankChunksWithHashVectorAndScope) {
  TestApp t;
  ClockPin clock(1'700'000'000);
  // Splits into six pieces: "营业时间", a blank one of spaces and an ideographic space, an empty one,
  // "外卖", "\n退款规则" and "营业时间" again. The two blank ones are dropped, which leaves four to count
  // and three different ones to store.
  const std::string text = "营业时间\n\n \u3000 \n\n\n\n外卖\n\n\n退款规则\n\n营业时间";
  std::int64_t n = 0;
  {
    // The block gives the lock back before passages() takes it.
    auto db = t.state().lock();
    auto r = import_knowledge_text(*db, text, "门店", "规则.txt", std::nullopt, true);
    ASSERT_TRUE(r) << r.error().message;
    n = *r;
  }
  EXPECT_EQ(n, 4);  // the repeated paragraph counts twice but is stored once
  EXPECT_EQ(passages(t.state(), "规则.txt"), (std::vector<std::string>{"\n退款规则", "外卖", "营业时间"}));

  auto db = t.state().lock();
  auto st = db->prepare(
      "SELECT raw_text, embedding, version, effective_date, category, content_hash, skill_id, created_at, length(id) "
      "FROM knowledge WHERE source_doc = '规则.txt'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->for_each_row([&](Statement& s) -> Result<void> {
    const std::string raw = s.text(0).value();
    // The vector belongs to the passage exactly as stored, including a leading line feed, and so
    // does the hash checked below.
    EXPECT_EQ(s.blob(1).value(), embedding_to_bytes(hash_embedding(raw)));
    EXPECT_EQ(s.text(2).value(), "手动导入");
    // The pinned time is kept twice, here as text and in created_at as a number.
    EXPECT_EQ(s.text(3).value(), "1700000000");
    EXPECT_EQ(s.text(4).value(), "门店");
    EXPECT_EQ(s.text(5).value(), sha256_hex(raw));
    // An import without a skill stores an empty string, not NULL.
    EXPECT_EQ(s.opt_text(6).value(), std::optional<std::string>(""));
    EXPECT_EQ(s.int64(7).value(), 1'700'000'000);
    EXPECT_EQ(s.int64(8).value(), 36);
    return {};
  }));
  // The size in bytes of the whole text, with the blank parts that made no passage.
  EXPECT_EQ(query_int(*db, "SELECT content_size FROM knowledge_original WHERE source_doc = '规则.txt'"),
            static_cast<std::int64_t>(text.size()));
}

TEST(KnowledgeImport, PackageScopeAndNoOriginal) {
  TestApp t;
  auto db = t.state().lock();
  // The last argument turns off storing the original, so the passages are the only trace of this
  // text. The skill id ends up in skill_id of each row.
  auto r = import_knowledge_text(*db, "甲\n\n乙", kPackageKnowledgeCategory, "pkg.md", "menu", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM knowledge WHERE source_doc='pkg.md' AND skill_id='menu' AND "
                           "category='更新包'"),
            2);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM knowledge_original"), 0);
}

TEST(KnowledgeImport, ReimportReplacesSameChunksAndKeepsRemovedOnes) {
  TestApp t;
  // The clock and the lock last for one call only, so each import gets its own time and the checks
  // between them can lock the state.
  auto import = [&](std::string_view text, std::int64_t now) {
    ClockPin clock(now);
    auto db = t.state().lock();
    return import_knowledge_text(*db, text, "c", "doc.txt", std::nullopt, true).value();
  };
  EXPECT_EQ(import("一\n\n二", 100), 2);
  std::int64_t first_ids;
  {
    auto db = t.state().lock();
    first_ids = query_int(*db, "SELECT COUNT(*) FROM knowledge WHERE source_doc='doc.txt' AND created_at=100");
  }
  EXPECT_EQ(first_ids, 2);
  EXPECT_EQ(import("一\n\n二", 200), 2);
  EXPECT_EQ(import("一\n\n三", 300), 2);
  // The import at 300 no longer contains "二", yet its row stays: an import replaces the chunks it
  // brings and deletes no others.
  EXPECT_EQ(passages(t.state(), "doc.txt"), (std::vector<std::string>{"一", "三", "二"}));
  auto db = t.state().lock();
  // 200 and not 100 shows that importing an unchanged chunk writes its row anew. The third import
  // did not touch it, while "一" moves on to 300 below.
  EXPECT_EQ(query_int(*db, "SELECT created_at FROM knowledge WHERE raw_text='二'"), 200);
  EXPECT_EQ(query_int(*db, "SELECT created_at FROM knowledge WHERE raw_text='一'"), 300);
  EXPECT_EQ(query_int(*db, "SELECT created_at FROM knowledge_original WHERE source_doc='doc.txt'"), 300);
}

TEST(KnowledgeImport, FailureRollsBackEverythingOfThatImport) {
  TestApp t;
  auto db = t.state().lock();
  ASSERT_TRUE(import_knowledge_text(*db, "旧一\n\n旧二", "c", "doc.txt", std::nullopt, true));
  // The trigger refuses the third chunk, after "旧一" has been replaced and "新" inserted. ABORT
  // undoes only the failing statement, so the earlier ones go away only if the import rolls them
  // back itself.
  ASSERT_TRUE(db->exec("CREATE TRIGGER boom BEFORE INSERT ON knowledge WHEN NEW.raw_text = '坏' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto r = import_knowledge_text(*db, "旧一\n\n新\n\n坏", "c", "doc.txt", std::nullopt, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::DbError);
  EXPECT_NE(r.error().message.find("refused"), std::string::npos);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM knowledge WHERE source_doc='doc.txt'"), 2);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM knowledge WHERE raw_text='新'"), 0);
  // Still the first text: two names of 6 bytes and 2 line feeds make 14. The refused text would
  // have been 16.
  EXPECT_EQ(query_int(*db, "SELECT content_size FROM knowledge_original"), 14);

  // Inside a caller's transaction the import nests and goes with it.
  ASSERT_TRUE(db->exec("DROP TRIGGER boom"));
  // SQLite rejects a second BEGIN inside an open transaction, so the import has to nest in another
  // way, and its success must not commit the caller's work.
  ASSERT_TRUE(db->exec("BEGIN"));
  ASSERT_EQ(import_knowledge_text(*db, "甲", "c", "t.txt", std::nullopt, true).value(), 1);
  ASSERT_TRUE(db->exec("ROLLBACK"));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM knowledge WHERE source_doc='t.txt'"), 0);
}

TEST(KnowledgeImport, LongFullTextIsCutAtALineEnd) {
  TestApp t;
  auto stored = [&](const std::string& text) {
    auto db = t.state().lock();
    // Leaves only the row of the coming import, so the SELECT below needs no condition.
    EXPECT_TRUE(db->exec("DELETE FROM knowledge_original"));
    EXPECT_TRUE(import_knowledge_text(*db, text, "c", "big.txt", std::nullopt, true));
    auto st = db->prepare("SELECT content, content_size, truncated FROM knowledge_original");
    EXPECT_TRUE(st && st->step().value());
    const std::string content = st->text(0).value();
    // The recorded size is that of the kept content, not of the text handed in.
    EXPECT_EQ(st->int64(1).value(), static_cast<std::int64_t>(content.size()));
    return std::make_pair(content, st->int64(2).value());
  };
  // Whole up to the bound.
  std::string text(kMaxOriginalBytes, 'x');
  auto [whole, whole_cut] = stored(text);
  EXPECT_EQ(whole.size(), kMaxOriginalBytes);
  EXPECT_EQ(whole_cut, 0);

  // Past it: up to and including the last line feed before the bound.
  text.assign(6 << 20, 'y');
  // This is the last line feed before the bound and is itself kept, so 4'999'999 bytes and the
  // line feed make 5'000'000.
  text[4'999'999] = '\n';
  auto [at_line, line_cut] = stored(text);
  EXPECT_EQ(at_line.size(), 5'000'000u);
  EXPECT_EQ(line_cut, 1);

  // No line feed: the bound itself, a split character becoming U+FFFD.
  text.assign(kMaxOriginalBytes - 1, 'z');
  while (text.size() < (6u << 20)) text += "字";
  auto [at_byte, byte_cut] = stored(text);
  // The z's fill all but the last byte before the bound of 5'242'880, so the cut leaves one byte
  // of "字". That byte becomes a U+FFFD of three: 5'242'879 + 3 = 5'242'882, slightly over the
  // bound.
  EXPECT_EQ(at_byte.size(), 5'242'882u);
  EXPECT_TRUE(at_byte.ends_with(kFffd));
  EXPECT_EQ(byte_cut, 1);
}

// ---------------------------------------------------------------------------
// Commands

TEST(KnowledgeCommands, FreshDatabaseListsTheBuiltInDocuments) {
  TestApp t;
  Json list = ok_json(t.call("list_knowledge_files"));
  ASSERT_EQ(list.size(), 6u);
  for (const auto& f : list) {
    // Built-in documents have passages but no stored original, which is why the preview below
    // answers with an error.
    EXPECT_EQ(f["has_original"], false);
    EXPECT_EQ(f["content_size"], 0);
    EXPECT_EQ(f["truncated"], false);
    std::vector<std::string> keys;
    for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
    // The order is not alphabetical, so this fixes the order of the fields as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"source_doc", "category", "imported_at", "chunk_count", "content_size",
                                              "truncated", "has_original"}));
  }
  const std::string first = list[0]["source_doc"].get<std::string>();
  auto preview = t.call("get_knowledge_file", args({{"sourceDoc", first}}));
  EXPECT_EQ(preview.json, R"({"message":"原文不存在（旧导入的文件不可预览，可删除后重导）","retryable":false})");
}

TEST(KnowledgeCommands, ImportPreviewListDeleteRoundTrip) {
  TestApp t;
  TempDir dir;
  const std::string path = (dir.path() / "sub" / "notes.txt").string();
  fs::create_directories(dir.path() / "sub");
  fs::copy_file(fixture("notes.txt"), path);
  {
    ClockPin clock(2'000'000'000);
    // The reply is the number of chunks. The fixture splits at its first blank line and at the
    // first two of the three line feeds after "第二行", which gives three; the last chunk starts with
    // the line feed left over.
    EXPECT_EQ(t.call("import_knowledge_file", args({{"path", path}, {"category", "门店"}})).json, "3");
    // A second import of the same name replaces the first.
    EXPECT_EQ(t.call("import_knowledge_file", args({{"path", fixture("notes.txt")}, {"category", "门店"}})).json, "3");
  }
  auto preview = ok_json(t.call("get_knowledge_file", args({{"sourceDoc", "notes.txt"}})));
  const std::string text = extract_file_text(path).value();
  EXPECT_EQ(preview,
            Json::parse(json_dump(Json{
                {"source_doc", "notes.txt"}, {"content", text}, {"content_size", text.size()}, {"truncated", false}})));
  EXPECT_EQ(ok_json(t.call("get_knowledge_file", args({{"sourceDoc", "notes.txt"}}))).begin().key(), "source_doc");

  Json list = ok_json(t.call("list_knowledge_files"));
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0].dump(), R"({"source_doc":"notes.txt","category":"门店","imported_at":2000000000,"chunk_count":3,)"
                            R"("content_size":)" +
                                std::to_string(text.size()) + R"(,"truncated":false,"has_original":true})");

  // The name is matched as given, without trimming. A name that matches nothing is no error: the
  // counts are 0 and the name comes back unchanged.
  EXPECT_EQ(t.call("delete_knowledge_file", args({{"sourceDoc", " notes.txt "}})).json,
            R"({"source_doc":" notes.txt ","knowledge_deleted":0,"original_deleted":0})");
  EXPECT_EQ(t.call("delete_knowledge_file", args({{"sourceDoc", "notes.txt"}})).json,
            R"({"source_doc":"notes.txt","knowledge_deleted":3,"original_deleted":1})");
  EXPECT_EQ(ok_json(t.call("list_knowledge_files")).size(), 6u);
}

// A workbook and a Word file whose members are stored, not compressed (as
// SheetJS and Python's zipfile write them), each with a part far over the
// ratio's floor: the knowledge base gets their whole text.
TEST(KnowledgeCommands, StoredWorkbookAndWordFileImportWhole) {
  constexpr int kLines = 12000;
  std::vector<std::vector<std::string>> rows;
  std::string paragraphs;
  for (int i = 0; i < kLines; ++i) {
    const std::string n = std::to_string(i);
    rows.push_back({"问题" + n, "第" + n + "条：满减门槛建议设在客单价的 1.2 倍左右"});
    paragraphs += "<w:p><w:r><w:t>第" + n + "段：高峰期出餐超时会被扣分，请提前备餐</w:t></w:r></w:p>";
  }
  const std::string sheet = test::sheet_of_rows(rows);
  const std::string document = "<w:document><w:body>" + paragraphs + "</w:body></w:document>";
  // Guards the set-up: with smaller parts the test would pass without reaching the size it is
  // meant for.
  ASSERT_GT(sheet.size(), 1u << 20);
  ASSERT_GT(document.size(), 1u << 20);
  TestApp t;
  TempDir dir;
  const struct {
    std::string name;
    std::string bytes;
    std::string last_line;
  } files[] = {
      {"stored.xlsx", test::workbook_with_sheet(sheet, {.method = test::ZipMethod::Store}),
       "问题11999\t第11999条：满减门槛建议设在客单价的 1.2 倍左右\n\n"},
      {"stored.docx",
       test::build_zip({{"[Content_Types].xml", "<Types/>", test::ZipMethod::Store},
                        {"word/document.xml", document, test::ZipMethod::Store}}),
       "第11999段：高峰期出餐超时会被扣分，请提前备餐\n"},
  };
  for (const auto& f : files) {
    const std::string path = write_file(dir.path(), f.name, f.bytes);
    auto text = extract_file_text(path);
    ASSERT_TRUE(text) << f.name << ": " << text.error().message;
    // One line feed for each row or paragraph; the workbook has one more, which closes its single
    // sheet.
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), kLines + (f.name.ends_with(".xlsx") ? 1 : 0)) << f.name;
    EXPECT_TRUE(text->ends_with(f.last_line)) << f.name;
    auto a = t.call("import_knowledge_file", args({{"path", path}, {"category", "门店"}}));
    ASSERT_TRUE(a.ok) << f.name << ": " << a.json;
    EXPECT_GT(std::stoll(a.json), 0) << f.name;
    Json stored = ok_json(t.call("get_knowledge_file", args({{"sourceDoc", f.name}})));
    // Compared inside EXPECT_TRUE so that a failure does not print both texts, each hundreds of
    // kilobytes long.
    EXPECT_TRUE(stored["content"] == *text) << f.name;
    EXPECT_EQ(stored["truncated"], false) << f.name;
  }
}

TEST(KnowledgeCommands, BlankFileHasAnOriginalButIsNotListed) {
  TestApp t;
  TempDir dir;
  const std::string path = write_file(dir.path(), "blank.md", " \n\n\u3000\n");
  // Both chunks, a space and an ideographic space with a line feed, are blank, so no passage is
  // stored and the list has nothing to show. The original is kept all the same, 1 + 2 + 3 + 1 = 7
  // bytes, and can be previewed and deleted.
  EXPECT_EQ(t.call("import_knowledge_file", args({{"path", path}, {"category", ""}})).json, "0");
  EXPECT_EQ(ok_json(t.call("list_knowledge_files")).size(), 6u);
  EXPECT_EQ(t.call("get_knowledge_file", args({{"sourceDoc", "blank.md"}})).json,
            R"({"source_doc":"blank.md","content":" \n\n　\n","content_size":7,"truncated":false})");
  EXPECT_EQ(t.call("delete_knowledge_file", args({{"sourceDoc", "blank.md"}})).json,
            R"({"source_doc":"blank.md","knowledge_deleted":0,"original_deleted":1})");
}

TEST(KnowledgeCommands, TwoCategoriesListOnceAndPackageKnowledgeIsHidden) {
  TestApp t;
  TempDir dir;
  {
    ClockPin clock(500);
    ok_json(
        t.call("import_knowledge_file", args({{"path", write_file(dir.path(), "a.txt", "一")}, {"category", "乙"}})));
  }
  {
    ClockPin clock(900);
    ok_json(
        t.call("import_knowledge_file", args({{"path", write_file(dir.path(), "a.txt", "二")}, {"category", "甲"}})));
    // The lock ends with the block, before the next command. Both package passages are stored
    // here, one under a name of its own and one under the name of the user's file.
    auto db = t.state().lock();
    ASSERT_TRUE(import_knowledge_text(*db, "包", kPackageKnowledgeCategory, "pkg.md", "s", false));
    ASSERT_TRUE(import_knowledge_text(*db, "包二", kPackageKnowledgeCategory, "a.txt", "s", false));
  }
  Json list = ok_json(t.call("list_knowledge_files"));
  ASSERT_EQ(list.size(), 7u);
  Json a;
  for (const auto& f : list)
    if (f["source_doc"] == "a.txt") a = f;
  EXPECT_EQ(a["category"], "乙");  // "乙" (U+4E59) sorts before "甲" (U+7532)
  // The time of the first import, not 900 of the second. The two texts differ, so both rows remain
  // and are listed as one file.
  EXPECT_EQ(a["imported_at"], 500);
  // "一" and "二" count; the package passage stored under the same name does not.
  EXPECT_EQ(a["chunk_count"], 2);

  // Package knowledge is left out of the list, but deletion by name still reaches it.
  EXPECT_EQ(t.call("delete_knowledge_file", args({{"sourceDoc", "pkg.md"}})).json,
            R"({"source_doc":"pkg.md","knowledge_deleted":1,"original_deleted":0})");
}

TEST(KnowledgeCommands, ErrorsAndBuiltInDeletion) {
  TestApp t;
  TempDir dir;
  // A name of nothing but white space is refused, the ideographic space included, whereas a real
  // name with spaces around it is looked up as it stands.
  for (const char* blank : {"", "  ", "\u3000"}) {
    EXPECT_EQ(t.call("delete_knowledge_file", args({{"sourceDoc", blank}})).json,
              R"({"message":"文件名不能为空","retryable":false})");
  }
  const std::string missing = (dir.path() / "gone.txt").string();
  EXPECT_EQ(error_message(t.call("import_knowledge_file", args({{"path", missing}, {"category", "c"}}))),
            std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_FALSE(t.call("import_knowledge_file", R"({"path":"x.txt"})").ok);
  EXPECT_EQ(error_message(t.call("import_knowledge_file", args({{"path", fixture("not_zip.docx")}, {"category", "c"}})))
                .empty(),
            false);
  {
    auto db = t.state().lock();
    // None of the failed imports left an original behind. The block frees the lock for the calls
    // that follow.
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM knowledge_original"), 0);
  }

  Json list = ok_json(t.call("list_knowledge_files"));
  const std::string builtin = list[0]["source_doc"].get<std::string>();
  // Read before the deletion, because the document is gone from the list afterwards.
  const std::int64_t chunks = list[0]["chunk_count"].get<std::int64_t>();
  Json del = ok_json(t.call("delete_knowledge_file", args({{"sourceDoc", builtin}})));
  EXPECT_EQ(del["knowledge_deleted"], chunks);
  EXPECT_EQ(ok_json(t.call("list_knowledge_files")).size(), 5u);
}
