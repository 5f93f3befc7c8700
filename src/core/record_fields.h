// Reading one record that the page or a file sends either as a JSON object
// (members by key, other keys ignored) or as a JSON array (members by
// position). Errors are the reader's description of the mismatch, in the
// wording of the argument reader ("missing field `id`", "invalid length 2,
// expected struct StoreProfile with 4 elements", ...).
//
// A RecordFields only points into the value it was opened on, which must
// outlive it. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace velmora {

class RecordFields {
 public:
  using Error = std::string;

  // Returns the fields of `value` for the record named `record` (as in
  // "struct StoreProfile") with these keys in order. An array must have at
  // least `min_len` and at most keys.size() elements.
  static std::expected<RecordFields, Error> open(const Json& value, std::string_view record,
                                                 std::initializer_list<std::string_view> keys, std::size_t min_len);

  // Returns the member at field i, or nullptr when it is absent.
  const Json* get(std::size_t i) const;

  // A required text member.
  std::expected<std::string, Error> text(std::size_t i) const;
  // A text member that is empty when absent (null is still a wrong type).
  std::expected<std::string, Error> text_or_empty(std::size_t i) const;
  // An optional text member: absent or null gives none.
  std::expected<std::optional<std::string>, Error> opt_text(std::size_t i) const;
  // A required signed 64-bit integer: no fraction, no exponent, no boolean.
  std::expected<std::int64_t, Error> i64(std::size_t i) const;

 private:
  RecordFields(const Json& value, std::vector<std::string_view> keys) : value_(&value), keys_(std::move(keys)) {}
  std::unexpected<Error> missing(std::size_t i) const;

  const Json* value_;
  std::vector<std::string_view> keys_;
};

}  // namespace velmora
