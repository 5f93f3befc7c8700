#include "util/key_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/base64.h"

namespace velmora {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kAad = "velmora provider key v1";

using Key = std::array<unsigned char, kKeyBytes>;

// Serialises the creation of key files inside this process.
std::mutex& key_file_mutex() {
  static std::mutex m;
  return m;
}

AppError file_error(std::string_view what, const std::filesystem::path& path, int err) {
  std::string message(what);
  message += "（";
  message += path.string();
  message += "）：";
  message += std::strerror(err);
  return AppError::db_error(std::move(message));
}

// Reads the key file; none when it does not exist.
Result<std::optional<Key>> read_key_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Key>{};
    return fail(file_error("读取密钥文件失败", path, errno));
  }
  Key key{};
  std::size_t got = 0;
  unsigned char extra = 0;
  bool too_long = false;
  while (got < kKeyBytes) {
    ssize_t n = ::read(fd, key.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(file_error("读取密钥文件失败", path, e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == kKeyBytes && ::read(fd, &extra, 1) == 1) too_long = true;
  ::close(fd);
  if (got != kKeyBytes || too_long)
    return fail(AppError::db_error("读取密钥文件失败（" + path.string() + "）：文件已损坏"));
  return std::optional<Key>(key);
}

// Makes the key file with a fresh random key; EEXIST comes back as none so
// that the caller reads the file another writer made.
Result<std::optional<Key>> create_key_file(const std::filesystem::path& path) {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return fail(AppError::db_error("生成密钥失败：系统随机数不可用"));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::optional<Key>{};
    return fail(file_error("创建密钥文件失败", path, errno));
  }
  std::size_t put = 0;
  while (put < key.size()) {
    ssize_t n = ::write(fd, key.data() + put, key.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(file_error("写入密钥文件失败", path, e));
    }
    put += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(file_error("写入密钥文件失败", path, e));
  }
  ::close(fd);
  return std::optional<Key>(key);
}

// Returns the folder's key, making the file when create is set.
Result<std::optional<Key>> folder_key(const std::filesystem::path& key_dir, bool create) {
  std::filesystem::path path = key_dir / kKeyFileName;
  std::lock_guard<std::mutex> lock(key_file_mutex());
  auto existing = read_key_file(path);
  if (!existing || *existing || !create) return existing;
  auto made = create_key_file(path);
  if (!made || *made) return made;
  return read_key_file(path);  // another process made it first
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::optional<std::string> seal(const Key& key, std::string_view plain) {
  std::vector<unsigned char> out(kNonceBytes + plain.size() + kTagBytes);
  if (RAND_bytes(out.data(), static_cast<int>(kNonceBytes)) != 1) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + kNonceBytes + plain.size()) != 1)
    return std::nullopt;
  return std::string(kProtectedMarker) + base64_encode(out);
}

std::optional<std::string> open_sealed(const Key& key, const std::vector<unsigned char>& raw) {
  if (raw.size() < kNonceBytes + kTagBytes) return std::nullopt;
  std::size_t body = raw.size() - kNonceBytes - kTagBytes;
  std::string plain(body, '\0');
  std::vector<unsigned char> tag(raw.end() - kTagBytes, raw.end());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), raw.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, raw.data() + kNonceBytes, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &len) != 1)
    return std::nullopt;
  return plain;
}

}  // namespace

bool is_protected_secret(std::string_view stored) { return stored.starts_with(kProtectedMarker); }

Result<std::string> protect_secret(const std::filesystem::path& key_dir, std::string_view plain) {
  auto key = folder_key(key_dir, true);
  if (!key) return fail(key.error());
  if (!*key) return fail(AppError::db_error("保存 API Key 失败：密钥文件不可用"));
  auto sealed = seal(**key, plain);
  if (!sealed) return fail(AppError::db_error("保存 API Key 失败：加密出错"));
  return std::move(*sealed);
}

Result<std::string> unprotect_secret(const std::filesystem::path& key_dir, std::string_view stored) {
  if (!is_protected_secret(stored)) return std::string(stored);
  auto raw = base64_decode_strict(stored.substr(kProtectedMarker.size()));
  if (!raw) return fail(AppError::db_error("解开 API Key 失败：保存的内容已损坏"));
  auto key = folder_key(key_dir, false);
  if (!key) return fail(key.error());
  if (!*key)
    return fail(AppError::db_error("解开 API Key 失败：找不到密钥文件（数据可能来自另一个账户），请重新填写钥匙"));
  auto plain = open_sealed(**key, *raw);
  if (!plain)
    return fail(AppError::db_error("解开 API Key 失败：密钥对不上（数据可能来自另一个账户），请重新填写钥匙"));
  return std::move(*plain);
}

}  // namespace velmora
