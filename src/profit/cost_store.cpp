/*
 * Reads and writes the fixed costs and the per-platform cost settings through SQL on the caller's
 * connection. Each function prepares a statement, binds its values by number and runs it, and a
 * failed prepare returns at once. The two lists gather rows through a callback and give either the
 * full list or an error, never a partial list. Nothing is kept between calls.
 */
#include "profit/cost_store.h"

#include "util/time.h"

namespace velmora {

Result<void> save_fixed_cost(Database& db, std::string_view cost_type, std::string_view name, double amount,
                             std::string_view period_type, std::string_view start_date) {
  // A plain insert that never updates an earlier row. The creation time is stored but not listed.
  const std::int64_t now = unix_now();
  ASSIGN_OR_RETURN(auto stmt, db.prepare("INSERT INTO fixed_costs (cost_type, name, amount, period_type, start_date, "
                                         "created_at) VALUES (?1,?2,?3,?4,?5,?6)"));
  stmt.bind(1, cost_type).bind(2, name).bind(3, amount).bind(4, period_type).bind(5, start_date).bind(6, now);
  return stmt.run();
}

Result<std::vector<FixedCost>> list_fixed_costs(Database& db) {
  // Dates are stored as the given text and compare as text, so a month written 9 sorts above one
  // written 10 unless it is zero-padded.
  ASSIGN_OR_RETURN(auto stmt,
                   db.prepare("SELECT id,cost_type,name,amount,period_type,start_date FROM fixed_costs ORDER BY "
                              "start_date DESC"));
  std::vector<FixedCost> out;
  RETURN_IF_ERROR(stmt.for_each_row([&](Statement& s) -> Result<void> {
    FixedCost f;
    // Columns are read by position, so this order must match the SELECT.
    RETURN_IF_ERROR(s.read_columns(f.id, f.cost_type, f.name, f.amount, f.period_type, f.start_date));
    out.push_back(std::move(f));
    return {};
  }));
  return out;
}

Result<void> delete_fixed_cost(Database& db, std::int64_t id) {
  // An id without a row deletes nothing, which SQL does not treat as an error.
  ASSIGN_OR_RETURN(auto stmt, db.prepare("DELETE FROM fixed_costs WHERE id=?1"));
  stmt.bind(1, id);
  return stmt.run();
}

Result<std::vector<CostSetting>> list_cost_settings(Database& db) {
  ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT platform, monthly_marketing_fee, food_cost_rate, monthly_fixed_cost "
                                         "FROM cost_settings ORDER BY platform"));
  std::vector<CostSetting> out;
  RETURN_IF_ERROR(stmt.for_each_row([&](Statement& s) -> Result<void> {
    CostSetting c;
    RETURN_IF_ERROR(s.read_columns(c.platform, c.monthly_marketing_fee, c.food_cost_rate, c.monthly_fixed_cost));
    out.push_back(std::move(c));
    return {};
  }));
  return out;
}

Result<void> upsert_cost_setting(Database& db, const CostSetting& setting) {
  const std::int64_t now = unix_now();
  ASSIGN_OR_RETURN(
      auto stmt,
      db.prepare("INSERT INTO cost_settings (merchant_id, platform, monthly_marketing_fee, food_cost_rate, "
                 "monthly_fixed_cost, updated_at) VALUES (?1,?2,?3,?4,?5,?6) ON CONFLICT(merchant_id, platform) DO "
                 "UPDATE SET monthly_marketing_fee=excluded.monthly_marketing_fee, "
                 "food_cost_rate=excluded.food_cost_rate, monthly_fixed_cost=excluded.monthly_fixed_cost, "
                 "updated_at=excluded.updated_at"));
  // The merchant id is one constant, so the conflict key comes down to the platform: saving a fee
  // of 300 and then 500 leaves one row with 500. All three numbers are replaced, so a field left
  // at 0 overwrites the stored value.
  stmt.bind(1, "").bind(2, setting.platform).bind(3, setting.monthly_marketing_fee);
  stmt.bind(4, setting.food_cost_rate).bind(5, setting.monthly_fixed_cost).bind(6, now);
  return stmt.run();
}

}  // namespace velmora
