/*
 * Encrypts secrets with AES-256-GCM under a random key kept in a file, masks a secret inside other
 * text, and gives strings that overwrite their storage when they are done. protect_secret gets the
 * key through folder_key, making the file if needed, and seal turns the secret into marked base64;
 * unprotect_secret goes the other way through open_sealed and does not create a key. Redaction is
 * separate: it searches the text both as written and with escapes decoded, then maps each hit back
 * to its original place. The key file is the shared state, guarded by a mutex between threads and
 * by exclusive creation between processes.
 */
#include "util/key_protection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/base64.h"

namespace velmora {

namespace {

// A sealed value is laid out as nonce, ciphertext, tag. The ciphertext is as long as the secret,
// so 5 bytes of secret give 12 + 5 + 16 = 33 bytes before base64.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Authenticated along with the ciphertext but not stored in it. Changing this text makes every
// value sealed before the change impossible to open.
constexpr std::string_view kAad = "velmora provider key v1";

using Key = std::array<unsigned char, kKeyBytes>;

// Serialises the creation of key files inside this process.
std::mutex& key_file_mutex() {
  static std::mutex m;
  return m;
}

// Takes the error number as an argument because a close between the failure and this call may
// overwrite errno.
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
  // With O_NOFOLLOW a symbolic link at this path makes the open fail, and that is reported as an
  // error, not as a missing file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only a file that does not exist counts as absent. A permission fault, for example, is an
    // error, so folder_key stops there and does not go on to make a key.
    if (errno == ENOENT) return std::optional<Key>{};
    return fail(file_error("读取密钥文件失败", path, errno));
  }
  Key key{};
  std::size_t got = 0;
  unsigned char extra = 0;
  bool too_long = false;
  // read may deliver fewer bytes than asked for or be interrupted by a signal, so the loop goes on
  // until 32 bytes are in or the file ends.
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
  // Tries for a 33rd byte. A longer file is refused like a short one, instead of its first 32
  // bytes being used as the key.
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
  // The key is drawn before the file is opened, so a failing random source leaves no empty file
  // behind.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return fail(AppError::db_error("生成密钥失败：系统随机数不可用"));
  // O_EXCL makes the existence check and the creation one step, so an existing key is not
  // overwritten. Mode 0600 gives access to the owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::optional<Key>{};
    return fail(file_error("创建密钥文件失败", path, errno));
  }
  std::size_t put = 0;
  while (put < key.size()) {
    ssize_t n = ::write(fd, key.data() + put, key.size() - put);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is treated as an I/O error, because retrying it could loop without
    // end. The partial file is removed, since later reads would reject it as damaged and no new
    // key could take its place.
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(file_error("写入密钥文件失败", path, e));
    }
    put += static_cast<std::size_t>(n);
  }
  // The key is flushed to disk before it is used to seal anything. If it were lost in a power
  // failure, values sealed with it could not be opened again.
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
  // Held across the read, the creation and the second read, so a thread here cannot read a key
  // file that another thread is still writing.
  std::lock_guard<std::mutex> lock(key_file_mutex());
  auto existing = read_key_file(path);
  // Returns at once on an error, on a key found, or when creation is not wanted; in the last case
  // the caller gets none.
  if (!existing || *existing || !create) return existing;
  auto made = create_key_file(path);
  if (!made || *made) return made;
  return read_key_file(path);  // another process made it first
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Gives none on failure of the random source or of the cipher, and the partial output is dropped.
std::optional<std::string> seal(const Key& key, std::string_view plain) {
  std::vector<unsigned char> out(kNonceBytes + plain.size() + kTagBytes);
  // Each call draws a new nonce into the front of the output, so sealing the same secret twice
  // gives different text. Repeating a nonce under one key would break GCM's protection.
  if (RAND_bytes(out.data(), static_cast<int>(kNonceBytes)) != 1) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed: the extra text goes in first, marked by a null output pointer, then the
  // secret, and the tag can be fetched only after the final step. The 12-byte nonce is GCM's
  // default length, so it needs no separate setting.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + kNonceBytes + plain.size()) != 1)
    return std::nullopt;
  return std::string(kProtectedMarker) + base64_encode(out);
}

