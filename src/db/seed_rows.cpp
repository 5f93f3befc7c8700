// Seed rows inserted at every start when their key is absent.
#include "db/schema.h"

namespace velmora {

const std::string_view kSeedRowsSql = "";

}  // namespace velmora
