/*
 * Registers no commands here and leaves the list it gets unchanged.
 */
#include "commands/args.h"

namespace velmora {

void register_model_commands(std::vector<CommandSpec>&) {}

}  // namespace velmora
