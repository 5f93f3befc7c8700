// Runs one benchmark case in a forked child, so that the peak resident memory
// measured is the case's own; the figures it fills in come back by a pipe.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <type_traits>

namespace velmora {

template <typename T>
struct ChildRun {
  T value{};         // what the body filled in
  long peak_kb = 0;  // the child's maximum resident set
  bool ok = false;   // the body answered true and the child ended cleanly
};

// `body(T&)` fills in the figures and answers whether the case held; an
// exception it throws is printed and fails the case.
template <typename T, typename F>
ChildRun<T> run_in_child(F body) {
  static_assert(std::is_trivially_copyable_v<T>);
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    T value{};
    bool ok = false;
    try {
      ok = body(value);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench case: %s\n", e.what());
    }
    if (write(fds[1], &value, sizeof value) != sizeof value) _exit(2);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  ChildRun<T> run;
  const bool got = read(fds[0], &run.value, sizeof run.value) == sizeof run.value;
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.peak_kb = usage.ru_maxrss;
  run.ok = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace velmora
