#include "util/zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace velmora {
namespace {

constexpr std::uint64_t kRatioFloor = 1ull << 20;  // the ratio cap applies above this unpacked size
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint64_t kMaxPrealloc = 64ull << 20;  // a declared size allocated up front at most

// libarchive converts member names through the C library's multibyte
// functions; in the "C" locale a non-ASCII name reads as NULL. Set once for
// the whole process, before any archive is opened.
void ensure_utf8_ctype() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) (void)std::setlocale(LC_CTYPE, "C.utf8");
  });
}

std::uint32_t le16(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}
std::uint32_t le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }

// Packed sizes by member name (in local-header order for repeated names),
// from the central directory. libarchive does not expose a member's packed
// size, and the ratio cap needs it. An archive this does not understand
// (ZIP64, damaged directory) gets no entries: the whole archive's size is
// then the bound of every member's packed size.
struct Directory {
  bool found = false;  // the end-of-central-directory record
  std::uint64_t declared_entries = 0;
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>, std::less<>>
      packed;  // name -> (offset, packed)
};

Directory read_directory(std::string_view bytes) {
  Directory dir;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  if (n < 22) return dir;
  std::size_t lowest = n > 22 + 65535 ? n - 22 - 65535 : 0;
  std::size_t eocd = std::string_view::npos;
  for (std::size_t i = n - 22 + 1; i-- > lowest;) {
    if (le32(data + i) == 0x06054b50u) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string_view::npos) return dir;
  dir.found = true;
  const std::uint64_t count = le16(data + eocd + 10);
  const std::uint64_t cd_size = le32(data + eocd + 12);
  const std::uint64_t cd_offset = le32(data + eocd + 16);
  dir.declared_entries = count;
  if (count == 0xFFFF || cd_offset == 0xFFFFFFFFu || cd_offset + cd_size > eocd) return dir;
  std::size_t p = static_cast<std::size_t>(cd_offset);
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>, std::less<>> packed;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (p + 46 > eocd || le32(data + p) != 0x02014b50u) return dir;
    const std::uint64_t csize = le32(data + p + 20);
    const std::size_t name_len = le16(data + p + 28);
    const std::size_t extra_len = le16(data + p + 30);
    const std::size_t comment_len = le16(data + p + 32);
    const std::uint64_t offset = le32(data + p + 42);
    if (p + 46 + name_len + extra_len + comment_len > eocd) return dir;
    if (csize == 0xFFFFFFFFu || offset == 0xFFFFFFFFu) return dir;  // ZIP64: leave to the archive-size bound
    packed[std::string(bytes.substr(p + 46, name_len))].emplace_back(offset, csize);
    p += 46 + name_len + extra_len + comment_len;
  }
  for (auto& [name, list] : packed) std::sort(list.begin(), list.end());
  dir.packed = std::move(packed);
  return dir;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

ZipError error(ZipFailure kind, std::string detail) { return ZipError{kind, std::move(detail)}; }

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? std::string(s) : std::string("unknown archive error");
}

bool is_unsupported_text(std::string_view s) {
  return s.find("Unsupported") != std::string_view::npos || s.find("unsupported") != std::string_view::npos ||
         s.find("compression method") != std::string_view::npos;
}

