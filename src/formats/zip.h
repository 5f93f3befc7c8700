// A bounded, in-memory ZIP reader over libarchive (stored, Deflate, bzip2,
// LZMA, XZ and zstd members). Outside archives are hostile and their headers
// may lie: the caps are counted on the bytes actually unpacked as they stream
// (per member and in total) and the compression ratio on the packed bytes
// really consumed from the archive, so a bomb is refused after at most a
// cap's worth of output whatever sizes its directory states. A stored member
// unpacks to its packed bytes, so its ratio is 1. A declared size over a cap
// is refused before reading. Nothing is ever written to disk here.
//
// Pure functions over the bytes given; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct ZipLimits {
  std::uint64_t max_entries = 10'000;
  std::uint64_t max_entry_size = 256ull << 20;  // unpacked bytes of one member
  std::uint64_t max_total_size = 512ull << 20;  // unpacked bytes of all members read
  std::uint64_t max_ratio = 1'000;              // unpacked : packed bytes consumed, for members over 1 MiB unpacked
};

enum class ZipFailure {
  NotZip,       // not a ZIP archive at all
  Damaged,      // a truncated archive, a bad header or a CRC mismatch
  Encrypted,    // a member is encrypted
  Unsupported,  // a member's compression method cannot be read
  TooLarge,     // a cap of ZipLimits was reached
};

// Where reading stopped.
enum class ZipStage {
  Archive,  // the bytes cannot be opened as a ZIP archive (no end record, damaged directory)
  Member,   // a member cannot be opened (damaged local header, encrypted, unsupported method)
  Data,     // a member's data cannot be read to its end (damaged data, CRC or size mismatch)
};

// The guard that refused the archive: with TooLarge, the cap it reached;
// with Damaged, a member whose data does not match the size its header
// declares. None for every other failure.
enum class ZipGuard {
  None,
  Members,              // more members than max_entries
  MemberSize,           // a member over max_entry_size
  TotalSize,            // all members read over max_total_size
  Ratio,                // a member packed too far to be a real file (a bomb)
  DeclaredSize,         // a member's data runs past, or ends before, its declared size
};

struct ZipError {
  ZipFailure kind = ZipFailure::Damaged;
  std::string detail = {};  // a short description for logs and wrapped messages
  ZipStage stage = ZipStage::Archive;
  ZipGuard guard = ZipGuard::None;
  std::string member = {};  // the member a guard refused (empty for Members and TotalSize)
  std::uint64_t bound = 0;  // the cap, ratio or declared size the guard held it to
};

// Returns why a guard refused the archive, in the merchant's words (naming
// the member by its excerpt and the cap, ratio or declared size); empty when
// no guard did.
[[nodiscard]] std::string zip_guard_text(const ZipError& e);

// One member in local-header order. Only regular files carry data; links,
// folders and special files come with is_regular false and no data.
struct ZipEntry {
  std::string name;  // as stored (UTF-8), not checked or normalised
  bool is_regular = true;
  std::string data;  // unpacked bytes; empty unless read
};

// Returns the members of the archive in local-header order. `want` picks
// the regular members whose data is read (all of them when empty); members
// not wanted are listed without data and are never decompressed.
[[nodiscard]] std::expected<std::vector<ZipEntry>, ZipError> read_zip(
    std::string_view bytes, const ZipLimits& limits = {}, const std::function<bool(std::string_view name)>& want = {});

// Returns the unpacked data of the first member with exactly this name, or
// NotZip/Damaged/... as above; a missing member is `std::nullopt` inside
// the value. The member is found through the central directory and opened
// on its own, so other members (damaged, encrypted, unsupported) do not
// matter; only an archive whose directory this reader cannot follow itself
// (ZIP64) is walked member by member.
[[nodiscard]] std::expected<std::optional<std::string>, ZipError> read_zip_member(std::string_view bytes,
                                                                                  std::string_view name,
                                                                                  const ZipLimits& limits = {});

}  // namespace velmora
