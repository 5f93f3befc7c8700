// Test support: ZIP archives built in memory, member by member, with any of
// the compression methods the package reader accepts (the member data is
// compressed by libarchive's own filters), and update packages signed with
// an Ed25519 key pair the test makes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

enum class ZipMethod : std::uint16_t {
  Store = 0,
  Deflate = 8,
  Bzip2 = 12,
  Lzma = 14,
  Zstd = 93,
  Xz = 95,
};

enum class ZipKind { File, Dir, Symlink };

struct ZipItem {
  std::string name;
  std::string data;  // for a link, its target
  ZipMethod method = ZipMethod::Deflate;
  ZipKind kind = ZipKind::File;
};

// Returns the bytes of a ZIP archive holding the items in order.
std::string build_zip(const std::vector<ZipItem>& items);

// Returns the data compressed with the method as a ZIP member stores it.
std::string compress_for_zip(ZipMethod method, std::string_view data);

// An Ed25519 key pair made for one test.
class TestSigningKey {
 public:
  TestSigningKey();
  // A fixed key pair from a 32-byte seed (fuzz corpora need a stable key).
  explicit TestSigningKey(std::string_view seed);
  ~TestSigningKey();
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  // Base64 of the 32-byte public key.
  const std::string& public_b64() const { return public_b64_; }
  // Returns the base64 of the 64-byte signature of the message.
  std::string sign_b64(std::string_view message) const;

 private:
  void* pkey_ = nullptr;  // EVP_PKEY*
  std::string public_b64_;
};

// Returns the signed text of a package's items as the signer builds it.
std::string signed_text_of(const std::vector<ZipItem>& items);

// Returns the base64 signature of the items: Ed25519 over the SHA-256 of
// their signed text.
std::string sign_items(const TestSigningKey& key, const std::vector<ZipItem>& items);

// Returns a manifest.json text.
std::string manifest_json(std::string_view version, std::string_view applies_to_min_app,
                          std::string_view signature_b64);

// Returns a plain package: "manifest.json" first (version "2024.06",
// applies_to_min_app "1.0.0", signed with the key), then the items.
std::string make_package(const TestSigningKey& key, const std::vector<ZipItem>& items,
                         std::string_view applies_to_min_app = "1.0.0", std::string_view version = "2024.06");

}  // namespace velmora::testing
