// Test support: reading back the files a test or the program wrote.
#pragma once

#include <filesystem>
#include <string>

namespace velmora::testing {

// Returns the whole content of the file, or "" when it cannot be opened.
std::string read_file(const std::filesystem::path& path);

}  // namespace velmora::testing
