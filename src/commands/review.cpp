/*
 * Adds nothing to the command list, which comes back unchanged.
 */
#include "commands/args.h"

namespace velmora {

void register_review_commands(std::vector<CommandSpec>&) {}

}  // namespace velmora
