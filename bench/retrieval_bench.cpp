// Question retrieval (find_knowledge_hits) over 1k, 10k and 100k passages,
// beside a plain "SELECT embedding FROM knowledge" that steps the same rows
// and reads every blob, timed in turn in the same run.
//
//   make bench        (or build with -DVELMORA_BENCH=ON and run build-bench/retrieval_bench)
//
// Each size gets a fresh database in its own temporary data folder, made by
// the start-up schema; the passages are stored by import_knowledge_text (as a
// hand-imported document of n paragraphs), so each row carries the 2048-byte
// vector blob exactly as the knowledge import writes it. One passage in a
// hundred is close to the question (a hit); the rest score under 0.7. Figures are the
// median milliseconds per question (retrieval) and per pass (plain SELECT).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "core/app.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/qa.h"
#include "startup.h"
#include "util/hash_embedding.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// One paragraph of operating rules; the mix of phrases and numbers gives
// every passage its own vector, and a few passages land near the question.
std::string paragraph(std::mt19937_64& rng, std::size_t i) {
  static const char* kPhrases[] = {"满减活动门槛建议定在客单价的八成左右",
                                   "配送费按距离分段收取",
                                   "差评需在二十四小时内回复",
                                   "新店流量扶持期为三十天",
                                   "出餐超时会影响店铺排名",
                                   "爆品套餐可以带动整体销量",
                                   "会员红包与满减不能叠加",
                                   "包装费单独列示，不计入起送价",
                                   "活动期间商品折扣不得低于五折",
                                   "门店评分低于四点五分不能参加大促"};
  if (i % 100 == 7) return "满减活动门槛怎么定？按八成定，第" + std::to_string(i) + "条";  // a hit for the question
  std::string out = "第" + std::to_string(i) + "条：";
  const int parts = 2 + static_cast<int>(rng() % 4);
  for (int p = 0; p < parts; ++p) {
    out += kPhrases[rng() % std::size(kPhrases)];
    out += "，参考值" + std::to_string(rng() % 1000) + "。";
  }
  return out;
}

std::unique_ptr<BenchDb> make_db(std::size_t passages) {
  auto b = make_bench_db("retrieval-bench-" + std::to_string(passages));

  std::mt19937_64 rng(passages);
  std::string document;
  for (std::size_t i = 0; i < passages; ++i) {
    if (i) document += "\n\n";
    document += paragraph(rng, i);
  }
  auto db = b->state().lock();
  check(db->exec("DELETE FROM knowledge"));  // the seed passages: keep the count exact
  auto stored = import_knowledge_text(*db, document, "平台规则", "美团外卖商家平台规则汇编（2024 版）.docx",
                                      std::nullopt, false);
  if (!stored || static_cast<std::size_t>(*stored) != passages) throw std::runtime_error("import failed");
  return b;
}

// Steps every row of the embedding column and touches every blob byte count
// and its first and last byte, as the cheapest reader of the same rows.
std::size_t plain_select(Database& db) {
  auto st = db.prepare("SELECT embedding FROM knowledge");
  if (!st) throw std::runtime_error("prepare failed");
  sqlite3_stmt* raw = st->raw();
  std::size_t sink = 0;
  while (sqlite3_step(raw) == SQLITE_ROW) {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(raw, 0));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(raw, 0));
    sink += n + (p && n ? p[0] + p[n - 1] : 0);
  }
  return sink;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace velmora

int main() {
  using namespace velmora;
  const std::vector<float> question = hash_embedding("满减活动门槛怎么定？");
  std::printf("%-9s %8s %14s %14s %8s %16s %6s\n", "passages", "rounds", "retrieval ms", "SELECT ms", "ratio",
              "retrieval us/row", "hits");
  double per_row_1k = 0;
  for (std::size_t n : {1000u, 10000u, 100000u}) {
    auto bench = make_db(n);
    auto db = bench->state().lock();
    const int rounds = n >= 100000 ? 15 : n >= 10000 ? 60 : 300;
    std::size_t sink = plain_select(*db);
    std::size_t hits = find_knowledge_hits(*db, question, std::nullopt).size();
    std::vector<double> retrieval, select;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      sink += find_knowledge_hits(*db, question, std::nullopt).size();
      auto t1 = Clock::now();
      sink += plain_select(*db);
      auto t2 = Clock::now();
      retrieval.push_back(ms(t1 - t0));
      select.push_back(ms(t2 - t1));
    }
    const double r_ms = median(retrieval);
    const double s_ms = median(select);
    const double per_row = r_ms * 1000.0 / static_cast<double>(n);
    if (n == 1000) per_row_1k = per_row;
    std::printf("%-9zu %8d %14.3f %14.3f %7.2fx %16.3f %6zu   (per row x%.2f of 1k)%s\n", n, rounds, r_ms, s_ms,
                r_ms / s_ms, per_row, hits, per_row / per_row_1k, sink == 42 ? " " : "");
  }
  return 0;
}
