/*
 * Applies two kernel settings in turn, trying the second even when the first fails.
 */
#include "shell/process_guard.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace velmora::shell {

bool disable_core_dumps() {
  rlimit none{0, 0};
  bool ok = setrlimit(RLIMIT_CORE, &none) == 0;
  ok = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ok;
  return ok;
}

}  // namespace velmora::shell
