#include "formats/zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "formats/outside_file.h"
#include "util/little_endian.h"
#include "util/text.h"

namespace velmora {
namespace {

constexpr std::uint64_t kRatioFloor = 1ull << 20;  // the ratio cap applies above this unpacked size
constexpr std::size_t kChunk = 64 * 1024;
// libarchive is handed the archive in blocks of this size. It counts a block
// as consumed only once a member's data has been copied out of it whole, and
// a stored member is copied straight out of the block: handed the archive in
// one piece, a stored member's packed bytes would count as consumed only
// after its last read. Small blocks keep the consumed count within one block
// of the truth for every method, far below the size the ratio starts at.
constexpr std::size_t kReadBlock = 64 * 1024;
static_assert(kReadBlock * 16 <= kRatioFloor, "a stored member's ratio must stay near 1 above the floor");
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

// One record of the central directory.
struct DirEntry {
  std::string_view name;    // as stored
  std::uint64_t offset = 0;  // of its local header
  std::string_view record;  // the whole central-directory record
};

// The central directory as this reader understands it. An archive whose
// directory needs ZIP64 is left to libarchive alone (`complete` unset).
struct Directory {
  bool found = false;    // the end-of-central-directory record
  bool damaged = false;  // a record out of place or out of bounds
  bool complete = false;
  std::uint64_t declared_entries = 0;
  std::uint64_t cd_offset = 0;
  std::vector<DirEntry> entries;  // in directory order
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
  dir.cd_offset = cd_offset;
  if (count == 0xFFFF || cd_size == 0xFFFFFFFFu || cd_offset == 0xFFFFFFFFu) return dir;  // ZIP64
  dir.damaged = true;
  if (cd_offset + cd_size > eocd) return dir;
  std::size_t p = static_cast<std::size_t>(cd_offset);
  std::vector<DirEntry> entries;
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, (eocd - p) / 46 + 1)));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (p + 46 > eocd || le32(data + p) != 0x02014b50u) return dir;
    const std::uint64_t csize = le32(data + p + 20);
    const std::uint64_t usize = le32(data + p + 24);
    const std::size_t name_len = le16(data + p + 28);
    const std::size_t extra_len = le16(data + p + 30);
    const std::size_t comment_len = le16(data + p + 32);
    const std::uint64_t offset = le32(data + p + 42);
    const std::size_t len = 46 + name_len + extra_len + comment_len;
    if (p + len > eocd) return dir;
    if (csize == 0xFFFFFFFFu || usize == 0xFFFFFFFFu || offset == 0xFFFFFFFFu) {
      dir.damaged = false;  // ZIP64
      return dir;
    }
    entries.push_back({bytes.substr(p + 46, name_len), offset, bytes.substr(p, len)});
    p += len;
  }
  dir.damaged = false;
  dir.entries = std::move(entries);
  dir.complete = true;
  return dir;
}

// A one-member archive holding the member `at` of `dir`: its local header
// and everything up to the next local header (or the directory), its own
// directory record pointing at offset 0, and an end record. libarchive then
// opens and reads that member alone.
std::optional<std::string> single_member_archive(std::string_view bytes, const Directory& dir, std::size_t at) {
  const DirEntry& e = dir.entries[at];
  std::uint64_t end = dir.cd_offset;
  for (const DirEntry& other : dir.entries)
    if (other.offset > e.offset && other.offset < end) end = other.offset;
  if (e.offset >= end || end > bytes.size()) return std::nullopt;
  std::string out(bytes.substr(static_cast<std::size_t>(e.offset), static_cast<std::size_t>(end - e.offset)));
  const std::size_t cd_at = out.size();
  out += e.record;
  for (std::size_t k = 42; k < 46; ++k) out[cd_at + k] = '\0';  // the local header's offset
  put32(out, 0x06054b50u);
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, static_cast<std::uint32_t>(e.record.size()));
  put32(out, static_cast<std::uint32_t>(cd_at));
  put16(out, 0);
  return out;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

ZipError error(ZipFailure kind, ZipStage stage, std::string detail) {
  return ZipError{.kind = kind, .detail = std::move(detail), .stage = stage};
}

// A refusal by one of the guards: what it refused and the bound it held to.
ZipError refusal(ZipFailure kind, ZipGuard guard, std::string detail, std::string member, std::uint64_t bound) {
  return ZipError{.kind = kind,
                  .detail = std::move(detail),
                  .stage = guard == ZipGuard::Members ? ZipStage::Archive : ZipStage::Data,
                  .guard = guard,
                  .member = std::move(member),
                  .bound = bound};
}

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? std::string(s) : std::string("unknown archive error");
}

