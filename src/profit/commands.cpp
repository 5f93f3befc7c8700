// The profit area's commands: the dish list, the fixed costs, the cost
// settings and the recalculation; the reports, the CSV export and the
// dish-cost reading from a photo; the bill import, its batches, the saved
// field maps and the platform renames. Each row reads the command's
// arguments; its body locks DbState only around the statements it runs.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/args.h"
#include "core/command_rows.h"
#include "core/command_table.h"
#include "profit/bill_import.h"
#include "profit/cost_store.h"
#include "profit/costs.h"
#include "profit/dish_cost_photos.h"
#include "profit/dish_store.h"
#include "profit/overview_report.h"
#include "profit/platform_maps.h"
#include "profit/profit_csv_export.h"
#include "profit/recalc.h"
#include "profit/reports.h"
#include "profit/unrecorded_dishes.h"
#include "util/json.h"

namespace velmora {

namespace {

using OptText = std::optional<std::string>;

// ---------------------------------------------------------------- answers

Json dish_value(const Dish& d) {
  // Keys are snake_case here, while the command rows at the end of this file read camelCase
  // arguments. A caller therefore reads material_cost but sends materialCost, and renaming a key
  // on either side breaks that caller.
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

// Row converter that list_fixed_answer hands to list_answer. The creation time is absent because
// list_fixed_costs does not select it.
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

// The merchant id and the update time are not read by list_cost_settings, so platform is the only
// identifying key in this row.
Json cost_setting_value(const CostSetting& c) {
  Json o = Json::object();
  o["platform"] = c.platform;
  o["monthly_marketing_fee"] = c.monthly_marketing_fee;
  o["food_cost_rate"] = c.food_cost_rate;
  o["monthly_fixed_cost"] = c.monthly_fixed_cost;
  return o;
}

// Reaches the summary, the overview and the dish statistics through dish_list_value, so a key
// changed here changes all three answers.
Json dish_stat_value(const DishStat& d) {
  Json o = Json::object();
  o["name"] = d.name;
  o["sales"] = d.sales;
  o["revenue"] = d.revenue;
  o["material_cost"] = d.material_cost;
  o["gross_profit"] = d.gross_profit;
  o["per_unit_profit"] = d.per_unit_profit;
  o["avg_price"] = d.avg_price;
  o["material_cost_ratio"] = d.material_cost_ratio;
  o["sales_share"] = d.sales_share;
  o["refund_rate"] = d.refund_rate;
  o["estimated"] = d.estimated;
  // The key stays present as null when there is no reason. Both branches are spelled as Json
  // because the conditional needs one common type.
  o["reason"] = d.reason ? Json(*d.reason) : Json(nullptr);
  return o;
}

// Keeps the order of the given list, so any ranking has to be done by the report that built it. An
// empty list gives [] and not null.
Json dish_list_value(const std::vector<DishStat>& list) {
  Json arr = Json::array();
  for (const auto& d : list) arr.push_back(dish_stat_value(d));
  return arr;
}

// Serves both the single evaluation in activity_answer and each entry of activity_advice in the
// overview, so the two share one shape.
Json activity_value(const ActivityEvaluation& e) {
  Json o = Json::object();
  o["platform"] = e.platform;
  o["act_avg"] = e.act_avg;
  o["prev_avg"] = e.prev_avg;
  o["diff"] = e.diff;
  o["verdict"] = e.verdict;
  o["text"] = e.text;
  return o;
}

Json summary_value(const ProfitSummary& s) {
  Json o = Json::object();
  o["start"] = s.start;
  o["end"] = s.end;
  // Null when the summary carries no platform; the key itself is never dropped.
  o["platform"] = s.platform ? Json(*s.platform) : Json(nullptr);
  o["order_count"] = s.order_count;
  o["total_revenue"] = s.total_revenue;
  o["total_platform_fee"] = s.total_platform_fee;
  o["total_material"] = s.total_material;
  o["total_delivery"] = s.total_delivery;
  o["total_marketing"] = s.total_marketing;
  o["total_fixed"] = s.total_fixed;
  o["gross_profit"] = s.gross_profit;
  o["net_profit"] = s.net_profit;
  o["refund_rate"] = s.refund_rate;
  o["top_dishes"] = dish_list_value(s.top_dishes);
  return o;
}

Json overview_value(const ProfitOverview& v) {
  Json o = Json::object();
  o["today_net"] = v.today_net;
  o["today_delta"] = v.today_delta;
  o["week_net"] = v.week_net;
  o["month_net"] = v.month_net;
  o["month_delta"] = v.month_delta;
  Json costs = Json::array();
  // Each cost becomes a two-element array and not an object: a pair ("rent", 1200.0) is sent as
  // ["rent",1200.0]. The explicit Json::array states that shape, and the order of the breakdown is
  // kept.
  for (const auto& [name, amount] : v.cost_breakdown) costs.push_back(Json::array({name, amount}));
  o["cost_breakdown"] = std::move(costs);
  o["top_dishes"] = dish_list_value(v.top_dishes);
  o["bottom_dishes"] = dish_list_value(v.bottom_dishes);
  Json advice = Json::array();
  for (const auto& e : v.activity_advice) advice.push_back(activity_value(e));
  o["activity_advice"] = std::move(advice);
  Json platforms = Json::array();
  for (const auto& p : v.platforms) {
    Json row = Json::object();
    row["name"] = p.name;
    row["revenue"] = p.revenue;
    row["gross_profit"] = p.gross_profit;
    row["rate"] = p.rate;
    row["verdict"] = p.verdict;
    row["reason"] = p.reason;
    row["marketing_estimated"] = p.marketing_estimated;
    // Moving hands the finished row over without a copy; row is built afresh on the next pass, so
    // its moved-from state is never read.
    platforms.push_back(std::move(row));
  }
  o["platforms"] = std::move(platforms);
  o["ai_sentence"] = v.ai_sentence;
  return o;
}

// Copies the finished check. The difference, its rate and the accurate flag arrive already
// computed from settlement_calibrate and are not derived again here.
Json settlement_value(const SettlementCheck& c) {
  Json o = Json::object();
  o["platform"] = c.platform;
  o["period_start"] = c.period_start;
  o["period_end"] = c.period_end;
  o["reversed_revenue"] = c.reversed_revenue;
  o["settlement_revenue"] = c.settlement_revenue;
  o["diff"] = c.diff;
  o["diff_rate"] = c.diff_rate;
  o["accurate"] = c.accurate;
  o["reason"] = c.reason;
  return o;
}

// Takes the whole list at once, and its rows carry no id. The three keys match those of
// dish_value, so a recognised dish reads like a stored one.
Json recognized_value(const std::vector<RecognizedDish>& list) {
  Json arr = Json::array();
  for (const auto& d : list) {
    Json o = Json::object();
    o["name"] = d.name;
    o["material_cost"] = d.material_cost;
    o["packing_cost"] = d.packing_cost;
    arr.push_back(std::move(o));
  }
  return arr;
}

// ---------------------------------------------------------------- bodies

Result<void> save_dish_body(DbState& st, const std::string& name, double material, double packing) {
  // The local handle keeps the lock until the return expression has been evaluated, so the
  // statement runs wholly inside it. The other short bodies depend on the same lifetime; using a
  // temporary handle and keeping only the reference would end the hold too early.
  auto db = st.lock();
  return save_dish(*db, name, material, packing);
}

Result<void> update_dish_body(DbState& st, std::int64_t id, const std::string& name, double material, double packing) {
  auto db = st.lock();
  return update_dish(*db, id, name, material, packing);
}

Result<void> delete_dish_body(DbState& st, std::int64_t id) {
  auto db = st.lock();
  return delete_dish(*db, id);
}

Answer list_dishes_answer(DbState& st) {
  // Declared outside the inner block so the rows outlive the lock. The lock ends with that block,
  // and the JSON is built afterwards without holding up other users of the state. The Result goes
  // on whole, so a failed read reaches list_answer as an error and not as an empty list.
  Result<std::vector<Dish>> rows;
  {
    auto db = st.lock();
    rows = list_dishes(*db);
  }
  return list_answer(rows, dish_value);
}

Answer unrecorded_dishes_answer(DbState& st) {
  Result<std::vector<std::string>> names;
  {
    auto db = st.lock();
    names = unrecorded_dishes(*db);
  }
  // The names are plain strings, so the converter only wraps each one as a JSON string; the answer
  // is a flat array without keys.
  return list_answer(names, [](const std::string& n) { return Json(n); });
}

Result<void> save_fixed_body(DbState& st, const std::string& cost_type, const std::string& name, double amount,
                             const std::string& period, const std::string& start) {
  auto db = st.lock();
  return save_fixed_cost(*db, cost_type, name, amount, period, start);
}

Answer list_fixed_answer(DbState& st) {
  Result<std::vector<FixedCost>> rows;
  {
    auto db = st.lock();
    rows = list_fixed_costs(*db);
  }
  return list_answer(rows, fixed_cost_value);
}

Result<void> delete_fixed_body(DbState& st, std::int64_t id) {
  auto db = st.lock();
  return delete_fixed_cost(*db, id);
}

Answer cost_settings_answer(DbState& st) {
  Result<std::vector<CostSetting>> rows;
  {
    auto db = st.lock();
    rows = list_cost_settings(*db);
  }
  return list_answer(rows, cost_setting_value);
}

Result<void> save_cost_setting_body(DbState& st, const std::string& platform, double marketing_fee,
                                    double food_cost_rate, double fixed_cost) {
  // Filled by field name because the three numbers are all doubles and a swapped pair would
  // compile unnoticed. The lock is taken only after the setting is complete.
  CostSetting c;
  c.platform = platform;
  c.monthly_marketing_fee = marketing_fee;
  c.food_cost_rate = food_cost_rate;
  c.monthly_fixed_cost = fixed_cost;
  auto db = st.lock();
  return save_cost_setting(*db, c);
}

// Recalculates [start, end] under the lock and returns the number of orders
// written.
Result<std::int64_t> recalc_body(DbState& st, const std::string& start, const std::string& end) {
  auto db = st.lock();
  return ProfitRecalc::run(*db, start, end);
}

// Writes the CSV into the user's temporary folder and returns its path. The
// format argument is read but the export is always CSV.
Result<std::string> export_body(DbState& st, const std::string& start, const std::string& end,
                                const std::string& /*format*/) {
  // The error_code overload reports a missing temporary folder through ec instead of throwing, and
  // the failure becomes an ordinary error result. This happens before the lock is taken, so a
  // failing lookup never touches the database.
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(AppError::io_error("写入文件失败：找不到临时文件夹：" + ec.message()));
  // Held until export_profit_csv returns, so other users of the state wait for the whole export.
  auto db = st.lock();
  return export_profit_csv(*db, start, end, dir.string());
}

Answer query_answer(DbState& st, const std::string& start, const std::string& end, const OptText& platform) {
  // Unlike the list answers, the report bodies hold the lock while the JSON is built too, since
  // the whole expression is evaluated before db goes out of scope. The report is a plain value, so
  // there is no error branch here.
  auto db = st.lock();
  return answer_json(summary_value(profit_query_report(*db, start, end, platform)));
}

Answer overview_answer(DbState& st, const std::string& period) {
  auto db = st.lock();
  return answer_json(overview_value(profit_overview_report(*db, period)));
}

Answer dish_stats_answer(DbState& st, const std::string& start, const std::string& end) {
  auto db = st.lock();
  return answer_json(dish_list_value(compute_dish_stats(*db, start, end)));
}

// The platform comes before the dates here, but after them in query_answer. All of these are text,
// so check the order whenever a call is copied from one to the other.
Answer activity_answer(DbState& st, const std::string& platform, const std::string& start, const std::string& end) {
  auto db = st.lock();
  return answer_json(activity_value(evaluate_activity(*db, platform, start, end)));
}

Answer settlement_answer(DbState& st, const std::string& platform, const std::string& start, const std::string& end,
                         double settlement) {
  auto db = st.lock();
  return answer_json(settlement_value(settlement_calibrate(*db, platform, start, end, settlement)));
}

// The texts are taken by value, unlike in the other bodies, because a coroutine can be suspended
// after its caller's arguments are gone; the copies live in its frame. DbState stays a reference
// and must outlive the task. No lock is taken here, so this body holds none across the co_await.
Task<Answer> recognize_dish_cost_answer(DbState& st, std::string image, std::string photo_type) {
  auto r = co_await recognize_dish_cost(st, image, photo_type);
  co_return r ? answer_json(recognized_value(*r)) : answer_error(r.error());
}

Result<Json> import_preview_body(DbState& st, const OptText& platform, const std::string& file_path,
                                 const std::optional<TextPairs>& field_map, const OptText& doc_type) {
  // BillImportArgs is filled by position: platform, file path, field map, document type. No lock
  // is taken here because profit_import_preview locks the state itself.
  return profit_import_preview(st, BillImportArgs{platform, file_path, field_map, doc_type});
}

// The platform is a plain string here but optional in the preview. Wrapping it always yields a set
// optional, so an empty text still counts as given and does not become nullopt.
Result<Json> import_confirm_body(DbState& st, const std::string& platform, const std::string& file_path,
                                 const std::optional<TextPairs>& field_map, const OptText& doc_type) {
  return profit_import_confirm(st, BillImportArgs{platform, file_path, field_map, doc_type});
}

}  // namespace

// Each row pairs a command name with its body and lists one source per body parameter, in the same
// order: state_arg for DbState, then one arg per value. Order matters more than the key: swapping
// materialCost and packingCost would still compile, since both are doubles, and would store the
// costs the wrong way round.
void register_profit_commands(CommandList& table) {
  table.push_back(command("profit_save_dish", save_dish_body, state_arg, arg<std::string>("name"),
                          arg<double>("materialCost"), arg<double>("packingCost")));
  table.push_back(command("profit_update_dish", update_dish_body, state_arg, arg<std::int64_t>("id"),
                          arg<std::string>("name"), arg<double>("materialCost"), arg<double>("packingCost")));
  table.push_back(command("profit_delete_dish", delete_dish_body, state_arg, arg<std::int64_t>("id")));
  table.push_back(command("profit_list_dishes", list_dishes_answer, state_arg));
  table.push_back(command("profit_unrecorded_dishes", unrecorded_dishes_answer, state_arg));
  table.push_back(command("profit_save_fixed", save_fixed_body, state_arg, arg<std::string>("costType"),
                          arg<std::string>("name"), arg<double>("amount"), arg<std::string>("periodType"),
                          arg<std::string>("startDate")));
  table.push_back(command("profit_list_fixed", list_fixed_answer, state_arg));
  table.push_back(command("profit_delete_fixed", delete_fixed_body, state_arg, arg<std::int64_t>("id")));
  table.push_back(command("profit_get_cost_settings", cost_settings_answer, state_arg));
  table.push_back(command("profit_save_cost_setting", save_cost_setting_body, state_arg, arg<std::string>("platform"),
                          arg<double>("monthlyMarketingFee"), arg<double>("foodCostRate"),
                          arg<double>("monthlyFixedCost")));
  // Both ends of the range are passed on as text without a check here; the answer is the count
  // from recalc_body.
  table.push_back(command("profit_recalc", recalc_body, state_arg, arg<std::string>("start"), arg<std::string>("end")));
}

void register_profit_report_commands(CommandList& table) {
  // The format entry has to stay as long as export_body has a third text parameter, even though
  // its value is ignored.
  table.push_back(command("profit_export", export_body, state_arg, arg<std::string>("start"), arg<std::string>("end"),
                          arg<std::string>("format")));
  table.push_back(command("profit_query", query_answer, state_arg, arg<std::string>("start"), arg<std::string>("end"),
                          arg<OptText>("platform")));
  table.push_back(command("profit_overview", overview_answer, state_arg, arg<std::string>("period")));
  table.push_back(
      command("profit_dish_stats", dish_stats_answer, state_arg, arg<std::string>("start"), arg<std::string>("end")));
  table.push_back(command("profit_activity_eval", activity_answer, state_arg, arg<std::string>("platform"),
                          arg<std::string>("start"), arg<std::string>("end")));
  table.push_back(command("profit_settlement_calibrate", settlement_answer, state_arg, arg<std::string>("platform"),
                          arg<std::string>("start"), arg<std::string>("end"), arg<double>("settlementRevenue")));
  // Registered with task and not command because its body is a coroutine returning Task<Answer>.
  table.push_back(task("profit_recognize_dish_cost", recognize_dish_cost_answer, state_arg,
                       arg<std::string>("imageB64"), arg<std::string>("photoType")));
}

// The two imports go through local adapters that pack their arguments into BillImportArgs. The
// remaining rows name the profit functions directly, as those already take DbState first and then
// plain values.
void register_profit_bill_commands(CommandList& table) {
  table.push_back(command("profit_import_preview", import_preview_body, state_arg, arg<OptText>("platform"),
                          arg<std::string>("filePath"), arg<std::optional<TextPairs>>("fieldMap"),
                          arg<OptText>("docType")));
  // Same keys as the preview, but platform is read as a required text, matching the parameter of
  // import_confirm_body.
  table.push_back(command("profit_import_confirm", import_confirm_body, state_arg, arg<std::string>("platform"),
                          arg<std::string>("filePath"), arg<std::optional<TextPairs>>("fieldMap"),
                          arg<OptText>("docType")));
  table.push_back(command("profit_list_batches", profit_list_batches, state_arg));
  table.push_back(command("profit_delete_batch", profit_delete_batch, state_arg, arg<std::int64_t>("batchId")));
  table.push_back(command("profit_rename_platform", profit_rename_platform, state_arg, arg<std::string>("from"),
                          arg<std::string>("to")));
  table.push_back(command("profit_load_mapping", profit_load_mapping, state_arg));
  // The key precedes the display name, and both are text, so a swap would compile. The mappings
  // are required here, whereas fieldMap is optional in the imports.
  table.push_back(command("profit_save_platform_map", profit_save_platform_map, state_arg,
                          arg<std::string>("platformKey"), arg<std::string>("platformName"), arg<TextPairs>("mappings"),
                          arg<OptText>("docType")));
  table.push_back(command("profit_list_platform_maps", profit_list_platform_maps, state_arg));
  // The document type goes along with the key because field maps are saved per pair of the two;
  // the key alone does not tell two maps of one platform apart.
  table.push_back(command("profit_delete_platform_map", profit_delete_platform_map, state_arg,
                          arg<std::string>("platformKey"), arg<OptText>("docType")));
}

}  // namespace velmora
