#include "formats/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <filesystem>
#include <system_error>

#include "formats/outside_file.h"
#include "util/fd.h"
#include "util/uuid.h"

namespace velmora {

namespace {

std::unexpected<std::string> errno_failure() { return std::unexpected(os_error_text(errno)); }

}  // namespace

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::expected<void, std::string> replace_file(const std::string& path, std::string_view bytes, mode_t mode) {
  if (auto refused = check_replace_target(path); !refused) return std::unexpected(std::move(refused.error()));
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // A short fixed-length name, so that a target name near the length limit
  // still leaves room for it.
  std::string token = uuid_v4();
  std::erase(token, '-');
  const std::string temp = (folder / (".velmora-" + token.substr(0, 16) + ".tmp")).string();

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return errno_failure();
  auto abandon = [&](int err) -> std::unexpected<std::string> {
    (void)fd.close();
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (int err = fd.close(); err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  }
  // Looked at again just before the rename: the target may have changed
  // while the bytes were written.
  if (auto refused = check_replace_target(path); !refused) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(refused.error()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  }
  // Make the rename itself durable; a folder that cannot be synced still
  // holds the complete new file.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

}  // namespace velmora
