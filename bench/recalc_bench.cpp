// Full profit recalculation on generated databases of 10k and 100k orders
// (100 dishes, 2 items per order, a few fixed and periodic costs, orders over
// one year on five platforms), printing orders per second and how the 100k
// run compares with the 10k run.
//
//   make bench        (or build with -DVELMORA_BENCH=ON and run build-bench/recalc_bench)
//
// The databases are made at run time in a temporary folder and removed after.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/app.h"
#include "profit/recalc.h"
#include "util/calendar.h"
#include "util/time.h"

namespace velmora {
namespace {

// Seeding the generator with the order count makes the same build draw the same random values on
// each run, so timings from separate runs compare like with like.
std::unique_ptr<BenchDb> make_db(int orders) {
  auto b = make_bench_db("recalc-bench-" + std::to_string(orders));

  std::mt19937_64 rng(static_cast<unsigned>(orders));
  // Returns 0 to n - 1, so n must be above zero. It holds rng by reference, so the helpers that
  // receive it draw from the same sequence.
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* kPlatforms[] = {"meituan", "eleme", "jd", "wechat", "douyin"};
  // pick(10) chooses evenly among ten entries, giving about 80% completed, 10% refunded and 10%
  // cancelled orders.
  static const char* kStatus[] = {"completed", "completed", "completed", "completed", "completed",
                                  "completed", "completed", "completed", "refunded",  "cancelled"};

  auto db = b->state().lock();
  // One transaction spans all the inserts; without it SQLite would commit every row separately and
  // setup would take far longer.
  check(db->exec("BEGIN"));
  {
    insert_bench_dishes(*db, 100, pick);
    // The periods differ on purpose from the order year: the wages start in June and one custom
    // cost covers March alone, so some orders fall outside them.
    check(db->exec(
        "INSERT INTO fixed_costs (cost_type, name, amount, period_type, start_date, end_date, created_at) VALUES "
        "('rent','房租',120000,'year','2023-01-01',NULL,0),"
        "('utility','水电',3000,'month','2023-01-01',NULL,0),"
        "('labor','工资',45000,'quarter','2023-06-01','2024-06-30',0);"
        "INSERT INTO custom_period_costs (name, amount, start_date, end_date, created_at) VALUES "
        "('地推',2000,'2023-03-01','2023-03-31',0),('损耗',500,'2023-09-01',NULL,0);"));

    auto ins = db->prepare(
        "INSERT INTO profit_orders (platform, order_id_platform, order_time, order_amount, merchant_revenue, "
        "platform_fee, delivery_fee, packing_fee, discount_amount, marketing_fee, order_status, items_json, batch_id) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,1)");
    if (!ins) throw std::runtime_error("prepare failed");
    for (int i = 0; i < orders; ++i) {
      // Offsets 0 to 364 from 1 January reach 31 December 2023 and never leave that year.
      const std::string day = format_iso_date(add_days({2023, 1, 1}, pick(365)));
      char clock[16];
      std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", 10 + pick(12), pick(60), pick(60));
      const std::string items = bench_items_json(100, pick);
      // Revenue runs from 20.00 to 99.99. A revenue of 40 gives an order amount of 50 and a
      // platform fee of 7.20.
      const double revenue = 20.0 + pick(8000) / 100.0;
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      ins->reset();
      ins->bind(1, kPlatforms[pick(5)])
          .bind(2, "NO" + std::to_string(1'000'000'000LL + i))
          .bind(3, day + clock)
          .bind(4, revenue * 1.25)
          .bind(5, revenue)
          .bind(6, revenue * 0.18)
          .bind(7, pick(600) / 100.0)
          .bind(8, 1.0)
          .bind(9, pick(3) == 0 ? pick(800) / 100.0 : 0.0)
          .bind(10, pick(4) == 0 ? pick(500) / 100.0 : 0.0)
          .bind(11, kStatus[pick(10)])
          .bind(12, items);
      check(ins->run());
    }
  }
  check(db->exec("COMMIT"));
  return b;
}

// Returns the best of `runs` full recalculations, in seconds, and the count.
std::pair<double, std::int64_t> time_recalc(BenchDb& b, int runs) {
  double best = 1e9;
  std::int64_t written = 0;
  for (int r = 0; r < runs; ++r) {
    // The lock is taken before the clock starts, so waiting for it is not timed.
    auto db = b.state().lock();
    const auto t0 = std::chrono::steady_clock::now();
    auto n = recalc_all_orders(*db);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!n) throw std::runtime_error(n.error().text_form());
    written = *n;
    // The minimum is kept because other load on the machine can only lengthen a run.
    best = std::min(best, s);
  }
  return {best, written};
}

int run_bench() {
  set_clock_for_tests(1'700'000'000);
  std::printf("%-8s %10s %10s %12s %14s\n", "orders", "written", "best ms", "orders/s", "written/s");
  double t10 = 0, t100 = 0;
  for (int orders : {10'000, 100'000}) {
    auto b = make_db(orders);
    auto [secs, written] = time_recalc(*b, orders == 10'000 ? 5 : 3);
    // The two rates differ in their numerator: orders generated, and the count that the
    // recalculation returned.
    std::printf("%-8d %10lld %10.1f %12.0f %14.0f\n", orders, static_cast<long long>(written), secs * 1000,
                orders / secs, written / secs);
    (orders == 10'000 ? t10 : t100) = secs;
  }
  // Linear growth would give 10, so the goal allows 20% more: 50 ms and 550 ms give 11.00.
  std::printf("100k / 10k time: %.2f (goal: at most 12)\n", t100 / t10);
  return 0;
}

}  // namespace
}  // namespace velmora

int main() {
  try {
    return velmora::run_bench();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "recalc_bench: %s\n", e.what());
    return 1;
  }
}
