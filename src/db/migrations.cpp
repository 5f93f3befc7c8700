#include "db/migrations.h"

namespace velmora {

Result<void> run_migrations(Database&) { return {}; }

}  // namespace velmora
