#include "profit/recalc.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "profit/dishes.h"
#include "util/calendar.h"
#include "util/json.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora {

namespace {

// Food cost as a share of revenue, for orders without usable lines.
constexpr double kFoodCostRate = 0.6;

// The definition's order query, with one more column: whether the stored
// marketing flag is 0, which tells whether writing the order changes the
// platform's marketing ratio.
constexpr std::string_view kOrdersSql =
    "SELECT id, platform, order_time, merchant_revenue, platform_fee, delivery_fee, packing_fee, discount_amount, "
    "marketing_fee, items_json, order_status, marketing_estimated=0 FROM profit_orders "
    "WHERE date(order_time) >= ?1 AND date(order_time) <= ?2";
constexpr std::string_view kUpdateSql =
    "UPDATE profit_orders SET material_cost=?, delivery_cost=?, marketing_cost=?, gross_profit=?, gross_margin=?, "
    "fixed_allocation=?, net_profit=?, recalculated_at=?, marketing_estimated=? WHERE id=?";
constexpr std::string_view kRatioSql =
    "SELECT COALESCE(SUM(marketing_fee),0), COALESCE(SUM(merchant_revenue),0) FROM profit_orders "
    "WHERE platform=?1 AND marketing_estimated=0 AND marketing_fee>0 AND merchant_revenue>0";
constexpr std::string_view kFixedSql = "SELECT amount, period_type, start_date, end_date FROM fixed_costs "
                                       "WHERE start_date <= ?1 AND (end_date IS NULL OR end_date >= ?1)";
constexpr std::string_view kPeriodSql = "SELECT amount, start_date, end_date FROM custom_period_costs "
                                        "WHERE start_date <= ?1 AND (end_date IS NULL OR end_date >= ?1)";
// The completed orders of every day at once; the definition's per-day
// COUNT(*) ... WHERE date(order_time)=?1 is a lookup in these counts.
constexpr std::string_view kDayCountsSql = "SELECT date(order_time) FROM profit_orders WHERE order_status='completed'";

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

// The state of one run: look-ups that stay valid while it lasts.
class Run {
 public:
  explicit Run(Database& db) : db_(db) {}

  Result<std::int64_t> go(std::string_view start, std::string_view end);

 private:
  // Texts point into the order statement's current row.
  struct OrderRow {
    std::int64_t id = 0;
    std::string_view platform, order_time, items_json, status;
    double revenue = 0, delivery_fee = 0, discount = 0, marketing_fee = 0;
    bool flag_is_zero = false;  // stored marketing_estimated = 0
  };
  struct DayCosts {
    double costs = 0;  // monthly fixed + periodic costs of the day
    int month_days = 30;
  };

  Result<OrderRow> read_row(Statement& s);
  Result<void> write_order(const OrderRow& o);
  double material_cost(const OrderRow& o);
  std::optional<DishCost> dish_of(const std::string& item_name);
  double marketing_ratio(std::string_view platform);
  Result<DayCosts> day_costs(std::string_view day);
  std::optional<std::int64_t> completed_on(std::string_view day);
  // Keeps `today_` in step with the clock; day costs hang on it.
  void follow_clock(std::int64_t now);

