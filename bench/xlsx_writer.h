// Writes the .xlsx files the benchmarks read: one sheet with a shared-string
// table and a styles part whose style 1 is a date-time format (numFmtId 22).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora {

// Passes each block libarchive produces to the `FILE*` given as client data. With an item size of
// 1, fwrite's result is a byte count, which is what libarchive expects back from a write callback.
inline la_ssize_t bench_write_file_cb(archive*, void* client, const void* buf, size_t n) {
  return static_cast<la_ssize_t>(std::fwrite(buf, 1, n, static_cast<FILE*>(client)));
}

// `shared` and `sheet` are the whole sharedStrings.xml and sheet1.xml.
inline void write_bench_xlsx(const std::filesystem::path& path, const std::string& sheet_name,
                             const std::string& shared, const std::string& sheet) {
  // The entries are written in this order. A reader follows them by reference: `_rels/.rels` leads
  // to the workbook, whose sheet names rId1, and the workbook's own relationships resolve rId1 to
  // `sheet1.xml`. Renaming a part therefore means changing its relationship target and its
  // content-type override as well.
  const std::pair<std::string, std::string> parts[] = {
      {"[Content_Types].xml",
       R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
       R"(<Default Extension="xml" ContentType="application/xml"/>)"
       R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
       R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
       R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)"
       R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
       R"(</Types>)"},
      {"_rels/.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml",
       R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name=")" +
           sheet_name + R"(" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)"},
      {"xl/styles.xml",
       R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="22" applyNumberFormat="1"/></cellXfs></styleSheet>)"},
      {"xl/sharedStrings.xml", shared},
      {"xl/worksheets/sheet1.xml", sheet},
  };
  // Mode "wb" replaces a file already at this path but creates no directories, so the parent must
  // exist.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // By default libarchive pads the last block when it writes through a callback; a last-block size
  // of 1 ends the file at the final ZIP byte. This has to be set before the archive is opened.
  archive_write_set_bytes_in_last_block(a, 1);
  // No open or close callback is given, so `f` stays owned by this function.
  archive_write_open(a, f, nullptr, bench_write_file_cb, nullptr);
  for (const auto& [name, data] : parts) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size goes into the entry before its header is written, because libarchive accepts no
    // more data for an entry than it declares.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the ZIP central directory through the callback, so `f` must stay open until
  // this is done.
  archive_write_close(a);
  archive_write_free(a);
  std::fclose(f);
}

// One workbook being written: rows are appended to `sheet` (inside its
// <sheetData>), texts go to the shared-string table by add_string.
class BenchWorkbook {
 public:
  // The sheet's dimension runs from A1 to `last_column``rows`.
  BenchWorkbook(char last_column, int rows)
      : sheet(
            R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><dimension ref="A1:)" +
            std::string(1, last_column) + std::to_string(rows) + R"("/><sheetData>)"),
        shared_(
            R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)") {
  }

  // Adds a text to the shared-string table and answers its index.
  int add_string(const std::string& s) {
    // The text is inserted as it stands, so it must already be valid XML content, with `&` and `<`
    // escaped by the caller.
    shared_ += "<si><t>" + s + "</t></si>";
    // The index is the count before this text: the first call answers 0, the second 1. Equal texts
    // are not merged; each call takes a new index.
    return strings_++;
  }

  // Closes the sheet and the table and writes the file.
  void write(const std::filesystem::path& path, const std::string& sheet_name) {
    // The closing tags are appended to the members themselves, so `write` is the last call on a
    // workbook: rows or texts added later would land after them.
    sheet += "</sheetData></worksheet>";
    shared_ += "</sst>";
    write_bench_xlsx(path, sheet_name, shared_, sheet);
  }

  // Callers append row XML directly. The constructor has already opened `<sheetData>` and fixed
  // the dimension, so the rows appended should match the count given there.
  std::string sheet;

 private:
  std::string shared_;
  // Number of `<si>` entries in `shared_`, and so the next index to hand out.
  int strings_ = 0;
};

}  // namespace velmora
