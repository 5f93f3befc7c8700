/*
 * Keeps the dish cost table and matches sold item names to it. unrecorded_dishes passes names from
 * both sides through normalize_dish_name before comparing them, while find_dish_cost expects a key
 * its caller has already normalized and lets SQL fold the stored name. is_not_dish_name filters
 * out stamps and bare numbers that turn up among order items. Saving and updating set estimated to
 * 0 and renew updated_at, which decides the order of list_dishes.
 */
#include "services/profit_dishes.h"

#include <nlohmann/json.hpp>

#include <set>

#include "util/json.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora {

namespace {

// The search resumes after the inserted text, so a replacement that itself contains from is not
// replaced again and the loop ends. from must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// Reads the two cost columns of a lookup's first row; none when there is no
// row or anything fails.
std::optional<DishCost> first_cost(Database& db, std::string_view sql, std::string_view key) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::nullopt;
  stmt->bind(1, key);
  auto more = stmt->step();
  // A failed step and an empty result both end here, so the caller can't tell an SQL error from a
  // missing dish.
  if (!more || !*more) return std::nullopt;
  auto material = stmt->real(0);
  auto packing = stmt->real(1);
  if (!material || !packing) return std::nullopt;
  return DishCost{*material, *packing};
}

}  // namespace

std::string normalize_dish_name(std::string_view name) {
  std::string s = lower_case(trim_ws(name));
  // Full-width brackets become ASCII ones first, so the loop below handles a single kind and a
  // mixed pair such as "（大)" is removed too.
  replace_all(s, "（", "(");
  replace_all(s, "）", ")");
  // Each pass erases the first "(" through the next ")": "a(b)c(d)" becomes "ac(d)", then "ac". A
  // "(" with no ")" after it ends the loop and stays in the key.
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
  // Walks whole UTF-8 characters, because white space such as U+3000 is several bytes long.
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

std::optional<DishCost> find_dish_cost(Database& db, std::string_view key) {
  if (auto exact = first_cost(
          db, "SELECT material_cost, packing_cost FROM dishes WHERE lower(replace(name,' ','')) = ?1 LIMIT 1", key))
    return exact;
  // SQL doesn't strip brackets from the stored name, so a dish saved as "鱼香肉丝(大份)" misses the
  // equality above for key "鱼香肉丝" and is found here.
  return first_cost(
      db,
      "SELECT material_cost, packing_cost FROM dishes WHERE lower(replace(name,' ','')) LIKE '%' || ?1 || '%' LIMIT 1",
      key);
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
  // Needed for stamps with a "T", which counts as a letter and would pass the last test:
  // "2024-03-15T12:00" has two dashes and is caught here. The digit count keeps a short "T 12:30"
  // out of the colon rule, since it has only 4 digits.
  if (stamp_chars_only && (dashes >= 2 || (has_colon && digits > 7))) return true;
  return !has_ideograph && !has_letter;
}

// category is not among the inserted columns, so the table's default applies. Both timestamps
// share one clock reading.
Result<void> save_dish(Database& db, std::string_view name, double material_cost, double packing_cost) {
  const std::int64_t now = unix_now();
  ASSIGN_OR_RETURN(auto stmt,
                   db.prepare("INSERT INTO dishes (name, material_cost, packing_cost, estimated, created_at, "
                              "updated_at) VALUES (?1,?2,?3,0,?4,?5)"));
  stmt.bind(1, name).bind(2, material_cost).bind(3, packing_cost).bind(4, now).bind(5, now);
  return stmt.run();
}

Result<void> update_dish(Database& db, std::int64_t id, std::string_view name, double material_cost,
                         double packing_cost) {
  const std::int64_t now = unix_now();
  ASSIGN_OR_RETURN(auto stmt, db.prepare("UPDATE dishes SET name=?1, material_cost=?2, packing_cost=?3, estimated=0, "
                                         "updated_at=?4 WHERE id=?5"));
  stmt.bind(1, name).bind(2, material_cost).bind(3, packing_cost).bind(4, now).bind(5, id);
  return stmt.run();
}

Result<void> delete_dish(Database& db, std::int64_t id) {
  ASSIGN_OR_RETURN(auto stmt, db.prepare("DELETE FROM dishes WHERE id=?1"));
  stmt.bind(1, id);
  return stmt.run();
}

Result<std::vector<Dish>> list_dishes(Database& db) {
  ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT id,name,category,material_cost,packing_cost,estimated,updated_at "
                                         "FROM dishes ORDER BY updated_at DESC"));
  std::vector<Dish> out;
  RETURN_IF_ERROR(stmt.for_each_row([&](Statement& s) -> Result<void> {
    Dish d;
    ASSIGN_OR_RETURN(d.id, s.int64(0));
    ASSIGN_OR_RETURN(d.name, s.text(1));
    ASSIGN_OR_RETURN(d.category, s.text(2));
    ASSIGN_OR_RETURN(d.material_cost, s.real(3));
    ASSIGN_OR_RETURN(d.packing_cost, s.real(4));
    ASSIGN_OR_RETURN(d.estimated, s.int64(5));
    ASSIGN_OR_RETURN(d.updated_at, s.int64(6));
    out.push_back(std::move(d));
    return {};
  }));
  return out;
}

Result<std::vector<std::string>> unrecorded_dishes(Database& db) {
  // Holds keys, not names, so a sold name is found whatever its case, spacing or bracketed suffix.
  std::set<std::string> recorded;
  {
    ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT name FROM dishes"));
    RETURN_IF_ERROR(stmt.for_each_row([&](Statement& s) -> Result<void> {
      ASSIGN_OR_RETURN(auto name, s.text(0));
      recorded.insert(normalize_dish_name(name));
      return {};
    }));
  }
  // std::set orders by unsigned bytes, a prefix before its extensions.
  std::set<std::string> sold;
  {
    ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT items_json FROM profit_orders WHERE order_status != 'refunded'"));
    RETURN_IF_ERROR(stmt.for_each_row([&](Statement& s) -> Result<void> {
      ASSIGN_OR_RETURN(auto items, s.text(0));
      if (items.starts_with("\xEF\xBB\xBF")) return {};  // a byte-order mark is not JSON text
      auto doc = json_parse(items);
      // An order whose items can't be read as an array is passed over, so one bad row doesn't fail
      // the whole list.
      if (!doc || !doc->is_array()) return {};
      for (const auto& e : *doc) {
        if (!e.is_object()) continue;
        const Json* name = json_object_get(e, "name");
        if (!name || !name->is_string()) continue;
        const std::string_view trimmed = trim_ws(name->get_ref<const std::string&>());
        if (trimmed.empty() || is_not_dish_name(trimmed)) continue;
        // The set drops repeats of the same trimmed spelling; two spellings with one key stay
        // separate entries.
        sold.emplace(trimmed);
      }
      return {};
    }));
  }
  std::vector<std::string> out;
  for (const auto& name : sold)
    if (!recorded.contains(normalize_dish_name(name))) out.push_back(name);
  return out;
}

}  // namespace velmora
