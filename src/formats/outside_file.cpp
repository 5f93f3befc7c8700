/*
 * Reads or copies one file named by a path, under the byte cap of the caller's OutsideFileKind.
 * Both entry points start in open_regular, which turns away anything but a regular file within the
 * cap and hands over a blocking descriptor. The size seen there is only a first check: each loop
 * counts the bytes it really gets, because the file can grow meanwhile. Failures travel as
 * OutsideFileError, which builds its message only when asked.
 */
#include "formats/outside_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <system_error>

#include "formats/whole_file.h"
#include "util/fd.h"

namespace velmora {

namespace {

// Has no subject, because reason() puts "这" in front of it and named() puts the path there.
constexpr std::string_view kNotRegular = "不是一个普通文件（文件夹、命名管道和设备都读不了），请选择一个普通文件";

std::unexpected<OutsideFileError> system_error(int err) {
  OutsideFileError e;
  e.os_error = err;
  return std::unexpected(std::move(e));
}

std::unexpected<OutsideFileError> not_regular(std::string_view path) {
  OutsideFileError e;
  e.kind = OutsideFileError::Kind::NotRegular;
  e.path = std::string(path);
  return std::unexpected(std::move(e));
}

std::unexpected<OutsideFileError> too_large(std::string_view path, const OutsideFileKind& kind) {
  OutsideFileError e;
  e.kind = OutsideFileError::Kind::TooLarge;
  e.path = std::string(path);
  e.max_bytes = kind.max_bytes;
  e.advice = kind.too_large_advice;
  return std::unexpected(std::move(e));
}

// Opens the regular file at path for reading, blocking reads restored, and
// returns it with its size at opening.
std::expected<int, OutsideFileError> open_regular(std::string_view path, const OutsideFileKind& kind,
                                                  std::uint64_t& size) {
  // The system calls stop at the first NUL, so a path like "a.txt", NUL, "b" would otherwise open
  // "a.txt", a different file from the one named.
  if (path.find('\0') != std::string_view::npos) return system_error(EINVAL);
  const std::string p(path);
  // Look first, so that a device node is never opened (opening one can have
  // effects of its own); the opened descriptor is checked again below.
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return system_error(errno);
  if (!S_ISREG(st.st_mode)) return not_regular(path);
  if (static_cast<std::uint64_t>(st.st_size) > kind.max_bytes) return too_large(path, kind);

  // If a named pipe has taken the file's place since the stat, O_NONBLOCK keeps this open from
  // waiting for a writer. O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return system_error(errno);
  Fd guard(fd);
  // The path may lead to another file by now; fstat describes the one that is actually open, and
  // its size is the one returned.
  if (::fstat(fd, &st) != 0) return system_error(errno);
  if (!S_ISREG(st.st_mode)) return not_regular(path);
  if (static_cast<std::uint64_t>(st.st_size) > kind.max_bytes) return too_large(path, kind);
  // Clears O_NONBLOCK alone and keeps the other status flags.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return system_error(errno);
  size = static_cast<std::uint64_t>(st.st_size);
  // Until here guard closes the descriptor on each early return; from here the caller owns it and
  // must wrap it at once.
  return guard.release();
}

}  // namespace

// Picks a unit only when the cap is an exact multiple of it, so the limit shown is never rounded:
// first kMegabyte, then 1,048,576 bytes, else the plain byte count. Zero gives "0 MB".
std::string size_cap_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMebibyte = std::uint64_t{1} << 20;
  if (bytes % kMegabyte == 0) return std::to_string(bytes / kMegabyte) + " MB";
  if (bytes % kMebibyte == 0) return std::to_string(bytes / kMebibyte) + " MiB";
  return std::to_string(bytes) + " 字节";
}

