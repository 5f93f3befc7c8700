// Bridge lines, stored JSON columns and the records read from files and
// model answers are outside input. For any bytes the two readers answer
// without crashing and agree: the same error, or the same document except
// where the record reader holds a repeated-member mark (the plain reader
// keeps the last value there). A document written by json_dump reads back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json.h"

namespace {

using velmora::Json;

// True when `record` equals `plain` wherever it holds no repeated-member mark.
bool same_but_marks(const Json& plain, const Json& record) {
  if (velmora::json_repeated_key(record)) return true;
  if (plain.type() != record.type() || plain.size() != record.size()) return false;
  if (plain.is_object()) {
    for (auto p = plain.begin(), r = record.begin(); p != plain.end(); ++p, ++r)
      if (p.key() != r.key() || !same_but_marks(p.value(), r.value())) return false;
    return true;
  }
  if (plain.is_array()) {
    for (std::size_t i = 0; i < plain.size(); ++i)
      if (!same_but_marks(plain[i], record[i])) return false;
    return true;
  }
  return plain == record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = velmora::json_parse(text);
  auto record = velmora::json_parse_record(text);
  auto strict = velmora::json_parse_no_duplicates(text);
  if (plain.has_value() != record.has_value()) std::abort();
  if (!plain) {
    if (plain.error() != record.error() || strict.has_value()) std::abort();
    return 0;
  }
  if (!same_but_marks(*plain, *record)) std::abort();
  const bool repeats = velmora::json_find_repeated(*record) != nullptr;
  if (strict.has_value() == repeats) std::abort();
  if (!repeats && *plain != *record) std::abort();

  auto again = velmora::json_parse_record(velmora::json_dump(*plain));
  if (!again || *again != *plain) std::abort();
  return 0;
}
