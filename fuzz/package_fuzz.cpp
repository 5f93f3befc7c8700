// Update packages are outside input: verification (pack, archive, manifest,
// version gate, entry names, signature) must answer every byte string
// without crashing, and whatever it accepts must only name files inside the
// extraction folder. The keys are fixed test keys (never the build's); the
// committed corpus is signed with the same test seed by
// fuzz/make_package_corpus.cpp, so mutations start from packages that pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "knowledge/skills.h"
#include "knowledge/update_packages.h"
#include "util/base64.h"

namespace {

// Test-only key material, shared with make_package_corpus.cpp.
constexpr std::string_view kTestSeed = "velmora package fuzz test key 01";
constexpr unsigned char kTestPackKeyByte = 0x5a;

std::string test_public_key_b64() {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(kTestSeed.data()), kTestSeed.size());
  unsigned char pub[32];
  std::size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key, pub, &len);
  EVP_PKEY_free(key);
  return velmora::base64_encode(std::string_view(reinterpret_cast<const char*>(pub), len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string pub = test_public_key_b64();
  static const std::vector<unsigned char> pack_key(32, kTestPackKeyByte);
  const velmora::PackageKeys keys{pack_key, pub};
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = velmora::verify_update_package(bytes, keys);
  if (!r) return 0;
  for (const auto& f : r->files) {
    if (!velmora::is_normal_entry_name(f.name) || f.name.ends_with('/')) std::abort();
    if (f.name.starts_with("skills/")) {
      if (auto skill = velmora::parse_skill_import(f.data)) (void)velmora::category_skill_manifest(*skill);
    }
  }
  return 0;
}
