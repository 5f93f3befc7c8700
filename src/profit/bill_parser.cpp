/*
 * Turns a bill, either a CSV file or the first sheet of a workbook, into a ParsedBill.
 * BillParser::parse chooses the reader by file extension; both readers reduce their cells to text
 * and pass build_bill a header, a row count and two callbacks, so the column and row rules are the
 * same for both formats. build_bill settles the platform and document type, maps columns with
 * column_of, and then reads the rows through the amount, status, time and item helpers. An
 * unreadable file or header ends in an error, whereas an unreadable amount becomes 0 and an
 * unreadable time stays as it was written.
 */
#include "profit/bill_parser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "formats/outside_file.h"
#include "profit/dish_names.h"
#include "util/calendar.h"
#include "util/json.h"
#include "util/number_text.h"
#include "util/text.h"

namespace velmora {

namespace {

using Words = std::vector<std::string_view>;

// A cell's matching form: trimmed and lower-cased.
std::string match_form(std::string_view cell) { return lower_case(trim_ws(cell)); }

// One word found anywhere inside the text is enough; an empty word list gives false.
bool contains_any(std::string_view hay, const Words& words) {
  for (auto w : words)
    if (hay.find(w) != std::string_view::npos) return true;
  return false;
}

// Every alias and word below is already in lower case.
struct FieldSpec {
  // The key that field maps and the reported mapping use for this field.
  std::string_view canonical;
  // The name shown to the merchant; it is empty for user_paid, which is not reported in the
  // mapping.
  std::string_view label;
  // Searched as parts of a lower-cased header cell, so a short alias also matches longer column
  // names.
  Words aliases;
};

// The entries must stay in the order of the Field enum, because build_bill uses one index for both
// this list and its column array. A new field needs an entry in both places.
const std::vector<FieldSpec>& field_specs() {
  static const std::vector<FieldSpec> specs = {
      {"order_id", "订单号", {"订单号", "订单编号", "订单流水号", "orderid", "order_id", "子订单号"}},
      {"order_time", "下单时间", {"下单时间", "订单时间", "完成时间", "支付时间", "时间", "日期", "结算时间"}},
      {"merchant_revenue",
       "商家实收",
       {"商家实收", "商家收入", "商户实收", "到账", "实收", "结算金额", "商家应收款", "商家净收益", "实际结算金额",
        "结算金额(元)", "商家结算金额", "应结金额"}},
      {"order_amount",
       "订单原价",
       {"订单原价", "原价", "订单金额", "商品金额", "实付", "支付金额", "用户实付", "顾客实付", "顾客应付金额",
        "买家实付", "应收"}},
      {"platform_fee",
       "平台佣金",
       {"平台佣金", "佣金", "服务费", "平台服务费", "技术服务费", "平台服务费率", "手续费费率", "扣费合计", "平台扣费",
        "平台承担", "总服务费"}},
      {"delivery_fee", "配送费", {"配送费", "骑手", "运费", "运费实付", "商户配送费"}},
      {"packing_fee", "打包费", {"餐盒", "打包", "包装"}},
      {"discount_amount",
       "优惠补贴",
       {"商家补贴", "活动补贴", "优惠", "折扣", "平台补贴", "商家承担", "店铺券", "满减", "红包", "商家承担货款补贴"}},
      {"marketing_fee",
       "推广费",
       {"推广费", "广告消耗", "营销支出", "商家营销", "推广", "站外推广", "直播推广", "巨量千川", "京准通", "点金推广",
        "推广支出", "营销费用"}},
      {"refund_amount", "退款", {"退款", "赔付", "结算前退款", "订单退款"}},
      {"order_status", "订单状态", {"状态", "订单状态", "结算状态", "订单类型"}},
      {"items", "菜品明细", {"商品", "菜品", "明细", "餐品", "商品名称", "选购商品"}},
      {"user_paid", "", {"用户实付", "顾客实付", "买家实付", "顾客实际支付", "实际支付", "实付金额"}},
  };
  return specs;
}

// Indexes into field_specs().
enum Field : std::size_t {
  kOrderId,
  kOrderTime,
  kMerchantRevenue,
  kOrderAmount,
  kPlatformFee,
  kDeliveryFee,
  kPackingFee,
  kDiscount,
  kMarketing,
  kRefund,
  kStatus,
  kItems,
  kUserPaid,
  // Must stay last, since it gives the size of the column array and the end of the loop over
  // fields.
  kFieldCount
};
// The first 12 fields are reported in the mapping. kUserPaid has index 12 and is left out: it
// serves the revenue estimate alone.
constexpr std::size_t kMappedFields = 12;

struct DocTypeRule {
  std::string_view platform;
  std::string_view doc_type;
  // Looked for in the whole header joined into one text; the number found is the rule's score.
  Words keywords;
};

// Within a platform the order of the rules matters, because a tie in score keeps the earlier one.
const std::vector<DocTypeRule>& doc_type_rules() {
  static const std::vector<DocTypeRule> rules = {
      {"meituan", "order_detail", {"订单明细", "商品金额", "用户实付", "订单号"}},
      {"meituan", "settlement_bill", {"结算账单", "商家应收款", "账单日期", "结算金额"}},
      {"eleme", "order_detail", {"订单明细", "商品金额", "用户实付", "订单编号"}},
      {"eleme", "settlement_bill", {"结算账单", "商家收入", "账单日期", "结算(入账)金额"}},
      {"jd", "order_detail", {"订单明细", "商品金额", "顾客应付金额", "订单编号"}},
      {"jd", "settlement_bill", {"餐饮账单", "应结金额", "总服务费", "账单日期"}},
      {"wechat", "order_detail", {"订单明细", "商户实收", "下单时间", "订单号"}},
      {"wechat", "settlement_bill", {"结算单", "结算金额", "技术服务费", "账单日期"}},
      {"douyin", "order_detail", {"订单明细", "订单收入", "订单实付", "订单号"}},
      {"douyin", "settlement_bill", {"结算账单", "结算金额", "抖店", "结算时间"}},
  };
  return rules;
}

// Compared with lower-cased cells, so "订单id" also finds a column called 订单ID.
const Words kOrderNumberWords = {"订单号", "订单编号", "订单id", "orderid", "order_id", "子订单号"};
const Words kAmountWords = {"实收", "实付", "金额", "营业额", "营收", "销售额", "结算", "商家收入"};
const Words kTimeWords = {"时间", "日期"};
// One header cell containing any of these marks the bill as a settlement, for which build_bill
// does not derive a missing platform fee.
const Words kSettlementWords = {"结算金额", "商家净收益", "商家应收款",     "商家结算金额", "实际结算金额",
                                "应结金额", "商家收入",   "结算(入账)金额", "入账金额"};

constexpr std::string_view kNoAmountColumn = "没找到金额列，可能导错了表";
constexpr std::string_view kNoRevenueEstimate = "订单明细未识别到商家实收且用户实付列缺失，商家实收记为0";
constexpr std::string_view kRevenueEstimated =
    "订单明细无平台佣金列，商家实收按「用户实付−配送费−打包费」毛估，未减佣金";

// Finds the column of one field. The caller's map goes first and is compared exactly after
// trimming, with case kept; a field the map does not mention falls back to the aliases.
std::optional<std::size_t> column_of(const FieldMap* field_map, const std::vector<std::string>& header,
                                     const std::vector<std::string>& lowered, const FieldSpec& spec) {
  if (field_map) {
    for (const auto& [canonical, source] : *field_map) {
      if (canonical != spec.canonical) continue;
      auto want = trim_ws(source);
      for (std::size_t i = 0; i < header.size(); ++i)
        if (trim_ws(header[i]) == want) return i;
      // A map entry is final: when its column is not in this header the field has no column, and
      // no alias is tried in its place.
      return std::nullopt;
    }
  }
  // The leftmost matching column wins, whatever the order of the aliases. With 完成时间 standing
  // before 下单时间, the order time comes from 完成时间.
  for (std::size_t i = 0; i < lowered.size(); ++i)
    if (contains_any(lowered[i], spec.aliases)) return i;
  return std::nullopt;
}

// Reads a whole decimal number (optional sign, digits, optional fraction and
// exponent) that fills the text; none otherwise.
std::optional<double> read_decimal(std::string_view s) {
  bool neg = false;
  // from_chars accepts no leading plus, so the sign is taken off here and applied to the result.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  bool digit = false;
  // This check keeps out words such as "inf" and "nan", which from_chars would read as numbers.
  for (char c : s) {
    if (c >= '0' && c <= '9')
      digit = true;
    else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-')
      return std::nullopt;
  }
  // A second sign must be refused here, because from_chars would accept the minus left over from
  // "+-5".
  if (!digit || s[0] == 'e' || s[0] == 'E' || s[0] == '+' || s[0] == '-') return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The number has to fill the text: "1.2.3" stops after 1.2 and is refused, as is a value too
  // large for a double.
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return neg ? -v : v;
}

// The view is shortened only when the prefix matched.
bool strip_prefix(std::string_view& s, std::string_view p) {
  if (!s.starts_with(p)) return false;
  s.remove_prefix(p.size());
  return true;
}

// Removes "," separators when they sit between groups of three digits of the
// integer part; none when a comma stands anywhere else.
std::optional<std::string> without_thousands(std::string_view s) {
  // Without a comma the text passes unchecked, and read_decimal judges it later.
  if (s.find(',') == std::string_view::npos) return std::string(s);
  std::string_view sign;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s.substr(0, 1);
    s.remove_prefix(1);
  }
  auto dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view rest = dot == std::string_view::npos ? std::string_view{} : s.substr(dot);
  // A comma in the fraction is refused, so "1.234,50" is not mistaken for a grouped number.
  if (rest.find(',') != std::string_view::npos) return std::nullopt;
  std::string out(sign);
  std::size_t group = 0;
  bool first = true;
  // Runs one step past the end so that the last group meets the same test as those closed by a
  // comma.
  for (std::size_t i = 0; i <= whole.size(); ++i) {
    if (i == whole.size() || whole[i] == ',') {
      // The first group has one to three digits and later ones exactly three. "1,234,567" gives 1,
      // 3, 3 and passes; "12,34" fails on its last group and ",123" on its empty first one.
      if (first ? (group < 1 || group > 3) : group != 3) return std::nullopt;
      first = false;
      group = 0;
      continue;
    }
    if (whole[i] < '0' || whole[i] > '9') return std::nullopt;
    out += whole[i];
    ++group;
  }
  out += rest;
  return out;
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
// The plain letter x counts too, so a name may itself contain such a character; item_of_piece
// decides which one marks the quantity.
bool is_mult(char32_t c) { return c == U'*' || c == U'x' || c == U'X' || c == U'\u00D7'; }

// Takes the half-open range from `from` up to but not including `to`.
std::string trimmed_text(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
  return std::string(trim_ws(encode_utf8(std::vector<char32_t>(chars.begin() + static_cast<std::ptrdiff_t>(from),
                                                               chars.begin() + static_cast<std::ptrdiff_t>(to)))));
}

// The run of digits and full stops from `at`, its end in `end`.
std::string number_run(const std::vector<char32_t>& chars, std::size_t at, std::size_t& end) {
  std::string run;
  end = at;
  while (end < chars.size() && (is_ascii_digit(chars[end]) || chars[end] == U'.'))
    run += static_cast<char>(chars[end++]);
  return run;
}

// Falls back to 1 for an empty or malformed run such as "1.2.3", and raises smaller values to 1,
// so "0.5" also gives 1.
double quantity_of(const std::string& run) {
  if (run.empty()) return 1;
  double v = 0;
  auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || ptr != run.data() + run.size() || !std::isfinite(v)) return 1;
  return std::max(v, 1.0);
}

// Splits one piece into name and quantity, accepting the count after the name ("可乐x2") or before
// it ("2 可乐"). Both give 可乐 with quantity 2, and text without a count gets 1. None is returned
// when the name is judged not to be a dish.
std::optional<OrderItem> item_of_piece(const std::vector<char32_t>& p) {
  // The multiplication character taken is the last one a number follows,
  // blanks allowed between; without one, the first multiplication character.
  std::optional<std::size_t> taken;
  std::size_t run_at = 0;
  // Later matches overwrite earlier ones: in "7x7 cola*3" the x is taken first, then the asterisk
  // replaces it, leaving the name "7x7 cola" and the quantity 3.
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!is_mult(p[i])) continue;
    std::size_t j = i + 1;
    while (j < p.size() && is_white_space(p[j])) ++j;
    std::size_t end = 0;
    auto run = number_run(p, j, end);
    // A run made of full stops alone is no number.
    if (std::any_of(run.begin(), run.end(), [](char c) { return c != '.'; })) {
      taken = i;
      run_at = j;
    }
  }
  if (!taken) {
    // No number follows any multiplication character here, so the quantity ends up as 1: "可乐x"
    // becomes 可乐 with quantity 1.
    for (std::size_t i = 0; i < p.size(); ++i)
      if (is_mult(p[i])) {
        taken = i;
        run_at = i + 1;
        break;
      }
  }
  std::string name;
  double qty = 1;
  // Stays empty when the piece begins with the multiplication character. "x2可乐" then goes to the
  // other branch, finds no leading digits and keeps its whole text as the name.
  std::string before = taken ? trimmed_text(p, 0, *taken) : std::string();
  if (taken && !before.empty()) {
    name = std::move(before);
    std::size_t end = 0;
    qty = quantity_of(number_run(p, run_at, end));
  } else {
    std::size_t end = 0;
    auto run = number_run(p, 0, end);
    std::string rest = trimmed_text(p, end, p.size());
    // Both parts are needed: a piece of digits alone has no name left over, so the digits
    // themselves become the name.
    if (!run.empty() && !rest.empty()) {
      name = std::move(rest);
      qty = quantity_of(run);
    } else {
      name = encode_utf8(p);
    }
  }
  if (is_not_dish_name(name)) return std::nullopt;
  // The price is set to 0, as none is read from the item text.
  return OrderItem{std::move(name), qty, 0};
}

