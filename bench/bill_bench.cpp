// Bill import on generated CSV bills of 10k and 50k rows: parse (preview's
// parse), the confirm (insert loop and recalculation), rows per second and
// the process's peak resident memory after each size.
//
//   make bench        (or build with -DVELMORA_BENCH=ON and run build-bench/bill_bench)
//
// Bills and databases are made at run time in a temporary folder and removed after.
#include <sys/resource.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "app.h"
#include "commands/profit_bills.h"
#include "lib.h"
#include "services/bill_parser.h"
#include "services/profit_recalc.h"

namespace velmora {
namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long peak_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Figures {
  double parse = 0, confirm = 0, recalc = 0;
};

Figures run(int rows, const std::filesystem::path& dir) {
  auto bill = dir / ("bill_" + std::to_string(rows) + ".csv");
  {
    std::ofstream out(bill, std::ios::binary);
    out << "订单号,下单时间,订单原价,商家实收,配送费,打包费,订单状态,商品\n";
    for (int i = 0; i < rows; ++i) {
      out << (1000000000000000000LL + i) << ",2024/" << (1 + i % 12) << "/" << (1 + i % 28) << " 12:" << (i % 60)
          << ",¥" << (20 + i % 50) << ".50," << (15 + i % 40) << ",3,1," << (i % 50 == 0 ? "已退款" : "已完成")
          << ",宫保鸡丁x2，米饭*1，可乐 x 3\n";
    }
  }
  Figures f;
  auto t0 = std::chrono::steady_clock::now();
  auto parsed = BillParser::parse(bill, BillOptions{"meituan", std::nullopt, std::nullopt});
  f.parse = seconds_since(t0);
  if (!parsed || static_cast<int>(parsed->rows.size()) != rows) throw std::runtime_error("parse failed");

  auto data = dir / ("data_" + std::to_string(rows));
  std::filesystem::create_directories(data);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto app = std::make_unique<App>(
      generate_context(), [](std::string_view, const std::string&) {}, [](std::function<void()> task) { task(); });
  if (!init_database(*app)) throw std::runtime_error("init failed");
  BillImportArgs args{std::string("meituan"), bill.string(), std::nullopt, std::nullopt};
  t0 = std::chrono::steady_clock::now();
  auto out = profit_import_confirm(*app->db_state(), args);
  f.confirm = seconds_since(t0);
  if (!out) throw std::runtime_error(out.error().text_form());
  {
    auto db = app->db_state()->lock();
    t0 = std::chrono::steady_clock::now();
    (void)recalc_all_orders(*db);
    f.recalc = seconds_since(t0);
  }
  return f;
}

}  // namespace
}  // namespace velmora

int main() {
  using namespace velmora;
  auto dir = std::filesystem::temp_directory_path() / ("velmora-bill-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Figures small, large;
  try {
    for (int n : {10000, 50000}) {
      Figures f = run(n, dir);
      // The confirm includes its parse and its recalculation.
      double insert = f.confirm - f.parse - f.recalc;
      std::printf("csv %6d rows: parse %.3fs (%.0f rows/s), confirm %.3fs = insert loop %.3fs (%.0f rows/s) + "
                  "recalculation %.3fs + parse; peak RSS %ld KB\n",
                  n, f.parse, n / f.parse, f.confirm, insert, n / insert, f.recalc, peak_kb());
      (n == 10000 ? small : large) = f;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bill_bench: %s\n", e.what());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::printf("50k/10k time ratio: parse %.2f, confirm %.2f (goal at most 6)\n", large.parse / small.parse,
              large.confirm / small.confirm);
  std::printf("50k confirm (insert loop + recalculation) / 50k parse: %.2f (goal at most 5)\n",
              (large.confirm - large.parse) / large.parse);
  std::filesystem::remove_all(dir);
  return 0;
}
