/*
 * Writes order, dish and cost rows with prepared statements and reads back the computed columns of
 * an order. A database error becomes an exception through `must`, so a broken fixture stops the
 * test at the point of failure. Bound parameters count from 1 and result columns from 0, so a
 * change to a column list has to be matched in the numbers below it.
 */
#include "support/profit_rows.h"

#include <stdexcept>

namespace velmora::testing {

namespace {

// Binds the alternative the cell currently holds, with its own type, so a test can offer text or
// NULL where a number is expected.
void bind_cell(Statement& s, int pos, const Cell& c) {
  if (auto d = std::get_if<double>(&c))
    s.bind(pos, *d);
  else if (auto i = std::get_if<std::int64_t>(&c))
    s.bind(pos, *i);
  else if (auto t = std::get_if<std::string>(&c))
    s.bind(pos, *t);
  else
    s.bind(pos, std::nullopt);
}

// Unwraps a result by moving its value out, or throws the error's text form.
template <typename T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text_form());
  return std::move(*r);
}

void must(Result<void> r) {
  if (!r) throw std::runtime_error(r.error().text_form());
}

}  // namespace

std::int64_t insert_order(Database& db, const OrderRow& r) {
  auto s = must(db.prepare(
      "INSERT INTO profit_orders (id, platform, order_id_platform, order_time, merchant_revenue, platform_fee, "
      "delivery_fee, packing_fee, discount_amount, marketing_fee, order_status, items_json, marketing_estimated, "
      "batch_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)"));
  std::string order_id = r.order_id;
  // An empty order id is replaced by one built from the row count: "o0" in an empty table, "o1"
  // after one row. Rows with explicit ids count too, so a test mixing both kinds should avoid
  // names of this form.
  if (order_id.empty()) {
    auto c = must(db.prepare("SELECT COUNT(*) FROM profit_orders"));
    // A COUNT query yields one row even for an empty table, so the step's boolean needs no check.
    must(c.step());
    order_id = "o" + std::to_string(must(c.int64(0)));
  }
  s.bind(1, r.id).bind(2, r.platform).bind(3, order_id).bind(4, r.order_time);
  bind_cell(s, 5, r.merchant_revenue);
  bind_cell(s, 6, r.platform_fee);
  bind_cell(s, 7, r.delivery_fee);
  bind_cell(s, 8, r.packing_fee);
  bind_cell(s, 9, r.discount_amount);
  bind_cell(s, 10, r.marketing_fee);
  s.bind(11, r.order_status);
  bind_cell(s, 12, r.items_json);
  bind_cell(s, 13, r.marketing_estimated);
  s.bind(14, r.batch_id);
  must(s.run());
  // Read straight after the insert, since a later insert on the same connection would change it.
  return db.last_insert_rowid();
}

// Parameter 4 is used twice, which gives the creation and update times the same value. The dish is
// stored as not estimated.
std::int64_t insert_dish(Database& db, const std::string& name, double material, double packing, std::int64_t at) {
  auto s = must(db.prepare(
      "INSERT INTO dishes (name, material_cost, packing_cost, estimated, created_at, updated_at) VALUES (?1,?2,?3,0,?4,?4)"));
  s.bind(1, name).bind(2, material).bind(3, packing).bind(4, at);
  must(s.run());
  return db.last_insert_rowid();
}

// Type, name and creation time are fixed, so tests vary just the amount, the period type and the
// dates. Without an end date the column is stored as NULL.
std::int64_t insert_fixed_cost(Database& db, double amount, const std::string& period_type,
                               const std::string& start_date, const std::optional<std::string>& end_date) {
  auto s = must(db.prepare("INSERT INTO fixed_costs (cost_type, name, amount, period_type, start_date, end_date, "
                           "created_at) VALUES ('rent','房租',?1,?2,?3,?4,0)"));
  s.bind(1, amount).bind(2, period_type).bind(3, start_date).bind(4, end_date);
  must(s.run());
  return db.last_insert_rowid();
}

// Like the fixed cost, but the row has no type or period type: the amount belongs to the date
// range as a whole.
std::int64_t insert_period_cost(Database& db, double amount, const std::string& start_date,
                                const std::optional<std::string>& end_date) {
  auto s = must(db.prepare(
      "INSERT INTO custom_period_costs (name, amount, start_date, end_date, created_at) VALUES ('推广',?1,?2,?3,0)"));
  s.bind(1, amount).bind(2, start_date).bind(3, end_date);
  must(s.run());
  return db.last_insert_rowid();
}

DerivedRow derived_of(Database& db, std::int64_t id) {
  auto s = must(db.prepare(
      "SELECT material_cost, delivery_cost, marketing_cost, gross_profit, gross_margin, fixed_allocation, net_profit, "
      "recalculated_at, marketing_estimated FROM profit_orders WHERE id=?1"));
  s.bind(1, id);
  // A step that succeeds without a row means the id is unknown, which is reported apart from a
  // database error.
  if (!must(s.step())) throw std::runtime_error("no order " + std::to_string(id));
  DerivedRow d;
  d.id = id;
  d.material_cost = must(s.real(0));
  d.delivery_cost = must(s.real(1));
  d.marketing_cost = must(s.real(2));
  d.gross_profit = must(s.real(3));
  d.gross_margin = must(s.real(4));
  d.fixed_allocation = must(s.real(5));
  d.net_profit = must(s.real(6));
  // Read as optional because the recalculation time may be NULL.
  d.recalculated_at = must(s.opt_int64(7));
  d.marketing_estimated = must(s.int64(8));
  return d;
}

}  // namespace velmora::testing