std::string shortest_number(double v) { return shortest_decimal(v); }

std::string two(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// Writes the fixed-width form "2024-03-05 09:07:00"; for four-digit years, sorting these texts
// therefore also sorts the times.
std::string format_order_time(CivilDate d, int h, int m, int s) {
  std::string y = std::to_string(d.year);
  while (y.size() < 4) y = "0" + y;
  return y + "-" + two(d.month) + "-" + two(d.day) + " " + two(h) + ":" + two(m) + ":" + two(s);
}

// Reads 1..max_len ASCII digits at `i`.
std::optional<int> digits_at(std::string_view s, std::size_t& i, std::size_t max_len, std::size_t& len) {
  // Moves `i` past the digits read and reports their count in `len`, which lets the caller tell
  // "3" from "03". Digits beyond max_len stay unread and make the caller's separator test fail.
  len = 0;
  int v = 0;
  while (i < s.size() && len < max_len && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    ++i;
    ++len;
  }
  if (len == 0) return std::nullopt;
  return v;
}

// Normalises "Y-M-D[ H:M[:S[.f]]]" with "/" or "-" between the date parts
// (and " " or "T" before the time) when `force` or the text uses "/" or an
// unpadded field; none when the text is no such date.
std::optional<std::string> normalized_date_text(std::string_view s, bool force) {
  std::size_t i = 0, len = 0;
  // Records any departure from the padded form with hyphens. "2024/3/5 9:07" becomes "2024-03-05
  // 09:07:00", while "2024-03-05 09:07" gives none without `force`, so the caller keeps it as
  // written, without seconds.
  bool unusual = false;
  auto year = digits_at(s, i, 4, len);
  if (!year || len != 4 || i >= s.size() || (s[i] != '/' && s[i] != '-')) return std::nullopt;
  char sep = s[i++];
  unusual |= sep == '/';
  auto month = digits_at(s, i, 2, len);
  // Both separators must be the same, so "2024/03-05" is refused.
  if (!month || i >= s.size() || s[i] != sep) return std::nullopt;
  unusual |= len == 1;
  ++i;
  auto day = digits_at(s, i, 2, len);
  if (!day) return std::nullopt;
  unusual |= len == 1;
  int h = 0, mi = 0, se = 0;
  if (i < s.size()) {
    if (s[i] != ' ' && s[i] != 'T') return std::nullopt;
    while (i < s.size() && s[i] == ' ') ++i;
    if (i < s.size() && s[i] == 'T') ++i;
    auto hh = digits_at(s, i, 2, len);
    // Once anything follows the date, an hour and a minute are required; a date with trailing
    // blanks gives none.
    if (!hh || i >= s.size() || s[i] != ':') return std::nullopt;
    unusual |= len == 1;
    ++i;
    auto mm = digits_at(s, i, 2, len);
    if (!mm) return std::nullopt;
    unusual |= len == 1;
    h = *hh;
    mi = *mm;
    if (i < s.size() && s[i] == ':') {
      ++i;
      auto ss = digits_at(s, i, 2, len);
      if (!ss) return std::nullopt;
      unusual |= len == 1;
      se = *ss;
      // Fractions of a second are dropped, not rounded.
      if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      }
    }
    // Text left over, such as a zone letter, makes the whole value unreadable here.
    if (i != s.size()) return std::nullopt;
  }
  if (!force && !unusual) return std::nullopt;
  // The month is tested before days_in_month is called, so that function sees values from 1 to 12
  // only.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  return format_order_time(CivilDate{*year, *month, *day}, h, mi, se);
}

