// Test support: a temporary data folder (XDG_DATA_HOME points at it while
// the fixture lives), an in-process App with its database set up, and a
// helper that runs the velmora binary as a child process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/handler.h"
#include "startup.h"
#include "support/sql.h"

namespace velmora::testing {

// A fresh directory under the system temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An App on a temporary data folder with init_database done. Tasks run on a
// plain thread each and are joined by wait_tasks() or the destructor; events
// are recorded.
class TestApp {
 public:
  TestApp();
  ~TestApp();

  App& app() { return *app_; }
  DbState& state() { return *app_->db_state(); }
  const std::filesystem::path& data_home() const { return dir_.path(); }
  std::filesystem::path db_path() const;

  // Calls a command with a JSON args text and waits for its answer.
  Answer call(const std::string& name, const std::string& args_json = "{}");
  // Recorded events as {"event":..., "payload":...} texts.
  std::vector<std::string> events();
  void wait_tasks();

 private:
  TempDir dir_;
  std::string old_xdg_;
  bool had_xdg_ = false;
  std::unique_ptr<App> app_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::thread> tasks_;
};

// Result of running the velmora binary.
struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the binary with the given arguments, standard input and XDG_DATA_HOME.
ProcessResult run_velmora(const std::vector<std::string>& args, const std::string& stdin_text,
                          const std::filesystem::path& data_home);

}  // namespace velmora::testing
