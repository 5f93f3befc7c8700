// Review import figures on generated sheets of 10k and 100k rows, as CSV and
// as .xlsx (shared strings, numbers and date cells, as exporters write
// them), beside three references run in the same process tree:
// - the insert floor: the import's own two INSERT statements run through
//   SQLite's C API in one transaction on a fresh database, with the values
//   the import writes (ids, classification, dimension rows) made beforehand;
// - Python's csv module reading the same CSV into lists (Debian's
//   /usr/bin/python3, timed inside the interpreter, start-up excluded);
// - openpyxl's read-only load of the same .xlsx (the same way).
//
//   make bench        (or build with -DVELMORA_BENCH=ON and run build-bench/import_bench)
//
// Each figure runs in a child process of its own, so that its peak memory
// (maximum resident set) is its own.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include <sqlite3.h>

#include <vector>

#include "child_run.h"
#include "core/app.h"
#include "formats/outside_file.h"
#include "formats/spreadsheet.h"
#include "replies/classifier.h"
#include "replies/review_import.h"
#include "replies/review_store.h"
#include "startup.h"
#include "util/uuid.h"
#include "xlsx_writer.h"

namespace velmora {
namespace {

const char* kPlatforms[] = {"美团", "饿了么", "大众点评", "抖音外卖"};
const char* kTexts[] = {"味道不错，下次还来", "送得太慢了，菜都凉了", "包装很好，分量足", "一般般吧，没什么特别",
                        "服务态度很好，点赞"};

std::string row_text(int i) { return std::string(kTexts[i % 5]) + "（第" + std::to_string(i) + "单）"; }

void write_csv(const std::filesystem::path& path, int rows) {
  std::ofstream out(path, std::ios::binary);
  out << "平台,昵称,星级,正文,评价时间\n";
  for (int i = 0; i < rows; ++i) {
    char time[32];
    std::snprintf(time, sizeof time, "2024-%02d-%02d %02d:%02d", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    out << kPlatforms[i % 4] << ",顾客" << i % 997 << "," << 1 + i % 5 << ",\"" << row_text(i) << "\"," << time << "\n";
  }
}

void write_xlsx(const std::filesystem::path& path, int rows) {
  BenchWorkbook book('E', rows + 1);
  std::string& sheet = book.sheet;
  auto add_string = [&](const std::string& s) { return book.add_string(s); };
  const char* headers[] = {"平台", "昵称", "星级", "正文", "评价时间"};
  sheet += R"(<row r="1">)";
  const char cols[] = "ABCDE";
  for (int c = 0; c < 5; ++c) {
    sheet += std::string("<c r=\"") + cols[c] + "1\" t=\"s\"><v>" + std::to_string(add_string(headers[c])) + "</v></c>";
  }
  sheet += "</row>";
  int platform_ids[4];
  for (int p = 0; p < 4; ++p) platform_ids[p] = add_string(kPlatforms[p]);
  for (int i = 0; i < rows; ++i) {
    const std::string r = std::to_string(i + 2);
    sheet += "<row r=\"" + r + "\">";
    sheet += "<c r=\"A" + r + "\" t=\"s\"><v>" + std::to_string(platform_ids[i % 4]) + "</v></c>";
    sheet += "<c r=\"B" + r + "\" t=\"s\"><v>" + std::to_string(add_string("顾客" + std::to_string(i % 997))) +
             "</v></c>";
    sheet += "<c r=\"C" + r + "\"><v>" + std::to_string(1 + i % 5) + "</v></c>";
    sheet += "<c r=\"D" + r + "\" t=\"s\"><v>" + std::to_string(add_string(row_text(i))) + "</v></c>";
    sheet += "<c r=\"E" + r + "\" s=\"1\"><v>" + std::to_string(45292 + i % 300) + "." + std::to_string(i % 10) +
             "</v></c></row>";
  }
  book.write(path, "评价");
}

using Figure = ChildRun<double>;  // value: the body's wall time in seconds

template <typename F>
Figure in_child(F body) {
  return run_in_child<double>([&](double& seconds) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = body();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok;
  });
}

// Sets up a fresh database, then times the import alone.
// Wall and processor (user + system) seconds of a timed stretch.
struct Times {
  double wall = 0, cpu = 0;
};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class Stopwatch {
 public:
  Times read() const {
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(), cpu_seconds() - cpu_};
  }

