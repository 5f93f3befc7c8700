/*
 * Starts the program: run() builds the configuration on a helper thread, then hands it to one of
 * two shell modes chosen from the command line. start_application registers plugins, creates the
 * windows and calls init_database, which opens the file below the user's data directory and fills
 * it step by step. Setup failures travel upwards as Result values, while run() turns its own into
 * exit codes 101 and 2.
 */
#include "lib.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "db/migrations.h"
#include "db/schema.h"
#include "db/seed.h"
#include "shell/shell.h"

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

bool App::has_plugin(std::string_view name) const {
  for (const auto& p : plugins_)
    if (p == name) return true;
  return false;
}

void App::create_window(const WindowConfig& config) { windows_.push_back(Window{config, false}); }

// The pointer refers to an element App owns and is null when no label matches; with duplicate
// labels the earliest window wins.
Window* App::window(std::string_view label) {
  for (auto& w : windows_)
    if (w.config.label == label) return &w;
  return nullptr;
}

void App::manage(std::unique_ptr<DbState> state) {
  // The first state handed over stays; a later one is dropped, so a database in use is not swapped
  // out.
  if (!db_) db_ = std::move(state);
}

Result<std::filesystem::path> ensure_app_data_dir(const App& app) {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty XDG_DATA_HOME counts as unset. With HOME=/home/u the base then becomes
  // /home/u/.local/share.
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
  // The error code decides, because create_directories also returns false when the directory was
  // already there.
  if (ec) return fail(AppError::from_io(ec));
  if (!std::filesystem::is_directory(dir, ec))
    return fail(AppError::from_io(std::make_error_code(std::errc::not_a_directory)));
  return dir;
}

Result<void> init_database(App& app) {
  auto dir = ensure_app_data_dir(app);
  if (!dir) return fail(dir.error());
  std::filesystem::path path = *dir / "vlm.db";

  auto opened = Database::open(path.string());
  if (!opened) return fail(opened.error());
  Database db = std::move(*opened);

  (void)db.exec("PRAGMA journal_mode=WAL");
  (void)db.exec("PRAGMA foreign_keys=ON");

  const std::string main_schema = main_schema_sql();
  // The batches run in the listed order and the first failure stops the rest. main_schema is a
  // named local so that the view of it stays valid through the loop.
  for (std::string_view batch : {std::string_view(main_schema), kSeedRowsSql, kStoreProfileSql, kStoreTemplatesSql}) {
    auto r = db.exec(batch);
    if (!r) return fail(r.error());
  }
  if (auto r = seed_knowledge(db); !r) return fail(r.error());
  if (auto r = seed_category_skills(db); !r) return fail(r.error());
  if (auto r = run_migrations(db); !r) return fail(r.error());

  // App receives the database after the steps above have succeeded; an earlier return leaves it
  // without one from this call.
  app.manage(std::make_unique<DbState>(std::move(db)));
  return {};
}

Result<void> start_application(App& app) {
  app.register_plugin("dialog");
  app.register_plugin("fs");
  for (const auto& w : app.context().windows) app.create_window(w);
  return init_database(app);
}

namespace {

struct ContextJob {
  AppContext context;
  bool ok = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception leaving a thread's start function would end the process, so it becomes ok = false
  // here.
  try {
    job->context = generate_context();
    job->ok = true;
  } catch (...) {
    job->ok = false;
  }
  return nullptr;
}

}  // namespace

int run(int argc, char** argv) {
  // Build the application context on a thread with an 8 MiB stack and wait
  // for it before going on.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  // pthread_create returns its error number and does not set errno, hence strerror(rc) below.
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << "\n";
    return 101;
  }
  // job lives on this stack and is written by the thread, so it may be read only after the join.
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::cerr << "the generated application context failed during creation\n";
    return 101;
  }

  if (argc <= 1) return shell::run_bridge(std::move(job.context), std::cin, std::cout, std::cerr);
  std::string_view mode = argv[1];
  if (mode == "call" && argc >= 3) {
    // Without a JSON argument the command gets an empty object.
    std::string args = argc >= 4 ? argv[3] : "{}";
    return shell::run_call(std::move(job.context), argv[2], args, std::cout, std::cerr);
  }
  std::cerr << "usage: velmora                     (JSON-lines bridge on stdin/stdout)\n"
               "       velmora call <command> [<json args>]\n";
  return 2;
}

}  // namespace velmora
