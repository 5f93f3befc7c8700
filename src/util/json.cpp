/*
 * Writes documents as compact text and reads text back into documents and typed values, handing
 * faults back as descriptions. Both parsing paths run the nesting scan before nlohmann sees the
 * text; the record path then feeds RecordBuilder, which leaves a binary mark where a key was
 * repeated. The typed readers take a value only when its type fits and send mismatches through
 * json_type_mismatch, so a mark surfaces as a duplicate-field error at the point where it is read.
 * The writers append to a string owned by the caller, which lets dump_into build a whole document
 * in one buffer.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <limits>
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
    // Only the one bad byte is consumed, so the bytes after it are judged afresh and a valid
    // character that follows is not lost.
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
  // Negative zero also compares equal to 0. It has to be caught here, because the integer cast
  // below would drop its sign.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Below 1e15 the cast to a 64-bit integer is in range and exact: 1500 becomes "1500" and then
  // "1500.0".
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
  // Scientific output carries a signed exponent, such as "1.5e-07". from_chars accepts a minus
  // sign but not a plus, so a plus is stepped over first.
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
  // kk is where the decimal point falls, counted from the start of the digits, and k is the number
  // of zeros needed to reach it. For 24.5 the digits are "245" and exp10 is 1, so kk is 2 and k is
  // -1.
  int kk = exp10 + 1;
  int k = kk - length;
  if (neg) out += '-';
  if (k >= 0 && kk <= 16) {
    // The digits end at or before the point, so zeros fill the gap. For 1e15, kk is 16 and k is
    // 15, giving a 1, fifteen zeros and ".0"; 1e16 has kk 17 and takes the exponent form.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: with kk 2, "245" is split into "24" and "5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values get -kk zeros after the point. For 0.00012 the digits are "12" and kk is -3,
    // which gives "0." + "000" + "12". The limit is kk -4, so 1.2e-6 goes to the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // The exponent is counted from behind the first digit, hence kk - 1: for 1.5e-7, kk is -6 and
    // the result is "1.5e-7". A single digit gets no point, as in "1e21".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

// Writes no braces; the caller opens and closes the object and tracks which member is first.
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

// Recurses once per nesting level and appends to the same string throughout. Members are written
// in stored order, so the same document gives the same text.
void dump_into(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    // Read as unsigned, since a value above the signed 64-bit maximum would come out negative
    // through the branch above.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: json_write_number(out, v.get<double>()); break;
    case Json::value_t::string: json_write_string(out, v.get_ref<const std::string&>()); break;
    // JSON has no binary form, so a repeated-member mark that reaches the writer comes out as null
    // and its key bytes are not written as a value.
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
  // The first "] " closes the library's prefix. If it is missing, the text is kept whole.
  auto pos = what.find("] ");
  if (pos != std::string::npos) what = what.substr(pos + 2);
  // "...; last read: '<input>'" or "...; last read: '<input>'; expected <token>".
  constexpr std::string_view kLastRead = "; last read: '";
  if (auto at = what.find(kLastRead); at != std::string::npos) {
    constexpr std::string_view kExpected = "'; expected ";
    auto tail = what.rfind(kExpected);
    // The search runs from the end because the quoted input may itself contain this marker; taking
    // the last one drops all of the input. tail + 1 skips the closing quote, so "; last read: 'x';
    // expected ']'" shrinks to "; expected ']'".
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
  // line_start is the offset of the first byte of the current line, so a column is i - line_start
  // + 1: one-based and counted in bytes.
  std::size_t depth = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Without this skip, the quote in \" would end the string early, and brackets in the rest
        // of the text would be counted as nesting.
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
        // The count rises before the test, so 512 open levels pass and the 513th opening bracket
        // is refused.
        if (++depth > kJsonMaxDepth)
          return "parse error at line " + std::to_string(line) + ", column " + std::to_string(i - line_start + 1) +
                 ": nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned count round to a huge value.
        // Mismatched brackets are left to the parser, which reports them.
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
    // The parser throws on bad syntax and also on a number out of range. Catching the library's
    // base exception turns both into a description.
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parse_error_text(e));
  }
}

namespace {

// The binary subtype of a repeated-member mark. JSON text never yields a
// binary value, so a mark cannot be confused with anything that was read.
constexpr std::uint64_t kRepeatedMemberSubtype = 0x7265;  // "re"

// The mark carries the key as its bytes, so an error can name the member from the value alone,
// without its parent object.
Json repeated_member_mark(const std::string& key) {
  return Json::binary(Json::binary_t::container_type(key.begin(), key.end()), kRepeatedMemberSubtype);
}

// Builds the document from the reader's events the way nlohmann's own DOM
// builder does, except that a key already present in its object is noted:
// its value is read into the first slot as usual and the slot is replaced
// by a repeated-member mark when the object ends. One lookup per key either
// way (the ordered map's emplace), so this costs what the plain parse costs.
class RecordBuilder {
 public:
  // Holds a reference to the root, which must outlive the builder and stay where it is while
  // events arrive.
  explicit RecordBuilder(Json& root) : root_(root) {}

  // A handler's return value tells the reader whether to go on. The value and container events
  // answer true; parse_error answers false and so ends the parse.
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t /*len*/) {
    // The container is stored in its parent first, and the level keeps its address there. That
    // address stays good because a parent gains no new element until this child has closed.
    stack_.push_back(Level{place(Json::object()), {}});
    return true;
  }
  bool key(Json::string_t& k) {
    auto& members = stack_.back().value->get_ref<Json::object_t&>();
    // emplace leaves an existing member alone and returns its position, so slot_ points at the
    // first occurrence either way. In {"a":1,"a":2} the second key is noted and the 2 then
    // overwrites the 1 in that slot.
    auto [it, inserted] = members.emplace(k, Json());
    if (!inserted) stack_.back().repeated.push_back(k);
    slot_ = &it->second;
    return true;
  }
  bool end_object() {
    Level& level = stack_.back();
    // The marks wait until the object ends, because a mark set in key() would be overwritten by
    // the value that follows. A key seen three times is listed twice, and writing its mark again
    // changes nothing.
    for (const std::string& k : level.repeated) (*level.value)[k] = repeated_member_mark(k);
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*len*/) {
    stack_.push_back(Level{place(Json::array()), {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& e) {
    // The fault is stored here because sax_parse reports only true or false; json_parse_record
    // collects the text through error().
    error_ = parse_error_text(e);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Level {
    // Points into the document under root_, not to a copy, so members added through it land in the
    // final result.
    Json* value;
    std::vector<std::string> repeated;  // keys seen again in this object
  };

  // Stores a value where the next one belongs and returns its address.
  Json* place(Json&& v) {
    // With no open container the value is the document itself.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back().value;
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      // Growing the array may move earlier elements. That is harmless, since they are finished and
      // no open level points at them.
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  template <typename T>
  bool put(T&& v) {
    place(Json(std::forward<T>(v)));
    return true;
  }

  Json& root_;
  std::vector<Level> stack_;
  // Set by key() and used by place() for the value that follows. It has meaning only while the
  // innermost open container is an object.
  Json* slot_ = nullptr;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> json_parse_record(std::string_view text) {
  if (auto deep = nesting_error(text)) return std::unexpected(std::move(*deep));
  Json doc;
  RecordBuilder builder(doc);
  // On failure the partly built document is dropped and only the description is returned.
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::unexpected(builder.error());
  return doc;
}

std::expected<Json, std::string> json_parse_no_duplicates(std::string_view text) {
  auto doc = json_parse_record(text);
  if (!doc) return doc;
  // The mark is found first, so json_type_mismatch takes its duplicate-field branch and the empty
  // expected text is not used.
  if (const Json* mark = json_find_repeated(*doc)) return std::unexpected(json_type_mismatch(*mark, {}));
  return doc;
}

// The view points into the value's own bytes and is valid only while that value lives unchanged. A
// binary value with another subtype, or with none, is not a mark.
std::optional<std::string_view> json_repeated_key(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kRepeatedMemberSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Tests the value itself before its children and goes depth first, which gives document order. The
// pointer refers into the document passed in.
const Json* json_find_repeated(const Json& value) {
  if (json_repeated_key(value)) return &value;
  if (!value.is_structured()) return nullptr;
  for (const auto& child : value)
    if (const Json* found = json_find_repeated(child)) return found;
  return nullptr;
}

std::string json_type_mismatch(const Json& value, std::string_view expected) {
  // A mark is tested for first because json_describe would call it a "unit value" and hide the
  // real fault.
  if (auto key = json_repeated_key(value)) return "duplicate field `" + excerpt(*key) + "`";
  return "invalid type: " + json_describe(value) + ", expected " + std::string(expected);
}

const Json* json_object_get(const Json& object, std::string_view key) {
  // A value that is not an object gives the same answer as a missing key, so callers that must
  // tell the two apart check the type themselves.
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
      // The string passes through excerpt before it is quoted, and the JSON writer then escapes
      // it, so control characters in it cannot break up the message.
      json_write_string(s, excerpt(v.get_ref<const std::string&>()));
      return s;
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unit value";
  }
}

std::expected<std::int64_t, std::string> json_to_i64(const Json& v) {
  // nlohmann's is_number_integer is also true for unsigned values, so those are excluded here and
  // range-checked below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 is refused instead of wrapping to a
    // negative number.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected i64");
  }
  return std::unexpected(json_type_mismatch(v, "i64"));
}

std::expected<double, std::string> json_to_f64(const Json& v) {
  if (v.is_number_float()) return v.get<double>();
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. Unsigned is
  // tested first because the signed test would match it too.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return std::unexpected(json_type_mismatch(v, "f64"));
}

std::expected<std::string, std::string> json_to_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(json_type_mismatch(v, "a string"));
}

std::expected<bool, std::string> json_to_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(json_type_mismatch(v, "a boolean"));
}

std::expected<std::vector<std::string>, std::string> json_to_strings(const Json& v) {
  if (!v.is_array()) return std::unexpected(json_type_mismatch(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = json_to_string(e);
    // The first element that is not a string ends the reading; the texts gathered so far are
    // discarded and no partial list is returned.
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> read_required_strings(const Json& object, std::string_view key) {
  const Json* member = json_object_get(object, key);
  // Only absence counts as missing. A member holding null goes on to json_to_strings and is
  // reported as an invalid type.
  if (!member) return std::unexpected("missing field `" + std::string(key) + "`");
  return json_to_strings(*member);
}

std::expected<std::optional<std::string>, std::string> deserialize_optional_string(const Json& v) {
  // The result has two layers: the outer one tells success from error, the inner one tells a text
  // from none. An empty string is a text, not none.
  if (v.is_null()) return std::optional<std::string>{};
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return std::unexpected(json_type_mismatch(v, "a string"));
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const Json* member) {
  if (!member) return std::optional<std::string>{};
  return deserialize_optional_string(*member);
}

std::expected<std::optional<double>, std::string> deserialize_optional_f64(const Json& v) {
  if (v.is_null()) return std::optional<double>{};
  // Null is handled above because json_to_f64 would reject it. Whatever else is not a number keeps
  // that function's error text.
  auto d = json_to_f64(v);
  if (!d) return std::unexpected(d.error());
  return std::optional<double>(*d);
}

}  // namespace velmora