 private:
  std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
  double cpu_ = cpu_seconds();
};

bool import_into_fresh_db(const std::filesystem::path& dir, const std::filesystem::path& file, Times& seconds) {
  std::filesystem::create_directories(dir / "data");
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  App app(generate_context(), [](std::string_view, const std::string&) {}, [](std::function<void()> task) { task(); });
  if (!init_database(app)) return false;
  const Stopwatch watch;
  auto r = import_review_file(*app.db_state(), file.string());
  seconds = watch.read();
  if (!r) {
    std::fprintf(stderr, "import failed: %s\n", r.error().message.c_str());
    return false;
  }
  return r->imported > 0;
}

bool read_grid(const std::filesystem::path& file) {
  auto r = read_workbook_file(file);
  if (!r) {
    std::fprintf(stderr, "read failed: %s\n", r.error().c_str());
    return false;
  }
  return !r->empty() && !r->front().rows.empty();
}

// The values the import writes for each row of the CSV, made before the
// floor's clock starts.
struct FloorRow {
  std::string id, name, main_type, sub_type, text, platform;
  std::optional<double> stars;
  std::int64_t emotion = 0, conflict = 0, created_at = 0;
  std::vector<std::pair<std::string, DimensionTag>> tags;
};

std::vector<FloorRow> floor_rows(const ImportGrid& grid) {
  std::vector<FloorRow> out;
  for (std::size_t r = 1; r < grid.row_count(); ++r) {
    FloorRow row;
    row.platform = normalize_platform(grid.cell(r, 0));
    row.name = std::string(grid.cell(r, 1));
    row.stars = parse_star_cell(grid.cell(r, 2));
    row.text = std::string(grid.cell(r, 3));
    row.created_at = parse_date_cell(grid.cell(r, 4)).value_or(0);
    ReviewClassification cls = ReviewRuleClassifier::classify(row.text, row.stars);
    row.id = uuid_v4();
    row.main_type = cls.main_type;
    row.sub_type = cls.sub_type;
    row.emotion = emotion_stored_value(cls.emotion);
    row.conflict = emotion_type_conflict(cls.emotion);
    for (auto& tag : parse_dimension_tags(cls.sub_type)) row.tags.emplace_back(uuid_v4(), tag);
    out.push_back(std::move(row));
  }
  return out;
}

// Runs the import's two statements over the rows through the C API, in one
// transaction with the same page cache the import uses; the body's time is
// the inserts and the commit only.
bool insert_floor(const std::filesystem::path& dir, const std::filesystem::path& csv, Times& seconds) {
  std::filesystem::create_directories(dir / "data");
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  App app(generate_context(), [](std::string_view, const std::string&) {}, [](std::function<void()> task) { task(); });
  if (!init_database(app)) return false;
  auto grid = read_review_csv(csv.string());
  if (!grid) return false;
  const std::vector<FloorRow> rows = floor_rows(*grid);
  auto db = app.db_state()->lock();
  const WiderPageCache wide_cache(*db);
  sqlite3* h = db->raw();
  const Stopwatch watch;
  sqlite3_stmt* review = nullptr;
  sqlite3_stmt* dim = nullptr;
  bool ok = sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(h, kInsertImportedReviewSql.data(), static_cast<int>(kInsertImportedReviewSql.size()),
                               &review, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(h, kInsertImportedDimensionSql.data(),
                               static_cast<int>(kInsertImportedDimensionSql.size()), &dim, nullptr) == SQLITE_OK;
  auto text = [](sqlite3_stmt* st, int pos, const std::string& s) {
    sqlite3_bind_text64(st, pos, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
  };
  for (std::size_t i = 0; ok && i < rows.size(); ++i) {
    const FloorRow& r = rows[i];
    sqlite3_reset(review);
    text(review, 1, r.id);
    if (r.name.empty()) {
      sqlite3_bind_null(review, 2);
    } else {
      text(review, 2, r.name);
    }
    if (r.stars) {
      sqlite3_bind_double(review, 3, *r.stars);
    } else {
      sqlite3_bind_null(review, 3);
    }
    text(review, 4, r.main_type);
    text(review, 5, r.sub_type);
    sqlite3_bind_int64(review, 6, r.emotion);
    sqlite3_bind_int64(review, 7, r.conflict);
    text(review, 8, r.text);
    text(review, 9, r.platform);
    sqlite3_bind_int64(review, 10, r.created_at);
    ok = sqlite3_step(review) == SQLITE_DONE;
    for (const auto& [id, tag] : r.tags) {
      sqlite3_reset(dim);
      text(dim, 1, id);
      text(dim, 2, r.id);
      text(dim, 3, tag.dim);
      text(dim, 4, tag.polarity);
      text(dim, 5, tag.tag);
      ok = ok && sqlite3_step(dim) == SQLITE_DONE;
    }
  }
  sqlite3_finalize(review);
  sqlite3_finalize(dim);
  ok = ok && sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  seconds = watch.read();
  return ok;
}

// Runs a Python snippet under Debian's interpreter with the file as
// sys.argv[1], after importing `modules`; returns the seconds the snippet
// took, timed with time.perf_counter inside the interpreter, or -1.
double python_seconds(std::string_view modules, std::string_view body, const std::filesystem::path& file) {
  const std::string cmd = "/usr/bin/python3 -c \"import sys,time," + std::string(modules) +
                          "\nt=time.perf_counter()\n" + std::string(body) + "print(time.perf_counter()-t)\" '" +
                          file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double s = -1;
  if (std::fscanf(p, "%lf", &s) != 1) s = -1;
  pclose(p);
  return s;
}

double python_csv_seconds(const std::filesystem::path& file) {
  return python_seconds("csv",
                        "f=open(sys.argv[1],encoding='utf-8',newline='')\n"
                        "rows=list(csv.reader(f))\n"
                        "f.close()\n",
                        file);
}

double openpyxl_seconds(const std::filesystem::path& file) {
  return python_seconds("openpyxl",
                        "wb=openpyxl.load_workbook(sys.argv[1],read_only=True)\n"
                        "n=0\n"
                        "for ws in wb.worksheets:\n"
                        "  for row in ws.iter_rows(values_only=True): n+=1\n",
                        file);
}

}  // namespace
}  // namespace velmora

int main() {
  using namespace velmora;
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-import-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  double import_s[2][2] = {};  // [csv, xlsx][10k, 100k]
  const int sizes[] = {10'000, 100'000};
  std::printf("%-28s %10s %12s %10s\n", "case", "seconds", "rows/s", "peak MiB");
  for (int k = 0; k < 2; ++k) {
    const int rows = sizes[k];
    const auto csv = dir / ("r" + std::to_string(rows) + ".csv");
    const auto xlsx = dir / ("r" + std::to_string(rows) + ".xlsx");
    write_csv(csv, rows);
    write_xlsx(xlsx, rows);
    const std::filesystem::path files[] = {csv, xlsx};
    // The imports and the floor run in turn three times, each on a fresh
    // database; the best of each is kept, so that all three meet the same
    // load.
    ChildRun<Times> best[3];  // csv, xlsx, floor
    for (auto& b : best) b.value = {1e9, 1e9};
    bool ok[3] = {true, true, true};
    for (int rep = 0; rep < 3; ++rep) {
      for (int f = 0; f < 3; ++f) {
        const auto work = dir / ("db-" + std::to_string(f) + "-" + std::to_string(rows) + "-" + std::to_string(rep));
        auto fig = run_in_child<Times>([&](Times& seconds) {
          return f < 2 ? import_into_fresh_db(work, files[f], seconds) : insert_floor(work, csv, seconds);
        });
        ok[f] = ok[f] && fig.ok;
        if (fig.value.wall < best[f].value.wall) best[f] = fig;
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
      }
    }
    const char* names[] = {"import csv ", "import xlsx ", "insert floor "};
    for (int f = 0; f < 3; ++f) {
      if (f < 2) import_s[f][k] = best[f].value.wall;
      std::printf("%-28s %10.3f %12.0f %10.1f  (processor %.3f s)%s\n", (names[f] + std::to_string(rows)).c_str(),
                  best[f].value.wall, rows / best[f].value.wall, best[f].peak_kb / 1024.0, best[f].value.cpu,
                  ok[f] ? "" : "  FAILED");
    }
    for (int f = 0; f < 2; ++f) {
      std::printf("%-28s %10.2fx  (processor time %.2fx)\n",
                  (std::string(f == 0 ? "import csv" : "import xlsx") + " / floor " + std::to_string(rows)).c_str(),
                  best[f].value.wall / best[2].value.wall, best[f].value.cpu / best[2].value.cpu);
    }

    // The CSV grid alone (file read, UTF-8 check, cells), best of three
    // against Python's best of three.
    double grid_best = 1e9, py_best = 1e9;
    long grid_peak = 0;
    bool grid_ok = true;
    for (int rep = 0; rep < 3; ++rep) {
      Figure g = in_child([&] {
        auto r = read_review_csv(csv.string());
        return r && r->row_count() == static_cast<std::size_t>(rows) + 1;
      });
      grid_ok = grid_ok && g.ok;
      grid_best = std::min(grid_best, g.value);
      grid_peak = std::max(grid_peak, g.peak_kb);
      const double py_csv = python_csv_seconds(csv);
      if (py_csv > 0) py_best = std::min(py_best, py_csv);
    }
    // The list form (read_csv_rows: one string per cell), file read included.
    Figure lists = in_child([&] {
      auto text = read_outside_file(csv.string(), kReviewSheetFile);
      return text && read_csv_rows(*text).size() == static_cast<std::size_t>(rows) + 1;
    });
    std::printf("%-28s %10.3f %12.0f %10.1f%s\n", ("csv grid " + std::to_string(rows)).c_str(), grid_best,
                rows / grid_best, grid_peak / 1024.0, grid_ok ? "" : "  FAILED");
    std::printf("%-28s %10.3f %12.0f\n", ("python csv lists " + std::to_string(rows)).c_str(), py_best, rows / py_best);
    std::printf("%-28s %10.2fx\n", ("csv grid speed-up vs python " + std::to_string(rows)).c_str(),
                py_best / grid_best);
    std::printf("%-28s %10.3f %12.0f %10.1f%s\n", ("csv rows as lists " + std::to_string(rows)).c_str(), lists.value,
                rows / lists.value, lists.peak_kb / 1024.0, lists.ok ? "" : "  FAILED");

    Figure grid = in_child([&] { return read_grid(xlsx); });
    const double py = openpyxl_seconds(xlsx);
    std::printf("%-28s %10.3f %12.0f %10.1f%s\n", ("xlsx grid " + std::to_string(rows)).c_str(), grid.value,
                rows / grid.value, grid.peak_kb / 1024.0, grid.ok ? "" : "  FAILED");
    std::printf("%-28s %10.3f %12.0f\n", ("openpyxl read-only " + std::to_string(rows)).c_str(), py, rows / py);
    std::printf("%-28s %10.2fx\n", ("grid speed-up vs openpyxl " + std::to_string(rows)).c_str(), py / grid.value);
  }
  std::printf("100k/10k time ratio: csv %.2f, xlsx %.2f (goal: at most 12)\n", import_s[0][1] / import_s[0][0],
              import_s[1][1] / import_s[1][0]);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
