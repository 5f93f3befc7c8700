/*
 * Reads and edits the dishes table and fetches the item texts of orders. The cost reader is
 * lenient: it ends quietly at the first fault and keeps what it has, whereas the other queries
 * pass their errors to the caller. The edits write names untouched, and the lower-casing and blank
 * removal happen inside the cost query, so a change to that expression changes which keys match.
 */
#include "profit/dish_store.h"

#include <sqlite3.h>

#include "util/time.h"

namespace velmora {

std::vector<DishCostRow> read_dish_cost_rows(Database& db) {
  std::vector<DishCostRow> rows;
  auto stmt = db.prepare("SELECT lower(replace(name,' ','')), material_cost, packing_cost FROM dishes");
  if (!stmt) return rows;
  for (;;) {
    auto more = stmt->step();
    // A failed step and the end of the rows both stop the loop here, so the caller cannot tell a
    // partial list from a full one.
    if (!more || !*more) break;
    if (stmt->column_type(0) != SQLITE_TEXT) continue;  // a NULL name matches nothing
    auto name = stmt->text(0);
    if (!name) continue;
    DishCostRow row{std::move(*name), std::nullopt};
    auto material = stmt->real(1);
    auto packing = stmt->real(2);
    // One unreadable cost leaves both out, but the row is kept: its name can still be matched, and
    // it then yields no cost.
    if (material && packing) row.cost = DishCost{*material, *packing};
    rows.push_back(std::move(row));
  }
  return rows;
}

std::size_t like_pattern_limit(Database& db) {
  // A negative new value makes SQLite report the current limit without changing it.
  const int limit = sqlite3_limit(db.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  return limit > 0 ? static_cast<std::size_t>(limit) : 0;
}

Result<void> save_dish(Database& db, std::string_view name, double material_cost, double packing_cost) {
  // One clock reading serves both time columns, so a new dish has equal created_at and updated_at.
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
  // An edit clears the estimated flag and leaves created_at as it was. An id that no row has
  // changes nothing.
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
    // The arguments must stay in the order of the SELECT's columns, as they are filled by
    // position.
    RETURN_IF_ERROR(
        s.read_columns(d.id, d.name, d.category, d.material_cost, d.packing_cost, d.estimated, d.updated_at));
    out.push_back(std::move(d));
    return {};
  }));
  return out;
}

Result<std::vector<std::string>> dish_names(Database& db) {
  std::vector<std::string> out;
  ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT name FROM dishes"));
  RETURN_IF_ERROR(stmt.for_each_row([&](Statement& s) -> Result<void> {
    ASSIGN_OR_RETURN(auto name, s.text(0));
    out.push_back(std::move(name));
    return {};
  }));
  return out;
}

Result<std::vector<std::string>> unrefunded_items_json(Database& db) {
  std::vector<std::string> out;
  // In SQL a NULL order_status makes this comparison NULL, so such a row would be left out too.
  ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT items_json FROM profit_orders WHERE order_status != 'refunded'"));
  RETURN_IF_ERROR(stmt.for_each_row([&](Statement& s) -> Result<void> {
    ASSIGN_OR_RETURN(auto items, s.text(0));
    out.push_back(std::move(items));
    return {};
  }));
  return out;
}

}  // namespace velmora
