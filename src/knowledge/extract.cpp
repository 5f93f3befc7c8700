// Reading knowledge documents into plain text. The file is read once, whole
// and bounded, then its bytes are turned into text by the kind its path's
// ending names; the workbook and Word readers work on those same bytes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "formats/spreadsheet.h"
#include "formats/zip.h"
#include "knowledge/knowledge_base.h"
#include "util/number_text.h"
#include "util/text.h"

namespace velmora {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

enum class DocKind { WebPage, PlainText, Workbook, Word };

// The kind is decided by the ending of the lower-cased path text, tested in
// this order; an ending not listed reads as plain text. Only ASCII letters
// occur in the endings, and no other character lower-cases to one of them.
DocKind kind_of(std::string_view path) {
  const std::string p = lower_ascii(path);
  auto ends = [&](std::string_view e) { return p.ends_with(e); };
  if (ends(".html") || ends(".htm")) return DocKind::WebPage;
  if (ends(".csv") || ends(".txt") || ends(".md")) return DocKind::PlainText;
  if (ends(".xlsx") || ends(".xls")) return DocKind::Workbook;
  if (ends(".docx")) return DocKind::Word;
  return DocKind::PlainText;
}

AppError read_failure(std::string_view path, std::string_view cause) {
  return AppError::io_error("读取文件失败（" + std::string(path) + "）：" + std::string(cause));
}

// Reads the whole file, refusing anything but a regular file and anything
// over kMaxKnowledgeFileBytes.
Result<std::string> read_file_bounded(std::string_view path) {
  auto bytes = read_outside_file(path, kKnowledgeFile);
  if (bytes) return std::move(*bytes);
  const OutsideFileError& e = bytes.error();
  if (e.kind == OutsideFileError::Kind::System)
    return fail(AppError::from_io(std::error_code(e.os_error, std::system_category())));
  return fail(read_failure(path, e.reason()));
}

// Web page: one walk with an in-tag flag; both angle brackets are dropped,
// and so is every character while the flag is on. The text is valid UTF-8,
// so bytes can be walked: neither bracket occurs inside a multi-byte form.
std::string strip_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  return out;
}

// Integer and whole float cells print as digits; other floats in their
// shortest round-trip positional form.
std::string render_number(double v) { return shortest_decimal(v); }

std::string render_cell(const Cell& cell) {
  switch (cell.kind) {
    case Cell::Kind::Int: {
      const double v = cell.number;
      if (std::isfinite(v) && v >= -9.2e18 && v <= 9.2e18) return i64_to_string(static_cast<std::int64_t>(v));
      return render_number(v);
    }
    case Cell::Kind::Float: return render_number(cell.number);
    case Cell::Kind::String: return cell.text;
    case Cell::Kind::Bool: return cell.number != 0 ? "true" : "false";
    default: return {};
  }
}

