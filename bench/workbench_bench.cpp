// Workbench figures on generated databases of 10k and 100k reviews (about
// 1.5 dimension rows each, created over the last 90 days), beside a plain
// full scan of `reviews` that steps every row and reads the same columns.
//
//   make bench        (or build with -DVELMORA_BENCH=ON and run build-bench/workbench_bench)
//
// Every figure is milliseconds per call. The dashboard window (365 days)
// covers every review, the worst case for its statements.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "core/app.h"
#include "util/time.h"
#include "util/uuid.h"
#include "workbench/dashboard.h"
#include "workbench/review_flow.h"
#include "workbench/review_record.h"
#include "workbench/word_counts.h"

namespace velmora {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kDay = 86400;

std::unique_ptr<BenchDb> make_db(int reviews) {
  auto b = make_bench_db("bench-" + std::to_string(reviews));

  static const char* kPhrases[] = {"味道很好",   "包装有点漏", "送餐太慢了", "服务态度不错", "性价比高",
                                   "米饭太硬",   "汤很鲜",     "下次还来",   "分量足",       "有点咸",
                                   "骑手很准时", "good taste", "辣度刚好",   "凉了",         "五星好评"};
  static const char* kTypes[] = {"好", "中", "差"};
  static const char* kPlatforms[] = {"美团", "淘宝闪购", "大众点评", "抖音外卖", "京东外卖", "其他"};
  static const char* kDims[] = {"口味", "包装", "配送", "服务", "性价比", "环境"};
  static const char* kPolarity[] = {"正", "负", "中"};
  std::mt19937_64 rng(reviews);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  auto db = b->state().lock();
  check(db->exec("BEGIN"));
  auto ins = db->prepare(
      "INSERT INTO reviews (id, customer_name, stars, main_type, sub_type, raw_text, reply_text, platform, status,"
      " first_generated_at, replied_at, model_used, tokens_used, created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
  auto dim = db->prepare("INSERT INTO review_dimensions (id, review_id, dim, polarity, tag) VALUES (?1,?2,?3,?4,?5)");
  if (!ins || !dim) throw std::runtime_error("prepare failed");
  int dim_id = 0;
  for (int i = 0; i < reviews; ++i) {
    const std::string id = uuid_v4();
    std::string text;
    for (std::size_t k = 0, n = 2 + pick(4); k < n; ++k) text += std::string(kPhrases[pick(15)]) + "，";
    const std::int64_t created = kNow - static_cast<std::int64_t>(pick(90 * kDay));
    const bool replied = pick(3) != 0;
    ins->reset();
    ins->bind(1, id).bind(2, "顾客" + std::to_string(i % 97)).bind(3, 1.0 + 0.5 * static_cast<double>(pick(9)));
    ins->bind(4, kTypes[pick(3)]).bind(5, "口味/包装").bind(6, text);
    ins->bind(7, replied ? std::optional<std::string>("谢谢亲的支持，我们会继续努力！") : std::nullopt);
    ins->bind(8, kPlatforms[pick(6)]).bind(9, replied ? "已处理" : "待处理").bind(10, created + 5);
    ins->bind(11,
              replied ? std::optional<std::int64_t>(created + static_cast<std::int64_t>(pick(7200))) : std::nullopt);
    ins->bind(12, "provider-1").bind(13, std::int64_t{180}).bind(14, created);
    check(ins->run());
    for (std::size_t k = 0, n = pick(4); k < n; ++k) {
      dim->reset();
      dim->bind(1, std::to_string(++dim_id)).bind(2, id).bind(3, kDims[pick(6)]);
      dim->bind(4, kPolarity[pick(3)]).bind(5, "标签" + std::to_string(pick(12)));
      check(dim->run());
    }
  }
  check(db->exec("COMMIT"));
  // Move the generated pages from the write-ahead log into the database file,
  // as the automatic checkpoints of a long-used database would have.
  check(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  return b;
}

BenchDb& db_of(int reviews) {
  static std::map<int, std::unique_ptr<BenchDb>> dbs;
  auto& slot = dbs[reviews];
  if (!slot) slot = make_db(reviews);
  set_clock_for_tests(kNow);
  return *slot;
}

// Steps every row of a statement and reads each column.
void scan_once(DbState& state, const std::string& sql) {
  auto db = state.lock();
  auto stmt = db->prepare(sql);
  std::int64_t sum = 0;
  while (*stmt->step()) {
    for (int c = 0; c < stmt->column_count(); ++c) {
      switch (stmt->column_type(c)) {
        case SQLITE_INTEGER: sum += sqlite3_column_int64(stmt->raw(), c); break;
        case SQLITE_FLOAT: sum += static_cast<std::int64_t>(sqlite3_column_double(stmt->raw(), c)); break;
        case SQLITE_TEXT: sum += sqlite3_column_bytes(stmt->raw(), c); break;
        default: break;
      }
    }
  }
  benchmark::DoNotOptimize(sum);
}

const std::string kDashboardColumnsScan =
    "SELECT created_at, main_type, stars, reply_text, replied_at, platform FROM reviews";

void plain_scan(benchmark::State& st, const std::string& sql) {
  auto& b = db_of(static_cast<int>(st.range(0)));
  for (auto _ : st) scan_once(b.state(), sql);
}

// The columns the dashboard's statements read.
void BM_ScanDashboardColumns(benchmark::State& st) { plain_scan(st, kDashboardColumnsScan); }

// The nineteen record columns that list_reviews reads.
void BM_ScanRecordColumns(benchmark::State& st) { plain_scan(st, std::string(kReviewSelectList) + " FROM reviews"); }

void BM_Dashboard(benchmark::State& st) {
  auto& b = db_of(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto r = dashboard(b.state(), 365);
    if (!r) throw std::runtime_error(r.error().message);
    benchmark::DoNotOptimize(dashboard_stats_json(*r));
  }
}

// A scan and a dashboard call in turn, timed apart, so that their ratio is
// taken under the same machine load.
void BM_DashboardPerScan(benchmark::State& st) {
  auto& b = db_of(static_cast<int>(st.range(0)));
  double scan_s = 0, dash_s = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    scan_once(b.state(), kDashboardColumnsScan);
    auto t1 = std::chrono::steady_clock::now();
    auto r = dashboard(b.state(), 365);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    scan_s += std::chrono::duration<double>(t1 - t0).count();
    dash_s += std::chrono::duration<double>(t2 - t1).count();
  }
  st.counters["scan_ms"] = scan_s * 1000 / static_cast<double>(st.iterations());
  st.counters["dashboard_ms"] = dash_s * 1000 / static_cast<double>(st.iterations());
  st.counters["dashboard_per_scan"] = dash_s / scan_s;
}

void BM_WordFreq(benchmark::State& st) {
  auto& b = db_of(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto r = word_freq(b.state(), 365, "");
    if (!r) throw std::runtime_error(r.error().message);
    benchmark::DoNotOptimize(r->size());
  }
}

// word_freq and a dashboard-column scan in turn, as DashboardPerScan.
void BM_WordFreqPerScan(benchmark::State& st) {
  auto& b = db_of(static_cast<int>(st.range(0)));
  double scan_s = 0, words_s = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    scan_once(b.state(), kDashboardColumnsScan);
    auto t1 = std::chrono::steady_clock::now();
    auto r = word_freq(b.state(), 365, "");
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    scan_s += std::chrono::duration<double>(t1 - t0).count();
    words_s += std::chrono::duration<double>(t2 - t1).count();
  }
  st.counters["scan_ms"] = scan_s * 1000 / static_cast<double>(st.iterations());
  st.counters["word_freq_ms"] = words_s * 1000 / static_cast<double>(st.iterations());
  st.counters["word_freq_per_scan"] = words_s / scan_s;
}

// The list_reviews command's answer text.
std::size_t list_once(DbState& state) {
  auto json = list_reviews_json(state, std::nullopt);
  if (!json) throw std::runtime_error(json.error().message);
  return json->size();
}

void BM_ListReviews(benchmark::State& st) {
  auto& b = db_of(static_cast<int>(st.range(0)));
  // The answer must be the records' text, byte for byte.
  auto records = list_reviews(b.state(), std::nullopt);
  auto json = list_reviews_json(b.state(), std::nullopt);
  if (!records || !json || *json != review_list_json(*records)) throw std::runtime_error("list answers differ");
  for (auto _ : st) benchmark::DoNotOptimize(list_once(b.state()));
}

// A scan of the nineteen record columns and a list_reviews call in turn.
void BM_ListReviewsPerScan(benchmark::State& st) {
  auto& b = db_of(static_cast<int>(st.range(0)));
  const std::string scan_sql = std::string(kReviewSelectList) + " FROM reviews";
  double scan_s = 0, list_s = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    scan_once(b.state(), scan_sql);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(list_once(b.state()));
    auto t2 = std::chrono::steady_clock::now();
    scan_s += std::chrono::duration<double>(t1 - t0).count();
    list_s += std::chrono::duration<double>(t2 - t1).count();
  }
  st.counters["scan_ms"] = scan_s * 1000 / static_cast<double>(st.iterations());
  st.counters["list_ms"] = list_s * 1000 / static_cast<double>(st.iterations());
  st.counters["list_per_scan"] = list_s / scan_s;
}

