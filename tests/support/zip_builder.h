// Builds small ZIP archives in memory for tests: through libarchive's own
// writer (stored, Deflate, traditional encryption) and by hand for the
// methods its writer lacks (bzip2, LZMA, XZ, zstd), whose member data is
// compressed by libarchive's raw filters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

enum class ZipMethod { Store, Deflate, Bzip2, Lzma, Xz, Zstd };

struct ZipMember {
  std::string name;
  std::string data;
  ZipMethod method = ZipMethod::Deflate;
  std::uint64_t zeros = 0;  // write_zip only: this many zero bytes after `data`, never held in memory
};

// Hand-built archive: local headers with sizes and CRC, a central directory
// and its end record.
std::string build_zip(const std::vector<ZipMember>& members);

// Archive through libarchive's writer; `streaming` leaves sizes unset so
// members carry data descriptors; a non-empty passphrase encrypts members
// with traditional PKWARE encryption.
std::string write_zip(const std::vector<ZipMember>& members, bool streaming = false, std::string_view passphrase = {});

std::uint32_t crc32_of(std::string_view data);

}  // namespace velmora::test