std::string OutsideFileError::reason() const {
  switch (kind) {
    case Kind::NotRegular: return "这" + std::string(kNotRegular);
    case Kind::TooLarge: return "文件超过 " + size_cap_text(max_bytes) + "，" + std::string(advice);
    case Kind::System: break;
  }
  return std::system_category().message(os_error);
}

std::string OutsideFileError::reason_with_code() const {
  return kind == Kind::System ? os_error_text(os_error) : reason();
}

std::string OutsideFileError::named() const {
  switch (kind) {
    case Kind::NotRegular: return "文件 " + path + " " + std::string(kNotRegular);
    case Kind::TooLarge: return "文件 " + path + " 超过 " + size_cap_text(max_bytes) + "，" + std::string(advice);
    case Kind::System: break;
  }
  // system_error stores no path, so a System error has only its plain reason to show.
  return reason();
}

std::expected<std::string, OutsideFileError> read_outside_file(std::string_view path, const OutsideFileKind& kind) {
  std::uint64_t size = 0;
  auto opened = open_regular(path, kind, size);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd(*opened);
  const std::uint64_t limit = kind.max_bytes;
  std::string out;
  // One byte more than the size, so that growth is seen without a second
  // buffer.
  out.resize(static_cast<std::size_t>(size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      // With a size of 100 and a cap of 1000 the buffer starts at 101 bytes. If the file grows and
      // fills it, the next size is min(1001, 101 * 2 + 4096) = 1001; filling that too proves the
      // file is over the cap. The buffer never exceeds the cap by more than one byte.
      if (out.size() > limit) return too_large(path, kind);  // the file grew while it was read
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, out.size() * 2 + 4096)));
    }
    const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    // The buffer has room at each read, so 0 can only mean the end of the file.
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > limit) return too_large(path, kind);
  // Drops the spare byte, and more if the file shrank after it was opened.
  out.resize(have);
  return out;
}

std::expected<void, OutsideFileError> copy_outside_file(std::string_view from, const std::string& to,
                                                        const OutsideFileKind& kind) {
  std::uint64_t size = 0;
  auto opened = open_regular(from, kind, size);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd in(*opened);
  // O_EXCL makes the open fail if anything exists at the target, even a symbolic link, so a copy
  // never overwrites. Mode 0600 gives access to the owner only.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Nothing is unlinked here: this call created no file, and whatever is at the target belongs to
  // someone else.
  if (out.get() < 0) return system_error(errno);
  // Closes and removes the partial copy. The error is built before this runs, so the close and
  // unlink cannot overwrite the errno it carries.
  auto abandon = [&](std::unexpected<OutsideFileError> e) {
    (void)out.close();
    ::unlink(to.c_str());
    return e;
  };
  std::uint64_t copied = 0;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(system_error(errno));
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // Checked before the block is written, so the copy on disk never grows past the cap.
    if (copied > kind.max_bytes) return abandon(too_large(from, kind));
    std::size_t done = 0;
    // write may accept only part of a block: if it takes 40000 of 65536 bytes, the next round
    // writes the other 25536 from offset 40000.
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return abandon(system_error(errno));
      }
      done += static_cast<std::size_t>(w);
    }
  }
  // Some file systems report a failed write only at close, so success is not claimed before this.
  // The descriptor is already closed, which leaves only the file to remove.
  if (int err = out.close(); err != 0) {
    ::unlink(to.c_str());
    return system_error(err);
  }
  return {};
}

// Follows symbolic links, so a link to a regular file passes and a link to a folder is refused. It
// only looks and reserves nothing; what is at the path can still change before the write.
std::expected<void, std::string> check_replace_target(const std::string& path) {
  struct stat st{};
  // Nothing there (or a link to nothing) is fine; any other failure to look
  // is left to the write, which reports it with the system's text.
  if (::stat(path.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {};
  return std::unexpected(
      std::string("这个位置已经有一个不是普通文件的东西（文件夹、命名管道或设备），不会覆盖它，请换一个文件名"));
}

}  // namespace velmora
