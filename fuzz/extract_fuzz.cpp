// Knowledge documents are outside files: extraction must answer every byte
// string of every kind without crashing, and its text must chunk cleanly.
// The first byte picks the kind; the rest is the file's content.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "knowledge/knowledge_base.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // .xls is left out: FreeXL reads only from a file on disk.
  static constexpr std::string_view kNames[] = {"f.html", "f.txt", "f.xlsx", "f.docx", "F.XLSX", "f.htm"};
  const std::string_view name = kNames[data[0] % std::size(kNames)];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto text = velmora::extract_text_from_bytes(bytes, name);
  if (text) (void)velmora::chunk_text(*text);
  (void)velmora::scan_docx_document_xml(bytes);
  return 0;
}
