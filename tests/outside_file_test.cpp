// Files the merchant picks: one way of opening them (regular files only,
// size caps, no blocking on pipes or devices), save targets that are never
// something other than a regular file, the private data folder, and error
// texts that quote only an excerpt of a file's content.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/sealed_pack.h"
#include "formats/outside_file.h"
#include "formats/whole_file.h"
#include "profit/profit_csv_export.h"
#include "store/template_pack.h"
#include "support/files.h"
#include "support/test_env.h"
#include "support/velmora_call.h"
#include "util/text.h"

using namespace velmora;
using velmora::testing::CallResult;
using velmora::testing::run_call;
using velmora::testing::TempDir;
using velmora::testing::TestApp;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool is_named_pipe(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Runs `velmora call <command> <args>` with the data folder at data_home. A
// call that hangs is killed after 20 seconds and reported as unfinished
// instead of blocking the suite.
CallResult call_with_deadline(const std::string& command, const std::string& args, const fs::path& data_home) {
  return run_call(data_home, command, args, {.deadline_seconds = 20});
}

}  // namespace

// ---------------------------------------------------------------------------
// Every command that reads a file the merchant picked, against paths that are
// not regular files: each answers promptly with an error naming the cause.

TEST(OutsideFiles, SpecialPathsAnswerPromptlyInEveryReadingCommand) {
  TempDir data;
  TempDir files;
  struct Command {
    const char* name;
    const char* path_key;
    const char* ext;
    nlohmann::json extra;
  };
  const std::vector<Command> commands = {
      {"import_excel", "path", "csv", nlohmann::json::object()},
      {"import_excel", "path", "xlsx", nlohmann::json::object()},
      {"import_template_pack", "filePath", "json", nlohmann::json::object()},
      {"profit_import_preview", "filePath", "csv", {{"platform", "meituan"}}},
      {"profit_import_preview", "filePath", "xlsx", {{"platform", "meituan"}}},
      {"import_knowledge_file", "path", "txt", {{"category", "资料"}}},
      {"ask_question", "attachmentPath", "txt", {{"question", "营业时间？"}}},
      {"import_package", "zipPath", "zip", nlohmann::json::object()},
  };
  for (const auto& c : commands) {
    const fs::path pipe = files.path() / (std::string("pipe.") + c.ext);
    const fs::path folder = files.path() / (std::string("folder.") + c.ext);
    const fs::path loop = files.path() / (std::string("loop.") + c.ext);
    const fs::path zero = files.path() / (std::string("zero.") + c.ext);
    if (!fs::exists(folder)) {
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
      fs::create_directory(folder);
      fs::create_symlink(loop.filename(), loop);
      fs::create_symlink("/dev/zero", zero);
    }
    struct Case {
      fs::path path;
      const char* expected;  // a piece of the error message
    };
    const Case cases[] = {
        {pipe, "不是一个普通文件"}, {folder, "不是一个普通文件"}, {zero, "不是一个普通文件"}, {loop, ""},
        {"/dev/zero", ""},
    };
    for (const auto& k : cases) {
      nlohmann::json args = c.extra;
      args[c.path_key] = k.path.string();
      CallResult r = call_with_deadline(c.name, args.dump(), data.path());
      ASSERT_TRUE(r.exited) << c.name << " on " << k.path << " did not answer";
      EXPECT_EQ(r.exit_code, 1) << c.name << " on " << k.path << ": " << r.out;
      EXPECT_NE(r.out.find(k.expected), std::string::npos) << c.name << " on " << k.path << ": " << r.out;
    }
  }
  EXPECT_TRUE(is_named_pipe(files.path() / "pipe.csv"));
}

// ---------------------------------------------------------------------------
// The reader itself: caps, growth, names in messages.

