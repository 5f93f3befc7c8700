// Test support: the JSON-lines bridge (`velmora` with no arguments) run as a
// child process on a data folder, for tests that need a second process to
// have started up before they send it a request. Requests go to its standard
// input through a pipe; its standard output goes to a file, standard error
// to that file's name with ".err".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testing {

class BridgeChild {
 public:
  // Starts the bridge with XDG_DATA_HOME at `data_home`, its answers to `out`.
  BridgeChild(const std::filesystem::path& data_home, const std::filesystem::path& out);
  // Ends its input and waits for it (killed if it has not ended in 20 s).
  ~BridgeChild();
  BridgeChild(const BridgeChild&) = delete;
  BridgeChild& operator=(const BridgeChild&) = delete;

  pid_t pid() const { return pid_; }

  // Writes one request (a line break is added); false when it cannot.
  bool send(const std::string& request);

  // Returns the lines it has written once there are `n` of them, or those
  // there are when `limit` has passed.
  std::vector<std::string> lines(std::size_t n, std::chrono::milliseconds limit) const;

  // Ends its input and returns its exit status once it has ended, or -1 when
  // it was killed or had not ended in 20 s (it is then killed).
  int finish();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::filesystem::path out_;
};

// Returns whether the main thread of the child `pid` is in a timed sleep:
// in a bridge running a main-thread command, that is SQLite's busy handler
// waiting between its attempts at a lock (the program sleeps nowhere else
// outside chat calls).
bool main_thread_sleeps(pid_t pid);

}  // namespace velmora::testing
