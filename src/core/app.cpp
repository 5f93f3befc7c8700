/*
 * Builds the application's context, keeps its windows and database state, and prepares data
 * folders that only their owner can open. ensure_app_data_dir finds and creates the main folder
 * and relies on make_owner_only to tighten one that already exists.
 */
#include "core/app.h"

#include <sys/stat.h>
#include <cerrno>

#include <cstdlib>
#include <memory>
#include <system_error>

namespace velmora {

AppContext generate_context() {
  AppContext ctx;
  ctx.identifier = std::string(kAppIdentifier);
  ctx.product_name = std::string(kProductName);
  ctx.version = std::string(kVersion);
  ctx.windows.push_back(WindowConfig{"main", "index.html", "Velmora", 1100, 760, 900, 640});
  return ctx;
}

App::App(AppContext context, EventSink emit, TaskSpawner spawn)
    : context_(std::move(context)), emit_(std::move(emit)), spawn_(std::move(spawn)) {}

App::App(AppContext context, EventSink emit, ThreadSpawner spawn)
    : App(std::move(context), std::move(emit), [spawn = std::move(spawn)](Task<void> task) {
        // The shared pointer lets the closure be copied without copying the task. run_blocking
        // moves the task out, so the closure must run only once.
        auto held = std::make_shared<Task<void>>(std::move(task));
        spawn([held] { run_blocking(std::move(*held)); });
      }) {}

bool App::has_plugin(std::string_view name) const {
  for (const auto& p : plugins_)
    if (p == name) return true;
  return false;
}

void App::create_window(const WindowConfig& config) { windows_.push_back(Window{config, false}); }

Window* App::window(std::string_view label) {
  for (auto& w : windows_)
    if (w.config.label == label) return &w;
  return nullptr;
}

void App::manage(std::unique_ptr<DbState> state) {
  // The first state wins. A later one stays in the parameter and is destroyed on return, so
  // references to the first remain valid.
  if (!db_) db_ = std::move(state);
}

Result<std::filesystem::path> ensure_app_data_dir(const App& app) {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail(AppError::io_error("无法确定用户数据目录：HOME 未设置"));
    base = std::filesystem::path(home) / ".local" / "share";
  }
  std::filesystem::path dir = base / app.context().identifier;
  std::error_code ec;
  // The folders above are the user's own and keep their modes; only the
  // application's folder is made private.
  std::filesystem::create_directories(base, ec);
  if (ec) return fail(AppError::from_io(ec));
  // Passing 0700 to mkdir means a new folder is never open to others, even briefly. EEXIST may
  // also mean a plain file, hence the directory check that follows.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(AppError::from_io(std::error_code(errno, std::generic_category())));
  if (!std::filesystem::is_directory(dir, ec))
    return fail(AppError::from_io(std::make_error_code(std::errc::not_a_directory)));
  RETURN_IF_ERROR(make_owner_only(dir));
  return dir;
}

void create_private_directories(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  if (std::filesystem::is_directory(dir, ec)) return;
  // A missing folder may have set ec, but here that is the normal case, not an error.
  ec.clear();
  const std::filesystem::path parent = dir.parent_path();
  // Recursion climbs to the nearest existing ancestor, then creates each missing level with mode
  // 0700 on the way back. The comparison with dir stops it at the root.
  if (!parent.empty() && parent != dir) {
    create_private_directories(parent, ec);
    if (ec) return;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Someone else may have created the folder since the first check, which counts as success.
    // errno was saved beforehand because is_directory can overwrite it.
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return;
    ec = std::error_code(err, std::generic_category());
  }
}

// Removes group and other permissions without adding any for the owner: 0755 becomes 0700 and 0644
// becomes 0600. A path that does not exist counts as success.
Result<void> make_owner_only(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(AppError::from_io(std::error_code(errno, std::generic_category())));
  }
  if ((st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0)
    return fail(AppError::from_io(std::error_code(errno, std::generic_category())));
  return {};
}

}  // namespace velmora
