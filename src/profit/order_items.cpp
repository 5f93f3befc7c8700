#include "profit/order_items.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <utility>

#include "util/json.h"
#include "util/text.h"

namespace velmora {

namespace {

std::optional<double> number_of(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<OrderItem> read_item(const Json& e) {
  const Json *name = nullptr, *qty = nullptr, *price = nullptr;
  if (e.is_object()) {
    name = json_object_get(e, "name");
    qty = json_object_get(e, "qty");
    price = json_object_get(e, "price");
    if (!name || !qty || !price) return std::nullopt;
  } else if (e.is_array() && e.size() == 3) {
    name = &e[0];
    qty = &e[1];
    price = &e[2];
  } else {
    return std::nullopt;
  }
  if (!name->is_string()) return std::nullopt;
  auto q = number_of(*qty);
  auto p = number_of(*price);
  if (!q || !p) return std::nullopt;
  return OrderItem{name->get<std::string>(), *q, *p};
}

// A reader for the form the importers store: an array of objects with plain
// string and number members, or of [name, qty, price] triples. It answers
// none for anything else (an escape, another kind of value, invalid UTF-8, a
// missing member, any syntax fault), and the caller then reads the text with
// the general JSON reader, which decides; what it does read, it reads as that
// reader would (the last of a repeated member wins, "-0" is zero, numbers are
// rounded once to the nearest double).
class LeanItemsReader {
 public:
  explicit LeanItemsReader(std::string_view text) : s_(text) {}

  // Reads into `items`, reusing the storage of the lines already there.
  bool read(std::vector<OrderItem>& items) {
    std::size_t n = 0;
    if (!eat('[')) return false;
    if (!eat(']')) {
      do {
        if (n == items.size()) items.emplace_back();
        if (!read_item(items[n])) return false;
        ++n;
      } while (eat(','));
      if (!eat(']')) return false;
    }
    skip_ws();
    if (i_ != s_.size()) return false;
    items.resize(n);
    return true;
  }

 private:
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    skip_ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool peek_number() const { return i_ < s_.size() && (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')); }

  bool read_item(OrderItem& item) {
    if (eat('[')) {
      return read_string(item.name) && eat(',') && read_number(item.qty) && eat(',') && read_number(item.price) &&
             eat(']');
    }
    if (!eat('{')) return false;
    item.name.clear();
    bool name = false, qty = false, price = false;
    do {
      std::string_view key;
      if (!read_string_view(key) || !eat(':')) return false;
      skip_ws();
      if (key == "name") {
        if (!read_string(item.name)) return false;
        name = true;
      } else if (key == "qty") {
        if (!read_number(item.qty)) return false;
        qty = true;
      } else if (key == "price") {
        if (!read_number(item.price)) return false;
        price = true;
      } else if (peek_number()) {
        double ignored = 0;
        if (!read_number(ignored)) return false;
      } else {
        std::string_view ignored;
        if (!read_string_view(ignored)) return false;
      }
    } while (eat(','));
    return eat('}') && name && qty && price;
  }

  // A string without escapes: valid UTF-8, no control characters.
  bool read_string_view(std::string_view& out) {
    if (!eat('"')) return false;
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++i_;
        continue;
      }
      const std::size_t n = utf8_valid_sequence_length(s_, i_);
      if (n == 0) return false;
      i_ += n;
    }
    return false;
  }
  bool read_string(std::string& out) {
    std::string_view v;
    if (!read_string_view(v)) return false;
    out.assign(v);
    return true;
  }

  // A number in JSON's grammar whose value is a finite double.
  bool read_number(double& out) {
    skip_ws();
    const std::size_t start = i_;
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const std::size_t int_start = i_;
    const std::size_t int_digits = digits();
    if (int_digits == 0 || (int_digits > 1 && s_[int_start] == '0')) return false;
    bool integer = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return false;
      integer = false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return false;
      integer = false;
    }
    if (integer && int_digits <= 15) {  // exact in a double, as is every step here
      double v = 0;
      for (std::size_t k = int_start; k < i_; ++k) v = v * 10 + (s_[k] - '0');
      out = int_start > start ? 0.0 - v : v;  // "-0" is zero, as above
      return true;
    }
    double v = 0;
    const auto r = std::from_chars(s_.data() + start, s_.data() + i_, v);
    if (r.ec != std::errc() || r.ptr != s_.data() + i_ || !std::isfinite(v)) return false;
    // An integer is read as a 64-bit integer first, so "-0" is plain zero.
    out = integer ? v + 0.0 : v;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool parse_order_items(std::string_view items_json, std::vector<OrderItem>& items) {
  if (LeanItemsReader(items_json).read(items)) return true;
  auto parsed = parse_order_items_json(items_json);
  if (!parsed) return false;
  items = std::move(*parsed);
  return true;
}

std::optional<std::vector<OrderItem>> parse_order_items(std::string_view items_json) {
  std::vector<OrderItem> items;
  if (!parse_order_items(items_json, items)) return std::nullopt;
  return items;
}

std::optional<std::vector<OrderItem>> parse_order_items_json(std::string_view items_json) {
  if (items_json.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // not JSON text
  auto doc = json_parse(items_json);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<OrderItem> items;
  items.reserve(doc->size());
  for (const auto& e : *doc) {
    auto item = read_item(e);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace velmora
