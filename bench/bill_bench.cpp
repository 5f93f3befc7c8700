// Bill import on generated meituan bills of 10k and 50k rows, as CSV (times
// as "2024/3/7 12:5" texts, amounts with "¥") and as .xlsx (shared strings,
// numbers, a date-time cell for the order time): the parse alone, the
// preview, and the confirm, whole and as its parts: the parse, the insert
// loop, the recalculation and the commit; beside them, plain SQLite doing the
// confirm's writes alone. Rows per second and peak memory (maximum resident set).
//
//   make bench        (or build with -DVELMORA_BENCH=ON and run build-bench/bill_bench)
//
// Each case runs in a child process of its own, so that its peak memory is
// its own. Bills and databases are made at run time in a temporary folder
// and removed after.
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "child_run.h"
#include "core/app.h"
#include "db/connection.h"
#include "profit/bill_import.h"
#include "profit/bill_parser.h"
#include "profit/recalc.h"
#include "startup.h"
#include "xlsx_writer.h"

namespace velmora {
namespace {

const char* kItems[] = {"宫保鸡丁x2，米饭*1，可乐 x 3", "鱼香肉丝×1，米饭x2", "酸菜鱼（大份）x1，米饭x3，雪碧x1",
                        "麻婆豆腐x1", "红烧牛肉面x2，卤蛋x2"};

std::string order_id(int i) { return std::to_string(1000000000000000000LL + i); }
const char* status_of(int i) { return i % 50 == 0 ? "已退款" : i % 97 == 0 ? "已取消" : "已完成"; }

void write_csv(const std::filesystem::path& path, int rows) {
  std::ofstream out(path, std::ios::binary);
  out << "订单号,下单时间,订单原价,商家实收,配送费,打包费,订单状态,商品\n";
  for (int i = 0; i < rows; ++i) {
    out << order_id(i) << ",2024/" << (1 + i % 12) << "/" << (1 + i % 28) << " 12:" << (i % 60) << ",¥" << (20 + i % 50)
        << ".50," << (15 + i % 40) << ",3,1," << status_of(i) << ",\"" << kItems[i % 5] << "\"\n";
  }
}

// The same bill as write_csv as an exporter writes it: texts as shared
// strings, amounts as numbers, the order time as a date-time cell.
void write_xlsx(const std::filesystem::path& path, int rows) {
  BenchWorkbook book('H', rows + 1);
  std::string& sheet = book.sheet;
  auto add_string = [&](const std::string& s) { return book.add_string(s); };
  const char cols[] = "ABCDEFGH";
  auto text_cell = [&](char col, const std::string& r, int sst) {
    sheet += std::string("<c r=\"") + col + r + "\" t=\"s\"><v>" + std::to_string(sst) + "</v></c>";
  };
  auto number_cell = [&](char col, const std::string& r, const std::string& v, const char* style = nullptr) {
    sheet += std::string("<c r=\"") + col + r + "\"" + (style ? std::string(" s=\"") + style + "\"" : "") + "><v>" + v +
             "</v></c>";
  };
  const char* headers[] = {"订单号", "下单时间", "订单原价", "商家实收", "配送费", "打包费", "订单状态", "商品"};
  sheet += R"(<row r="1">)";
  for (int c = 0; c < 8; ++c) text_cell(cols[c], "1", add_string(headers[c]));
  sheet += "</row>";
  const int statuses[] = {add_string("已完成"), add_string("已退款"), add_string("已取消")};
  int items[5];
  for (int k = 0; k < 5; ++k) items[k] = add_string(kItems[k]);
  for (int i = 0; i < rows; ++i) {
    const std::string r = std::to_string(i + 2);
    sheet += "<row r=\"" + r + "\">";
    text_cell('A', r, add_string(order_id(i)));
    // 45292 is 2024-01-01; the fraction is 12:00 plus i % 60 minutes.
    number_cell('B', r, std::to_string(45292 + i % 366) + "." + std::to_string(500000 + (i % 60) * 694), "1");
    number_cell('C', r, std::to_string(20 + i % 50) + ".5");
    number_cell('D', r, std::to_string(15 + i % 40));
    number_cell('E', r, "3");
    number_cell('F', r, "1");
    text_cell('G', r, statuses[i % 50 == 0 ? 1 : i % 97 == 0 ? 2 : 0]);
    text_cell('H', r, items[i % 5]);
    sheet += "</row>";
  }
  book.write(path, "订单明细");
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The timings one case reports; unused slots stay 0.
using Times = std::array<double, 5>;

using Figure = ChildRun<Times>;

std::unique_ptr<App> fresh_app(const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto app = std::make_unique<App>(
      generate_context(), [](std::string_view, const std::string&) {}, [](std::function<void()> task) { task(); });
  if (!init_database(*app)) throw std::runtime_error("init failed");
  return app;
}

const BillOptions kOptions{"meituan", std::nullopt, std::nullopt};

constexpr int kRuns = 5;  // each figure is the best of this many runs

void keep_best(double& best, double t) { best = best == 0 ? t : std::min(best, t); }

// t[0]: the parse.
bool parse_case(const std::filesystem::path& bill, int rows, Times& t) {
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    auto parsed = BillParser::parse(bill, kOptions);
    keep_best(t[0], seconds_since(t0));
    if (!parsed) throw std::runtime_error(parsed.error().message);
    if (static_cast<int>(parsed->rows.size()) != rows) return false;
  }
  return true;
}

// t[0]: the preview on a fresh database.
bool preview_case(const std::filesystem::path& bill, const std::filesystem::path& data, int rows, Times& t) {
  auto app = fresh_app(data);
  BillImportArgs args{std::string("meituan"), bill.string(), std::nullopt, std::nullopt};
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    auto out = profit_import_preview(*app->db_state(), args);
    keep_best(t[0], seconds_since(t0));
    if (!out) throw std::runtime_error(out.error().message);
    if ((*out)["total_rows"].get<int>() != rows) return false;
  }
  return true;
}

// t[0]: the confirm (profit_import_confirm) on a fresh database; then its
// parts on another fresh database, one after the other as the confirm runs
// them: t[1] the parse, then in one transaction t[2] the insert loop
// (store_bill) and t[3] the recalculation, and t[4] the commit. Each the
// best of kRuns runs, each run on databases of its own.
bool confirm_case(const std::filesystem::path& bill, const std::filesystem::path& data, int rows, Times& t) {
  for (int run = 0; run < kRuns; ++run) {
    {
      auto app = fresh_app(data / ("whole" + std::to_string(run)));
      BillImportArgs args{std::string("meituan"), bill.string(), std::nullopt, std::nullopt};
      auto t0 = std::chrono::steady_clock::now();
      auto out = profit_import_confirm(*app->db_state(), args);
      keep_best(t[0], seconds_since(t0));
      if (!out) throw std::runtime_error(out.error().message);
      if ((*out)["success_rows"].get<int>() != rows) return false;
    }
    auto app = fresh_app(data / ("parts" + std::to_string(run)));
    auto t0 = std::chrono::steady_clock::now();
    auto parsed = BillParser::parse(bill, kOptions);
    keep_best(t[1], seconds_since(t0));
    if (!parsed) throw std::runtime_error(parsed.error().message);
    auto db = app->db_state()->lock();
    const WiderPageCache wide_cache(*db);
    auto tx = Transaction::begin(*db);
    if (!tx) throw std::runtime_error(tx.error().message);
    t0 = std::chrono::steady_clock::now();
    auto stored = store_bill(*db, *parsed, bill.filename().string());
    keep_best(t[2], seconds_since(t0));
    if (!stored) throw std::runtime_error(stored.error().message);
    if (stored->success != rows) return false;
    t0 = std::chrono::steady_clock::now();
    if (!recalc_all_orders(*db)) throw std::runtime_error("recalculation failed");
    keep_best(t[3], seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    if (!tx->commit()) throw std::runtime_error("commit failed");
    keep_best(t[4], seconds_since(t0));
  }
  return true;
}

// t[0]: a floor for the confirm's database work: the same rows through the
// same insert statement (item lists written beforehand), then every row
// rewritten by id with nine values, and one commit, with none of the
// recalculation's reading and arithmetic. Best of kRuns, fresh databases.
bool floor_case(const std::filesystem::path& bill, const std::filesystem::path& data, int rows, Times& t) {
  auto parsed = BillParser::parse(bill, kOptions);
  if (!parsed) throw std::runtime_error(parsed.error().message);
  std::vector<std::string> items;
  for (const auto& r : parsed->rows) items.push_back(bill_items_json(r.items));
  for (int run = 0; run < kRuns; ++run) {
    auto app = fresh_app(data / ("floor" + std::to_string(run)));
    auto db = app->db_state()->lock();
    const WiderPageCache wide_cache(*db);
    auto t0 = std::chrono::steady_clock::now();
    auto tx = Transaction::begin(*db);
    auto ins = db->prepare(
        "INSERT INTO profit_orders (platform, order_id_platform, order_time, order_amount, merchant_revenue, "
        "platform_fee, delivery_fee, packing_fee, discount_amount, marketing_fee, refund_amount, order_status, "
        "items_json, batch_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) "
        "ON CONFLICT(platform, order_id_platform) DO NOTHING");
    if (!tx || !ins) throw std::runtime_error("floor: prepare failed");
    for (std::size_t i = 0; i < parsed->rows.size(); ++i) {
      const auto& r = parsed->rows[i];
      ins->reset();
      ins->bind_unowned(1, r.platform).bind_unowned(2, r.order_id).bind_unowned(3, r.order_time);
      ins->bind(4, r.order_amount).bind(5, r.merchant_revenue).bind(6, r.platform_fee).bind(7, r.delivery_fee);
      ins->bind(8, r.packing_fee).bind(9, r.discount_amount).bind(10, r.marketing_fee).bind(11, r.refund_amount);
      ins->bind_unowned(12, r.order_status).bind_unowned(13, items[i]).bind(14, 1);
      if (!ins->run()) throw std::runtime_error("floor: insert failed");
    }
    auto scan = db->prepare("SELECT id, merchant_revenue FROM profit_orders");
    auto upd = db->prepare(
        "UPDATE profit_orders SET material_cost=?, delivery_cost=?, marketing_cost=?, gross_profit=?, "
        "gross_margin=?, fixed_allocation=?, net_profit=?, recalculated_at=?, marketing_estimated=? WHERE id=?");
    if (!scan || !upd) throw std::runtime_error("floor: prepare failed");
    auto walked = scan->for_each_row([&](Statement& row) -> Result<void> {
      ASSIGN_OR_RETURN(auto id, row.int64(0));
      ASSIGN_OR_RETURN(double revenue, row.real(1));
      upd->reset();
      upd->bind(1, revenue * 0.31).bind(2, 3.0).bind(3, revenue * 0.03).bind(4, revenue * 0.6);
      upd->bind(5, 0.6).bind(6, 1.25).bind(7, revenue * 0.6 - 1.25).bind(8, std::int64_t{1700000000});
      upd->bind(9, std::int64_t{1}).bind(10, id);
      return upd->run();
    });
    if (!walked || !tx->commit()) throw std::runtime_error("floor: write failed");
    keep_best(t[0], seconds_since(t0));
  }
  return rows > 0;
}

}  // namespace
}  // namespace velmora

