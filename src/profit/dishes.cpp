/*
 * Matches sold item names to dishes, answers their costs, edits the dish list and finds sold names
 * it lacks. A name is first normalized to a key, and the cost table tries that key for equality
 * and then as a substring. Loading the table builds an index from each byte value to the names
 * holding it, so a substring search compares just the few names that survive. The row order of the
 * scan decides between several matches, and both the index and the search must preserve it.
 * Unrecorded names are found by normalizing both sides, not through the cost table.
 */
#include "profit/dishes.h"

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <iterator>
#include <set>

#include "util/json.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora {

namespace {

// Edits the string in place and resumes after the inserted text, so a replacement is not scanned
// again. The searched text must not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// True when SQLite reads the text as the very code points its bytes encode:
// valid UTF-8 without NUL and without U+FFFE / U+FFFF (which it reads as
// U+FFFD). On such texts LIKE '%k%' with a key free of '%' and '_' is a
// search for the key's bytes once ASCII letters are lower-cased.
bool reads_as_written(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_valid_sequence_length(s, i);
    if (n == 0) return false;
    // The mask folds the last bytes BE and BF into one test, covering U+FFFE and U+FFFF.
    if (n == 3 && c == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
      return false;
    i += n;
  }
  return true;
}

}  // namespace

// For example " Beef（L） Rice " becomes "beefrice". Stored names keep their brackets in the cost
// table, so a sold "面(小)" has the key "面" and reaches a dish "面(大)" by substring, not by equality.
std::string normalize_dish_name(std::string_view name) {
  std::string s = lower_case(trim_ws(name));
  replace_all(s, "（", "(");
  replace_all(s, "）", ")");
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

DishCostTable DishCostTable::load(Database& db) {
  DishCostTable t;
  const int limit = sqlite3_limit(db.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  // With a limit of 0 find() stops after the equality test, as any pattern is longer than that.
  t.like_limit_ = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  // No ORDER BY: the rows come in the order a scan of the table gives, which
  // is the order the first match is taken in.
  auto stmt = db.prepare("SELECT lower(replace(name,' ','')), material_cost, packing_cost FROM dishes");
  if (!stmt) return t;
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) break;
    if (stmt->column_type(0) != SQLITE_TEXT) continue;  // a NULL name matches nothing
    auto name = stmt->text(0);
    if (!name) continue;
    Row row{std::move(*name), std::nullopt};
    auto material = stmt->real(1);
    auto packing = stmt->real(2);
    if (material && packing) row.cost = DishCost{*material, *packing};
    const std::size_t index = t.rows_.size();
    // For names stored twice try_emplace keeps the earlier row. The name is copied here and below,
    // so the row may be moved into rows_ only at the end.
    t.first_equal_.try_emplace(row.name, index);
    // Row indexes are appended in ascending order to either list. find() relies on this to stop at
    // its first hit.
    if (reads_as_written(row.name)) {
      t.plain_names_.push_back(ascii_lower(row.name));
      t.plain_rows_.push_back(index);
    } else {
      t.other_rows_.push_back(index);
    }
    t.rows_.push_back(std::move(row));
  }
  // Rounds up to whole 64-bit words: 70 names need 2. Name 69 holding 'a' (97) then sets bit 5 of
  // word 97 * 2 + 1 = 195.
  t.plain_words_ = (t.plain_names_.size() + 63) / 64;
  t.rows_with_byte_.assign(256 * t.plain_words_, 0);
  for (std::size_t i = 0; i < t.plain_names_.size(); ++i)
    for (unsigned char c : t.plain_names_[i])
      t.rows_with_byte_[c * t.plain_words_ + i / 64] |= std::uint64_t{1} << (i % 64);
  return t;
}

