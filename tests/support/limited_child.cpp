/*
 * Forks a child that runs the body under an address-space limit and sends its text back through a
 * pipe, while the parent reads against a deadline. The parent drains the pipe before it reaps the
 * child, because a child blocked on a full pipe could not exit. The exit status is judged last, so
 * partial text from a child that died is dropped.
 */
#include "support/limited_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>

#include "support/under_sanitizer.h"

namespace velmora::testing {

std::string run_in_limited_child(const std::function<std::string()>& body, std::uint64_t address_limit) {
  int fds[2];
  if (::pipe(fds) != 0) return "child failed: no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "child failed: no fork";
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (!VELMORA_TEST_NO_ADDRESS_CAP) {
      struct rlimit lim{address_limit, address_limit};
      if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(4);
    }
    std::string text;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("child failed: ") + e.what();
    } catch (...) {
      text = "child failed: an exception";
    }
    std::size_t at = 0;
    // A write may take just part of the text, so the loop resumes at the first unsent byte.
    while (at < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(5);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    // The time left is worked out anew each round, so a child that trickles bytes cannot stretch
    // the two minutes.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means end of file, which comes once the child has exited; it needs the parent's
    // own write end closed first.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The kill must come before waitpid, which would otherwise wait for a child that may not end.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return "child failed: no answer within two minutes";
  if (!WIFEXITED(status)) return "child failed: killed by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "child failed: exit status " + std::to_string(WEXITSTATUS(status));
  return text;
}

}  // namespace velmora::testing
