// Profit reports on generated databases of 10k and 100k orders with 100 and
// 1,000 dishes (orders over the last year on five platforms, two items each),
// printing milliseconds per call of profit_overview, profit_query and
// profit_dish_stats over the whole year, and each as a multiple of one plain
// full scan of profit_orders (SELECT sum(length(items_json))) timed in the
// same run. Goal: at most 5 scans per report, and linear growth. Times are
// the thread's processor time, best of 40 (10k) or 8 (100k) rounds that
// call each once.
//
//   make bench        (or build with -DVELMORA_BENCH=ON and run build-bench/report_bench)
//
// The databases are made at run time in a temporary folder and removed after.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/app.h"
#include "profit/overview_report.h"
#include "profit/reports.h"
#include "util/calendar.h"
#include "util/time.h"

namespace velmora {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;  // 2023-11-14

std::unique_ptr<BenchDb> make_db(int orders, int dishes) {
  auto b = make_bench_db("report-bench-" + std::to_string(orders) + "-" + std::to_string(dishes));

  std::mt19937_64 rng(static_cast<unsigned>(orders + dishes));
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* kPlatforms[] = {"meituan", "eleme", "jd", "wechat", "douyin"};
  static const char* kStatus[] = {"completed", "completed", "completed", "completed", "completed",
                                  "completed", "completed", "completed", "refunded",  "cancelled"};
  const CivilDate today = local_date_of(kNow);

  auto db = b->state().lock();
  check(db->exec("BEGIN"));
  {
    insert_bench_dishes(*db, dishes, pick);
    auto ins = db->prepare(
        "INSERT INTO profit_orders (platform, order_id_platform, order_time, merchant_revenue, platform_fee, "
        "order_status, items_json, batch_id, material_cost, delivery_cost, marketing_cost, gross_profit, "
        "fixed_allocation, net_profit, marketing_estimated) VALUES (?1,?2,?3,?4,?5,?6,?7,1,?8,?9,?10,?11,?12,?13,?14)");
    if (!ins) throw std::runtime_error("prepare failed");
    for (int i = 0; i < orders; ++i) {
      const std::string day = format_iso_date(add_days(today, -pick(365)));
      char clock[16];
      std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", 10 + pick(12), pick(60), pick(60));
      const std::string items = bench_items_json(dishes, pick);
      const double revenue = 20.0 + pick(8000) / 100.0;
      ins->reset();
      ins->bind(1, kPlatforms[pick(5)])
          .bind(2, "NO" + std::to_string(1'000'000'000LL + i))
          .bind(3, day + clock)
          .bind(4, revenue)
          .bind(5, revenue * 0.18)
          .bind(6, kStatus[pick(10)])
          .bind(7, items)
          .bind(8, revenue * 0.4)
          .bind(9, pick(600) / 100.0)
          .bind(10, revenue * 0.03)
          .bind(11, revenue * 0.6)
          .bind(12, 3.0)
          .bind(13, revenue * 0.3)
          .bind(14, pick(2));
      check(ins->run());
    }
  }
  check(db->exec("COMMIT"));
  return b;
}

// The calling thread's processor time in milliseconds: unlike the wall
// clock it leaves out the time other processes on the machine take.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Returns the best processor time of each function over `runs` rounds, in
// milliseconds. Every round calls each function once, so a spell of load on
// the machine falls on all of them alike.
std::vector<double> best_ms(int runs, const std::vector<std::function<void()>>& fs) {
  std::vector<double> best(fs.size(), 1e18);
  for (int r = 0; r < runs; ++r) {
    for (std::size_t i = 0; i < fs.size(); ++i) {
      const double t0 = thread_cpu_ms();
      fs[i]();
      best[i] = std::min(best[i], thread_cpu_ms() - t0);
    }
  }
  return best;
}

int run_bench() {
  set_clock_for_tests(kNow);
  const std::string end = format_iso_date(local_date_of(kNow));
  const std::string start = format_iso_date(add_days(local_date_of(kNow), -365));
  std::printf("%-7s %-6s %9s | %11s %6s | %11s %6s | %11s %6s\n", "orders", "dishes", "scan ms", "overview ms", "scans",
              "query ms", "scans", "dishes ms", "scans");
  for (int dishes : {100, 1000}) {
    for (int orders : {10'000, 100'000}) {
      auto b = make_db(orders, dishes);
      auto db = b->state().lock();
      const int runs = orders == 10'000 ? 40 : 8;
      double sink = 0;
      const auto t = best_ms(runs, {[&] {
                                      auto st = db->prepare("SELECT sum(length(items_json)) FROM profit_orders");
                                      if (st && *st->step()) sink += *st->real(0);
                                    },
                                    [&] { sink += profit_overview_report(*db, "month").month_net; },
                                    [&] { sink += profit_query_report(*db, start, end, std::nullopt).net_profit; },
                                    [&] { sink += static_cast<double>(compute_dish_stats(*db, start, end).size()); }});
      const double scan = t[0], overview = t[1], query = t[2], stats = t[3];
      std::printf("%-7d %-6d %9.1f | %11.1f %6.2f | %11.1f %6.2f | %11.1f %6.2f%s\n", orders, dishes, scan, overview,
                  overview / scan, query, query / scan, stats, stats / scan, sink == 0.5 ? " " : "");
    }
  }
  return 0;
}

}  // namespace
}  // namespace velmora

int main() {
  try {
    return velmora::run_bench();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "report_bench: %s\n", e.what());
    return 1;
  }
}