// Chooses the conversion by cell kind. Plain numbers keep their display text, because nothing
// marks them as dates.
std::string order_time_of_cell(const Cell& c, std::string_view display) {
  switch (c.kind) {
    case Cell::Kind::DateTime: return serial_to_order_time(c.number);
    case Cell::Kind::DateTimeIso: {
      auto t = trim_ws(c.text);
      // 26 characters hold "2024-03-05T09:07:00.123456", and anything longer is cut there. `force`
      // is set because a padded text with "T" would otherwise count as usual and keep its "T".
      if (auto n = normalized_date_text(t.substr(0, std::min<std::size_t>(t.size(), 26)), true)) return *n;
      return std::string(display);
    }
    case Cell::Kind::String: return normalize_order_time_text(display);
    default: return std::string(display);
  }
}

// True for the order-number cell of a bill's totals row (合计 and the like):
// exports end with one that sums the money columns, and it is no order.
bool is_totals_row_id(std::string_view id) {
  const std::string_view t = trim_ws(id);
  // The whole trimmed cell must match; an order number that merely contains such a word is still
  // an order.
  return t == "合计" || t == "总计" || t == "小计" || t == "汇总";
}

// Longest cell of a bill's header row, in characters: a platform's column
// names are short, and a longer cell is no column name but data (a whole
// file read as one cell, say).
constexpr std::size_t kMaxHeaderCellChars = 256;

