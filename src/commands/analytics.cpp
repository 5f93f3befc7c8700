#include "commands/args.h"

namespace velmora {

void register_analytics_commands(std::vector<CommandSpec>&) {}

}  // namespace velmora
