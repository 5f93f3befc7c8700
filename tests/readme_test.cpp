// The README's example calls, run as written: every code block with a line
// that starts "$ ./build/velmora" is a transcript. "$ ./build/velmora" alone
// starts the bridge: the block's request lines go to it and its other lines
// are the answers it must write. "$ ./build/velmora call …" runs one call
// (its arguments in single quotes, or "- < file" for a file the block wrote
// before with "$ cat > file <<'EOF'"); the lines up to the next "$" are its
// answer. In an expected line "…" stands for any text. All blocks run in
// order on one new data folder, as a newcomer would run them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/test_env.h"

using velmora::testing::read_file;
using velmora::testing::run_velmora;
using velmora::testing::TempDir;

namespace {

constexpr std::string_view kProgram = "$ ./build/velmora";

// True when the line matches the pattern, each "…" of which matches any text.
bool matches(std::string_view pattern, std::string_view line) {
  constexpr std::string_view kAny = "…";
  const std::size_t any = pattern.find(kAny);
  if (any == std::string_view::npos) return pattern == line;
  if (!line.starts_with(pattern.substr(0, any))) return false;
  const std::string_view rest = pattern.substr(any + kAny.size());
  for (std::size_t from = any; from <= line.size(); ++from)
    if (matches(rest, line.substr(from))) return true;
  return false;
}

// The words of a shell command line: plain words and single-quoted ones.
std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      word = std::string(line.substr(i + 1, close - i - 1));
      i = close == std::string_view::npos ? line.size() : close + 1;
    } else {
      const std::size_t end = std::min(line.find(' ', i), line.size());
      word = std::string(line.substr(i, end - i));
      i = end;
    }
    words.push_back(std::move(word));
  }
  return words;
}

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The fenced code blocks of a Markdown text, as lists of lines.
std::vector<std::vector<std::string>> code_blocks(const std::string& text) {
  std::vector<std::vector<std::string>> blocks;
  std::vector<std::string>* open = nullptr;
  for (const std::string& line : lines_of(text)) {
    if (line.starts_with("```")) {
      open = open ? nullptr : &blocks.emplace_back();
    } else if (open) {
      open->push_back(line);
    }
  }
  return blocks;
}

void expect_lines(const std::vector<std::string>& expected, const std::string& out, const std::string& what) {
  const std::vector<std::string> got = lines_of(out);
  ASSERT_EQ(got.size(), expected.size()) << what << " answered:\n" << out;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(matches(expected[i], got[i])) << what << ": expected\n  " << expected[i] << "\nbut got\n  " << got[i];
}

}  // namespace

TEST(Readme, MatchesAnyTextOnlyAtItsEllipses) {
  EXPECT_TRUE(matches(R"("3f0c9a2e-…")", R"("3f0c9a2e-75fe-42fe")"));
  EXPECT_TRUE(matches("a…b…c", "a12b34c"));
  EXPECT_TRUE(matches("a…", "a"));
  EXPECT_FALSE(matches(R"("3f0c9a2e-…")", R"("3f0c9a2e-75fe)"));
  EXPECT_FALSE(matches("abc", "abcd"));
}

TEST(Readme, ExampleCallsRunAsWritten) {
  const std::string readme = read_file(std::filesystem::path(VELMORA_SOURCE_DIR) / "README.md");
  ASSERT_FALSE(readme.empty());
  TempDir home;
  std::map<std::string, std::string> files;  // written by "cat > file <<'EOF'"
  int runs = 0;
  for (const auto& block : code_blocks(readme)) {
    bool transcript = false;
    for (const auto& line : block) transcript = transcript || line.starts_with(kProgram);
    if (!transcript) continue;
    for (std::size_t i = 0; i < block.size();) {
      const std::string& command = block[i++];
      ASSERT_TRUE(command.starts_with("$ ")) << "a transcript line that is no command: " << command;
      // What the command prints, up to the next command.
      std::vector<std::string> shown;
      while (i < block.size() && !block[i].starts_with("$ ")) shown.push_back(block[i++]);

      const std::vector<std::string> words = shell_words(std::string_view(command).substr(2));
      if (words.size() == 4 && words[0] == "cat" && words[1] == ">" && words[3] == "<<'EOF'") {
        ASSERT_FALSE(shown.empty()) << command;
        ASSERT_EQ(shown.back(), "EOF") << command;
        std::string content;
        for (std::size_t k = 0; k + 1 < shown.size(); ++k) content += shown[k] + "\n";
        files[words[2]] = content;
        continue;
      }
      ASSERT_TRUE(!words.empty() && words[0] == "./build/velmora") << "a command the test cannot run: " << command;
      ++runs;
      if (words.size() == 1) {
        // The bridge: requests in, one answer line each.
        std::string requests;
        std::vector<std::string> answers;
        for (const auto& line : shown) {
          if (line.starts_with("{\"id\"") && line.find("\"cmd\"") != std::string::npos)
            requests += line + "\n";
          else
            answers.push_back(line);
        }
        auto r = run_velmora({}, requests, home.path());
        EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.err;
        expect_lines(answers, r.out, command);
        continue;
      }
      std::vector<std::string> args(words.begin() + 1, words.end());
      std::string input;
      if (args.size() >= 2 && args[args.size() - 2] == "<") {
        ASSERT_TRUE(files.contains(args.back())) << command << ": no block wrote " << args.back();
        input = files[args.back()];
        args.resize(args.size() - 2);
      }
      auto r = run_velmora(args, input, home.path());
      EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
      expect_lines(shown, r.out, command);
    }
  }
  // The bridge, get_config_value and save_provider at least.
  EXPECT_GE(runs, 3);
}