bool is_unsupported_text(std::string_view s) {
  return s.find("Unsupported") != std::string_view::npos || s.find("unsupported") != std::string_view::npos ||
         s.find("compression method") != std::string_view::npos;
}

// The caps of ZipLimits in one place. `too_many` takes a count of members;
// `over_limits` takes `member` unpacked bytes of the member `name`, `total`
// of the whole archive, and (when known) the `packed` bytes they came from.
std::optional<ZipError> too_many(const ZipLimits& limits, std::uint64_t members) {
  if (members > limits.max_entries) {
    return refusal(ZipFailure::TooLarge, ZipGuard::Members, "too many members", {}, limits.max_entries);
  }
  return std::nullopt;
}

std::optional<ZipError> over_limits(const ZipLimits& limits, const std::string& name, std::uint64_t member,
                                    std::uint64_t total, std::optional<std::uint64_t> packed) {
  if (member > limits.max_entry_size) {
    return refusal(ZipFailure::TooLarge, ZipGuard::MemberSize, "member " + name + " is too large", name,
                   limits.max_entry_size);
  }
  if (total > limits.max_total_size) {
    return refusal(ZipFailure::TooLarge, ZipGuard::TotalSize, "the archive unpacks too large", {},
                   limits.max_total_size);
  }
  if (packed && member > kRatioFloor && member / std::max<std::uint64_t>(*packed, 1) >= limits.max_ratio) {
    return refusal(ZipFailure::TooLarge, ZipGuard::Ratio, "member " + name + " is compressed too far", name,
                   limits.max_ratio);
  }
  return std::nullopt;
}

// The error of a failed data read of the member `name`. Anything but data
// or the end is a failure: ARCHIVE_WARN is how a CRC mismatch comes back,
// with no data. An unsupported method or encryption only shows here, and
// means the member cannot be opened at all. libarchive checks a stored
// member's length against the size its header `declared` itself.
ZipError data_read_error(archive* a, const std::string& name, std::optional<std::uint64_t> declared) {
  std::string text = archive_text(a);
  if (is_unsupported_text(text))
    return error(ZipFailure::Unsupported, ZipStage::Member, "member " + name + ": " + text);
  if (text.find("ncrypt") != std::string::npos || text.find("passphrase") != std::string::npos) {
    return error(ZipFailure::Encrypted, ZipStage::Member, "member " + name + " is encrypted");
  }
  if (declared && text.find("uncompressed data is wrong size") != std::string::npos) {
    return refusal(ZipFailure::Damaged, ZipGuard::DeclaredSize, "member " + name + ": " + text, name, *declared);
  }
  return error(ZipFailure::Damaged, ZipStage::Data, "member " + name + ": " + text);
}

// The current member's data as it streams out of libarchive, counted
// against the caps and against the size its header declares.
class MemberReader {
 public:
  MemberReader(archive* a, const std::string& name, std::optional<std::uint64_t> declared, const ZipLimits& limits,
               std::uint64_t& total)
      // The packed bytes consumed from the archive are what the ratio is
      // measured against: the sizes the headers state may lie.
      : a_(a), name_(name), declared_(declared), limits_(limits), total_(total), start_(archive_filter_bytes(a, -1)) {}

  // One read into dst: the bytes read, 0 at the member's end, or the first
  // cap or declared size the data went over.
  std::expected<std::size_t, ZipError> read_some(char* dst, std::size_t room) {
    const la_ssize_t r = archive_read_data(a_, dst, room);
    if (r < 0) return std::unexpected(data_read_error(a_, name_, declared_));
    got_ += static_cast<std::uint64_t>(r);
    total_ += static_cast<std::uint64_t>(r);
    if (declared_ && got_ > *declared_) {
      return std::unexpected(refusal(ZipFailure::Damaged, ZipGuard::DeclaredSize,
                                     "member " + name_ + " is longer than declared", name_, *declared_));
    }
    const la_int64_t now = archive_filter_bytes(a_, -1);
    const std::uint64_t packed = now > start_ ? static_cast<std::uint64_t>(now - start_) : 0;
    if (auto e = over_limits(limits_, name_, got_, total_, packed)) return std::unexpected(std::move(*e));
    return static_cast<std::size_t>(r);
  }

  // The bytes read so far.
  std::uint64_t got() const { return got_; }

 private:
  archive* a_;
  const std::string& name_;
  std::optional<std::uint64_t> declared_;
  const ZipLimits& limits_;
  std::uint64_t& total_;
  la_int64_t start_;
  std::uint64_t got_ = 0;
};

