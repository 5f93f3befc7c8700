// Replacing writes of whole files at paths the merchant picks in the page's
// dialogs (files the merchant picks for reading are opened through
// formats/outside_file.h). Errors are the file system's own text followed by
// its error number, as "No such file or directory (os error 2)".
//
// Pure file-system work; any thread. Nothing here creates directories.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace velmora {

// Returns the display text of an errno value: "<message> (os error <n>)".
std::string os_error_text(int err);

// Writes bytes to a new file in the folder of `path`, flushes it to disk and
// renames it over `path`. The old file (or a symbolic link standing there)
// is replaced only when every byte is written; on failure it is left as it
// was and the new file is removed. Something at `path` that is not a regular
// file (a folder, a named pipe, a device; links followed) is never replaced:
// the answer is a Chinese reason and nothing is written. The new file is
// created with `mode` (less the process's umask).
std::expected<void, std::string> replace_file(const std::string& path, std::string_view bytes, mode_t mode = 0666);

}  // namespace velmora
