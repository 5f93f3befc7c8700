#include "profit/recalc.h"

#include <cmath>
#include <unordered_map>
#include <utility>

#include "profit/dish_cost_table.h"
#include "profit/dish_names.h"
#include "profit/recalc_store.h"
#include "util/calendar.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora {

namespace {

// Food cost as a share of revenue, for orders without usable lines.
constexpr double kFoodCostRate = 0.6;

// The state of one run: look-ups that stay valid while it lasts.
class Run {
 public:
  explicit Run(Database& db) : db_(db) {}

  Result<std::int64_t> go(std::string_view start, std::string_view end);

 private:
  struct DayCosts {
    double costs = 0;  // monthly fixed + periodic costs of the day
    int month_days = 30;
  };

  Result<void> write_order(const RecalcOrder& o);
  double material_cost(const RecalcOrder& o);
  std::optional<DishCost> dish_of(const std::string& item_name);
  double marketing_ratio(std::string_view platform);
  Result<DayCosts> day_costs(std::string_view day);
  std::optional<std::int64_t> completed_on(std::string_view day);
  // Keeps `today_` in step with the clock; day costs hang on it.
  void follow_clock(std::int64_t now);

  Database& db_;
  std::optional<OrderFiguresWriter> update_;
  std::optional<DayCostRows> day_rows_;
  std::int64_t clock_seen_ = -1;
  CivilDate today_;
  std::optional<DishCostTable> dishes_;
  std::unordered_map<std::string, std::optional<DishCost>> dish_by_name_;
  std::unordered_map<std::string, std::optional<DishCost>> dish_by_key_;
  TextMap<double> ratio_by_platform_;
  TextMap<DayCosts> costs_by_day_;
  bool counts_loaded_ = false;
  std::optional<TextMap<std::int64_t>> completed_by_day_;  // none when they cannot be read
  std::vector<OrderItem> items_;  // the current order's lines
};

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

double Run::material_cost(const RecalcOrder& o) {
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
  if (auto totals = read_marketing_totals(db_, platform); totals && totals->revenue > 0)
    ratio = totals->fees / totals->revenue;
  ratio_by_platform_.emplace(platform, ratio);
  return ratio;
}

Result<Run::DayCosts> Run::day_costs(std::string_view day) {
  if (auto it = costs_by_day_.find(day); it != costs_by_day_.end()) return it->second;
  if (!day_rows_) {
    ASSIGN_OR_RETURN(auto rows, DayCostRows::open(db_));
    day_rows_.emplace(std::move(rows));
  }
  DayCosts out;
  out.month_days = days_in_month(day, today_);

  double monthly = 0;
  RETURN_IF_ERROR(day_rows_->for_each_fixed(day, [&](double amount, const std::string& period) {
    if (period == "year")
      monthly += amount / 12;
    else if (period == "quarter")
      monthly += amount / 3;
    else
      monthly += amount;
  }));

  double periodic = 0;
  RETURN_IF_ERROR(day_rows_->for_each_periodic(
      day, [&](double amount, const std::string& start, const std::optional<std::string>& end) {
        std::int64_t length = days_between(start, end ? std::string_view(*end) : std::string_view(day), today_);
        if (length < 2) length = 1;
        periodic += (amount / static_cast<double>(length)) * out.month_days;
      }));

  out.costs = monthly + periodic;
  costs_by_day_.emplace(day, out);
  return out;
}

std::optional<std::int64_t> Run::completed_on(std::string_view day) {
  if (!counts_loaded_) {
    counts_loaded_ = true;
    completed_by_day_ = completed_orders_by_day(db_);
  }
  if (!completed_by_day_) return std::nullopt;
  auto it = completed_by_day_->find(day);
  return it == completed_by_day_->end() ? 0 : it->second;
}

Result<void> Run::write_order(const RecalcOrder& o) {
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

  RETURN_IF_ERROR(update_->write(
      o.id, OrderFigures{material, delivery, marketing, gross, margin, allocation, net, now, estimated}));

  // Writing the flag 0 on an order with fees and revenue brings it into its
  // platform's ratio when the stored flag was not 0: look the ratio up again.
  if (estimated == 0 && o.revenue > 0 && !o.flag_is_zero) {
    if (auto it = ratio_by_platform_.find(o.platform); it != ratio_by_platform_.end()) ratio_by_platform_.erase(it);
  }
  return {};
}

Result<std::int64_t> Run::go(std::string_view start, std::string_view end) {
  ASSIGN_OR_RETURN(auto orders, RecalcOrders::open(db_, start, end));
  ASSIGN_OR_RETURN(auto update, OrderFiguresWriter::open(db_));
  update_.emplace(std::move(update));
  std::int64_t written = 0;
  auto walked = orders.for_each([&](const RecalcOrder& o) -> Result<void> {
    if (o.status != "completed") return {};
    RETURN_IF_ERROR(write_order(o));
    ++written;
    return {};
  });
  if (!walked) return fail(std::move(walked).error());
  return written;
}

}  // namespace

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
  RETURN_IF_ERROR(begin_recalc_savepoint(db));
  Result<std::int64_t> written = 0;
  {
    Run run(db);  // its statements end before the savepoint does
    written = run.go(start, end);
  }
  // A run that stops keeps what it wrote, as each write would on its own.
  if (auto released = release_recalc_savepoint(db); !released) {
    abandon_recalc_savepoint(db);
    if (written) return fail(std::move(released).error());
  }
  return written;
}

Result<std::int64_t> recalc_all_orders(Database& db) { return ProfitRecalc::run(db, kRecalcAllStart, kRecalcAllEnd); }

}  // namespace velmora
