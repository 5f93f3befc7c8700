/*
 * Seals bytes into a pack and opens them again, with HMAC-SHA-256 as the one primitive behind
 * nonce, keystream and tag. seal_pack derives the nonce from the plaintext, XORs the plaintext
 * with the keystream, then tags nonce and ciphertext. open_pack goes the other way and checks the
 * tag before it decrypts. Both run their HMACs one after another on a single Hmac object, so the
 * key is set up once per pack.
 */
#include "core/sealed_pack.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/build_keys.h"

namespace velmora {

namespace {

// Separates the nonce computation from the other uses of K (12 ASCII bytes).
constexpr std::string_view kNonceLabel = "VLM-PACK-NCE";
static_assert(kNonceLabel.size() == 12);

// Writes the most significant byte first by filling from the end: 258 becomes 0,0,0,0,0,0,1,2. The
// fixed order keeps packs identical across machines.
void put_be64(unsigned char* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
}

// One HMAC-SHA-256 key schedule, reused for many messages.
class Hmac {
 public:
  explicit Hmac(PackKey key) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac_) ctx_ = EVP_MAC_CTX_new(mac_);
    if (!ctx_) throw_failure();
    char digest[] = "SHA256";
    // params only points at digest, so the array has to live until EVP_MAC_init has read it; the
    // size 0 makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    // HMAC accepts a key of any length, the empty one included.
    static const unsigned char kEmpty = 0;
    // An empty span may carry a null pointer, and EVP_MAC_init takes a null key to mean "keep the
    // key already set". Pointing at a real byte with length 0 sets an empty key instead.
    const unsigned char* k = key.empty() ? &kEmpty : key.data();
    if (EVP_MAC_init(ctx_, k, key.size(), params) != 1) throw_failure();
  }
  ~Hmac() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  // Computes the HMAC of the concatenated parts into out (32 bytes).
  void compute(std::initializer_list<std::span<const unsigned char>> parts, unsigned char* out) {
    // The constructor has already initialised the context for the first message. Later messages
    // need a restart, and the null key keeps the key given there.
    if (!first_ && EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) throw_failure();
    first_ = false;
    for (auto p : parts)
      if (!p.empty() && EVP_MAC_update(ctx_, p.data(), p.size()) != 1) throw_failure();
    std::size_t len = 0;
    if (EVP_MAC_final(ctx_, out, &len, 32) != 1 || len != 32) throw_failure();
  }

 private:
  // HMAC-SHA-256 is always present in OpenSSL's default provider; a failure
  // here means the library itself is broken.
  [[noreturn]] static void throw_failure() { throw std::runtime_error("HMAC-SHA-256 is unavailable"); }

  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  bool first_ = true;
};

PackBytes keystream_with(Hmac& hmac, std::span<const unsigned char> nonce, std::size_t n) {
  PackBytes out(n);
  unsigned char counter[8];
  unsigned char block[32];
  // Each block gives up to 32 bytes and the last one is cut to fit: n = 70 uses blocks 0, 1 and 2,
  // with 6 bytes taken from block 2.
  for (std::size_t i = 0, off = 0; off < n; ++i, off += 32) {
    put_be64(counter, i);
    hmac.compute({nonce, std::span<const unsigned char>(counter, 8)}, block);
    std::memcpy(out.data() + off, block, std::min<std::size_t>(32, n - off));
  }
  return out;
}

}  // namespace

std::string_view pack_error_text(PackCryptoError e) {
  switch (e) {
    case PackCryptoError::TagMismatch: return "加密包校验失败（密钥不匹配或包被篡改）";
    case PackCryptoError::TooShort: return "加密包长度不足，可能不是本系统产出的包";
  }
  return "加密包校验失败（密钥不匹配或包被篡改）";
}

PackBytes pack_hmac_sha256(std::span<const unsigned char> message, PackKey key) {
  Hmac hmac(key);
  PackBytes out(32);
  hmac.compute({message}, out.data());
  return out;
}

