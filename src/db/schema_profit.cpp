// Profit accounting tables.
#include "db/schema.h"

namespace velmora {

const std::string_view kProfitTablesSql = "";

}  // namespace velmora