std::optional<std::string> open_sealed(const Key& key, const std::vector<unsigned char>& raw) {
  // Guards the subtraction below, which would wrap for shorter input. Exactly 28 bytes is accepted
  // and means an empty secret.
  if (raw.size() < kNonceBytes + kTagBytes) return std::nullopt;
  std::size_t body = raw.size() - kNonceBytes - kTagBytes;
  std::string plain(body, '\0');
  std::vector<unsigned char> tag(raw.end() - kTagBytes, raw.end());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  // The tag has to be set before the final step, which checks it against the extra text and the
  // ciphertext. Until that step succeeds the decrypted bytes are unverified, so they are returned
  // only after it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), raw.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, raw.data() + kNonceBytes, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &len) != 1)
    return std::nullopt;
  return plain;
}

// One byte of a text with its escapes decoded, and the bytes of the text it
// came from.
struct DecodedByte {
  char byte;
  // from and to form a half-open range in the original text. Bytes decoded from one escape share
  // the same range, so a match touching any of them covers the whole escape.
  std::size_t from;
  std::size_t to;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits at text[at]; -1 when they are not there.
long hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  long v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int h = hex_value(text[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

void append_utf8(std::vector<DecodedByte>& out, char32_t cp, std::size_t from, std::size_t to) {
  auto put = [&](unsigned v) { out.push_back({static_cast<char>(v), from, to}); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

// Decodes JSON string escapes and %XX escapes; everything else is kept.
std::vector<DecodedByte> decode_escapes(std::string_view text) {
  std::vector<DecodedByte> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // Both hex digits must be present: "%4B" becomes "K" with a range of three characters, while
    // "%4" at the end stays as written.
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back({static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])), i, i + 3});
      i += 3;
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      char e = text[i + 1];
      static constexpr std::string_view kSimple = "\"\\/bfnrt";
      static constexpr std::string_view kValue = "\"\\/\b\f\n\r\t";
      // The two tables run in parallel: the position of the escape letter in the first picks its
      // value in the second.
      if (auto k = kSimple.find(e); k != std::string_view::npos) {
        out.push_back({kValue[k], i, i + 2});
        i += 2;
        continue;
      }
      long unit = e == 'u' ? hex4(text, i + 2) : -1;
      // Surrogates are held back because half a pair is not a character; the branch below joins
      // them.
      if (unit >= 0 && (unit < 0xD800 || unit > 0xDFFF)) {
        append_utf8(out, static_cast<char32_t>(unit), i, i + 6);
        i += 6;
        continue;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
        long low = hex4(text, i + 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          append_utf8(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)), i, i + 12);
          i += 12;
          continue;
        }
      }
    }
    // Malformed escapes and unpaired surrogates arrive here too. Only the backslash is taken, and
    // decoding resumes at the next character.
    out.push_back({c, i, i + 1});
    ++i;
  }
  return out;
}

// Returns where an escape that the cut left unfinished begins ("\\", "\\u12",
// "%", "%4"), or the text's size when it ends cleanly.
std::size_t unfinished_escape_start(std::string_view text) {
  for (std::size_t back = 1; back <= 5 && back <= text.size(); ++back) {
    std::size_t at = text.size() - back;
    if (text[at] == '%' && back <= 2) return at;
    if (text[at] == '\\' && (back == 1 || text[at + 1] == 'u')) {
      // An escaped backslash before it makes it a plain character.
      std::size_t run = 0;
      while (run < at && text[at - 1 - run] == '\\') ++run;
      // An even number of backslashes before this one means they pair off among themselves and
      // this one starts an escape. With an odd number it is the second half of an escaped
      // backslash.
      if (run % 2 == 0) return at;
    }
  }
  return text.size();
}

}  // namespace

