// Writes the seed corpus of fuzz/package_fuzz.cpp into fuzz/corpus/package/,
// signed with the fuzz target's test seed and sealed with its test pack key.
// Not part of the build; after a Debug build in build/, from the repository
// root:
//   g++ -std=c++2b -Isrc -Itests -Ibuild/generated fuzz/make_package_corpus.cpp \
//     tests/support/package_builder.cpp build/libvelmora_core.a -larchive -lcrypto -lssl \
//     -lsqlite3 -lcurl -lpugixml -lfmt $(pkg-config --libs re2 freexl icu-uc icu-i18n) -lpthread \
//     -o /tmp/make_package_corpus && /tmp/make_package_corpus
#include <fstream>
#include <string>
#include <vector>

#include "core/sealed_pack.h"
#include "support/package_builder.h"

using namespace velmora::testing;

int main() {
  const TestSigningKey key("velmora package fuzz test key 01");
  const std::vector<unsigned char> pack_key(32, 0x5a);
  const std::string dir = "fuzz/corpus/package/";
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + name, std::ios::binary) << bytes;
  };
  const std::vector<ZipItem> items = {
      {"knowledge/规则.md", "满减门槛建议设在客单价的 1.2 倍左右。"},
      {"knowledge/sub/", "", ZipMethod::Store, ZipKind::Dir},
      {"knowledge\\sub\\a.txt", "出餐", ZipMethod::Store},
      {"benchmark/x.csv", "a,b\n1,2\n", ZipMethod::Bzip2},
      {"skills/s.json", R"({"id":"pricing_advisor_v1_0","name":"定价","trigger_keywords":["满减、折扣"]})"},
      {"skills/r.json", R"({"id":"tea_v1","name":"奶茶","scope":"reply","good_review_hook":{"text":"好"}})"},
  };
  const std::string plain = make_package(key, items);
  write("plain", plain);
  velmora::PackBytes sealed = velmora::seal_pack(velmora::pack_bytes_of(plain), pack_key);
  write("sealed", std::string(sealed.begin(), sealed.end()));
  write("xz_zstd",
        make_package(key, {{"knowledge/a.md", "甲", ZipMethod::Xz}, {"benchmark/b", "乙", ZipMethod::Zstd}}));
  write("lzma", make_package(key, {{"knowledge/a.md", "甲乙丙", ZipMethod::Lzma}}));
  write("too_old", make_package(key, items, "9.9.9"));
  write("dotdot", make_package(key, {{"knowledge/../x.md", "越界"}}));
  return 0;
}