// The declared size (already within the caps) is allocated once and
// unpacked into in place, a chunk per read so that the caps are checked as
// the data comes; a member that turns out longer is refused by the read
// after it.
std::expected<void, ZipError> read_declared(MemberReader& in, std::uint64_t declared, std::string& data,
                                            std::string& buffer) {
  std::optional<ZipError> failed;
  data.resize_and_overwrite(static_cast<std::size_t>(declared), [&](char* p, std::size_t n) {
    std::size_t at = 0;
    while (at < n) {
      auto r = in.read_some(p + at, std::min(n - at, kChunk));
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
  if (in.got() == declared) {
    auto r = in.read_some(buffer.data(), buffer.size());
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

// A member of no usable declared size is appended to a chunk at a time.
std::expected<void, ZipError> read_streamed(MemberReader& in, std::string& data, std::string& buffer) {
  for (;;) {
    auto r = in.read_some(buffer.data(), buffer.size());
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == 0) break;  // archive_read_data returns 0 at the member's end (ARCHIVE_EOF)
    data.append(buffer.data(), *r);
  }
  return {};
}

// Reads the current member's data into `out.data` under the caps; `total`
// is the archive's unpacked count so far and grows with it.
std::expected<void, ZipError> read_member(archive* a, ZipEntry& out, std::optional<std::uint64_t> declared,
                                          const ZipLimits& limits, std::uint64_t& total, std::string& buffer) {
  if (declared) {
    if (auto e = over_limits(limits, out.name, *declared, total + *declared, std::nullopt)) {
      return std::unexpected(std::move(*e));
    }
  }
  MemberReader in(a, out.name, declared, limits, total);
  auto done = declared && *declared <= kMaxPrealloc ? read_declared(in, *declared, out.data, buffer)
                                                    : read_streamed(in, out.data, buffer);
  if (!done) return done;
  if (declared && in.got() != *declared) {
    return std::unexpected(refusal(ZipFailure::Damaged, ZipGuard::DeclaredSize,
                                   "member " + out.name + " is shorter than declared", out.name, *declared));
  }
  return {};
}

// Checks what can be checked before libarchive sees the bytes and returns
// the central directory.
std::expected<Directory, ZipError> open_checks(std::string_view bytes, const ZipLimits& limits) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "PK", 2) != 0) {
    // libarchive's ZIP bidder also accepts self-extracting archives; an
    // input that does not start like a ZIP is not one for us.
    return std::unexpected(error(ZipFailure::NotZip, ZipStage::Archive, "no ZIP signature"));
  }
  Directory dir = read_directory(bytes);
  if (!dir.found) {
    // Without its directory's end record an archive is cut short: members
    // read from the local headers alone could silently be fewer than stored.
    return std::unexpected(
        error(ZipFailure::Damaged, ZipStage::Archive, "the archive is truncated (no end of central directory)"));
  }
  if (dir.damaged) {
    return std::unexpected(error(ZipFailure::Damaged, ZipStage::Archive, "the central directory is damaged"));
  }
  if (auto e = too_many(limits, dir.declared_entries)) return std::unexpected(std::move(*e));
  return dir;
}

using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// Returns libarchive's ZIP reader opened over the bytes.
std::expected<ArchivePtr, ZipError> open_archive(std::string_view bytes) {
  ensure_utf8_ctype();
  ArchivePtr a(archive_read_new());
  if (!a) return std::unexpected(error(ZipFailure::Damaged, ZipStage::Archive, "out of memory"));
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory2(a.get(), bytes.data(), bytes.size(), kReadBlock) != ARCHIVE_OK) {
    return std::unexpected(error(ZipFailure::NotZip, ZipStage::Archive, archive_text(a.get())));
  }
  return a;
}

// Returns the member `entry` as listed, without its data: its name, and
// whether it is a regular file; an encrypted member is an error.
std::expected<ZipEntry, ZipError> describe_member(archive_entry* entry, ZipStage header_stage) {
  const char* path = archive_entry_pathname_utf8(entry);
  if (path == nullptr) path = archive_entry_pathname(entry);
  if (path == nullptr) return std::unexpected(error(ZipFailure::Damaged, header_stage, "a member name cannot be read"));
  ZipEntry out;
  out.name = path;
  out.is_regular = archive_entry_filetype(entry) == AE_IFREG;
  if (archive_entry_is_encrypted(entry)) {
    return std::unexpected(error(ZipFailure::Encrypted, ZipStage::Member, "member " + out.name + " is encrypted"));
  }
  return out;
}

