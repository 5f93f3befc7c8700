// JSON helpers shared by every area: a writer that owns number and string
// forms (shortest round-trip doubles with ".0" for whole values, non-finite
// as null, non-ASCII unescaped, never throwing on invalid UTF-8), and strict
// readers for command arguments and stored or model-made JSON.
//
// nlohmann::ordered_json is the document type: members keep insertion order.
// Only this forward header is included here; .cpp files that build or read
// documents include <nlohmann/json.hpp> themselves.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that json_parse and
// json_parse_no_duplicates accept; a deeper text is refused before anything
// is built. Their errors give line and column and never quote the text.
inline constexpr std::size_t kJsonMaxDepth = 512;

// Appends s as a JSON string literal. Invalid UTF-8 bytes become U+FFFD.
void json_write_string(std::string& out, std::string_view s);
// Appends a double: shortest round-trip form, "5.0" for whole values,
// exponent forms as "1e21" / "1.5e-7", null when not finite.
void json_write_number(std::string& out, double v);
// Appends one object member `"key":"value"`, preceded by a comma unless first.
void json_write_str_field(std::string& out, bool first, std::string_view key, std::string_view value);
// Appends one object member whose value is a number, or null when absent or not finite.
void json_write_f64_field(std::string& out, bool first, std::string_view key, std::optional<double> value);

// Returns the compact text of a document, numbers and strings as above.
std::string json_dump(const Json& value);

// The readers below answer std::expected<T, std::string>, not Result<T>:
// their error is a description of the fault in the text ("invalid type:
// ..."), not an answer for the merchant, and each caller wraps it in its own
// text and error kind (an argument error, a stored value that cannot be
// read, a model answer that cannot be used). Like Result, they are
// [[nodiscard]].

// Parses a JSON text; the error is the reader's description of the fault.
[[nodiscard]] std::expected<Json, std::string> json_parse(std::string_view text);
// As json_parse, but an object holding the same member twice is an error.
[[nodiscard]] std::expected<Json, std::string> json_parse_no_duplicates(std::string_view text);

// Returns a pointer to the member with this exact key, or nullptr.
const Json* json_object_get(const Json& object, std::string_view key);

// Describes a value the way the argument reader reports a mismatch,
// e.g. `string "24"` or `floating point `24.5``.
std::string json_describe(const Json& value);

// Strict conversions; the error is "invalid type: ..., expected ..." or
// "invalid value: ..., expected ...".
[[nodiscard]] std::expected<std::int64_t, std::string> json_to_i64(const Json& value);
[[nodiscard]] std::expected<double, std::string> json_to_f64(const Json& value);
[[nodiscard]] std::expected<std::string, std::string> json_to_string(const Json& value);
[[nodiscard]] std::expected<bool, std::string> json_to_bool(const Json& value);
// A sequence of texts: an array whose every element is a string.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> json_to_strings(const Json& value);
// The sequence of texts in a required member of `object`; absent is
// "missing field `key`".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_required_strings(const Json& object,
                                                                                         std::string_view key);

// Tolerant readers of optional members of a model's answer: null gives none,
// integers widen to doubles, any other type is an error.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> deserialize_optional_string(const Json& value);
[[nodiscard]] std::expected<std::optional<double>, std::string> deserialize_optional_f64(const Json& value);
// Reads an optional text member of a record: absent (nullptr) or null gives none.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_optional_string(const Json* member);

}  // namespace velmora