  Database& db_;
  std::optional<Statement> update_, fixed_, period_;
  std::int64_t clock_seen_ = -1;
  CivilDate today_;
  std::optional<DishCostTable> dishes_;
  std::unordered_map<std::string, std::optional<DishCost>> dish_by_name_;
  std::unordered_map<std::string, std::optional<DishCost>> dish_by_key_;
  TextMap<double> ratio_by_platform_;
  TextMap<DayCosts> costs_by_day_;
  bool counts_loaded_ = false, counts_failed_ = false;
  TextMap<std::int64_t> completed_by_day_;
  std::vector<OrderItem> items_;  // the current order's lines
};

Result<Run::OrderRow> Run::read_row(Statement& s) {
  OrderRow o;
  ASSIGN_OR_RETURN(o.id, s.int64(0));
  ASSIGN_OR_RETURN(o.platform, s.text_view(1));
  ASSIGN_OR_RETURN(o.order_time, s.text_view(2));
  ASSIGN_OR_RETURN(o.revenue, s.real(3));
  RETURN_IF_ERROR(s.real(4));  // platform_fee: read, not used
  ASSIGN_OR_RETURN(o.delivery_fee, s.real(5));
  RETURN_IF_ERROR(s.real(6));  // packing_fee: read, not used
  ASSIGN_OR_RETURN(o.discount, s.real(7));
  ASSIGN_OR_RETURN(o.marketing_fee, s.real(8));
  ASSIGN_OR_RETURN(o.items_json, s.text_view(9));
  ASSIGN_OR_RETURN(o.status, s.text_view(10));
  auto flag = s.opt_int64(11);
  o.flag_is_zero = flag && *flag && **flag == 1;
  return o;
}

void Run::follow_clock(std::int64_t now) {
  if (now == clock_seen_) return;
  clock_seen_ = now;
  const CivilDate today = local_date_of(now);
  if (today != today_) costs_by_day_.clear();  // undated cost rows count as today
  today_ = today;
}

std::optional<DishCost> Run::dish_of(const std::string& item_name) {
  if (auto it = dish_by_name_.find(item_name); it != dish_by_name_.end()) return it->second;
  std::string key = normalize_dish_name(item_name);
  auto it = dish_by_key_.find(key);
  if (it == dish_by_key_.end()) {
    if (!dishes_) dishes_ = DishCostTable::load(db_);  // the run writes no dish
    it = dish_by_key_.emplace(key, dishes_->find(key)).first;
  }
  dish_by_name_.emplace(item_name, it->second);
  return it->second;
}

double Run::material_cost(const OrderRow& o) {
  if (!parse_order_items(o.items_json, items_) || items_.empty()) return kFoodCostRate * o.revenue;
  double sum = 0;
  for (const auto& item : items_) {
    if (auto dish = dish_of(item.name))
      sum += (dish->material_cost + dish->packing_cost) * item.qty;
    else
      sum += item.price * item.qty * kFoodCostRate;
  }
  return sum;
}

double Run::marketing_ratio(std::string_view platform) {
  if (auto it = ratio_by_platform_.find(platform); it != ratio_by_platform_.end()) return it->second;
  double ratio = default_marketing_ratio(platform);
  if (auto stmt = db_.prepare(kRatioSql)) {
    stmt->bind(1, platform);
    if (auto more = stmt->step(); more && *more) {
      auto fees = stmt->real(0);
      auto revenue = stmt->real(1);
      if (fees && revenue && *revenue > 0) ratio = *fees / *revenue;
    }
  }
  ratio_by_platform_.emplace(platform, ratio);
  return ratio;
}

Result<Run::DayCosts> Run::day_costs(std::string_view day) {
  if (auto it = costs_by_day_.find(day); it != costs_by_day_.end()) return it->second;
  if (!fixed_) {
    ASSIGN_OR_RETURN(auto f, db_.prepare(kFixedSql));
    ASSIGN_OR_RETURN(auto p, db_.prepare(kPeriodSql));
    fixed_.emplace(std::move(f));
    period_.emplace(std::move(p));
  }
  DayCosts out;
  out.month_days = days_in_month(day, today_);

  double monthly = 0;
  fixed_->reset();
  fixed_->bind(1, day);
  RETURN_IF_ERROR(fixed_->for_each_row([&](Statement& s) {
    auto amount = s.real(0);
    auto period = s.text(1);
    if (!amount || !period || !s.text(2) || !s.opt_text(3)) return;  // unreadable rows are skipped
    if (*period == "year")
      monthly += *amount / 12;
    else if (*period == "quarter")
      monthly += *amount / 3;
    else
      monthly += *amount;
  }));

  double periodic = 0;
  period_->reset();
  period_->bind(1, day);
  RETURN_IF_ERROR(period_->for_each_row([&](Statement& s) {
    auto amount = s.real(0);
    auto start = s.text(1);
    auto end = s.opt_text(2);
    if (!amount || !start || !end) return;
    std::int64_t length = days_between(*start, *end ? std::string_view(**end) : std::string_view(day), today_);
    if (length < 2) length = 1;
    periodic += (*amount / static_cast<double>(length)) * out.month_days;
  }));

  out.costs = monthly + periodic;
  costs_by_day_.emplace(day, out);
  return out;
}

std::optional<std::int64_t> Run::completed_on(std::string_view day) {
  if (!counts_loaded_) {
    counts_loaded_ = true;
    auto stmt = db_.prepare(kDayCountsSql);
    if (!stmt) {
      counts_failed_ = true;
    } else {
      auto walked = stmt->for_each_row([&](Statement& s) {
        if (s.is_null(0)) return;
        if (auto d = s.text_view(0)) ++completed_by_day_[std::string(*d)];
      });
      if (!walked) counts_failed_ = true;
    }
  }
  if (counts_failed_) return std::nullopt;
  auto it = completed_by_day_.find(day);
  return it == completed_by_day_.end() ? 0 : it->second;
}

Result<void> Run::write_order(const OrderRow& o) {
  const std::int64_t now = unix_now();
  follow_clock(now);

  const std::string_view day = o.order_time.substr(0, o.order_time.find(' '));

  const double material = material_cost(o);
  const double delivery = o.delivery_fee;
  double marketing_amount;
  std::int64_t estimated;
  if (o.marketing_fee > 0) {
    marketing_amount = o.marketing_fee;
    estimated = 0;
  } else {
    marketing_amount = marketing_ratio(o.platform) * o.revenue;
    estimated = 1;
  }
  const double marketing = o.discount + marketing_amount;
  const double gross = o.revenue - material - delivery - marketing;
  const double margin = o.revenue > 0 ? gross / o.revenue : 0;

  ASSIGN_OR_RETURN(DayCosts costs, day_costs(day));
  double allocation = 0;
  if (auto count = completed_on(day); count && *count != 0)
    allocation = costs.costs / costs.month_days / static_cast<double>(*count);
  const double net = gross - allocation;

  update_->reset();
  update_->bind(1, material).bind(2, delivery).bind(3, marketing).bind(4, gross).bind(5, margin);
  update_->bind(6, allocation).bind(7, net).bind(8, now).bind(9, estimated).bind(10, o.id);
  RETURN_IF_ERROR(update_->run());

  // Writing the flag 0 on an order with fees and revenue brings it into its
  // platform's ratio when the stored flag was not 0: look the ratio up again.
  if (estimated == 0 && o.revenue > 0 && !o.flag_is_zero) {
    if (auto it = ratio_by_platform_.find(o.platform); it != ratio_by_platform_.end()) ratio_by_platform_.erase(it);
  }
  return {};
}

Result<std::int64_t> Run::go(std::string_view start, std::string_view end) {
  ASSIGN_OR_RETURN(auto orders, db_.prepare(kOrdersSql));
  ASSIGN_OR_RETURN(auto update, db_.prepare(kUpdateSql));
  update_.emplace(std::move(update));
  orders.bind(1, start).bind(2, end);
  std::int64_t written = 0;
  auto walked = orders.for_each_row([&](Statement& s) -> Result<void> {
    ASSIGN_OR_RETURN(const OrderRow o, read_row(s));
    if (o.status != "completed") return {};
    RETURN_IF_ERROR(write_order(o));
    ++written;
    return {};
  });
  if (!walked) return fail(std::move(walked).error());
  return written;
}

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

double default_marketing_ratio(std::string_view platform) {
  if (platform == "douyin") return 0.06;
  if (platform == "wechat" || platform == "jd") return 0.04;
  return 0.03;
}

Result<std::int64_t> ProfitRecalc::run(Database& db, std::string_view start, std::string_view end) {
  const WiderPageCache wide_cache(db);  // a run rewrites every order it reads
  // Inside the caller's transaction the run writes into it directly: a
  // savepoint there would copy every page the run touches to its journal
  // first.
  if (db.in_transaction()) return Run(db).go(start, end);
  RETURN_IF_ERROR(db.exec("SAVEPOINT profit_recalc"));
  Result<std::int64_t> written = 0;
  {
    Run run(db);  // its statements end before the savepoint does
    written = run.go(start, end);
  }
  // A run that stops keeps what it wrote, as each write would on its own.
  if (auto released = db.exec("RELEASE profit_recalc"); !released) {
    (void)db.exec("ROLLBACK TO profit_recalc");
    (void)db.exec("RELEASE profit_recalc");
    if (written) return fail(std::move(released).error());
  }
  return written;
}

Result<std::int64_t> recalc_all_orders(Database& db) { return ProfitRecalc::run(db, kRecalcAllStart, kRecalcAllEnd); }

}  // namespace velmora
