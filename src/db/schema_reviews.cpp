// Review-side tables.
#include "db/schema.h"

namespace velmora {

const std::string_view kReviewTablesSql = "";

}  // namespace velmora