// Returns the size the member's header declares, if it states one.
std::optional<std::uint64_t> declared_size(archive_entry* entry) {
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0) {
    return static_cast<std::uint64_t>(archive_entry_size(entry));
  }
  return std::nullopt;
}

// Passes over the current member's data without unpacking what it need not.
std::expected<void, ZipError> skip_member(archive* a, ZipStage header_stage) {
  const int s = archive_read_data_skip(a);
  if (s != ARCHIVE_OK && s != ARCHIVE_EOF)
    return std::unexpected(error(ZipFailure::Damaged, header_stage, archive_text(a)));
  return {};
}

// Visits the members in local-header order; `visit` returns false to stop.
// A member that cannot be opened is a Member failure when the directory was
// read whole (the archive itself is sound), else an Archive failure.
std::expected<void, ZipError> walk(std::string_view bytes, const Directory& dir, const ZipLimits& limits,
                                   const std::function<bool(std::string_view)>& want,
                                   const std::function<bool(ZipEntry&&)>& visit) {
  const ZipStage header_stage = dir.complete ? ZipStage::Member : ZipStage::Archive;
  auto a = open_archive(bytes);
  if (!a) return std::unexpected(std::move(a.error()));
  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  std::string buffer(kChunk, '\0');
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a->get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return std::unexpected(error(ZipFailure::Damaged, header_stage, archive_text(a->get())));
    }
    if (auto e = too_many(limits, ++entries)) return std::unexpected(std::move(*e));
    auto out = describe_member(entry, header_stage);
    if (!out) return std::unexpected(std::move(out.error()));
    auto done = out->is_regular && (!want || want(out->name))
                    ? read_member(a->get(), *out, declared_size(entry), limits, total, buffer)
                    : skip_member(a->get(), header_stage);
    if (!done) return done;
    if (!visit(std::move(*out))) return {};
  }
  return {};
}

}  // namespace

std::string zip_guard_text(const ZipError& e) {
  const std::string member = "「" + excerpt(e.member) + "」";
  switch (e.guard) {
    case ZipGuard::None: break;
    case ZipGuard::Members: return "压缩包里的文件超过 " + std::to_string(e.bound) + " 个";
    case ZipGuard::MemberSize: return member + "解压后超过 " + size_cap_text(e.bound);
    case ZipGuard::TotalSize: return "全部文件解压后合计超过 " + size_cap_text(e.bound);
    case ZipGuard::Ratio:
      return member + "解压后是压缩数据的 " + std::to_string(e.bound) + " 倍以上，不像真实的文件（疑似压缩炸弹）";
    case ZipGuard::DeclaredSize:
      return member + "的数据与文件头声明的 " + std::to_string(e.bound) + " 字节不符，文件已损坏";
  }
  return {};
}

std::expected<std::vector<ZipEntry>, ZipError> read_zip(std::string_view bytes, const ZipLimits& limits,
                                                        const std::function<bool(std::string_view name)>& want) {
  auto dir = open_checks(bytes, limits);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::vector<ZipEntry> entries;
  auto done = walk(bytes, *dir, limits, want, [&](ZipEntry&& e) {
    entries.push_back(std::move(e));
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return entries;
}

std::expected<std::optional<std::string>, ZipError> read_zip_member(std::string_view bytes, std::string_view name,
                                                                    const ZipLimits& limits) {
  auto dir = open_checks(bytes, limits);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::optional<std::string> found;
  if (dir->complete) {
    auto at = std::find_if(dir->entries.begin(), dir->entries.end(), [&](const DirEntry& e) { return e.name == name; });
    if (at == dir->entries.end()) return found;
    auto one = single_member_archive(bytes, *dir, static_cast<std::size_t>(at - dir->entries.begin()));
    if (!one) {
      return std::unexpected(
          error(ZipFailure::Damaged, ZipStage::Member, "member " + std::string(name) + " lies outside the archive"));
    }
    Directory one_dir = read_directory(*one);
    auto done = walk(*one, one_dir, limits, {}, [&](ZipEntry&& e) {
      if (e.is_regular) found = std::move(e.data);
      return false;
    });
    if (!done) {
      // The archive itself was read; whatever fails here is this member's.
      ZipError e = std::move(done.error());
      if (e.stage == ZipStage::Archive && e.kind != ZipFailure::TooLarge) e.stage = ZipStage::Member;
      if (e.kind == ZipFailure::NotZip) e.kind = ZipFailure::Damaged;
      return std::unexpected(std::move(e));
    }
    return found;
  }
  auto done = walk(
      bytes, *dir, limits, [&](std::string_view n) { return !found && n == name; },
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
