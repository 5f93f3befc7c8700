// BillParser on .xlsx bytes (only the ZIP path: .xls runs in a child process).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "profit/bill_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() >= 2 && bytes.substr(0, 2) != "PK") return 0;
  (void)velmora::BillParser::parse_workbook(bytes, "bill.xlsx", {});
  (void)velmora::BillParser::parse_workbook(bytes, "bill.xlsx", velmora::BillOptions{"meituan", {}, {}});
  return 0;
}
