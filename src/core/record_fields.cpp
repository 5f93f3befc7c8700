/*
 * Gives object and array records one index-based way to be read. open checks the shape once and
 * keeps the key list; get then turns a field index into a key lookup or an array position, and the
 * typed readers build on get, differing in what an absent member means to them.
 */
#include "core/record_fields.h"

#include <nlohmann/json.hpp>

namespace velmora {

std::expected<RecordFields, RecordFields::Error> RecordFields::open(const Json& value, std::string_view record,
                                                                    std::initializer_list<std::string_view> keys,
                                                                    std::size_t min_len) {
  std::vector<std::string_view> names(keys);
  if (value.is_object()) return RecordFields(value, std::move(names));
  if (value.is_array()) {
    // The message names the full key count, not min_len. With 4 keys and min_len 3, an array of 2
    // fails here, 3 or 4 pass, and 5 fails the next check.
    if (value.size() < min_len)
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " + std::string(record) +
                             " with " + std::to_string(names.size()) + " elements");
    if (value.size() > names.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    return RecordFields(value, std::move(names));
  }
  return std::unexpected(json_type_mismatch(value, record));
}

const Json* RecordFields::get(std::size_t i) const {
  // An array shorter than the key list can pass open, so its missing tail reads as absent fields.
  // For an object, i must be below the key count, as keys_[i] is unchecked.
  if (value_->is_array()) return i < value_->size() ? &(*value_)[i] : nullptr;
  return json_object_get(*value_, keys_[i]);
}

std::unexpected<RecordFields::Error> RecordFields::missing(std::size_t i) const {
  return std::unexpected("missing field `" + std::string(keys_[i]) + "`");
}

std::expected<std::string, RecordFields::Error> RecordFields::text(std::size_t i) const {
  const Json* v = get(i);
  if (!v) return missing(i);
  return json_to_string(*v);
}

std::expected<std::string, RecordFields::Error> RecordFields::text_or_empty(std::size_t i) const {
  const Json* v = get(i);
  if (!v) return std::string();
  return json_to_string(*v);
}

std::expected<std::optional<std::string>, RecordFields::Error> RecordFields::opt_text(std::size_t i) const {
  return read_optional_string(get(i));
}

std::expected<std::int64_t, RecordFields::Error> RecordFields::i64(std::size_t i) const {
  const Json* v = get(i);
  if (!v) return missing(i);
  return json_to_i64(*v);
}

}  // namespace velmora