// Visits the members in local-header order; `visit` returns false to stop.
std::expected<void, ZipError> walk(std::string_view bytes, const ZipLimits& limits,
                                   const std::function<bool(std::string_view)>& want,
                                   const std::function<bool(ZipEntry&&)>& visit) {
  ensure_utf8_ctype();
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "PK", 2) != 0) {
    // libarchive's ZIP bidder also accepts self-extracting archives; an
    // input that does not start like a ZIP is not one for us.
    return std::unexpected(error(ZipFailure::NotZip, "no ZIP signature"));
  }
  Directory dir = read_directory(bytes);
  if (!dir.found) {
    // Without its directory's end record an archive is cut short: members
    // read from the local headers alone could silently be fewer than stored.
    return std::unexpected(error(ZipFailure::Damaged, "the archive is truncated (no end of central directory)"));
  }
  if (dir.declared_entries > limits.max_entries) {
    return std::unexpected(error(ZipFailure::TooLarge, "too many members"));
  }

  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return std::unexpected(error(ZipFailure::Damaged, "out of memory"));
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(error(ZipFailure::NotZip, archive_text(a.get())));
  }

  std::map<std::string, std::size_t, std::less<>> seen;  // occurrences per name so far
  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  std::string buffer(kChunk, '\0');
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return std::unexpected(error(ZipFailure::Damaged, archive_text(a.get())));
    }
    if (++entries > limits.max_entries) return std::unexpected(error(ZipFailure::TooLarge, "too many members"));
    const char* path = archive_entry_pathname_utf8(entry);
    if (path == nullptr) path = archive_entry_pathname(entry);
    if (path == nullptr) return std::unexpected(error(ZipFailure::Damaged, "a member name cannot be read"));
    ZipEntry out;
    out.name = path;
    out.is_regular = archive_entry_filetype(entry) == AE_IFREG;
    if (archive_entry_is_encrypted(entry)) {
      return std::unexpected(error(ZipFailure::Encrypted, "member " + out.name + " is encrypted"));
    }

    std::uint64_t packed = bytes.size();
    if (auto it = dir.packed.find(out.name); it != dir.packed.end()) {
      std::size_t& k = seen[out.name];
      if (k < it->second.size()) packed = it->second[k].second;
      ++k;
    }

    const bool read_it = out.is_regular && (!want || want(out.name));
    if (read_it) {
      std::optional<std::uint64_t> declared;
      if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0) {
        declared = static_cast<std::uint64_t>(archive_entry_size(entry));
      }
      if (declared) {
        if (*declared > limits.max_entry_size) {
          return std::unexpected(error(ZipFailure::TooLarge, "member " + out.name + " is too large"));
        }
        if (total + *declared > limits.max_total_size) {
          return std::unexpected(error(ZipFailure::TooLarge, "the archive unpacks too large"));
        }
        if (*declared > kRatioFloor && *declared / std::max<std::uint64_t>(packed, 1) >= limits.max_ratio) {
          return std::unexpected(error(ZipFailure::TooLarge, "member " + out.name + " is compressed too far"));
        }
      }
      std::uint64_t got = 0;
      // One read into dst; 0 at the member's end, the checks of the limits
      // applied to what came.
      auto read_some = [&](char* dst, std::size_t room) -> std::expected<std::size_t, ZipError> {
        const la_ssize_t r = archive_read_data(a.get(), dst, room);
        if (r < 0) {
          // Anything but data or the end: ARCHIVE_WARN is how a CRC
          // mismatch comes back, with no data.
          std::string text = archive_text(a.get());
          if (is_unsupported_text(text)) {
            return std::unexpected(error(ZipFailure::Unsupported, "member " + out.name + ": " + text));
          }
          if (text.find("ncrypt") != std::string::npos || text.find("passphrase") != std::string::npos) {
            return std::unexpected(error(ZipFailure::Encrypted, "member " + out.name + " is encrypted"));
          }
          return std::unexpected(error(ZipFailure::Damaged, "member " + out.name + ": " + text));
        }
        got += static_cast<std::uint64_t>(r);
        total += static_cast<std::uint64_t>(r);
        if (declared && got > *declared) {
          return std::unexpected(error(ZipFailure::Damaged, "member " + out.name + " is longer than declared"));
        }
        if (got > limits.max_entry_size) {
          return std::unexpected(error(ZipFailure::TooLarge, "member " + out.name + " is too large"));
        }
        if (total > limits.max_total_size) {
          return std::unexpected(error(ZipFailure::TooLarge, "the archive unpacks too large"));
        }
        if (got > kRatioFloor && got / std::max<std::uint64_t>(packed, 1) >= limits.max_ratio) {
          return std::unexpected(error(ZipFailure::TooLarge, "member " + out.name + " is compressed too far"));
        }
        return static_cast<std::size_t>(r);
      };
      if (declared && *declared <= kMaxPrealloc) {
        // The declared size (already checked against the limits) is
        // allocated once and unpacked into in place; a member that turns
        // out longer is refused by the read after it.
        std::optional<ZipError> failed;
        out.data.resize_and_overwrite(static_cast<std::size_t>(*declared), [&](char* p, std::size_t n) {
          std::size_t at = 0;
          while (at < n) {
            auto r = read_some(p + at, n - at);
            if (!r) {
              failed = std::move(r.error());
              break;
            }
            if (*r == 0) break;
            at += *r;
          }
          return at;
        });
        if (failed) return std::unexpected(std::move(*failed));
        if (got == *declared) {
          auto r = read_some(buffer.data(), buffer.size());
          if (!r) return std::unexpected(std::move(r.error()));
        }
      } else {
        for (;;) {
          auto r = read_some(buffer.data(), buffer.size());
          if (!r) return std::unexpected(std::move(r.error()));
          if (*r == 0) break;  // archive_read_data returns 0 at the member's end (ARCHIVE_EOF)
          out.data.append(buffer.data(), *r);
        }
      }
      if (declared && got != *declared) {
        return std::unexpected(error(ZipFailure::Damaged, "member " + out.name + " is shorter than declared"));
      }
    } else {
      const int s = archive_read_data_skip(a.get());
      if (s != ARCHIVE_OK && s != ARCHIVE_EOF) {
        return std::unexpected(error(ZipFailure::Damaged, archive_text(a.get())));
      }
    }
    if (!visit(std::move(out))) return {};
  }
  return {};
}

}  // namespace

std::expected<std::vector<ZipEntry>, ZipError> read_zip(std::string_view bytes, const ZipLimits& limits,
                                                        const std::function<bool(std::string_view name)>& want) {
  std::vector<ZipEntry> entries;
  auto done = walk(bytes, limits, want, [&](ZipEntry&& e) {
    entries.push_back(std::move(e));
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return entries;
}

std::expected<std::optional<std::string>, ZipError> read_zip_member(std::string_view bytes, std::string_view name,
                                                                    const ZipLimits& limits) {
  std::optional<std::string> found;
  auto done = walk(
      bytes, limits, [&](std::string_view n) { return !found && n == name; },
      [&](ZipEntry&& e) {
        if (e.is_regular && e.name == name) {
          found = std::move(e.data);
          return false;
        }
        return true;
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return found;
}

}  // namespace velmora