int main() {
  using namespace velmora;
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-bill-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const int sizes[] = {10'000, 50'000};
  const char* formats[] = {"csv", "xlsx"};
  // [format][size]; same_parse_s is the parse timed in the confirm's own child, beside its parts.
  double parse_s[2][2] = {}, preview_s[2][2] = {}, confirm_s[2][2] = {}, work_s[2][2] = {}, same_parse_s[2][2] = {};
  Figure floor_s;  // the database work's floor, CSV 50k
  bool all_ok = true;
  std::printf("%-22s %9s %10s %9s   %s\n", "case", "seconds", "rows/s", "peak MiB", "parts");
  for (int k = 0; k < 2; ++k) {
    const int rows = sizes[k];
    for (int f = 0; f < 2; ++f) {
      const auto bill = dir / ("bill_" + std::to_string(rows) + "." + formats[f]);
      if (f == 0)
        write_csv(bill, rows);
      else
        write_xlsx(bill, rows);
      const std::string tag = std::string(formats[f]) + " " + std::to_string(rows);
      const auto data = dir / ("data-" + std::to_string(f) + "-" + std::to_string(rows));
      auto line = [&](const std::string& what, const Figure& fig, const std::string& parts) {
        all_ok &= fig.ok;
        std::printf("%-22s %9.3f %10.0f %9.1f   %s%s\n", (what + " " + tag).c_str(), fig.value[0], rows / fig.value[0],
                    fig.peak_kb / 1024.0, parts.c_str(), fig.ok ? "" : "  FAILED");
      };
      Figure parse = run_in_child<Times>([&](Times& t) { return parse_case(bill, rows, t); });
      line("parse", parse, "");
      Figure preview = run_in_child<Times>([&](Times& t) { return preview_case(bill, data / "p", rows, t); });
      line("preview", preview, "");
      Figure confirm = run_in_child<Times>([&](Times& t) { return confirm_case(bill, data / "c", rows, t); });
      char parts[200];
      std::snprintf(parts, sizeof parts,
                    "parse %.3f + insert loop %.3f (%.0f rows/s) + recalculation %.3f + commit %.3f", confirm.value[1],
                    confirm.value[2], rows / confirm.value[2], confirm.value[3], confirm.value[4]);
      line("confirm", confirm, parts);
      parse_s[f][k] = parse.value[0];
      preview_s[f][k] = preview.value[0];
      confirm_s[f][k] = confirm.value[0];
      work_s[f][k] = confirm.value[2] + confirm.value[3] + confirm.value[4];
      same_parse_s[f][k] = confirm.value[1];
      if (f == 0 && k == 1) {
        floor_s = run_in_child<Times>([&](Times& t) { return floor_case(bill, data / "f", rows, t); });
        line("plain SQLite", floor_s, "");
      }
    }
  }
  for (int f = 0; f < 2; ++f) {
    std::printf("%s 50k/10k time: parse %.2f, preview %.2f, confirm %.2f (goal: at most 6)\n", formats[f],
                parse_s[f][1] / parse_s[f][0], preview_s[f][1] / preview_s[f][0], confirm_s[f][1] / confirm_s[f][0]);
    std::printf(
        "%s 50k confirm (insert loop + recalculation + commit) / 50k parse: %.2f against the parse case, %.2f against "
        "the parse timed beside the parts (goal: at most 5)\n",
        formats[f], work_s[f][1] / parse_s[f][1], work_s[f][1] / same_parse_s[f][1]);
  }
  std::printf("csv 50k confirm (insert loop + recalculation + commit) / plain SQLite's same writes: %.2f\n",
              work_s[0][1] / floor_s.value[0]);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return all_ok ? 0 : 1;
}
