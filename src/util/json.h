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

// The deepest nesting of arrays and objects that the parsers below
// accept; a deeper text is refused before anything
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
// A member given twice keeps its last value (for stored and fetched JSON
// whose readers take no records from it).
[[nodiscard]] std::expected<Json, std::string> json_parse(std::string_view text);

// Parses a JSON text that records are read from (request arguments, files,
// model answers). A member given more than once in one object keeps its
// first place and holds a repeated-member mark in place of a value: every
// reader below answers "duplicate field `key`" for it, so a record that
// reads the key is unreadable, while a key that no reader asks for is
// ignored however often it appears. Same errors as json_parse otherwise.
[[nodiscard]] std::expected<Json, std::string> json_parse_record(std::string_view text);
// As json_parse_record, but any member given twice, read or not, is an error.
[[nodiscard]] std::expected<Json, std::string> json_parse_no_duplicates(std::string_view text);

// Returns the key of a member that json_parse_record marked as repeated, or none.
std::optional<std::string_view> json_repeated_key(const Json& value);
// Returns the first repeated-member mark in document order, or nullptr.
const Json* json_find_repeated(const Json& value);

// The reader's text for a value that is not what a record expects:
// "duplicate field `key`" for a repeated member, otherwise
// "invalid type: <value>, expected <expected>".
std::string json_type_mismatch(const Json& value, std::string_view expected);

// Returns a pointer to the member with this exact key, or nullptr.
const Json* json_object_get(const Json& object, std::string_view key);

// Describes a value the way the argument reader reports a mismatch,
// e.g. `string "24"` or `floating point `24.5``.
std::string json_describe(const Json& value);

// Strict conversions; the error is "invalid type: ..., expected ...",
// "invalid value: ..., expected ..." or, for a repeated member,
// "duplicate field `key`".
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
// integers widen to doubles, any other type (a repeated member too) is an error.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> deserialize_optional_string(const Json& value);
[[nodiscard]] std::expected<std::optional<double>, std::string> deserialize_optional_f64(const Json& value);
// Reads an optional text member of a record: absent (nullptr) or null gives none.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_optional_string(const Json* member);

}  // namespace velmora
