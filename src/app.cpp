/*
 * Builds the start-up context, gives App its windows, plugins and database state, and finds the
 * per-user data folder. Both constructors end in the one taking a TaskSpawner, so the rest of App
 * sees a single way to start work. The folder is named after the context's identifier, so changing
 * that identifier moves the program to another folder.
 */
#include "app.h"

#include <cstdlib>
#include <memory>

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
        // Copies of the job share this one task, and running it moves the task out, so the job
        // must run only once.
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
  // The first state stays; one passed later is destroyed on return.
  if (!db_) db_ = std::move(state);
}

Result<std::filesystem::path> ensure_app_data_dir(const App& app) {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty variable counts as unset, so HOME=/home/a then gives /home/a/.local/share plus the
  // identifier.
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail(AppError::io_error("无法确定用户数据目录：HOME 未设置"));
    base = std::filesystem::path(home) / ".local" / "share";
  }
  std::filesystem::path dir = base / app.context().identifier;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(AppError::from_io(ec));
  if (!std::filesystem::is_directory(dir, ec))
    return fail(AppError::from_io(std::make_error_code(std::errc::not_a_directory)));
  return dir;
}

}  // namespace velmora