// A cell quoted in an error message: its excerpt, each NUL shown as "␀".
std::string quoted_cell(std::string_view cell) {
  std::string out;
  for (char c : excerpt(cell)) {
    if (c == '\0')
      out += "␀";
    else
      out += c;
  }
  return out;
}

// The refusal of a header row that no platform exports: a cell with a NUL
// byte, or one over kMaxHeaderCellChars characters. `row_number` is the
// header's row as the merchant sees it (counted from 1).
std::optional<AppError> header_row_refusal(const std::vector<std::string>& header, std::size_t row_number) {
  // Reports the first offending cell and stops, with its column counted from 1.
  for (std::size_t c = 0; c < header.size(); ++c) {
    const std::string& cell = header[c];
    std::string why;
    // A character takes at least one byte, so characters are counted only for cells whose byte
    // length is already over the limit.
    if (cell.find('\0') != std::string::npos)
      why = "有空字符（NUL）";
    else if (cell.size() > kMaxHeaderCellChars && char_count(cell) > kMaxHeaderCellChars)
      why = fmt::format("超过 {} 个字符", kMaxHeaderCellChars);
    else
      continue;
    return AppError::parse_error(fmt::format("账单第 {} 行的表头第 {} 列{}，不像平台导出的账单：「{}」", row_number,
                                             c + 1, why, quoted_cell(cell)));
  }
  return std::nullopt;
}

