/*
 * Runs one `call` command of the velmora program in a child process, split into a start and a wait
 * so that a test can act in between. The child sets its own limits and redirections before exec;
 * the parent later reaps it and reads the answer from the output file. That path links the two
 * halves, so both must be given the same one.
 */
#include "support/velmora_call.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/child_exec.h"
#include "support/files.h"
#include "support/under_sanitizer.h"

namespace velmora::testing {

pid_t start_call(const std::filesystem::path& data_home, const std::string& command, const std::string& args,
                 const std::filesystem::path& out, const CallLimits& limits) {
  const VelmoraExec program({"call", command, args}, data_home);
  const std::string err_path = out.string() + ".err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Set in the child only, so the test process keeps its own limits; soft and hard are equal.
    if (limits.address_space != 0 && !VELMORA_TEST_NO_ADDRESS_CAP) {
      rlimit cap{limits.address_space, limits.address_space};
      (void)::setrlimit(RLIMIT_AS, &cap);
    }
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(err, 2);
    if (limits.deadline_seconds != 0) ::alarm(limits.deadline_seconds);
    program.exec();
  }
  return pid;
}

CallResult wait_call(pid_t pid, const std::filesystem::path& out) {
  CallResult r;
  // wait4 takes -1 as "any child", so a failed fork must not reach it.
  if (pid < 0) return r;
  int status = 0;
  // A signal can interrupt the wait before the child has ended; only then is it repeated.
  while (::wait4(pid, &status, 0, &r.usage) < 0 && errno == EINTR) {
  }
  r.exited = WIFEXITED(status);
  r.exit_code = r.exited ? WEXITSTATUS(status) : -1;
  r.out = read_file(out);
  return r;
}

CallResult run_call(const std::filesystem::path& data_home, const std::string& command, const std::string& args,
                    const CallLimits& limits) {
  // The name is fixed, so overlapping calls on one data folder would share this file.
  const std::filesystem::path out = data_home / ".call-out";
  CallResult r = wait_call(start_call(data_home, command, args, out, limits), out);
  std::error_code ec;
  std::filesystem::remove(out, ec);
  std::filesystem::remove(out.string() + ".err", ec);
  return r;
}

}  // namespace velmora::testing
