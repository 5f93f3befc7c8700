// Start-up: opening the database and composing the application, and the
// process entry that the shell runs. Only main includes this; the shell is
// handed start_application.
#pragma once

#include "core/app.h"
#include "core/error.h"

namespace velmora {

// Opens or creates vlm.db, brings the schema up to date, seeds it and
// registers the connection as the app's DbState.
Result<void> init_database(App& app);

// The shell's start-up on a new App: the dialog and fs plugins, the
// configured windows, then init_database.
Result<void> start_application(App& app);

// Process entry: the JSON-lines shell with no arguments, or
// `velmora call <command> [<json args>]`. Returns the exit status.
int run(int argc, char** argv);

}  // namespace velmora
