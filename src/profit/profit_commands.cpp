/*
 * Connects the profit commands to the functions that do their work on the database. A handler
 * reads its arguments, stops with the failure answer if one could not be read, locks DbState,
 * calls one function and turns the result into an answer. Lists are copied out under the lock and
 * turned into JSON after it is released, while the saving and deleting handlers hold it until
 * their answer is built.
 */
#include "profit/profit_commands.h"

#include <nlohmann/json.hpp>

#include "core/args.h"
#include "core/command_table.h"
#include "profit/costs.h"
#include "profit/dishes.h"
#include "profit/recalc.h"
#include "util/json.h"

namespace velmora {

namespace {

// Shapes one dish for list_answer. Answer keys are in snake case (material_cost), while the
// arguments the handlers read are in camel case (materialCost), so a record from the list cannot
// be sent back unchanged.
Json dish_value(const Dish& d) {
  Json o = Json::object();
  o["id"] = d.id;
  o["name"] = d.name;
  o["category"] = d.category;
  o["material_cost"] = d.material_cost;
  o["packing_cost"] = d.packing_cost;
  o["estimated"] = d.estimated;
  o["updated_at"] = d.updated_at;
  return o;
}

// Gives the id that profit_delete_fixed expects back. The keys are inserted in the order the
// answer lists them, so a new key belongs where it should appear.
Json fixed_cost_value(const FixedCost& f) {
  Json o = Json::object();
  o["id"] = f.id;
  o["cost_type"] = f.cost_type;
  o["name"] = f.name;
  o["amount"] = f.amount;
  o["period_type"] = f.period_type;
  o["start_date"] = f.start_date;
  return o;
}

// Carries no id: a setting is identified to the caller by its platform, and
// profit_save_cost_setting reads the same four values under camel case names.
Json cost_setting_value(const CostSetting& c) {
  Json o = Json::object();
  o["platform"] = c.platform;
  o["monthly_marketing_fee"] = c.monthly_marketing_fee;
  o["food_cost_rate"] = c.food_cost_rate;
  o["monthly_fixed_cost"] = c.monthly_fixed_cost;
  return o;
}

}  // namespace

// Takes the lock itself, so the caller must not hold it already. The guard lives until the run has
// returned, which gives ProfitRecalc::run the lock it needs from the first order to the last.
Result<std::int64_t> profit_recalc(DbState& state, const std::string& start, const std::string& end) {
  auto db = state.lock();
  return ProfitRecalc::run(*db, start, end);
}

void register_profit_commands(CommandList& table) {
  table.push_back({"profit_save_dish", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto name = a.text("name");
                     auto material = a.number("materialCost");
                     auto packing = a.number("packingCost");
                     // One check after the last read covers all the arguments. It stands before
                     // the lock, so a bad call neither waits for the database nor writes to it.
                     if (a.failed()) return a.failure_answer();
                     auto db = st.lock();
                     return to_answer(save_dish(*db, name, material, packing));
                   }});
  table.push_back({"profit_update_dish", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto id = a.integer("id");
                     auto name = a.text("name");
                     auto material = a.number("materialCost");
                     auto packing = a.number("packingCost");
                     if (a.failed()) return a.failure_answer();
                     auto db = st.lock();
                     // The answer is built before the guard goes out of scope, so the lock covers
                     // to_answer as well.
                     return to_answer(update_dish(*db, id, name, material, packing));
                   }});
  table.push_back({"profit_delete_dish", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto id = a.integer("id");
                     if (a.failed()) return a.failure_answer();
                     // Locked only now that the id has been read; the guard then lasts through the
                     // deletion and its answer.
                     auto db = st.lock();
                     return to_answer(delete_dish(*db, id));
                   }});
  table.push_back({"profit_list_dishes", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     if (a.failed()) return a.failure_answer();
                     // Declared outside the block so that the rows outlive the guard: the block
                     // ends the lock, and the JSON is built from the copied rows without holding
                     // up other users of the database.
                     Result<std::vector<Dish>> rows;
                     {
                       auto db = st.lock();
                       rows = list_dishes(*db);
                     }
                     return list_answer(rows, dish_value);
                   }});
  table.push_back({"profit_unrecorded_dishes", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     if (a.failed()) return a.failure_answer();
                     Result<std::vector<std::string>> names;
                     {
                       auto db = st.lock();
                       names = unrecorded_dishes(*db);
                     }
                     // The names have no record around them; each becomes a plain JSON string.
                     return list_answer(names, [](const std::string& n) { return Json(n); });
                   }});
  table.push_back({"profit_save_fixed", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto cost_type = a.text("costType");
                     auto name = a.text("name");
                     auto amount = a.number("amount");
                     auto period = a.text("periodType");
                     auto start = a.text("startDate");
                     if (a.failed()) return a.failure_answer();
                     auto db = st.lock();
                     // The period type is passed on as received. The recalculation divides a
                     // "year" amount by 12 and a "quarter" amount by 3 and takes any other text as
                     // monthly, so 1200 with "year" weighs 100 a month.
                     return to_answer(save_fixed_cost(*db, cost_type, name, amount, period, start));
                   }});
  table.push_back({"profit_list_fixed", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     if (a.failed()) return a.failure_answer();
                     Result<std::vector<FixedCost>> rows;
                     {
                       auto db = st.lock();
                       rows = list_fixed_costs(*db);
                     }
                     return list_answer(rows, fixed_cost_value);
                   }});
  table.push_back({"profit_delete_fixed", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto id = a.integer("id");
                     if (a.failed()) return a.failure_answer();
                     auto db = st.lock();
                     return to_answer(delete_fixed_cost(*db, id));
                   }});
  table.push_back({"profit_get_cost_settings", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     if (a.failed()) return a.failure_answer();
                     Result<std::vector<CostSetting>> rows;
                     {
                       auto db = st.lock();
                       rows = list_cost_settings(*db);
                     }
                     return list_answer(rows, cost_setting_value);
                   }});
  table.push_back({"profit_save_cost_setting", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     // Filled straight from the arguments, so it may hold unusable values until
                     // failed() has been asked; it must not be saved before that check.
                     CostSetting c;
                     c.platform = a.text("platform");
                     c.monthly_marketing_fee = a.number("monthlyMarketingFee");
                     c.food_cost_rate = a.number("foodCostRate");
                     c.monthly_fixed_cost = a.number("monthlyFixedCost");
                     if (a.failed()) return a.failure_answer();
                     auto db = st.lock();
                     return to_answer(save_cost_setting(*db, c));
                   }});
  table.push_back({"profit_recalc", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto start = a.text("start");
                     auto end = a.text("end");
                     if (a.failed()) return a.failure_answer();
                     // No lock is taken here because profit_recalc locks DbState itself. On
                     // success the answer is the number of orders written.
                     return to_answer(profit_recalc(st, start, end));
                   }});
}

}  // namespace velmora
