// Test support: `velmora call <command> <args>` run as a child process on a
// data folder, for tests that need a second process, a bound on the
// child's memory, or a deadline after which a hanging call is killed.
// Standard input is /dev/null; standard output and error go to files.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::testing {

// Bounds on the child.
struct CallLimits {
  // The address space, in bytes; 0 for none. Left out under
  // AddressSanitizer and ThreadSanitizer, whose shadow memory alone is
  // larger than any such cap.
  std::uint64_t address_space = 0;
  // Seconds after which an alarm (it survives exec) kills the child; 0 for
  // none.
  unsigned deadline_seconds = 0;
};

// Starts the call with XDG_DATA_HOME at `data_home`: its answer goes to
// `out`, what it says on standard error to `out` + ".err". Returns the
// child's id; the caller waits for it (wait_call, or waitpid/wait4).
pid_t start_call(const std::filesystem::path& data_home, const std::string& command, const std::string& args,
                 const std::filesystem::path& out, const CallLimits& limits = {});

// How a call ended.
struct CallResult {
  bool exited = false;  // exited by itself (not killed by a signal or its deadline)
  int exit_code = -1;   // when it exited
  std::string out;      // its standard output
  rusage usage{};       // its resources (ru_maxrss: peak resident KiB)
};

// Waits for the child started with output to `out` and returns how it
// ended, with what it wrote there.
CallResult wait_call(pid_t pid, const std::filesystem::path& out);

// Runs the call to its end (output in files of the data folder, removed
// after) and returns how it ended.
CallResult run_call(const std::filesystem::path& data_home, const std::string& command, const std::string& args,
                    const CallLimits& limits = {});

}  // namespace velmora::testing
