#include "util/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace velmora {

void json_write_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t len = utf8_valid_sequence_length(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid character
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

void json_write_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  if (std::fabs(v) < 1e15 && std::trunc(v) == v) {  // a whole number: its digits and ".0"
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    out.append(buf, res.ptr);
    out += ".0";
    return;
  }
  // Shortest round-trip digits and decimal exponent, then laid out the way
  // the page's JSON reader and earlier releases expect.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  char digit_buf[32];  // at most 17 significant digits
  std::size_t n = 0;
  for (char ch : sci.substr(0, epos))
    if (ch != '.') digit_buf[n++] = ch;
  const std::string_view digits(digit_buf, n);
  // value = 0.digits * 10^kk  with kk = exp10 + 1
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;
  int k = kk - length;
  if (neg) out += '-';
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void json_write_str_field(std::string& out, bool first, std::string_view key, std::string_view value) {
  if (!first) out += ',';
  json_write_string(out, key);
  out += ':';
  json_write_string(out, value);
}

void json_write_f64_field(std::string& out, bool first, std::string_view key, std::optional<double> value) {
  if (!first) out += ',';
  json_write_string(out, key);
  out += ':';
  if (value) {
    json_write_number(out, *value);
  } else {
    out += "null";
  }
}

namespace {

void dump_into(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: json_write_number(out, v.get<double>()); break;
    case Json::value_t::string: json_write_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::binary: out += "null"; break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        dump_into(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        json_write_string(out, it.key());
        out += ':';
        dump_into(out, it.value());
      }
      out += '}';
      break;
    }
  }
}

// The reader's description of a fault, without any of the input's own text:
// a request line or an answer may hold a secret, and the description goes
// back to whoever sent it (and into error messages the merchant sees). The
// position (line and column) stays.
std::string parse_error_text(const nlohmann::json::exception& e) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; keep the description.
  std::string what = e.what();
  auto pos = what.find("] ");
  if (pos != std::string::npos) what = what.substr(pos + 2);
  // "...; last read: '<input>'" or "...; last read: '<input>'; expected <token>".
  constexpr std::string_view kLastRead = "; last read: '";
  if (auto at = what.find(kLastRead); at != std::string::npos) {
    constexpr std::string_view kExpected = "'; expected ";
    auto tail = what.rfind(kExpected);
    std::string rest = tail != std::string::npos && tail >= at + kLastRead.size() ? what.substr(tail + 1) : "";
    what = what.substr(0, at) + rest;
  }
  // "number overflow parsing '<number>'".
  constexpr std::string_view kOverflow = "number overflow parsing '";
  if (auto at = what.find(kOverflow); at != std::string::npos) what = what.substr(0, at) + "number overflow";
  return what;
}

// Refuses a text whose arrays and objects nest deeper than kJsonMaxDepth,
// before anything is built: a linear scan that skips string contents
// (escapes included). Every later walk over a parsed document (writing,
// copying, destroying) is then bounded by the same depth.
std::optional<std::string> nesting_error(std::string_view text) {
  std::size_t depth = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\n') {
        ++line;  // invalid inside a string; the parser reports it
        line_start = i + 1;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kJsonMaxDepth)
          return "parse error at line " + std::to_string(line) + ", column " + std::to_string(i - line_start + 1) +
                 ": nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case '\n':
        ++line;
        line_start = i + 1;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string json_dump(const Json& value) {
  std::string out;
  dump_into(out, value);
  return out;
}

std::expected<Json, std::string> json_parse(std::string_view text) {
  if (auto deep = nesting_error(text)) return std::unexpected(std::move(*deep));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parse_error_text(e));
  }
}

std::expected<Json, std::string> json_parse_no_duplicates(std::string_view text) {
  if (auto deep = nesting_error(text)) return std::unexpected(std::move(*deep));
  std::vector<std::unordered_set<std::string>> seen;
  std::string duplicate;
  auto cb = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: seen.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  try {
    Json doc = Json::parse(text.begin(), text.end(), cb);
    if (!duplicate.empty()) return std::unexpected("duplicate field `" + excerpt(duplicate) + "`");
    return doc;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parse_error_text(e));
  }
}

const Json* json_object_get(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::string json_describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
      std::string num;
      json_write_number(num, v.get<double>());
      return "floating point `" + num + "`";
    }
    case Json::value_t::string: {
      std::string s = "string ";
      json_write_string(s, excerpt(v.get_ref<const std::string&>()));
      return s;
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unit value";
  }
}

namespace {
std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + json_describe(v) + ", expected " + std::string(expected);
}
}  // namespace

std::expected<std::int64_t, std::string> json_to_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected i64");
  }
  return std::unexpected(invalid_type(v, "i64"));
}

std::expected<double, std::string> json_to_f64(const Json& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return std::unexpected(invalid_type(v, "f64"));
}

std::expected<std::string, std::string> json_to_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, "a string"));
}

std::expected<bool, std::string> json_to_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<std::vector<std::string>, std::string> json_to_strings(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = json_to_string(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> read_required_strings(const Json& object, std::string_view key) {
  const Json* member = json_object_get(object, key);
  if (!member) return std::unexpected("missing field `" + std::string(key) + "`");
  return json_to_strings(*member);
}

std::expected<std::optional<std::string>, std::string> deserialize_optional_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return std::unexpected(invalid_type(v, "a string"));
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const Json* member) {
  if (!member) return std::optional<std::string>{};
  return deserialize_optional_string(*member);
}

std::expected<std::optional<double>, std::string> deserialize_optional_f64(const Json& v) {
  if (v.is_null()) return std::optional<double>{};
  auto d = json_to_f64(v);
  if (!d) return std::unexpected(d.error());
  return std::optional<double>(*d);
}

}  // namespace velmora