// Returns a "VmRSS:" or "VmHWM:" figure of this process in KiB.
long status_kb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) kb = std::atol(line + n);
  std::fclose(f);
  return kb;
}

// The memory one list_reviews call adds at its peak (resident set, the peak
// reset just before the call) beside the size of its answer.
void BM_ListReviewsPeakMemory(benchmark::State& st) {
  auto& b = db_of(static_cast<int>(st.range(0)));
  double peak_kb = 0, answer_kb = 0;
  for (auto _ : st) {
    std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    if (!clear || std::fputs("5", clear) < 0) throw std::runtime_error("cannot reset the peak resident set");
    std::fclose(clear);
    const long before = status_kb("VmRSS:");
    const std::size_t answer = list_once(b.state());
    peak_kb = std::max(peak_kb, static_cast<double>(status_kb("VmHWM:") - before));
    answer_kb = static_cast<double>(answer) / 1024;
  }
  st.counters["peak_mb"] = peak_kb / 1024;
  st.counters["answer_mb"] = answer_kb / 1024;
  st.counters["peak_per_answer"] = peak_kb / answer_kb;
}

#define VELMORA_BENCH_SIZES(fn) \
  BENCHMARK(fn)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.3)->MinTime(0.5)

VELMORA_BENCH_SIZES(BM_ScanDashboardColumns);
VELMORA_BENCH_SIZES(BM_Dashboard);
VELMORA_BENCH_SIZES(BM_DashboardPerScan);
VELMORA_BENCH_SIZES(BM_WordFreq);
VELMORA_BENCH_SIZES(BM_WordFreqPerScan);
VELMORA_BENCH_SIZES(BM_ScanRecordColumns);
VELMORA_BENCH_SIZES(BM_ListReviews);
VELMORA_BENCH_SIZES(BM_ListReviewsPerScan);
BENCHMARK(BM_ListReviewsPeakMemory)->Arg(10'000)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
