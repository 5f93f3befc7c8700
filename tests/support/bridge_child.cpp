/*
 * Forks the program with a pipe as its standard input and files for its output, then drives it by
 * writing lines and polling the output file. The arguments and path strings are built before the
 * fork, so the child makes only system calls. Closing the write end of the pipe tells the child
 * that its input is over, which finish() does before it waits.
 */
#include "support/bridge_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/child_exec.h"

namespace velmora::testing {

BridgeChild::BridgeChild(const std::filesystem::path& data_home, const std::filesystem::path& out) : out_(out) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program: with a copy of the write
  // end it would never see its input end. The dup2 copies do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const VelmoraExec program({}, data_home);
  const std::string err_path = out.string() + ".err";
  pid_ = ::fork();
  if (pid_ == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fds[0], 0);
    ::dup2(fd, 1);
    ::dup2(err, 2);
    program.exec();
  }
  ::close(fds[0]);
  input_ = fds[1];
  if (pid_ < 0) {
    ::close(input_);
    input_ = -1;
  }
}

BridgeChild::~BridgeChild() { (void)finish(); }

bool BridgeChild::send(const std::string& request) {
  if (input_ < 0) return false;
  const std::string line = request + "\n";
  // A pipe can take part of a line: if 4 of 10 bytes go in, the next write starts at offset 4.
  std::size_t at = 0;
  while (at < line.size()) {
    const ssize_t n = ::write(input_, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<std::string> BridgeChild::lines(std::size_t n, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::string> out;
    // Each pass reads from the start of the file, so `n` counts the lines since the child began,
    // not new ones.
    std::ifstream in(out_, std::ios::binary);
    // Only whole lines: the last one may still be being written.
    for (std::string line; std::getline(in, line) && !in.eof();) out.push_back(line);
    if (out.size() >= n || std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int BridgeChild::finish() {
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
  if (pid_ <= 0) return -1;
  const pid_t pid = pid_;
  // Cleared before the wait, so the destructor's call after an explicit finish() returns -1 and
  // never touches a reaped pid.
  pid_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool main_thread_sleeps(pid_t pid) {
  // The first field is the number of the call the thread is in, or
  // "running".
  std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
  long call = -1;
  return f >> call && (call == SYS_nanosleep || call == SYS_clock_nanosleep);
}

}  // namespace velmora::testing
