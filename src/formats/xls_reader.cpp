/*
 * Parses an .xls workbook in a separate process and gathers the result. The bytes go to a
 * temporary file, the child gets its path and writes to a pipe, and the parent reads until end of
 * input, the deadline or the size cap. The child is then reaped, and its exit status decides
 * whether the output is parsed. Calls share only the helper path.
 */
#include "formats/xls_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "formats/sheet_grid.h"
#include "formats/xls_form.h"

extern char** environ;

namespace velmora {
namespace {

using namespace sheet_grid;
using namespace xls_form;

// What the parent reads of the child's form at most. A cell record takes at
// most 17 bytes, and each distinct text is sent once, at most twice its
// size in the file once made UTF-8 (Latin-1 letters stored in one byte
// each) plus its header: anything beyond that is not the file's content.
std::uint64_t max_child_output(std::size_t file_size) {
  // A numeric cell is 4 + 4 + 1 + 8 = 17 bytes. A 10 MiB file adds 40 MiB for texts and 1 MiB of
  // slack to the cells' share, and the sum is cut at 768 MiB.
  return std::min<std::uint64_t>(kMaxWorkbookCells * 17 + 4 * static_cast<std::uint64_t>(file_size) + (1u << 20),
                                 768ull << 20);
}

std::mutex g_helper_mutex;

// Function-local, so that a setter called during another unit's static
// initialisation is not overwritten afterwards.
std::filesystem::path& helper_storage() {
  static std::filesystem::path path = "/proc/self/exe";
  return path;
}

std::filesystem::path helper_path() {
  std::lock_guard lock(g_helper_mutex);
  return helper_storage();
}

// A private temporary copy of the bytes (mode 0600), removed on scope exit.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool write(std::string_view bytes) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string templ = (dir / "velmora-xls-XXXXXX").string();
    int fd = ::mkstemp(templ.data());
    if (fd < 0) return false;
    // Set before the first write, so a copy cut short by a full disk is still unlinked.
    path_ = templ;
    std::size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return false;
      }
      at += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

SheetsResult read_xls_in_child(std::string_view bytes) {
  const std::string failed = "读取 xls 文件时出错";
  // Lives until the function returns, after waitpid, so the file exists for as long as the child
  // may read it.
  TempFile temp;
  if (!temp.write(bytes)) return std::unexpected(std::string("无法写入临时文件"));
  int fds[2];
  // Close-on-exec keeps both ends out of children spawned by other threads, whose copy of the
  // write end would delay end of input here; dup2 onto descriptor 1 clears the flag for this
  // child.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(failed);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string exe = helper_path().string();
  std::string arg(kXlsArg);
  std::string file = temp.path();
  char* argv[] = {const_cast<char*>(exe.c_str()), arg.data(), file.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected(std::string("无法启动 xls 读取程序"));
  }
  std::string form;
  const std::uint64_t output_cap = max_child_output(bytes.size());
  bool too_much = false;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildSeconds + 5);
  char buf[64 * 1024];
  for (;;) {
    // Recomputed on each pass, so interrupted polls or a slow trickle of output cannot extend the
    // deadline. Zero or less stops here because poll takes a negative timeout as no limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = pr == 0;
      break;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (form.size() + static_cast<std::size_t>(n) > output_cap) {
      too_much = true;
      break;
    }
    form.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Killed before the wait, which would otherwise block on a child that is still running.
  if (timed_out || too_much) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the exit status: a killed child has not exited normally and would be reported as
  // a damaged file.
  if (timed_out) return std::unexpected(std::string("读取 xls 文件超时"));
  if (too_much) return std::unexpected(kTooManyCells);
  // Even a child that describes a whole-file failure in its output must exit 0 for that text to
  // reach the caller.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(std::string("文件不是有效的 xls 表格，或已损坏"));
  return parse_xls_child_output(form);
}

void set_xls_helper_executable(std::filesystem::path path) {
  std::lock_guard lock(g_helper_mutex);
  helper_storage() = std::move(path);
}

}  // namespace velmora