PackBytes pack_hmac_sha256(std::span<const unsigned char> message) {
  return pack_hmac_sha256(message, build_pack_key());
}

PackBytes pack_keystream(std::span<const unsigned char> nonce, std::size_t n, PackKey key) {
  if (n == 0) return {};
  Hmac hmac(key);
  return keystream_with(hmac, nonce, n);
}

PackBytes pack_keystream(std::span<const unsigned char> nonce, std::size_t n) {
  return pack_keystream(nonce, n, build_pack_key());
}

PackBytes seal_pack(std::span<const unsigned char> plaintext, PackKey key) {
  Hmac hmac(key);
  const std::size_t n = plaintext.size();

  unsigned char len_be[8];
  put_be64(len_be, static_cast<std::uint64_t>(n));
  unsigned char full[32];
  hmac.compute({pack_bytes_of(kNonceLabel), std::span<const unsigned char>(len_be, 8), plaintext}, full);
  // This is a view into full, which must stay unchanged until the tag is computed; the later HMAC
  // calls write to other buffers.
  std::span<const unsigned char> nonce(full, kPackNonceSize);

  PackBytes out(kPackHeaderSize + n);
  std::memcpy(out.data(), kPackMagic.data(), kPackMagic.size());
  // The nonce fills bytes 7 to 22, the tag 23 to 54, and the ciphertext starts at 55.
  std::memcpy(out.data() + 7, nonce.data(), kPackNonceSize);
  unsigned char* cipher = out.data() + kPackHeaderSize;
  if (n > 0) {
    PackBytes stream = keystream_with(hmac, nonce, n);
    for (std::size_t i = 0; i < n; ++i) cipher[i] = plaintext[i] ^ stream[i];
  }
  // The tag comes last because it covers the finished ciphertext. For an empty plaintext it covers
  // the nonce alone.
  hmac.compute({nonce, std::span<const unsigned char>(cipher, n)}, out.data() + 7 + kPackNonceSize);
  return out;
}

PackBytes seal_pack(std::span<const unsigned char> plaintext) { return seal_pack(plaintext, build_pack_key()); }

std::expected<PackBytes, PackCryptoError> open_pack(std::span<const unsigned char> input, PackKey key) {
  const std::size_t len = input.size();
  if (len == 0) return PackBytes{};
  // The length test comes first so that memcmp never reads past a short input; the magic needs 7
  // bytes.
  if (len <= 6 || std::memcmp(input.data(), kPackMagic.data(), kPackMagic.size()) != 0)
    return PackBytes(input.begin(), input.end());
  if (len < kPackHeaderSize) return std::unexpected(PackCryptoError::TooShort);

  std::span<const unsigned char> nonce = input.subspan(7, kPackNonceSize);
  std::span<const unsigned char> stored_tag = input.subspan(7 + kPackNonceSize, kPackTagSize);
  std::span<const unsigned char> cipher = input.subspan(kPackHeaderSize);

  Hmac hmac(key);
  unsigned char tag[32];
  // The tag is computed over the ciphertext as stored, so a mismatch returns before any plaintext
  // is produced.
  hmac.compute({nonce, cipher}, tag);
  // CRYPTO_memcmp looks at every byte before deciding.
  if (CRYPTO_memcmp(tag, stored_tag.data(), kPackTagSize) != 0) return std::unexpected(PackCryptoError::TagMismatch);

  PackBytes out(cipher.size());
  if (!cipher.empty()) {
    PackBytes stream = keystream_with(hmac, nonce, cipher.size());
    // XOR with the same keystream undoes the XOR made while sealing.
    for (std::size_t i = 0; i < cipher.size(); ++i) out[i] = cipher[i] ^ stream[i];
  }
  return out;
}

std::expected<PackBytes, PackCryptoError> open_pack(std::span<const unsigned char> input) {
  return open_pack(input, build_pack_key());
}

}  // namespace velmora
