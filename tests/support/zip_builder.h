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
  std::uint64_t zeros = 0;  // this many zero bytes after `data`, never held in memory unless stored
};

// Hand-built archive: local headers with sizes and CRC, a central directory
// and its end record.
std::string build_zip(const std::vector<ZipMember>& members);

// Archive through libarchive's writer; `streaming` leaves sizes unset so
// members carry data descriptors; a non-empty passphrase encrypts members
// with traditional PKWARE encryption.
std::string write_zip(const std::vector<ZipMember>& members, bool streaming = false, std::string_view passphrase = {});

std::uint32_t crc32_of(std::string_view data);

// Multiplies the packed size of every member whose name begins with
// `name_prefix`, in the central directory and in its local header (where
// set), by `factor`: the archive then claims a far lower compression ratio
// than its data has.
void overstate_packed_sizes(std::string& zip, std::uint32_t factor, std::string_view name_prefix = {});

}  // namespace velmora::test
