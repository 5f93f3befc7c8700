// Schema migrations that bring a database of an earlier release up to the
// current layout. Each step probes the stored schema first, so running them
// on a current database changes nothing.
#pragma once

#include "db/connection.h"
#include "error.h"

namespace velmora {

// Runs every migration step in order; the first failure is returned.
Result<void> run_migrations(Database& db);

}  // namespace velmora
