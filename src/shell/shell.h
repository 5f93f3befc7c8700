// The Linux stand-in for the desktop web-view shell.
//
// The bridge reads one JSON request per line and writes one line per answer
// or event; every line goes through one locked writer, so lines never
// interleave. Main-thread commands run on the loop thread in arrival order;
// task commands run as coroutines on a small pool (TaskPool), hold no thread
// while they wait for a chat model, and may answer out of order. At the end
// of input the loop waits for running tasks, then returns 0.
//
// `call` runs one command: its answer on the output stream, events on the
// error stream; returns 0 on success and 1 on an error answer. Its arguments
// come from the command line or, given as "-", from standard input.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "core/app.h"
#include "core/error.h"

namespace velmora::shell {

// Sets up a new App before the first request: start-up hands its own in,
// so that the shell never includes it.
using StartApp = std::function<Result<void>(App&)>;

// Serves JSON-lines requests from `in` until end of input.
int run_bridge(AppContext context, const StartApp& start, std::istream& in, std::ostream& out, std::ostream& err);

// Runs one command with its JSON arguments; args_json "-" reads them from
// `in` instead (so that a key is not on the command line).
int run_call(AppContext context, const StartApp& start, const std::string& command, const std::string& args_json,
             std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace velmora::shell
