// The dashboard overview of the profit pages: today's, the chosen period's
// and this month's net profit with their changes, the period's costs by
// kind, its best and losing dishes, one line per platform, the promotion
// advice of the last seven days and one sentence that sums it up.
//
// It never fails: a statement that fails counts as 0 for its figures. Every
// figure has the very bits of the SQL statement that defines it. The caller
// holds the DbState lock.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "profit/reports.h"

namespace velmora {

struct PlatformSummary {
  std::string name;
  double revenue = 0;
  double gross_profit = 0;
  double rate = 0;
  std::string verdict;
  std::string reason;
  bool marketing_estimated = false;
};

struct ProfitOverview {
  double today_net = 0;
  double today_delta = 0;
  double week_net = 0;  // net profit of the chosen period's range
  double month_net = 0;
  double month_delta = 0;
  std::vector<std::pair<std::string, double>> cost_breakdown;
  std::vector<DishStat> top_dishes;
  std::vector<DishStat> bottom_dishes;
  std::vector<ActivityEvaluation> activity_advice;
  std::vector<PlatformSummary> platforms;
  std::string ai_sentence;
};

// `period`: "week" (the last seven days), "month" (the current month) or
// anything else (today).
ProfitOverview profit_overview_report(Database& db, std::string_view period);

}  // namespace velmora