// Builds the bill from a header and data rows. `text_at(r, c)` is the display
// text of data row r's column c ("" beyond the row), `time_at(r, c)` the order
// time of that cell; data row r is row `first_row_number` + r of the sheet as
// the merchant sees it (counted from 1), and the header the row above it.
// A header that no platform exports is refused before anything is built.
template <typename TextAt, typename TimeAt>
Result<ParsedBill> build_bill(std::vector<std::string> header, std::size_t row_count, std::size_t first_row_number,
                              TextAt&& text_at, TimeAt&& time_at, const BillOptions& options) {
  // The header's row is one less than the first data row, so callers must pass at least 2.
  if (auto refusal = header_row_refusal(header, first_row_number - 1)) return fail(std::move(*refusal));
  ParsedBill bill;
  std::vector<std::string> lowered;
  lowered.reserve(header.size());
  // Keeps the positions of `header`, so an index found in one is good for the other.
  for (const auto& h : header) lowered.push_back(match_form(h));
  const std::string joined = lower_case(join_strings(header, "|"));

  // The caller's platform wins. Otherwise just douyin and eleme can be recognised from the header,
  // and a bill of another platform ends in an error until one is named.
  if (options.platform) {
    bill.platform = *options.platform;
  } else if (contains(joined, "抖音") || contains(joined, "抖店") || contains(joined, "douyin")) {
    bill.platform = "douyin";
  } else if (contains(joined, "商家收入") && !contains(joined, "结算")) {
    bill.platform = "eleme";
  } else {
    return fail(AppError::parse_error(std::string(kUnknownPlatformMessage)));
  }

  // A blank document type counts as not given.
  if (options.doc_type && !trim_ws(*options.doc_type).empty()) {
    bill.doc_type = std::string(trim_ws(*options.doc_type));
  } else {
    std::size_t best = 0;
    for (const auto& rule : doc_type_rules()) {
      if (rule.platform != bill.platform) continue;
      std::size_t n = 0;
      for (auto k : rule.keywords) n += contains(joined, k) ? 1 : 0;
      // A rule needs at least one hit and must beat the earlier ones. For douyin, a header with
      // 订单号 and 结算金额 but no other keyword scores 1 for both types, and order_detail stays. A
      // custom platform has no rules, so its type remains unset.
      if (n > best) {
        best = n;
        bill.doc_type = std::string(rule.doc_type);
      }
    }
  }
  const bool order_detail = bill.doc_type && *bill.doc_type == "order_detail";

  // An empty map is treated like a missing one.
  const FieldMap* map = options.field_map && !options.field_map->empty() ? &*options.field_map : nullptr;
  std::array<std::optional<std::size_t>, kFieldCount> col{};
  const auto& specs = field_specs();
  // Two fields may share a column: a header 用户实付 serves as both the order amount and the amount
  // paid by the user.
  for (std::size_t f = 0; f < kFieldCount; ++f) col[f] = column_of(map, header, lowered, specs[f]);
  for (std::size_t f = 0; f < kMappedFields; ++f) {
    FieldMappingEntry e;
    e.canonical = specs[f].canonical;
    e.label = specs[f].label;
    // Reports the header as the bill spells it, not the lower-cased copy.
    if (col[f]) e.source_column = header[*col[f]];
    // Merchant revenue is not required for order details because the row loop can estimate it.
    e.required = f == kOrderId || f == kOrderTime || f == kStatus || (f == kMerchantRevenue && !order_detail);
    bill.mapping.push_back(std::move(e));
  }
  // This is a warning and not a refusal; the rows are still read, with both amounts at 0.
  if (!col[kMerchantRevenue] && !col[kOrderAmount]) bill.warnings.emplace_back(kNoAmountColumn);
  const bool settlement = std::any_of(lowered.begin(), lowered.end(),
                                      [](const std::string& h) { return contains_any(h, kSettlementWords); });

  bill.rows.reserve(row_count);
  std::vector<std::string> totals_rows;  // warnings that follow the others
  for (std::size_t r = 0; r < row_count; ++r) {
    auto cell = [&](Field f) -> std::string_view { return col[f] ? text_at(r, *col[f]) : std::string_view{}; };
    auto amount = [&](Field f) { return col[f] ? read_bill_amount(text_at(r, *col[f])) : 0.0; };
    std::string_view id = cell(kOrderId);
    // Rows without an order number, such as blank lines, are left out without a warning.
    if (trim_ws(id).empty()) continue;
    if (is_totals_row_id(id)) {
      // Data row 0 of a CSV is reported as row 2, since the header is row 1.
      totals_rows.push_back(fmt::format("已跳过合计行（第 {} 行）", first_row_number + r));
      continue;
    }
    BillRow row;
    row.platform = bill.platform;
    row.order_id = std::string(id);
    if (col[kOrderTime]) row.order_time = time_at(r, *col[kOrderTime]);
    row.order_amount = amount(kOrderAmount);
    row.merchant_revenue = amount(kMerchantRevenue);
    row.platform_fee = amount(kPlatformFee);
    row.delivery_fee = amount(kDeliveryFee);
    row.packing_fee = amount(kPackingFee);
    row.discount_amount = amount(kDiscount);
    row.marketing_fee = amount(kMarketing);
    row.refund_amount = amount(kRefund);
    if (order_detail && row.merchant_revenue == 0) {
      double paid = amount(kUserPaid);
      // Example: 50 paid, 5 for delivery and 2 for packing give an estimate of 43. Without a paid
      // amount the estimate is 0 and the row adds the other warning.
      double estimate = paid > 0 ? paid - row.delivery_fee - row.packing_fee : 0;
      if (!(estimate > 0)) {
        bill.warnings.emplace_back(kNoRevenueEstimate);
      } else {
        row.merchant_revenue = estimate;
        // The warning says that no commission was deducted, so it is left out when the row has a
        // platform fee.
        if (row.platform_fee == 0) bill.warnings.emplace_back(kRevenueEstimated);
      }
    }
    row.order_status = bill_status(cell(kStatus));
    // Must follow the estimate, whose result it uses. An order of 60 with revenue 48 gets a fee of
    // 12; revenue above the order amount gives 0, not a negative fee.
    if (!settlement && row.platform_fee == 0 && row.order_amount > 0 && row.merchant_revenue > 0)
      row.platform_fee = std::max(row.order_amount - row.merchant_revenue, 0.0);
    if (col[kItems]) row.items = split_bill_items(cell(kItems));
    bill.rows.push_back(std::move(row));
  }
  for (auto& w : totals_rows) bill.warnings.push_back(std::move(w));
  // Moved out last, because the mapping above still copies names from it.
  bill.headers = std::move(header);
  return bill;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN_WRAP(auto bytes, read_outside_file(path.string(), kBillFile),
                        [](const auto& e) { return AppError::io_error(e.named()); });
  return bytes;
}

