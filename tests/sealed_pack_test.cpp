/*
 * Checks sealing and opening of packs against a layout rebuilt by hand: 7 marker bytes, a 16-byte
 * nonce, a 32-byte tag, then ciphertext as long as the plaintext. The first tests pin the HMAC and
 * the keystream; the layout test then uses both to recompute a pack's tag and ciphertext. The
 * others check what opening returns for sealed, unsealed, short and altered input, under the
 * build's key when none is passed and under kOtherKey otherwise.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/build_keys.h"
#include "core/sealed_pack.h"

using namespace velmora;

namespace {

PackBytes bytes_of(std::string_view s) { return PackBytes(s.begin(), s.end()); }

PackBytes concat(std::initializer_list<std::span<const unsigned char>> parts) {
  PackBytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const PackBytes kOtherKey = bytes_of("a key for tests only, not the build's");

}  // namespace

TEST(PackHmac, MatchesRfc4231Vector) {
  // The message is the first argument and the key the second, so this vector also pins the
  // argument order.
  auto mac = pack_hmac_sha256(pack_bytes_of("what do ya want for nothing?"), pack_bytes_of("Jefe"));
  static const unsigned char expected[] = {0x5b, 0xdc, 0xc1, 0x46, 0xbf, 0x60, 0x75, 0x4e, 0x6a, 0x04, 0x24,
                                           0x26, 0x08, 0x95, 0x75, 0xc7, 0x5a, 0x00, 0x3f, 0x08, 0x9d, 0x27,
                                           0x39, 0x83, 0x9d, 0xec, 0x58, 0xb9, 0x64, 0xec, 0x38, 0x43};
  EXPECT_EQ(mac, PackBytes(std::begin(expected), std::end(expected)));
}

TEST(PackKeystream, BlocksAreHmacOfNonceAndCounter) {
  PackBytes nonce(16, 0x42);
  EXPECT_TRUE(pack_keystream(nonce, 0, kOtherKey).empty());
  auto ks = pack_keystream(nonce, 40, kOtherKey);
  ASSERT_EQ(ks.size(), 40u);
  // The counter is eight big-endian bytes starting at zero. A 40-byte stream takes all 32 bytes of
  // block 0 and the first 8 of block 1.
  const unsigned char c0[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const unsigned char c1[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  auto b0 = pack_hmac_sha256(concat({nonce, c0}), kOtherKey);
  auto b1 = pack_hmac_sha256(concat({nonce, c1}), kOtherKey);
  EXPECT_EQ(PackBytes(ks.begin(), ks.begin() + 32), b0);
  EXPECT_EQ(PackBytes(ks.begin() + 32, ks.end()), PackBytes(b1.begin(), b1.begin() + 8));
}

TEST(SealPack, LayoutOfA33BytePack) {
  const PackBytes plain = bytes_of("thirty-three bytes of plaintext!!");
  ASSERT_EQ(plain.size(), 33u);
  auto pack = seal_pack(plain, kOtherKey);
  // 7 + 16 + 32 + 33 = 88. With 33 bytes of plaintext, the last one is masked by the second
  // keystream block.
  ASSERT_EQ(pack.size(), 88u);
  EXPECT_EQ(std::string(pack.begin(), pack.begin() + 7), "VAZOVE1");
  std::span<const unsigned char> nonce(pack.data() + 7, 16), tag(pack.data() + 23, 32), cipher(pack.data() + 55, 33);
  // The tag covers the nonce and the ciphertext, in that order, but not the marker.
  EXPECT_EQ(PackBytes(tag.begin(), tag.end()), pack_hmac_sha256(concat({nonce, cipher}), kOtherKey));
  auto ks = pack_keystream(nonce, 33, kOtherKey);
  for (std::size_t i = 0; i < 33; ++i) EXPECT_EQ(cipher[i], plain[i] ^ ks[i]);
}

TEST(SealPack, EmptyDeterministicAndDistinct) {
  auto empty = seal_pack({});
  EXPECT_EQ(empty.size(), 55u);
  EXPECT_EQ(open_pack(empty).value(), PackBytes{});

  const PackBytes p = bytes_of("{\"store\":\"老街面馆\"}");
  const auto sealed = seal_pack(p);
  // Equal plaintext and key must give equal bytes, so the nonce cannot be random; the next check
  // shows that it changes with the plaintext.
  EXPECT_EQ(sealed, seal_pack(p));
  auto other = seal_pack(bytes_of("{\"store\":\"老街面馆!\"}"));
  EXPECT_NE(PackBytes(sealed.begin() + 7, sealed.begin() + 23), PackBytes(other.begin() + 7, other.begin() + 23));
  // The build's key and another key give different packs.
  EXPECT_NE(seal_pack(p), seal_pack(p, kOtherKey));
}

TEST(OpenPack, RoundTripsEveryLength) {
  for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 64u, 65u, 1000u, 70000u}) {
    PackBytes p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i * 7 + 3);
    auto opened = open_pack(seal_pack(p));
    ASSERT_TRUE(opened.has_value()) << n;
    EXPECT_EQ(*opened, p) << n;
    EXPECT_EQ(open_pack(seal_pack(p, kOtherKey), kOtherKey).value(), p) << n;
  }
}

TEST(OpenPack, UnsealedInputPassesThrough) {
  // The explicit length keeps the embedded zero bytes, at which a plain C string would end.
  const std::string zip("PK\x03\x04\x14\x00\x00\x00\x08\x00rest of an archive", 28);
  for (const std::string& s : {std::string(), std::string("VLMENC"), std::string("VAZOVE"),
                               std::string("{\"templates\":[]}"), zip, std::string("vazove1 lower case")}) {
    auto r = open_pack(pack_bytes_of(s));
    ASSERT_TRUE(r.has_value()) << s;
    EXPECT_EQ(*r, bytes_of(s));
  }
}

TEST(OpenPack, ShortSealedInputIsTooShort) {
  for (std::size_t extra : {0u, 1u, 47u}) {
    PackBytes in = bytes_of("VAZOVE1");
    // A sealed pack needs at least 55 bytes; 7 + 47 = 54 is the longest input that is still too
    // short.
    in.resize(7 + extra, 0xAB);
    auto r = open_pack(in);
    ASSERT_FALSE(r.has_value()) << extra;
    EXPECT_EQ(r.error(), PackCryptoError::TooShort);
  }
  EXPECT_EQ(pack_error_text(PackCryptoError::TooShort), "加密包长度不足，可能不是本系统产出的包");
  EXPECT_EQ(pack_error_text(PackCryptoError::TooShort).size(), 57u);
}

TEST(OpenPack, EveryFlippedBitAndAnotherKeyFailTheTag) {
  const auto pack = seal_pack(bytes_of("满30减5"));
  // Starts after the marker: with a damaged marker the input would count as unsealed and pass
  // through without an error.
  for (std::size_t byte = 7; byte < pack.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      PackBytes bad = pack;
      bad[byte] ^= static_cast<unsigned char>(1u << bit);
      auto r = open_pack(bad);
      ASSERT_FALSE(r.has_value()) << byte << ":" << bit;
      EXPECT_EQ(r.error(), PackCryptoError::TagMismatch);
    }
  }
  auto r = open_pack(pack, kOtherKey);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PackCryptoError::TagMismatch);
  EXPECT_EQ(pack_error_text(PackCryptoError::TagMismatch), "加密包校验失败（密钥不匹配或包被篡改）");
  EXPECT_EQ(pack_error_text(PackCryptoError::TagMismatch).size(), 57u);
}

TEST(SealPack, BuildKeyIsPresentAndNotInThePack) {
  auto key = build_pack_key();
  ASSERT_FALSE(key.empty());
  // XOR with zeros leaves the keystream itself as ciphertext, so the search looks through 4096 raw
  // keystream bytes.
  PackBytes zeros(4096, 0);
  auto pack = seal_pack(zeros);
  auto it = std::search(pack.begin(), pack.end(), key.begin(), key.end());
  EXPECT_EQ(it, pack.end());
}
