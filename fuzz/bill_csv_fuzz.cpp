// Bill CSV reader and parser on arbitrary bytes, with and without a platform.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "profit/bill_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)velmora::BillParser::parse_csv(bytes, {});
  velmora::BillOptions opts{"shop", velmora::FieldMap{{"order_id", "单号"}}, std::string("order_detail")};
  (void)velmora::BillParser::parse_csv(bytes, opts);
  (void)velmora::split_bill_items(bytes);
  (void)velmora::read_bill_amount(bytes);
  (void)velmora::normalize_order_time_text(bytes);
  return 0;
}
