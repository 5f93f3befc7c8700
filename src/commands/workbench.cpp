/*
 * Contributes no commands; the list passed in stays as is.
 */
#include "commands/args.h"

namespace velmora {

void register_workbench_commands(std::vector<CommandSpec>&) {}

}  // namespace velmora
