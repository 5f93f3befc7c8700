// Seeding that needs code rather than plain SQL: the built-in knowledge
// passages (with their embeddings and hashes) and the built-in category
// skills. Both run inside init_database, before DbState exists.
#pragma once

#include "core/error.h"
#include "db/connection.h"

namespace velmora {

// Inserts each built-in knowledge passage that is absent.
Result<void> seed_knowledge(Database& db);
// Inserts each built-in category skill that is absent.
Result<void> seed_category_skills(Database& db);

}  // namespace velmora
