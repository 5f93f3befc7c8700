/*
 * Reduces a sold item's name to a lookup key and tells apart item texts that name no dish. Both
 * functions work on their argument alone and start by trimming it, so callers may pass raw text.
 */
#include "profit/dish_names.h"

#include "util/text.h"

namespace velmora {

std::string normalize_dish_name(std::string_view name) {
  // Full-width brackets become ASCII first, so one loop removes both kinds and mixed pairs too:
  // "面（大)" gives "面". A '(' that is never closed stays in the key.
  std::string s = replace_all(replace_all(lower_case(trim_ws(name)), "（", "("), "）", ")");
  for (;;) {
    const std::size_t open = s.find('(');
    if (open == std::string::npos) break;
    const std::size_t close = s.find(')', open);
    if (close == std::string::npos) break;
    s.erase(open, close - open + 1);
  }
  bool has_space = false;
  for (char32_t c : collect_chars(s)) {
    if (is_white_space(c)) {
      has_space = true;
      break;
    }
  }
  if (!has_space) return s;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_valid_sequence_length(s, i);
    if (n == 0) {  // not reachable after the ICU round trip; keep the byte
      out += s[i++];
      continue;
    }
    auto chars = collect_chars(std::string_view(s).substr(i, n));
    if (chars.empty() || !is_white_space(chars[0])) out.append(s, i, n);
    i += n;
  }
  return out;
}

bool is_not_dish_name(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (t.empty()) return true;
  static constexpr std::string_view kTimeWords[] = {"时间", "日期", "创建",     "支付",
                                                    "下单", "完成", "结算时间", "订单时间"};
  for (auto w : kTimeWords)
    if (t.find(w) != std::string_view::npos) return true;

  bool stamp_chars_only = true, has_colon = false, has_ideograph = false, has_letter = false;
  int dashes = 0, digits = 0;
  for (char32_t c : collect_chars(t)) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '-') {
      ++dashes;
    } else if (c == ':') {
      has_colon = true;
    } else if (c != ' ' && c != '/' && c != 'T') {
      stamp_chars_only = false;
    }
    if (c >= 0x4E00 && c <= 0x9FFF) has_ideograph = true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) has_letter = true;
  }
  // 'T' is the one letter a stamp may hold, so this test matters for texts like
  // "2024-01-02T10:00", which the letter test below would take for a dish. "12:30T" has just 4
  // digits and no dashes, so it passes as a dish name.
  if (stamp_chars_only && (dashes >= 2 || (has_colon && digits > 7))) return true;
  return !has_ideograph && !has_letter;
}

}  // namespace velmora
