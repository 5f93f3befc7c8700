// Process-wide protections the shell sets up before anything else runs: no
// core dump, and no other process of the same user may read this one's
// memory (ptrace, /proc/<pid>/mem). Plain provider keys live in this
// process's memory while it runs; a crash must not write them to disk.
//
// Called once at process start by the shell, never by tests' in-process app.
#pragma once

namespace velmora::shell {

// Sets the core-file size limit to 0 and marks the process not dumpable;
// returns false when either could not be set (the process goes on).
bool disable_core_dumps();

}  // namespace velmora::shell
