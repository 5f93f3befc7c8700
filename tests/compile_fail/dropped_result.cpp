// Built by the compile_fail tests, never linked. With VELMORA_DROP_RESULT the
// function drops a Result, which the build flags turn into an error; without
// it the same file keeps the Result and compiles, so a failure of the first
// build is known to come from the dropped Result alone.
#include "core/error.h"

namespace {

velmora::Result<void> save() { return velmora::fail(velmora::AppError::io_error("磁盘已满")); }

}  // namespace

velmora::Result<void> save_twice() {
#ifdef VELMORA_DROP_RESULT
  save();
#else
  RETURN_IF_ERROR(save());
#endif
  return save();
}
