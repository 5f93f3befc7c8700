// Whole-file reads and replacing writes for files the merchant picks in the
// page's dialogs. Errors are the file system's own text followed by its
// error number, as "No such file or directory (os error 2)".
//
// Pure file-system work; any thread. Nothing here creates directories.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmora {

// Returns the display text of an errno value: "<message> (os error <n>)".
std::string os_error_text(int err);

// Returns the whole content of the file at path.
std::expected<std::string, std::string> read_whole_file(const std::string& path);

// Writes bytes to a new file in the folder of `path`, flushes it to disk and
// renames it over `path`. The old file (or a symbolic link standing there)
// is replaced only when every byte is written; on failure it is left as it
// was and the new file is removed.
std::expected<void, std::string> replace_file(const std::string& path, std::string_view bytes);

}  // namespace velmora