std::string redact_secret(std::string_view text, std::string_view secret, std::string_view mask,
                          bool text_may_end_inside_secret) {
  // An empty secret would match at every position.
  if (secret.empty()) return std::string(text);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  // Searching on from pos + 1 also finds overlapping hits: "aa" in "aaa" gives 0-2 and 1-3, which
  // are merged below into one mask.
  for (std::size_t pos = text.find(secret); pos != std::string_view::npos; pos = text.find(secret, pos + 1))
    ranges.emplace_back(pos, pos + secret.size());

  // The broken escape is left out of decoding so that it cannot hide a cut-off secret. With secret
  // "abcd/e" and a text ending in "abcd\", the decoded text ends in "abcd", which the prefix
  // search below recognises.
  const std::size_t clean_end = text_may_end_inside_secret ? unfinished_escape_start(text) : text.size();
  std::vector<DecodedByte> decoded = decode_escapes(text.substr(0, clean_end));
  std::string flat;
  flat.reserve(decoded.size());
  for (const auto& d : decoded) flat += d.byte;
  // flat and decoded share their indexes, so a hit runs from the first byte's from to the last
  // byte's to. This finds a secret whose characters were escaped in the text.
  for (std::size_t pos = flat.find(secret); pos != std::string::npos; pos = flat.find(secret, pos + 1))
    ranges.emplace_back(decoded[pos].from, decoded[pos + secret.size() - 1].to);
  if (text_may_end_inside_secret) {
    constexpr std::size_t kShownPrefix = 4;
    // Tries the longest beginning of the secret first. Whole hits are already found, so it starts
    // one byte short of the full length; a tail matching fewer than four bytes stays visible. The
    // range reaches the end of the text and so covers an unfinished escape as well.
    for (std::size_t len = std::min(secret.size() - 1, flat.size()); len >= kShownPrefix; --len) {
      if (flat.compare(flat.size() - len, len, secret.substr(0, len)) == 0) {
        ranges.emplace_back(decoded[flat.size() - len].from, text.size());
        break;
      }
    }
  }
  if (ranges.empty()) return std::string(text);

  std::sort(ranges.begin(), ranges.end());
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < ranges.size()) {
    std::size_t from = ranges[i].first;
    std::size_t to = ranges[i].second;
    // Overlapping ranges become one: 3-8 and 5-12 give 3-12 and a single mask. Sorting by start
    // makes this one pass enough and keeps from at or after copied. Ranges that merely touch keep
    // a mask each.
    for (++i; i < ranges.size() && ranges[i].first < to; ++i) to = std::max(to, ranges[i].second);
    out.append(text.substr(copied, from - copied));
    out.append(mask);
    copied = to;
  }
  out.append(text.substr(copied));
  return out;
}

void wipe_string(std::string& s) noexcept {
  // Covers the capacity, not just the length, so characters left over from a longer earlier
  // content are overwritten too. OPENSSL_cleanse is used because a plain fill just before release
  // may be optimised away.
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

// Moving a short string copies its characters out of the object's inline buffer and can leave them
// behind, so the source is wiped after the move.
SecretString::SecretString(std::string&& s) noexcept : std::string(std::move(s)) { wipe_string(s); }

SecretString::SecretString(SecretString&& other) noexcept : std::string(std::move(other)) { other.wipe(); }

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    // Wiped before the assignment, because a longer value can make the string release its old
    // buffer with the old secret still in it. The self-assignment test keeps this from erasing the
    // value about to be copied.
    wipe();
    std::string::operator=(other);
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    // The old value is erased before its buffer can be released or handed to the other string; the
    // source is wiped afterwards, as in the move constructor.
    wipe();
    std::string::operator=(std::move(other));
    other.wipe();
  }
  return *this;
}

// Runs before the base class frees the buffer, while the characters can still be reached.
SecretString::~SecretString() { wipe(); }

void SecretString::wipe() noexcept { wipe_string(*this); }

bool is_protected_secret(std::string_view stored) { return stored.starts_with(kProtectedMarker); }

Result<std::string> protect_secret(const std::filesystem::path& key_dir, std::string_view plain) {
  ASSIGN_OR_RETURN(const std::optional<Key> key, folder_key(key_dir, true));
  // Reached when another writer's file was reported as existing but was gone by the second read.
  if (!key) return fail(AppError::db_error("保存 API Key 失败：密钥文件不可用"));
  auto sealed = seal(*key, plain);
  if (!sealed) return fail(AppError::db_error("保存 API Key 失败：加密出错"));
  return std::move(*sealed);
}

Result<std::string> unprotect_secret(const std::filesystem::path& key_dir, std::string_view stored) {
  // Text without the marker is returned unchanged and needs no key file, so values stored in plain
  // form stay readable.
  if (!is_protected_secret(stored)) return std::string(stored);
  auto raw = base64_decode_strict(stored.substr(kProtectedMarker.size()));
  if (!raw) return fail(AppError::db_error("解开 API Key 失败：保存的内容已损坏"));
  // No key is created here, since a new one could not open a value sealed under the old one. A
  // missing file gets its own message instead.
  ASSIGN_OR_RETURN(const std::optional<Key> key, folder_key(key_dir, false));
  if (!key)
    return fail(AppError::db_error("解开 API Key 失败：找不到密钥文件（数据可能来自另一个账户），请重新填写钥匙"));
  // None covers a wrong key, altered bytes and input too short to hold a nonce and a tag. The
  // three cannot be told apart here, so they share one error.
  auto plain = open_sealed(*key, *raw);
  if (!plain)
    return fail(AppError::db_error("解开 API Key 失败：密钥对不上（数据可能来自另一个账户），请重新填写钥匙"));
  return std::move(*plain);
}

}  // namespace velmora