// The lower-cased text after the last full stop of the file name, or none.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  // rfind would see an empty extension in "..", which is a directory name.
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  // A leading full stop starts a hidden name, so ".csv" has no extension, while "MAY.CSV" gives
  // "csv" and "may." gives an empty one.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace

// Keys are compared exactly, with case; any other key counts as a custom platform, whose column
// map can be saved.
bool is_builtin_platform(std::string_view key) {
  return key == "meituan" || key == "eleme" || key == "jd" || key == "wechat" || key == "douyin";
}

// Checks the whole input as UTF-8 before splitting it, so no partial result comes from a file in
// another encoding. The reported byte position counts from 0.
Result<std::vector<std::vector<std::string>>> read_bill_csv(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_valid_sequence_length(bytes, i);
    if (n == 0)
      return fail(AppError::io_error("读 CSV 失败：第 " + std::to_string(i) + " 字节起不是有效的 UTF-8 文本"));
    i += n;
  }
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    // Inside quotes, commas and line breaks belong to the field, so one record may span several
    // lines of the file.
    if (quoted) {
      if (c != '"') {
        field += c;
        continue;
      }
      // A doubled quote stands for one quote character and does not end the quoted part.
      if (i + 1 < bytes.size() && bytes[i + 1] == '"') {
        field += '"';
        ++i;
        continue;
      }
      // The field goes on after the closing quote until a comma or line feed, so "ab"c is read as
      // abc.
      quoted = false;
      continue;
    }
    switch (c) {
      case '\n':
        row.push_back(std::move(field));
        // A moved-from string has no guaranteed content, so it is cleared before reuse.
        field.clear();
        rows.push_back(std::move(row));
        row.clear();
        break;
      case '"': quoted = true; break;
      case ',':
        row.push_back(std::move(field));
        field.clear();
        break;
      // Dropping it outside quotes makes CRLF files read like LF files; a carriage return alone
      // does not end a record.
      case '\r': break;
      default: field += c;
    }
  }
  // Stores a last record that has no line feed. After a closing line feed both are empty, so no
  // extra row appears.
  if (!field.empty() || !row.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return fail(AppError::parse_error("CSV 是空的"));
  return rows;
}

// Uses the same matching as build_bill, so a caller learns the column an import would use. An
// unknown canonical name gives none.
std::optional<std::size_t> find_bill_column(const FieldMap* field_map, const std::vector<std::string>& header,
                                            std::string_view canonical) {
  std::vector<std::string> lowered;
  lowered.reserve(header.size());
  for (const auto& h : header) lowered.push_back(match_form(h));
  for (const auto& spec : field_specs())
    if (spec.canonical == canonical)
      return column_of(field_map && !field_map->empty() ? field_map : nullptr, header, lowered, spec);
  return std::nullopt;
}

// Requires an order-number word together with an amount or time word, so a title line that names
// just a billing date is not taken for the header.
bool is_header_row(const std::vector<std::string>& cells) {
  bool order = false, other = false;
  for (const auto& c : cells) {
    std::string m = match_form(c);
    order |= contains_any(m, kOrderNumberWords);
    other |= contains_any(m, kAmountWords) || contains_any(m, kTimeWords);
  }
  return order && other;
}