std::optional<DishCost> DishCostTable::find(std::string_view key) const {
  if (auto it = first_equal_.find(std::string(key)); it != first_equal_.end() && rows_[it->second].cost)
    return rows_[it->second].cost;
  // LIKE refuses a pattern longer than the limit.
  if (key.size() + 2 > like_limit_) return std::nullopt;
  // The two '%' signs are the 2 added to the key's size in the limit test above.
  std::string pattern(1, '%');
  pattern.append(key).push_back('%');
  // sqlite3_strlike returns 0 for a match. The last argument 0 means no escape character, so '%'
  // and '_' in the key stay wildcards.
  auto like = [&](std::size_t row) { return sqlite3_strlike(pattern.c_str(), rows_[row].name.c_str(), 0) == 0; };
  // The row count stands for "no match yet" and compares greater than any real row.
  std::size_t first = rows_.size();
  if (key.find_first_of("%_") == std::string_view::npos && reads_as_written(key)) {
    const std::string needle = ascii_lower(key);
    // Only a name holding every byte of the key can contain it.
    std::vector<std::uint64_t> candidates(plain_words_, ~std::uint64_t{0});
    // Clears the bits past the last name: with 70 names the second word keeps its low 6. With no
    // names there are no words, and the zero tail keeps back() from being called on an empty
    // vector.
    if (const std::size_t tail = plain_names_.size() % 64; tail != 0)
      candidates.back() = (std::uint64_t{1} << tail) - 1;
    std::array<bool, 256> seen{};
    // Each distinct byte narrows the set once. An empty key narrows nothing and matches the first
    // row, as '%%' does.
    for (unsigned char c : needle) {
      if (seen[c]) continue;
      seen[c] = true;
      const std::uint64_t* rows = rows_with_byte_.data() + c * plain_words_;
      for (std::size_t w = 0; w < plain_words_; ++w) candidates[w] &= rows[w];
    }
    // Words go upwards and bits from the lowest, so the first name that contains the key is also
    // the earliest plain row.
    for (std::size_t w = 0; w < plain_words_ && first == rows_.size(); ++w) {
      // bits & (bits - 1) drops the lowest set bit, for example 10100 becomes 10000.
      for (std::uint64_t bits = candidates[w]; bits != 0; bits &= bits - 1) {
        const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        // Sharing the bytes is not enough: "ba" holds both bytes of "ab" but does not contain it.
        if (plain_names_[i].find(needle) != std::string::npos) {
          first = plain_rows_[i];
          break;
        }
      }
    }
    // A row outside the byte index may come before the plain match, so those rows are checked up
    // to it, and an earlier hit replaces it.
    for (std::size_t row : other_rows_) {
      if (row >= first) break;
      if (like(row)) first = row;
    }
  } else {
    // Keys with wildcards or unusual bytes cannot use the byte index, so LIKE is run on each row
    // until one matches.
    for (std::size_t row = 0; row < rows_.size(); ++row) {
      if (like(row)) {
        first = row;
        break;
      }
    }
  }
  // The first matching row decides even when its costs are unreadable; later matches are not
  // tried.
  return first < rows_.size() ? rows_[first].cost : std::nullopt;
}

// Reads the whole dish list for a single key; for many keys, load one table and call find() on it.
std::optional<DishCost> find_dish_cost(Database& db, std::string_view key) { return DishCostTable::load(db).find(key); }

bool is_not_dish_name(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (t.empty()) return true;
  static constexpr std::string_view kTimeWords[] = {"时间", "日期", "创建",     "支付",
                                                    "下单", "完成", "结算时间", "订单时间"};
  // One of these words anywhere in the text rules it out, whatever else the text holds.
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
  if (stamp_chars_only && (dashes >= 2 || (has_colon && digits > 7))) return true;
  return !has_ideograph && !has_letter;
}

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
    RETURN_IF_ERROR(
        s.read_columns(d.id, d.name, d.category, d.material_cost, d.packing_cost, d.estimated, d.updated_at));
    out.push_back(std::move(d));
    return {};
  }));
  return out;
}

// Names are compared by key but returned as sold, trimmed: "面(大)" and "面(小)" are listed
// separately, and recording "面" removes both.
Result<std::vector<std::string>> unrecorded_dishes(Database& db) {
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
      // An order whose items are not a JSON array is skipped, so it does not fail the whole query.
      if (!doc || !doc->is_array()) return {};
      for (const auto& e : *doc) {
        if (!e.is_object()) continue;
        const Json* name = json_object_get(e, "name");
        if (!name || !name->is_string()) continue;
        const std::string_view trimmed = trim_ws(name->get_ref<const std::string&>());
        if (trimmed.empty() || is_not_dish_name(trimmed)) continue;
        // The set makes its own copy, since the trimmed view points into a document that ends with
        // this row.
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
