/*
 * Reads a file through stream-buffer iterators in binary mode, so whitespace and line endings come
 * back unchanged.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>

namespace velmora::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace velmora::testing