// Returns exactly one text per cell; parse_sheets relies on this when it uses one index for both
// the cells and their texts.
std::vector<std::string> row_cell_texts(const std::vector<Cell>& row) {
  std::vector<std::string> out;
  out.reserve(row.size());
  for (const auto& c : row) {
    switch (c.kind) {
      case Cell::Kind::Empty: out.emplace_back(); break;
      case Cell::Kind::Int:
        // Within this bound the cast to a 64-bit integer is defined, and a numeric order number is
        // printed as plain digits.
        if (std::fabs(c.number) < 9.2e18)
          out.push_back(std::to_string(static_cast<std::int64_t>(c.number)));
        else
          out.push_back(shortest_number(c.number));
        break;
      case Cell::Kind::Float:
      // A date cell shows its bare serial number here; order times are taken from the cell itself
      // through order_time_of_cell.
      case Cell::Kind::DateTime: out.push_back(shortest_number(c.number)); break;
      case Cell::Kind::Bool: out.emplace_back(c.number != 0 ? "true" : "false"); break;
      default: out.emplace_back(trim_ws(c.text)); break;
    }
  }
  return out;
}

// Accepts a sign, a currency mark, 元 and thousands separators. "-¥1,234.50元" loses its sign, then
// ¥ and 元, becomes "1234.50" without the comma and is read as -1234.5. Unreadable text gives 0,
// which the caller cannot tell from a real zero.
double read_bill_amount(std::string_view cell) {
  std::string_view s = trim_ws(cell);
  std::string_view sign;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    sign = s.substr(0, 1);
    s.remove_prefix(1);
  }
  if (strip_prefix(s, "¥") || strip_prefix(s, "￥")) s = trim_ws(s);
  if (s.ends_with("元")) s = trim_ws(s.substr(0, s.size() - std::string_view("元").size()));
  // One sign may stand before or after the currency mark, so "¥-5" is read as -5, but "-¥-5" has
  // two and gives 0.
  if (!sign.empty() && !s.empty() && (s[0] == '-' || s[0] == '+')) return 0;
  auto plain = without_thousands(s);
  if (!plain) return 0;
  auto v = read_decimal(std::string(sign) + *plain);
  return v ? *v : 0;
}

std::string bill_status(std::string_view cell) {
  std::string_view s = trim_ws(cell);
  // Refunds are tested first, so a status naming both a refund and a cancellation becomes
  // "refunded". Any other text, an empty cell included, counts as completed.
  if (contains(s, "退款") || contains(s, "赔付")) return "refunded";
  if (contains(s, "取消")) return "cancelled";
  return "completed";
}

// Cuts the cell at separators and reads the pieces one by one: "可乐x2；米饭" gives 可乐 with quantity 2
// and 米饭 with quantity 1.
std::vector<OrderItem> split_bill_items(std::string_view cell) {
  std::vector<OrderItem> items;
  auto chars = collect_chars(trim_ws(cell));
  std::vector<char32_t> piece;
  auto flush = [&] {
    std::string t(trim_ws(encode_utf8(piece)));
    // Cleared before the early return, so a blank piece leaves nothing behind for the next one.
    piece.clear();
    if (t.empty()) return;
    if (auto item = item_of_piece(collect_chars(t))) items.push_back(std::move(*item));
  };
  for (char32_t c : chars) {
    if (c == U';' || c == U',' || c == U'，' || c == U'；' || c == U'、' || c == U'\n')
      flush();
    else
      piece.push_back(c);
  }
  // The last piece has no separator after it and would be lost without this call.
  flush();
  return items;
}

std::string normalize_order_time_text(std::string_view text) {
  // Text that is no date, or already has the padded form, comes back unchanged.
  if (auto n = normalized_date_text(text, false)) return *n;
  return std::string(text);
}

// Converts a spreadsheet date serial, whose whole part counts days and whose fraction is the time
// of day: 45356.38 gives "2024-03-05 09:07:12".
std::string serial_to_order_time(double serial) {
  // Serial 2958465 is 9999-12-31, so the limit keeps years at four digits; values outside it are
  // returned as plain numbers.
  if (!std::isfinite(serial) || serial < 0 || serial >= 2958466) return shortest_number(serial);
  // Rounds the whole value to seconds before splitting it, so a time just short of midnight
  // carries into the next day and never shows 60 seconds.
  auto total = static_cast<std::int64_t>(std::llround(serial * 86400.0));
  std::int64_t days = total / 86400;
  std::int64_t secs = total % 86400;
  // Serial 1 is 1900-01-01 and 60 the 29 February 1900 that never was;
  // from 61 on, serial 25569 is 1970-01-01.
  std::int64_t unix_days = days - 25569;
  // Serial 1 would land on 1899-12-31 without this step. Serial 60 has no real date and comes out
  // as 1900-03-01, the same as 61.
  if (days < 61) unix_days += 1;
  CivilDate d = civil_from_days(unix_days);
  return format_order_time(d, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                           static_cast<int>(secs % 60));
}

