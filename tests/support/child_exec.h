// Test support: a `velmora` command line made ready before fork(). A forked
// copy of a threaded test process (the fake chat server runs threads) may
// not allocate or take locks before it calls exec: a lock another thread
// held at the fork, the allocator's among them, stays held in the child for
// ever. So the arguments and the environment, with XDG_DATA_HOME set, are
// built here in the parent, and the child only opens, duplicates and execs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testing {

class VelmoraExec {
 public:
  // `args` follow the program's name; the environment is this process's
  // with XDG_DATA_HOME at `data_home`.
  VelmoraExec(const std::vector<std::string>& args, const std::filesystem::path& data_home);
  VelmoraExec(const VelmoraExec&) = delete;
  VelmoraExec& operator=(const VelmoraExec&) = delete;

  // Replaces the (forked) process with velmora; exits 127 when it cannot.
  // Async-signal-safe.
  [[noreturn]] void exec() const;

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace velmora::testing
