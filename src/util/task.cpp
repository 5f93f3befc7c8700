/*
 * Keeps one current scheduler per thread; nested scopes each put back the pointer they replaced.
 */
#include "util/task.h"

namespace velmora {

namespace {
thread_local Scheduler* current = nullptr;
}  // namespace

Scheduler* current_scheduler() { return current; }

SchedulerScope::SchedulerScope(Scheduler* s) : previous_(current) { current = s; }

SchedulerScope::~SchedulerScope() { current = previous_; }

}  // namespace velmora