std::string bill_items_json(const std::vector<OrderItem>& items) {
  std::string out;
  bill_items_json(items, out);
  return out;
}

void bill_items_json(const std::vector<OrderItem>& items, std::string& out) {
  // Replaces the buffer's old content, so one string can be reused for many orders; an empty list
  // gives "[]".
  out.assign(1, '[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":";
    json_write_string(out, items[i].name);
    out += ",\"qty\":";
    json_write_number(out, items[i].qty);
    out += ",\"price\":";
    json_write_number(out, items[i].price);
    out += '}';
  }
  out += ']';
}

Result<ParsedBill> BillParser::parse_csv(std::string_view bytes, const BillOptions& options) {
  ASSIGN_OR_RETURN(auto rows, read_bill_csv(bytes));
  // read_bill_csv refuses empty input, so a first record exists. It is moved out, and data row r
  // is therefore rows[r + 1].
  std::vector<std::string> header = std::move(rows[0]);
  auto text_at = [&](std::size_t r, std::size_t c) -> std::string_view {
    const auto& row = rows[r + 1];
    // Records may be shorter than the header; their missing cells read as empty.
    return c < row.size() ? std::string_view(row[c]) : std::string_view{};
  };
  auto time_at = [&](std::size_t r, std::size_t c) { return normalize_order_time_text(text_at(r, c)); };
  // The header is the first record; a record is one row of the sheet.
  return build_bill(std::move(header), rows.size() - 1, 2, text_at, time_at, options);
}

Result<ParsedBill> BillParser::parse_sheets(const std::vector<SheetGrid>& sheets, const BillOptions& options) {
  if (sheets.empty()) return fail(AppError::parse_error("表格没有工作表"));
  // Later sheets are ignored.
  const SheetGrid& sheet = sheets.front();
  if (sheet.rows.empty()) return fail(AppError::parse_error("表格是空的"));
  std::vector<std::vector<std::string>> texts;
  texts.reserve(sheet.rows.size());
  for (const auto& row : sheet.rows) texts.push_back(row_cell_texts(row));
  std::size_t header_at = 0;
  // Bills may carry title lines above the header, so the first 10 rows are searched; when none
  // looks like a header, the first row is used.
  for (std::size_t r = 0; r < std::min<std::size_t>(texts.size(), 10); ++r)
    if (is_header_row(texts[r])) {
      header_at = r;
      break;
    }
  std::vector<std::string> header = texts[header_at];
  const std::size_t first = header_at + 1;
  auto text_at = [&](std::size_t r, std::size_t c) -> std::string_view {
    const auto& row = texts[first + r];
    return c < row.size() ? std::string_view(row[c]) : std::string_view{};
  };
  // Reads the original cell because its kind, lost in the display text, tells a date from a
  // number.
  auto time_at = [&](std::size_t r, std::size_t c) {
    const auto& row = sheet.rows[first + r];
    if (c >= row.size()) return std::string();
    return order_time_of_cell(row[c], texts[first + r][c]);
  };
  // With first_row 0 and the header at index 2, `first` is 3 and the first data row is number 4
  // for the merchant.
  return build_bill(std::move(header), texts.size() - first, std::size_t{sheet.first_row} + first + 1, text_at, time_at,
                    options);
}

Result<ParsedBill> BillParser::parse_workbook(std::string_view bytes, std::string_view name_for_format,
                                              const BillOptions& options) {
  ASSIGN_OR_RETURN_WRAP(auto book, read_workbook_sheets(bytes, name_for_format),
                        [](const std::string& e) { return AppError::parse_error("打不开表格：" + e); });
  if (book.empty()) return fail(AppError::parse_error("表格没有工作表"));
  std::vector<SheetGrid> sheets;
  // A sheet carries its own result, so an unreadable later sheet does not stop the import; an
  // unreadable first one does.
  ASSIGN_OR_RETURN_WRAP(auto first, std::move(book.front().grid),
                        [](const std::string& e) { return AppError::parse_error(e); });
  sheets.push_back(std::move(first));
  return parse_sheets(sheets, options);
}

Result<ParsedBill> BillParser::parse(const std::filesystem::path& path, const BillOptions& options) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // Tested up front so that a wrong path gets its own message, not a reading error.
  if (ec || !std::filesystem::exists(st)) return fail(AppError::io_error("文件不存在，检查一下路径"));
  auto ext = extension_of(path);
  // Anything but a csv extension, a missing one included, goes to the workbook reader, which also
  // receives the file name to help tell the format.
  if (ext && *ext == "csv") {
    ASSIGN_OR_RETURN_WRAP(auto bytes, read_file_bytes(path),
                          [](const AppError& e) { return AppError::io_error("读 CSV 失败：" + e.message); });
    return parse_csv(bytes, options);
  }
  ASSIGN_OR_RETURN_WRAP(auto bytes, read_file_bytes(path),
                        [](const AppError& e) { return AppError::parse_error("打不开表格：" + e.message); });
  return parse_workbook(bytes, path.filename().string(), options);
}

}  // namespace velmora
