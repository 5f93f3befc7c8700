#include "startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "core/command_table.h"
#include "db/migrations.h"
#include "db/schema.h"
#include "db/seed.h"
#include "shell/process_guard.h"
#include "shell/shell.h"

namespace velmora {

namespace {

// The database holds every review, customer name and profit figure: it is
// created readable by its owner only, and the files SQLite keeps beside it
// (which take the database's mode when they are made) are narrowed too when
// an earlier release left them wider.
Result<void> prepare_private_database_files(const std::filesystem::path& db_path) {
  // A name that cannot be created here (a folder standing there, say) is
  // left to the database library, whose error the opening answers.
  const int fd = ::open(db_path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::path p = db_path;
    p += suffix;
    RETURN_IF_ERROR(make_owner_only(p));
  }
  return {};
}

}  // namespace

Result<void> init_database(App& app) {
  ASSIGN_OR_RETURN(const auto dir, ensure_app_data_dir(app));
  std::filesystem::path path = dir / "vlm.db";
  RETURN_IF_ERROR(prepare_private_database_files(path));

  ASSIGN_OR_RETURN(Database db, Database::open(path.string()));

  (void)db.exec("PRAGMA journal_mode=WAL");
  (void)db.exec("PRAGMA foreign_keys=ON");

  const std::string main_schema = main_schema_sql();
  for (std::string_view batch : {std::string_view(main_schema), kSeedRowsSql, kStoreProfileSql, kStoreTemplatesSql}) {
    RETURN_IF_ERROR(db.exec(batch));
  }
  RETURN_IF_ERROR(seed_knowledge(db));
  RETURN_IF_ERROR(seed_category_skills(db));
  RETURN_IF_ERROR(run_migrations(db));

  app.manage(std::make_unique<DbState>(std::move(db)));
  return {};
}

Result<void> start_application(App& app) {
  app.register_plugin("dialog");
  app.register_plugin("fs");
  for (const auto& w : app.context().windows) app.create_window(w);
  RETURN_IF_ERROR(check_command_table());
  return init_database(app);
}

namespace {

struct ContextJob {
  AppContext context;
  bool ok = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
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
  // Provider keys are held in memory: no core file, no reading by others.
  (void)shell::disable_core_dumps();
  // Build the application context on a thread with an 8 MiB stack and wait
  // for it before going on.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << "\n";
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::cerr << "the generated application context failed during creation\n";
    return 101;
  }

  if (argc <= 1) return shell::run_bridge(std::move(job.context), start_application, std::cin, std::cout, std::cerr);
  std::string_view mode = argv[1];
  if (mode == "call" && argc >= 3) {
    std::string args = argc >= 4 ? argv[3] : "{}";
    return shell::run_call(std::move(job.context), start_application, argv[2], args, std::cin, std::cout, std::cerr);
  }
  std::cerr << "usage: velmora                     (JSON-lines bridge on stdin/stdout)\n"
               "       velmora call <command> [<json args> | -]   (- reads the arguments from stdin)\n";
  return 2;
}

}  // namespace velmora
