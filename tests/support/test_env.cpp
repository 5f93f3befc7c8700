/*
 * Gives tests an App on a throwaway data folder, and runs the velmora program as a child on a
 * folder the caller picks. The in-process side points XDG_DATA_HOME at the temporary folder before
 * the App is built and puts the old value back once the App is gone. Events and background tasks
 * arrive through two callbacks that share one mutex with the accessors. The child side passes its
 * streams through files, so no pipe has to be drained while it runs.
 */
#include "support/test_env.h"
#include "startup.h"
#include "support/child_exec.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "util/json.h"

namespace velmora::testing {

TempDir::TempDir() {
  std::random_device rd;
  // create_directory answers false for a folder that exists as well as for an error, so a name
  // already taken is never adopted: the loop draws another one, up to 100 times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = std::filesystem::temp_directory_path() / ("velmora-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TestApp::TestApp() {
  // The value is copied because setenv may invalidate the pointer; the flag tells an unset
  // variable from an empty one.
  if (const char* old = std::getenv("XDG_DATA_HOME")) {
    had_xdg_ = true;
    old_xdg_ = old;
  }
  setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  app_ = std::make_unique<App>(
      generate_context(),
      [this](std::string_view event, const std::string& payload) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The payload is spliced in as it is, so it must already be JSON: event "saved" with
        // payload {"id":1} becomes {"event":"saved","payload":{"id":1}}.
        events_.push_back("{\"event\":\"" + std::string(event) + "\",\"payload\":" + payload + "}");
      },
      [this](std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.emplace_back(std::move(task));
      });
  auto r = start_application(*app_);
  if (!r) throw std::runtime_error("init_database failed: " + r.error().text_form());
}

TestApp::~TestApp() {
  // Tasks are joined while the App still exists, and the variable changes back only after the App
  // is gone.
  wait_tasks();
  app_.reset();
  if (had_xdg_) {
    setenv("XDG_DATA_HOME", old_xdg_.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

std::filesystem::path TestApp::db_path() const { return dir_.path() / app_->context().identifier / "vlm.db"; }

Answer TestApp::call(const std::string& name, const std::string& args_json) {
  auto parsed = json_parse_record(args_json);  // as the shell reads a request
  if (!parsed) throw std::runtime_error("bad test args: " + parsed.error());
  // Shared because std::function needs a copyable callable and a promise can only be moved. The
  // handler may answer from another thread; get() blocks until it does.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Call c;
  c.name = name;
  c.app = app_.get();
  c.args = std::make_shared<const Json>(std::move(*parsed));
  c.respond = [promise](Answer a) { promise->set_value(std::move(a)); };
  if (!invoke_handler(std::move(c))) return Answer{false, "\"Command " + name + " not found\""};
  return future.get();
}

std::vector<std::string> TestApp::events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void TestApp::wait_tasks() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock but joined without it: a running task may need the mutex to record
    // an event, and joining while holding it would deadlock.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

namespace {
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}
}  // namespace

ProcessResult run_velmora(const std::vector<std::string>& args, const std::string& stdin_text,
                          const std::filesystem::path& data_home) {
  auto in_path = data_home / ".stdin";
  auto out_path = data_home / ".stdout";
  auto err_path = data_home / ".stderr";
  {
    // The scope closes the stream, so the text is on file before the child opens it.
    std::ofstream f(in_path, std::ios::binary);
    f << stdin_text;
  }
  // Prepared before the fork, so that the child has little left to do between fork and exec.
  const VelmoraExec program(args, data_home);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    program.exec();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ProcessResult r;
  // A child killed by a signal gives -1, which no normal exit status (0 to 255) can equal.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  int fo = open(out_path.c_str(), O_RDONLY);
  r.out = read_all(fo);
  close(fo);
  int fe = open(err_path.c_str(), O_RDONLY);
  r.err = read_all(fe);
  close(fe);
  std::filesystem::remove(in_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return r;
}

}  // namespace velmora::testing
