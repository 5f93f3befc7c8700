/*
 * Turns the results of the profit reports into JSON and registers the commands that answer with
 * them. A handler reads its arguments, checks once that they were readable, locks the state,
 * computes the report and passes the struct through one of the value builders below to
 * answer_json. The builders are pure conversions: figures arrive already derived, and nothing is
 * rounded or recomputed here. The export and the photo reading differ, since both can answer an
 * error, and the photo reading runs as a coroutine that takes no lock in its handler.
 */
#include "profit/report_commands.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include "core/args.h"
#include "core/command_table.h"
#include "profit/dish_cost_photos.h"
#include "profit/reports.h"
#include "util/json.h"

namespace velmora {

namespace {

// Serves the dish statistics command as well as the top and bottom lists of the other reports
// through dish_list_value, so a changed key changes all of those answers. The ratios stay
// fractions: a refund rate of one order in four goes out as 0.25.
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
  // The key is present even without advice, as null. Both arms are wrapped in Json because the
  // conditional operator needs one common type.
  o["reason"] = d.reason ? Json(*d.reason) : Json(nullptr);
  return o;
}

// Keeps the order of the list, so any sorting or cutting must happen before the call. An empty
// list gives [] because the array is created explicitly.
Json dish_list_value(const std::vector<DishStat>& list) {
  Json arr = Json::array();
  for (const auto& d : list) arr.push_back(dish_stat_value(d));
  return arr;
}

// Shared by the activity command and the overview's advice list, which keeps the two in the same
// shape.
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
  // Null stands for a query over every platform, matching the optional argument of profit_query.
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
  // Starting from an explicit array matters for an empty breakdown: a default Json value would
  // stay null if nothing were pushed.
  Json costs = Json::array();
  // Each cost is a two-element array, name first and amount second, not an object keyed by name.
  // The order of the breakdown thus survives, and so would two entries of the same name.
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
    platforms.push_back(std::move(row));
  }
  o["platforms"] = std::move(platforms);
  o["ai_sentence"] = v.ai_sentence;
  return o;
}

// The difference is settlement minus reversed revenue, and its rate is a fraction of the
// settlement. With 1000 settled and 950 reversed, diff is 50 and diff_rate 0.05, which is not
// below 0.02, so accurate is false.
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

}  // namespace

// Finds the folder before taking the lock, so a missing temporary folder is answered without
// touching the database. The lock is then held until the export has returned.
Result<std::string> profit_export(DbState& state, std::string_view start, std::string_view end) {
  std::error_code ec;
  // With the error_code overload a missing folder is reported through ec instead of an exception,
  // so ec must be checked before dir is used.
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(AppError::io_error("写入文件失败：找不到临时文件夹：" + ec.message()));
  auto db = state.lock();
  return export_profit_csv(*db, start, end, dir.string());
}

// Every handler reads all its arguments first and asks failed() once afterwards. That check has to
// stay ahead of the lock and of any use of the values.
void register_profit_report_commands(CommandList& table) {
  table.push_back({"profit_export", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto start = a.text("start");
                     auto end = a.text("end");
                     (void)a.text("format");  // always CSV
                     // The format's value is dropped, but it is read before this check like the
                     // others.
                     if (a.failed()) return a.failure_answer();
                     return to_answer(profit_export(st, start, end));
                   }});
  table.push_back({"profit_query", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto start = a.text("start");
                     auto end = a.text("end");
                     auto platform = a.opt_text("platform");
                     if (a.failed()) return a.failure_answer();
                     auto db = st.lock();
                     // The local db lives until the answer has been built, so the lock covers the
                     // conversion to JSON too.
                     return answer_json(summary_value(profit_query_report(*db, start, end, platform)));
                   }});
  table.push_back({"profit_overview", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto period = a.text("period");
                     if (a.failed()) return a.failure_answer();
                     auto db = st.lock();
                     return answer_json(overview_value(profit_overview_report(*db, period)));
                   }});
  table.push_back({"profit_dish_stats", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto start = a.text("start");
                     auto end = a.text("end");
                     if (a.failed()) return a.failure_answer();
                     auto db = st.lock();
                     // The dishes come out of a hash map unsorted, so this array has no meaningful
                     // order, unlike the period query's top_dishes, which are sorted by gross
                     // profit and cut to three.
                     return answer_json(dish_list_value(compute_dish_stats(*db, start, end)));
                   }});
  table.push_back({"profit_activity_eval", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto platform = a.text("platform");
                     auto start = a.text("start");
                     auto end = a.text("end");
                     if (a.failed()) return a.failure_answer();
                     auto db = st.lock();
                     // The period is compared with one ending the day before start. Averages of
                     // 8.0 now and 6.5 before give a diff of 1.5, and a diff of zero or more
                     // yields the favourable verdict.
                     return answer_json(activity_value(evaluate_activity(*db, platform, start, end)));
                   }});
  table.push_back({"profit_settlement_calibrate", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto platform = a.text("platform");
                     auto start = a.text("start");
                     auto end = a.text("end");
                     auto settlement = a.number("settlementRevenue");
                     if (a.failed()) return a.failure_answer();
                     auto db = st.lock();
                     return answer_json(settlement_value(settlement_calibrate(*db, platform, start, end, settlement)));
                   }});
  // The coroutine goes in the slot after the plain handler, which is null here. The image and
  // photo type are locals of the coroutine, so they stay alive across the co_await. The state
  // itself is passed on instead of a locked connection, so this handler does not hold the lock
  // while suspended.
  table.push_back({"profit_recognize_dish_cost", RunOn::Task, nullptr, [](Args& a) -> Task<Answer> {
                     auto& st = a.state();
                     auto image = a.text("imageB64");
                     auto photo_type = a.text("photoType");
                     if (a.failed()) co_return a.failure_answer();
                     auto r = co_await recognize_dish_cost(st, image, photo_type);
                     co_return r ? answer_json(recognized_value(*r)) : answer_error(r.error());
                   }});
}

}  // namespace velmora
