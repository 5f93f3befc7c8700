// What the benchmarks that need a database share: an empty database with
// every table, in its own temporary data folder that goes away with it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/app.h"
#include "db/connection.h"
#include "startup.h"

namespace velmora {

// One generated database in its own temporary data folder.
struct BenchDb {
  std::filesystem::path dir;
  std::unique_ptr<App> app;
  DbState& state() { return *app->db_state(); }
  ~BenchDb() {
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Throws the error's text when `r` failed.
inline void check(const Result<void>& r) {
  if (!r) throw std::runtime_error(r.error().text_form());
}

// Makes the folder "<temp>/velmora-<name>-<pid>", points XDG_DATA_HOME at it
// and opens an app there with every table made; tasks run on the calling
// thread and events go nowhere.
inline std::unique_ptr<BenchDb> make_bench_db(const std::string& name) {
  auto b = std::make_unique<BenchDb>();
  b->dir = std::filesystem::temp_directory_path() / ("velmora-" + name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(b->dir);
  setenv("XDG_DATA_HOME", b->dir.c_str(), 1);
  b->app = std::make_unique<App>(
      generate_context(), [](std::string_view, const std::string&) {}, [](std::function<void()> task) { task(); });
  check(init_database(*b->app));
  return b;
}

// Picks a number in [0, n) from the benchmark's seeded generator.
using BenchPick = std::function<int(int)>;

// Inserts `count` dishes named 招牌菜0, 招牌菜1, ... (every third with
// "（大份）" after the number) with random food and packing costs.
inline void insert_bench_dishes(Database& db, int count, const BenchPick& pick) {
  auto dish = db.prepare("INSERT INTO dishes (name, material_cost, packing_cost, estimated, created_at, updated_at) "
                         "VALUES (?1,?2,?3,0,0,0)");
  if (!dish) throw std::runtime_error("prepare failed");
  for (int i = 0; i < count; ++i) {
    dish->reset();
    dish->bind(1, "招牌菜" + std::to_string(i) + (i % 3 == 0 ? "（大份）" : ""))
        .bind(2, 3.0 + pick(1500) / 100.0)
        .bind(3, pick(200) / 100.0);
    check(dish->run());
  }
}

// Returns an order's stored items: two lines named after the dishes of
// insert_bench_dishes, a tenth of the names (新品...) without a dish.
inline std::string bench_items_json(int dishes, const BenchPick& pick) {
  const int names = dishes + dishes / 10;
  std::string items = "[";
  for (int k = 0; k < 2; ++k) {
    const int d = pick(names);
    if (k) items += ",";
    items += R"({"name":")" + (d < dishes ? "招牌菜" + std::to_string(d) : "新品" + std::to_string(d)) + R"(","qty":)" +
             std::to_string(1 + pick(2)) + R"(,"price":)" + std::to_string(10 + pick(30)) + "}";
  }
  items += "]";
  return items;
}

}  // namespace velmora