Result<std::string> workbook_text(std::string_view bytes, std::string_view path) {
  auto sheets = read_workbook_sheets(bytes, path);
  if (!sheets) return fail(AppError::unknown("打开表格失败（请用平台导出的 .xlsx/.xls）：" + sheets.error()));
  std::string out;
  std::string line;
  for (const NamedSheet& sheet : *sheets) {
    // One unreadable sheet fails the whole document: no partial text.
    if (!sheet.grid)
      return fail(AppError::unknown("读取工作表 " + excerpt(sheet.name) + " 失败：" + sheet.grid.error()));
    for (const auto& row : sheet.grid->rows) {
      line.clear();
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c > 0) line += '\t';
        line += render_cell(row[c]);
      }
      if (is_blank(line)) continue;
      // The text of a workbook is bounded like that of a Word document: a
      // few cells showing one long shared string must not become an
      // unbounded number of passages.
      if (out.size() + line.size() + 2 > kMaxDocxXmlBytes) {
        return fail(AppError::unknown("读取工作表 " + excerpt(sheet.name) + " 失败：表格里的文字超过 " +
                                      size_cap_text(kMaxDocxXmlBytes) + "，太多了，请拆成小一些的表格再导入"));
      }
      out += line;
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

bool starts_at(std::string_view s, std::size_t i, std::string_view what) { return s.substr(i, what.size()) == what; }

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends a run's text with the five predefined references decoded once.
void append_unescaped(std::string& out, std::string_view run) {
  static constexpr std::pair<std::string_view, char> kRefs[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::size_t i = 0;
  while (i < run.size()) {
    const std::size_t amp = run.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(run.substr(i));
      return;
    }
    out.append(run.substr(i, amp - i));
    bool matched = false;
    for (const auto& [ref, ch] : kRefs) {
      if (starts_at(run, amp, ref)) {
        out += ch;
        i = amp + ref.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      out += '&';
      i = amp + 1;
    }
  }
}

AppError document_xml_failure(std::string_view cause) {
  return AppError::unknown("读取 document.xml 失败：" + std::string(cause));
}

AppError not_a_word_document(const ZipError& e) {
  if (e.guard != ZipGuard::None)
    return AppError::parse_error("这个 .docx 文件不是有效的 Word 文档：" + zip_guard_text(e));
  std::string m = "这个 .docx 文件不是有效的 Word 文档（无法作为 ZIP 压缩包打开）";
  if (!e.detail.empty()) m += "：" + e.detail;
  return AppError::parse_error(std::move(m));
}

}  // namespace

// A text scan of document.xml, not a parse: the contents of every <w:t> run
// in order, one line feed per "</w:p>".
std::string scan_docx_document_xml(std::string_view xml) {
  std::string out;
  std::size_t i = 0;
  while (i < xml.size()) {
    const std::size_t lt = xml.find('<', i);
    if (lt == std::string_view::npos) break;
    i = lt;
    if (starts_at(xml, i, "<w:t") && i + 4 < xml.size() && (xml[i + 4] == '>' || is_xml_space(xml[i + 4]))) {
      const std::size_t gt = xml.find('>', i + 4);
      if (gt == std::string_view::npos) break;
      const std::size_t end = xml.find("</w:t>", gt + 1);
      if (end == std::string_view::npos) break;
      append_unescaped(out, xml.substr(gt + 1, end - gt - 1));
      i = end + 6;
    } else if (starts_at(xml, i, "</w:p>")) {
      out += '\n';
      i += 6;
    } else {
      ++i;
    }
  }
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy a run of ASCII at once.
    std::size_t j = i;
    while (j < n && b(j) < 0x80) ++j;
    out.append(bytes.substr(i, j - i));
    i = j;
    if (i >= n) break;
    const unsigned char c = b(i);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Take the lead byte and every following byte that may continue it; a
    // sequence cut short is one maximal subpart and one replacement.
    std::size_t k = 1;
    while (k <= need && i + k < n) {
      const unsigned char cc = b(i + k);
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (cc < l || cc > h) break;
      ++k;
    }
    if (k == need + 1) {
      out.append(bytes.substr(i, k));
    } else {
      out.append(kReplacement);
    }
    i += k;
  }
  return out;
}

Result<std::string> docx_text_from_bytes(std::string_view bytes) {
  static constexpr std::string_view kMain = "word/document.xml";
  ZipLimits limits;
  limits.max_entry_size = kMaxDocxXmlBytes;
  limits.max_total_size = kMaxDocxXmlBytes;
  // Only the main part is looked up and opened: an archive that cannot be
  // opened is no Word document, while a main part that is missing or cannot
  // be opened (damaged local header, encrypted, unsupported method) leaves
  // the document without text. Its data that cannot be read is an error.
  auto xml = read_zip_member(bytes, kMain, limits);
  if (!xml) {
    const ZipError& e = xml.error();
    if (e.stage != ZipStage::Archive && e.guard != ZipGuard::None) return fail(document_xml_failure(zip_guard_text(e)));
    switch (e.stage) {
      case ZipStage::Archive: return fail(not_a_word_document(e));
      case ZipStage::Member: return std::string();
      case ZipStage::Data: break;
    }
    return fail(document_xml_failure("数据已损坏" + (e.detail.empty() ? std::string() : "（" + e.detail + "）")));
  }
  if (!xml->has_value()) return std::string();
  const std::string& text = **xml;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_valid_sequence_length(text, i);
    if (len == 0) return fail(document_xml_failure("内容不是有效的 UTF-8 文本（第 " + std::to_string(i) + " 字节）"));
    i += len;
  }
  return scan_docx_document_xml(text);
}

Result<std::string> read_docx_text(std::string_view path) {
  ASSIGN_OR_RETURN(std::string bytes, read_file_bounded(path));
  return docx_text_from_bytes(bytes);
}

Result<std::string> extract_text_from_bytes(std::string_view bytes, std::string_view path) {
  switch (kind_of(path)) {
    case DocKind::WebPage: return strip_tags(decode_utf8_lossy(bytes));
    case DocKind::PlainText: return decode_utf8_lossy(bytes);
    case DocKind::Workbook: return workbook_text(bytes, path);
    case DocKind::Word: return docx_text_from_bytes(bytes);
  }
  return decode_utf8_lossy(bytes);
}

Result<std::string> extract_file_text(std::string_view path) {
  ASSIGN_OR_RETURN(std::string bytes, read_file_bounded(path));
  return extract_text_from_bytes(bytes, path);
}

AppError package_file_error(std::string_view source_name, AppError failure) {
  return AppError::parse_error("解析 " + std::string(source_name) + " 失败：" + failure.text_form());
}

}  // namespace velmora