TEST(OutsideFiles, ReadsRegularFilesUpToTheCapOfTheirKind) {
  TempDir dir;
  const OutsideFileKind small{10, "太大了"};
  const fs::path at_cap = dir.path() / "ten.csv";
  const fs::path over = dir.path() / "eleven.csv";
  write_file(at_cap, "0123456789");
  write_file(over, "0123456789x");
  fs::create_symlink(at_cap, dir.path() / "link.csv");

  EXPECT_EQ(read_outside_file(at_cap.string(), small).value(), "0123456789");
  EXPECT_EQ(read_outside_file((dir.path() / "link.csv").string(), small).value(), "0123456789");
  write_file(dir.path() / "empty.csv", "");
  EXPECT_EQ(read_outside_file((dir.path() / "empty.csv").string(), small).value(), "");

  auto big = read_outside_file(over.string(), small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, OutsideFileError::Kind::TooLarge);
  EXPECT_EQ(big.error().reason(), "文件超过 10 字节，太大了");
  EXPECT_EQ(big.error().named(), "文件 " + over.string() + " 超过 10 字节，太大了");

  auto missing = read_outside_file((dir.path() / "missing.csv").string(), small);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error, ENOENT);
  EXPECT_EQ(missing.error().named(), "No such file or directory");
  EXPECT_EQ(missing.error().reason_with_code(), "No such file or directory (os error 2)");

  auto nul = read_outside_file(std::string("a\0b.csv", 7), small);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().os_error, EINVAL);

  auto folder = read_outside_file(dir.path().string(), small);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, OutsideFileError::Kind::NotRegular);
  EXPECT_EQ(folder.error().named().rfind("文件 " + dir.path().string() + " 不是一个普通文件", 0), 0u);
}

// A cap stated as "N MB" is N × 1,000,000 bytes exactly: a file of the cap
// is read, one byte more is refused with the cap in the message. The files
// are sparse; one file at each cap size is read whole (the reader is one for
// every kind), the update package's 512 MB never.
TEST(OutsideFiles, CapsAreExactlyTheMegabytesTheirMessagesState) {
  TempDir dir;
  struct Case {
    const char* name;
    const OutsideFileKind& kind;
    std::uint64_t bytes;
    const char* stated;
    bool read_at_cap;
  };
  const Case cases[] = {
      {"review sheet", kReviewSheetFile, 64'000'000, "64 MB", false},
      {"bill", kBillFile, 64'000'000, "64 MB", true},
      {"knowledge", kKnowledgeFile, 64'000'000, "64 MB", false},
      {"workbook", kWorkbookFile, 64'000'000, "64 MB", false},
      {"template pack", kTemplatePackFile, 16'000'000, "16 MB", true},
      {"update package", kPackageFile, 512'000'000, "512 MB", false},
  };
  const fs::path p = dir.path() / "sparse.bin";
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind.max_bytes, c.bytes) << c.name;
    write_file(p, "x");
    if (c.read_at_cap) {
      ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(c.bytes)), 0);
      auto at_cap = read_outside_file(p.string(), c.kind);
      ASSERT_TRUE(at_cap) << c.name << ": " << at_cap.error().reason();
      EXPECT_EQ(at_cap->size(), c.bytes) << c.name;
    }
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(c.bytes + 1)), 0);
    auto over = read_outside_file(p.string(), c.kind);
    ASSERT_FALSE(over) << c.name;
    EXPECT_EQ(over.error().kind, OutsideFileError::Kind::TooLarge) << c.name;
    EXPECT_EQ(over.error().reason(), "文件超过 " + std::string(c.stated) + "，" + std::string(c.kind.too_large_advice))
        << c.name;
  }
  // Caps kept in binary units are stated in them, and odd sizes in bytes.
  EXPECT_EQ(size_cap_text(256ull << 20), "256 MiB");
  EXPECT_EQ(size_cap_text(64ull << 20), "64 MiB");
  EXPECT_EQ(size_cap_text(32'000'000), "32 MB");
  EXPECT_EQ(size_cap_text(67'108'865), "67108865 字节");
}

TEST(OutsideFiles, EveryReadingCommandHasItsCapInItsOwnWords) {
  TempDir data;
  TempDir files;
  // Sparse files one byte over each cap: no disk space used, refused before
  // reading.
  struct Case {
    const char* command;
    const char* path_key;
    const char* name;
    std::uint64_t cap;
    const char* expected;
  };
  const Case cases[] = {
      {"import_excel", "path", "big.csv", kReviewSheetFile.max_bytes, "超过 64 MB，太大了"},
      {"import_template_pack", "filePath", "big.json", kTemplatePackFile.max_bytes,
       "文件超过 16 MB，不像是正常的话术包"},
      {"profit_import_preview", "filePath", "big.csv", kBillFile.max_bytes, "超过 64 MB，太大了"},
      {"import_knowledge_file", "path", "big.txt", kKnowledgeFile.max_bytes, "文件超过 64 MB，太大了"},
      {"import_package", "zipPath", "big.zip", kPackageFile.max_bytes, "文件超过 512 MB，不像是正常的更新包"},
  };
  for (const auto& c : cases) {
    const fs::path p = files.path() / c.name;
    write_file(p, "x");
    fs::resize_file(p, c.cap + 1);
    nlohmann::json args = {{c.path_key, p.string()}};
    if (std::string_view(c.command) == "import_knowledge_file") args["category"] = "资料";
    CallResult r = call_with_deadline(c.command, args.dump(), data.path());
    ASSERT_TRUE(r.exited) << c.command;
    EXPECT_EQ(r.exit_code, 1) << c.command << ": " << r.out;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.command << ": " << r.out;
    fs::remove(p);
  }
}

