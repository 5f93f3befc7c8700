// The application handle that the shell hands to commands, and the one
// database state. Commands and services include this header; start-up
// (`run`, `init_database`) lives in startup.h, above them.
//
// Threading: App is created on the main thread before any command runs and
// lives for the whole process; its emit/spawn hooks are thread-safe. DbState
// holds the process's one SQLite connection behind a plain, non-reentrant
// mutex: lock it only around statements, never across a chat call or a wait.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "util/task.h"

namespace velmora {

inline constexpr std::string_view kAppIdentifier = "com.velmora.desktop";
inline constexpr std::string_view kProductName = "Velmora";
inline constexpr std::string_view kVersion = "2.0.0";

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// The settings fixed at build time: identifier, product, version, windows.
struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
};

// Returns the build-time application context.
AppContext generate_context();

// A window as the shell keeps it.
struct Window {
  WindowConfig config;
  bool devtools_open = false;
};

// The one database connection of the process, behind its mutex.
class DbState {
 public:
  explicit DbState(Database db) : db_(std::move(db)) {}

  // Exclusive use of the connection until the guard goes out of scope.
  class Guard {
   public:
    explicit Guard(DbState& s) : lock_(s.mutex_), db_(&s.db_) {}
    Database& operator*() const { return *db_; }
    Database* operator->() const { return db_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Database* db_;
  };

  // Returns a guard that holds the lock.
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  Database db_;
};

// What a command sees of the running application: events to the page, the
// task pool, windows, and the managed database state.
class App {
 public:
  using EventSink = std::function<void(std::string_view event, const std::string& payload_json)>;
  using TaskSpawner = std::function<void(Task<void>)>;
  // A spawner of plain functions (tests, benchmarks): each task is handed
  // over as a function that runs it to its end on the thread that calls it.
  using ThreadSpawner = std::function<void(std::function<void()>)>;

  App(AppContext context, EventSink emit, TaskSpawner spawn);
  App(AppContext context, EventSink emit, ThreadSpawner spawn);

  const AppContext& context() const { return context_; }
  // Sends a named event with a JSON payload to every page listener.
  void emit(std::string_view event, const std::string& payload_json) const { emit_(event, payload_json); }
  // Starts a task on the pool; returns at once. The task holds a pool thread
  // only while it runs, not while it awaits a chat call or a wait.
  void spawn(Task<void> task) const { spawn_(std::move(task)); }

  void register_plugin(std::string name) { plugins_.push_back(std::move(name)); }
  // Returns the plugins in registration order.
  const std::vector<std::string>& plugins() const { return plugins_; }
  bool has_plugin(std::string_view name) const;

  // Creates a window from its configuration.
  void create_window(const WindowConfig& config);
  // Returns the window with this label, or nullptr.
  Window* window(std::string_view label);

  // Registers the database state; later calls are ignored.
  void manage(std::unique_ptr<DbState> state);
  // Returns the registered database state, or nullptr before setup.
  DbState* db_state() const { return db_.get(); }

 private:
  AppContext context_;
  EventSink emit_;
  TaskSpawner spawn_;
  std::vector<std::string> plugins_;
  std::vector<Window> windows_;
  std::unique_ptr<DbState> db_;
};

// Returns the application-data directory, created with missing parents:
// $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>. The
// directory itself is private to its owner (0700); one left wider by an
// earlier release is narrowed.
Result<std::filesystem::path> ensure_app_data_dir(const App& app);

// Creates the directory and each missing parent with mode 0700; an existing
// directory is left as it is. Sets ec on failure.
void create_private_directories(const std::filesystem::path& dir, std::error_code& ec);

// Takes group and other access away from the file or directory at path
// when it has any; a missing path is fine.
Result<void> make_owner_only(const std::filesystem::path& path);

}  // namespace velmora
