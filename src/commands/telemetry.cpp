#include "commands/args.h"

namespace velmora {

void register_telemetry_commands(std::vector<CommandSpec>&) {}

}  // namespace velmora
