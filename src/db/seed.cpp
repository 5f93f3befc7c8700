#include "db/seed.h"

namespace velmora {

Result<void> seed_knowledge(Database&) { return {}; }

Result<void> seed_category_skills(Database&) { return {}; }

}  // namespace velmora