TEST(OutsideFiles, CopyIsPrivateBoundedAndNeverThroughALink) {
  TempDir dir;
  const OutsideFileKind small{10, "太大了"};
  const fs::path from = dir.path() / "from.zip";
  write_file(from, "0123456789");
  const fs::path to = dir.path() / "copy.zip";
  ASSERT_TRUE(copy_outside_file(from.string(), to.string(), small));
  EXPECT_EQ(read_outside_file(to.string(), small).value(), "0123456789");
  EXPECT_EQ(mode_of(to), 0600u);

  // An existing name, or a link standing there, is not written through.
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "keep");
  fs::create_symlink(victim, dir.path() / "link.zip");
  auto through_link = copy_outside_file(from.string(), (dir.path() / "link.zip").string(), small);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(read_outside_file(victim.string(), small).value(), "keep");

  write_file(from, "0123456789x");
  const fs::path refused = dir.path() / "refused.zip";
  auto big = copy_outside_file(from.string(), refused.string(), small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, OutsideFileError::Kind::TooLarge);
  EXPECT_FALSE(fs::exists(refused));
}

// A file whose size says nothing of its content, as /proc's files report 0,
// is held to its cap by the bytes really read or copied.
TEST(OutsideFiles, CapsCountTheBytesReallyReadNotTheSizeReported) {
  const std::string proc_file = "/proc/self/status";
  ASSERT_EQ(fs::file_size(proc_file), 0u);
  const std::size_t real = velmora::testing::read_file(proc_file).size();
  ASSERT_GT(real, 100u);
  TempDir dir;
  const OutsideFileKind small{100, "太大了"};
  auto read = read_outside_file(proc_file, small);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, OutsideFileError::Kind::TooLarge);
  const fs::path refused = dir.path() / "refused";
  auto copied = copy_outside_file(proc_file, refused.string(), small);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, OutsideFileError::Kind::TooLarge);
  EXPECT_FALSE(fs::exists(refused));
  // Under a cap that holds it, the same file is read and copied whole.
  const OutsideFileKind roomy{1 << 20, "太大了"};
  EXPECT_GT(read_outside_file(proc_file, roomy).value().size(), 100u);
  const fs::path kept = dir.path() / "kept";
  ASSERT_TRUE(copy_outside_file(proc_file, kept.string(), roomy));
  EXPECT_GT(fs::file_size(kept), 100u);
}

// ---------------------------------------------------------------------------
// Save targets.

TEST(OutsideFiles, ExportsNeverReplaceWhatIsNotARegularFile) {
  TestApp app;
  TempDir dir;
  const fs::path pipe = dir.path() / "pipe.vlmdata";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path folder = dir.path() / "folder.vlmdata";
  fs::create_directory(folder);
  const fs::path link_to_pipe = dir.path() / "link.vlmdata";
  fs::create_symlink(pipe, link_to_pipe);

  for (const fs::path& target : {pipe, folder, link_to_pipe}) {
    Answer a = app.call("export_vlmdata", nlohmann::json({{"savePath", target.string()}}).dump());
    ASSERT_FALSE(a.ok) << target;
    auto err = nlohmann::json::parse(a.json);
    EXPECT_EQ(err["message"].get<std::string>().rfind("写入文件失败（" + target.string() + "）：这个位置已经有", 0), 0u)
        << a.json;
  }
  EXPECT_TRUE(is_named_pipe(pipe));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_symlink(link_to_pipe));
  std::size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) leftovers += e.path().filename().string().starts_with(".");
  EXPECT_EQ(leftovers, 0u);

  // A link to a regular file is still a fine target.
  const fs::path file = dir.path() / "old.vlmdata";
  write_file(file, "old");
  fs::create_symlink(file, dir.path() / "to-file.vlmdata");
  EXPECT_TRUE(
      app.call("export_vlmdata", nlohmann::json({{"savePath", (dir.path() / "to-file.vlmdata").string()}}).dump()).ok);

  // The profit CSV goes to the temporary folder under a fixed name: a pipe
  // standing there stays a pipe.
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  const fs::path csv_pipe = dir.path() / "velmora_profit_20240101_20240131.csv";
  ASSERT_EQ(::mkfifo(csv_pipe.c_str(), 0600), 0);
  Answer profit = app.call("profit_export", R"({"start":"2024-01-01","end":"2024-01-31","format":"csv"})");
  if (old_tmp)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_FALSE(profit.ok) << profit.json;
  EXPECT_NE(profit.json.find("不是普通文件"), std::string::npos) << profit.json;
  EXPECT_TRUE(is_named_pipe(csv_pipe));
}

