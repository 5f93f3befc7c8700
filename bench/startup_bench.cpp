// Start-up on a database of 10k and 100k reviews beside start-up on a new
// one: each figure is one child `velmora call get_config_value` (open,
// schema, seeds, migrations, one setting read, exit), the three databases
// taken in turn round after round so that their ratio is taken under the
// same machine load. The program is the `velmora` built beside this bench.
//
//   make bench        (or build with -DVELMORA_BENCH=ON and run build-bench/startup_bench)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace velmora {
namespace {

constexpr int kRounds = 21;

// Fills `reviews` with generated rows of about the size real ones have.
void add_reviews(BenchDb& b, int reviews) {
  auto db = b.state().lock();
  auto stmt = db->prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)\n"
      "INSERT INTO reviews (id, customer_name, stars, main_type, sub_type, raw_text, reply_text, platform, status,\n"
      "  first_generated_at, replied_at, model_used, tokens_used, created_at)\n"
      "SELECT lower(hex(randomblob(16))), '顾客' || (i % 97), 1 + (i % 9) * 0.5,\n"
      "  CASE i % 3 WHEN 0 THEN '好' WHEN 1 THEN '中' ELSE '差' END, '口味/包装',\n"
      "  substr('味道很好，包装有点漏，送餐太慢了，服务态度不错，性价比高，米饭太硬，汤很鲜，下次还来，', 1 + i % 20, 25),\n"
      "  CASE WHEN i % 3 THEN '谢谢亲的支持，我们会继续努力！' END,\n"
      "  CASE i % 6 WHEN 0 THEN '美团' WHEN 1 THEN '淘宝闪购' WHEN 2 THEN '大众点评' WHEN 3 THEN '抖音外卖'\n"
      "    WHEN 4 THEN '京东外卖' ELSE '其他' END,\n"
      "  CASE WHEN i % 3 THEN '已处理' ELSE '待处理' END, 1700000000 - i * 77 + 5,\n"
      "  CASE WHEN i % 3 THEN 1700000000 - i * 77 + 600 END, 'provider-1', 180, 1700000000 - i * 77\n"
      "FROM n");
  if (!stmt) throw std::runtime_error(stmt.error().text_form());
  stmt->bind(1, reviews);
  check(stmt->run());
  check(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

// A data folder holding a database of `reviews` reviews; the app that made
// it is closed, so that the children open it afresh.
std::unique_ptr<BenchDb> make_folder(const std::string& name, int reviews) {
  auto b = make_bench_db("startup-" + name);
  if (reviews > 0) add_reviews(*b, reviews);
  b->app.reset();
  return b;
}

// Runs `velmora call get_config_value` on the data folder; seconds taken.
double start_once(const std::string& program, const std::filesystem::path& data_home) {
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  std::vector<std::string> args = {program, "call", "get_config_value", R"({"key":"route_mode"})"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("velmora call failed");
  return std::chrono::duration<double>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run_bench() {
  const std::string program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velmora").string();
  if (!std::filesystem::exists(program)) {
    std::fprintf(stderr, "%s is missing: build the velmora target first\n", program.c_str());
    return 1;
  }
  struct Case {
    const char* name;
    int reviews;
    std::unique_ptr<BenchDb> folder;
    std::vector<double> seconds;
  };
  std::vector<Case> cases;
  cases.push_back({"new", 0, make_folder("new", 0), {}});
  cases.push_back({"10k", 10'000, make_folder("10k", 10'000), {}});
  cases.push_back({"100k", 100'000, make_folder("100k", 100'000), {}});
  for (auto& c : cases) start_once(program, c.folder->dir);  // warm the page cache
  for (int round = 0; round < kRounds; ++round)
    for (auto& c : cases) c.seconds.push_back(start_once(program, c.folder->dir));
  const double base = median(cases[0].seconds);
  std::printf("%-8s %12s %14s\n", "database", "median ms", "÷ new database");
  for (auto& c : cases) {
    const double m = median(c.seconds);
    std::printf("%-8s %12.1f %14.2f\n", c.name, m * 1000, m / base);
  }
  return 0;
}

}  // namespace
}  // namespace velmora

int main() {
  try {
    return velmora::run_bench();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup_bench: %s\n", e.what());
    return 1;
  }
}
