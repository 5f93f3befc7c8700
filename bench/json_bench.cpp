// Request reading: the record reader (json_parse_record, which marks members
// given twice) beside the plain reader (json_parse, nlohmann's own DOM
// parse) on the same texts, timed in turn so that their ratio is measured
// under the same load. Texts: one ordinary request line, a batch of 500
// typed reviews (about 40 KB) and an object of 2 000 members.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "util/json.h"

namespace {

std::string request_line() {
  return R"({"id":17,"cmd":"save_store_template","args":{"input":{"id":"tpl-好评-01","kind":"好",)"
         R"("value":"感谢亲的好评，我们会继续保持口味和出餐速度，期待您再次光临！"}}})";
}

std::string batch_request() {
  std::string s = R"({"id":18,"cmd":"generate_batch_text","args":{"input":{"platform":"美团","style":"诚恳","lines":[)";
  for (int i = 0; i < 500; ++i) {
    if (i) s += ',';
    s += "\"第" + std::to_string(i) + "条：送餐有点慢，汤洒了一点，但味道还可以，下次希望包装好一些\"";
  }
  return s + "]}}}";
}

std::string wide_object() {
  std::string s = "{";
  for (int i = 0; i < 2000; ++i) {
    if (i) s += ',';
    s += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return s + "}";
}

void parse_in_turn(benchmark::State& st, const std::string& text) {
  double plain_s = 0;
  double record_s = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    auto plain = velmora::json_parse(text);
    benchmark::DoNotOptimize(plain);
    auto t1 = std::chrono::steady_clock::now();
    auto record = velmora::json_parse_record(text);
    benchmark::DoNotOptimize(record);
    auto t2 = std::chrono::steady_clock::now();
    plain_s += std::chrono::duration<double>(t1 - t0).count();
    record_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const auto n = static_cast<double>(st.iterations());
  st.counters["plain_us"] = plain_s * 1e6 / n;
  st.counters["record_us"] = record_s * 1e6 / n;
  st.counters["record_per_plain"] = record_s / plain_s;
}

void RequestLine(benchmark::State& st) { parse_in_turn(st, request_line()); }
void BatchOf500Reviews(benchmark::State& st) { parse_in_turn(st, batch_request()); }
void ObjectOf2000Members(benchmark::State& st) { parse_in_turn(st, wide_object()); }

}  // namespace

BENCHMARK(RequestLine)->MinWarmUpTime(0.2)->MinTime(0.5);
BENCHMARK(BatchOf500Reviews)->Unit(benchmark::kMicrosecond)->MinWarmUpTime(0.2)->MinTime(0.5);
BENCHMARK(ObjectOf2000Members)->Unit(benchmark::kMicrosecond)->MinWarmUpTime(0.2)->MinTime(0.5);

BENCHMARK_MAIN();