TEST(OutsideFiles, ProfitExportWriteFailureIsTheSystemText) {
  TestApp app;
  TempDir dir;
  auto db = app.state().lock();
  auto r = export_profit_csv(*db, "2024-01-01", "2024-01-31", (dir.path() / "missing").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::IoError);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");

  auto ok = export_profit_csv(*db, "2024-01-01", "2024-01-31", dir.path().string());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(mode_of(*ok), 0600u);
}

// ---------------------------------------------------------------------------
// The data folder.

TEST(OutsideFiles, DataFolderAndDatabaseAreTheOwnersOnly) {
  {
    TestApp app;
    const fs::path folder = app.db_path().parent_path();
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(app.db_path()), 0600u);
    for (const char* suffix : {"-wal", "-shm"}) {
      fs::path side = app.db_path();
      side += suffix;
      if (fs::exists(side)) {
        EXPECT_EQ(mode_of(side), 0600u) << side;
      }
    }
  }
  // A folder and database left open to others, with or without their group,
  // are narrowed at start; so are the files beside the database.
  struct Case {
    unsigned folder, file;
  } cases[] = {{0755, 0644}, {0705, 0604}};
  for (const auto& c : cases) {
    TempDir data;
    const fs::path folder = data.path() / std::string(kAppIdentifier);
    ASSERT_EQ(call_with_deadline("get_config_value", R"({"key":"route_mode"})", data.path()).exit_code, 0);
    fs::permissions(folder, fs::perms(c.folder));
    fs::permissions(folder / "vlm.db", fs::perms(c.file));
    for (const char* side : {"vlm.db-wal", "vlm.db-shm"}) {
      write_file(folder / side, "");  // left empty, as a crash may leave them
      fs::permissions(folder / side, fs::perms(c.file));
    }
    // A connection of this test keeps the files beside the database in use
    // through the call, as another running instance would: the call's own
    // closing then leaves them in place to be looked at.
    auto other = Database::open((folder / "vlm.db").string());
    ASSERT_TRUE(other);
    ASSERT_GT(velmora::testing::query_int(*other, "SELECT COUNT(*) FROM sqlite_master"), 0);
    CallResult r = call_with_deadline("get_config_value", R"({"key":"route_mode"})", data.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(mode_of(folder), 0700u) << std::oct << "the folder set to " << c.folder << " is " << mode_of(folder);
    for (const char* name : {"vlm.db", "vlm.db-wal", "vlm.db-shm"}) {
      ASSERT_TRUE(fs::exists(folder / name)) << name;
      EXPECT_EQ(mode_of(folder / name), 0600u)
          << std::oct << name << " set to " << c.file << " is " << mode_of(folder / name);
    }
  }
}

// ---------------------------------------------------------------------------
// Error texts quote excerpts.

TEST(OutsideFiles, ExcerptsCutAtCharacterBoundaries) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd…"},
      {"好吃好吃好", 4, "好吃好吃…"},
      {"a好吃好吃", 2, "a好…"},
      {"ab\xE5\xA5", 2, "ab…"},            // a cut-off sequence after the excerpt
      {"\xFF\xFE\xFDz", 2, "\xFF\xFE…"},   // invalid bytes count one each
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt(c.in, c.max), c.out) << c.in;
  EXPECT_EQ(char_count(excerpt(std::string(5000, 'k'))), kExcerptChars + 1);
}

TEST(OutsideFiles, ParseErrorsOfFilesQuoteOnlyAnExcerpt) {
  const std::string secret = "sk-" + std::string(5000, 'a');
  auto one_string = read_template_pack(pack_bytes_of("\"" + secret + "\""));
  ASSERT_FALSE(one_string);
  const std::string& m = one_string.error().message;
  EXPECT_EQ(m.rfind("话术包内容解析失败：invalid type: string \"sk-aaaa", 0), 0u) << m;
  EXPECT_NE(m.find("…\", expected struct HqTplPack"), std::string::npos) << m;
  EXPECT_LT(m.size(), 200u);

  // A repeated key is named by its excerpt too.
  auto repeated = read_template_pack(pack_bytes_of("{\"" + secret + "\":1,\"" + secret + "\":2}"));
  ASSERT_FALSE(repeated);
  EXPECT_LT(repeated.error().message.size(), 200u) << repeated.error().message;
}
