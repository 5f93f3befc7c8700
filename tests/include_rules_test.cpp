// The include rules of the source tree, read from the sources themselves.
//
// Every file under src/ belongs to a part: its folder, `top` for main.cpp
// and startup.*, and `core/error` for core/error.* (the bottom, so that db/
// and util/ may report errors without a cycle through core/). A part may
// include the parts its row below names and itself; an area reaches another
// area only through the headers of kCrossAreaHeaders; and no cycle runs
// between parts. The README's source map says the same in words.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct SourceFile {
  std::string path;                   // relative to src/, e.g. "replies/reply_prompt.cpp"
  std::vector<std::string> includes;  // the quoted includes, as written
};

const std::set<std::string> kAreas = {"replies", "workbench", "knowledge", "store", "profit"};
const std::set<std::string> kBelowAreas = {"core", "core/error", "db", "util", "formats", "chat"};

// What each part may include besides itself.
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"core/error", {}},
    {"util", {"core/error"}},
    {"db", {"core/error", "util"}},
    {"formats", {"core/error", "util"}},
    {"core", {"core/error", "db", "util"}},
    {"chat", {"core/error", "core", "db", "util"}},
    {"replies", kBelowAreas},
    {"workbench", kBelowAreas},
    {"knowledge", kBelowAreas},
    {"store", kBelowAreas},
    {"profit", kBelowAreas},
    {"shell",
     {"core/error", "core", "db", "util", "formats", "chat", "replies", "workbench", "knowledge", "store", "profit"}},
};

// The read-only headers through which an area reads another: (area, header).
const std::set<std::pair<std::string, std::string>> kCrossAreaHeaders = {
    {"store", "workbench/review_record.h"},         // the data export writes the review records
    {"replies", "store/shop_knowledge_store.h"},    // the reply prompt reads the enabled shop knowledge
    {"replies", "knowledge/category_skill_store.h"},  // and the manifest of the active reply skill
};

// Returns the part a file (or an included path) belongs to.
std::string part_of(const std::string& path) {
  if (path.rfind("core/error.", 0) == 0) return "core/error";
  const auto slash = path.find('/');
  return slash == std::string::npos ? "top" : path.substr(0, slash);
}

// Returns every rule the files break, one line each; empty when none.
std::vector<std::string> check_includes(const std::vector<SourceFile>& files) {
  std::vector<std::string> out;
  std::map<std::string, std::set<std::string>> edges;
  for (const auto& f : files) {
    const std::string from = part_of(f.path);
    for (const auto& inc : f.includes) {
      const std::string to = part_of(inc);
      if (to == from) continue;
      edges[from].insert(to);
      if (from == "top") continue;
      if (to == "top") {
        out.push_back(f.path + " includes start-up " + inc);
        continue;
      }
      const auto allowed = kAllowed.find(from);
      const bool ok = allowed != kAllowed.end() && allowed->second.contains(to);
      if (ok) continue;
      if (kAreas.contains(from) && kAreas.contains(to) && kCrossAreaHeaders.contains({from, inc})) continue;
      out.push_back(f.path + " (" + from + ") may not include " + inc + " (" + to + ")");
    }
  }
  // A cycle between parts: depth-first search over the part graph.
  std::map<std::string, int> state;  // 0 new, 1 on the path, 2 done
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& p) {
    state[p] = 1;
    path.push_back(p);
    for (const auto& q : edges[p]) {
      if (state[q] == 1) {
        std::string cycle;
        for (auto it = std::find(path.begin(), path.end(), q); it != path.end(); ++it) cycle += *it + " -> ";
        out.push_back("include cycle: " + cycle + q);
      } else if (state[q] == 0) {
        visit(q);
      }
    }
    path.pop_back();
    state[p] = 2;
  };
  for (const auto& [p, _] : edges)
    if (state[p] == 0) visit(p);
  return out;
}

// Reads the quoted includes of every source under src/.
std::vector<SourceFile> read_tree(const fs::path& src) {
  std::vector<SourceFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    SourceFile f{fs::relative(entry.path(), src).generic_string(), {}};
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const auto hash = line.find_first_not_of(" \t");
      if (hash == std::string::npos || line.compare(hash, 8, "#include") != 0) continue;
      const auto open = line.find('"');
      const auto close = open == std::string::npos ? open : line.find('"', open + 1);
      if (close != std::string::npos) f.includes.push_back(line.substr(open + 1, close - open - 1));
    }
    files.push_back(std::move(f));
  }
  return files;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

}  // namespace

TEST(IncludeRules, TheSourceTreeKeepsThem) {
  const auto files = read_tree(fs::path(VELMORA_SOURCE_DIR) / "src");
  ASSERT_GT(files.size(), 100u);
  const auto broken = check_includes(files);
  EXPECT_TRUE(broken.empty()) << joined(broken);
}

TEST(IncludeRules, PlantedIncludesAreCaught) {
  struct Case {
    const char* what;
    SourceFile planted;
    const char* expected;  // a piece of the one reported line
  };
  const Case cases[] = {
      {"upward: a helper including an area", {"util/text.cpp", {"replies/reply_prompt.h"}}, "may not include"},
      {"db including the app", {"db/connection.cpp", {"core/app.h"}}, "may not include"},
      {"an area including start-up", {"profit/bills.cpp", {"startup.h"}}, "includes start-up"},
      {"an area including the shell", {"store/profile.cpp", {"shell/shell.h"}}, "may not include"},
      {"an area including another area", {"profit/bills.cpp", {"replies/reply_prompt.h"}}, "may not include"},
  };
  for (const auto& c : cases) {
    const auto broken = check_includes({c.planted});
    ASSERT_EQ(broken.size(), 1u) << c.what << "\n" << joined(broken);
    EXPECT_NE(broken[0].find(c.expected), std::string::npos) << c.what << ": " << broken[0];
  }
  // Parts that include each other form a cycle even when each edge alone
  // would be allowed by a looser table.
  const auto cycle = check_includes({{"core/app.h", {"db/connection.h"}}, {"db/connection.h", {"core/app.h"}}});
  EXPECT_TRUE(std::any_of(cycle.begin(), cycle.end(), [](const std::string& l) {
    return l.find("include cycle") != std::string::npos;
  })) << joined(cycle);
}
