/*
 * Builds update packages in memory, signs them with a key made for the test, and checks how they
 * are verified, extracted and installed. The bytes take one path: unseal if sealed, open the ZIP,
 * read the manifest, pass the version gate, check the signature, then write files and store
 * knowledge and skills. Many cases spoil one step and leave the others valid, so the error code
 * and message show which step answered. The fixture's tests share a signing key setup, an app with
 * a database, and a clock held at one second, which fixes snapshot names.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/build_keys.h"
#include "core/sealed_pack.h"
#include "db/settings.h"
#include "knowledge/update_packages.h"
#include "support/limited_child.h"
#include "support/package_builder.h"
#include "support/test_env.h"
#include "support/zip_builder.h"
#include "util/base64.h"
#include "util/ed25519.h"
#include "util/hash_embedding.h"
#include "util/time.h"

using namespace velmora;
using namespace velmora::testing;
namespace fs = std::filesystem;

namespace {

// Expected starts of messages, not whole messages: the helpers compare them with starts_with.
constexpr std::string_view kBadSignature = "这个包不对，可能被改坏了，请重新下载一个";
constexpr std::string_view kAppTooOld = "这个包要新版本才能用，先升级一下软件";

// Seals with seal_pack's default key. The sealed runs open only because that key matches the
// build_pack_key() which keys() hands to the verifier.
std::string seal(std::string_view plain) {
  PackBytes sealed = seal_pack(pack_bytes_of(plain));
  return std::string(sealed.begin(), sealed.end());
}

// Tests index into this list, so its order matters: 0 and 2 are knowledge files, 1 is a folder
// entry, 3 the benchmark table, 4 the pricing skill. The skill texts are deliberately uneven: two
// keywords joined in one string, reply rules with outer spaces and a hook given as an object, so
// that the install test can see them normalised.
std::vector<ZipItem> sample_items(ZipMethod method = ZipMethod::Deflate) {
  return {
      {"knowledge/满减规则.md", "满减门槛建议设在客单价的 1.2 倍左右。", method},
      {"knowledge/sub/", "", ZipMethod::Store, ZipKind::Dir},
      {"knowledge/sub/出餐.txt", "高峰期出餐超时会被扣分。", method},
      {"benchmark/industry.csv", "品类,好评率\n奶茶,0.93\n", method},
      {"skills/pricing.json",
       R"({"id":"pricing_advisor_v1_0","name":"定价助手","version":"1.0","scope":"qa","trigger_keywords":["满减、折扣"]})",
       method},
      {"skills/tea.json",
       R"({"id":"tea_reply_v1","name":"奶茶店回复","scope":"reply","reply_rules":" 先感谢 ","good_review_hook":{"text":"下次见"}})",
       method},
  };
}

// Every test gets a new signing key, file folder and app. The clock is a process-wide override, so
// TearDown has to clear it or later tests would run at the frozen second.
class Packages : public ::testing::Test {
 protected:
  void SetUp() override { set_clock_for_tests(1'700'000'000); }
  void TearDown() override { set_clock_for_tests(std::nullopt); }

  // Pairs the build's pack key with this fixture's public key, so a package signed by `key` passes
  // and one signed by another TestSigningKey does not.
  PackageKeys keys() const { return {build_pack_key(), key.public_b64()}; }
  // Checks bytes without touching the disk, which separates verification errors from the copying
  // and storing errors that install() can also give.
  Result<VerifiedPackage> verify(std::string_view bytes) const { return verify_update_package(bytes, keys()); }

  // Writes the bytes to a file and installs it.
  Result<PackageImportResult> install(const std::string& bytes, const std::string& file_name = "update.vlmpkg") {
    fs::path p = files.path() / file_name;
    std::ofstream(p, std::ios::binary) << bytes;
    return import_package(app.app(), app.state(), p.string(), keys());
  }
  fs::path tmp_dir() { return *ensure_app_data_dir(app.app()) / "tmp"; }
  // The import folders left under "tmp".
  int import_folders() {
    // The error_code forms keep a missing "tmp" folder from throwing: the iterator then equals the
    // end and the count is 0, which is the right answer when an import failed before creating
    // anything.
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(tmp_dir(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with("vlm_import_")) ++n;
    return n;
  }
  // The database lock is a temporary that lives until the end of this statement, so it is not held
  // between queries.
  std::int64_t count(const std::string& sql) { return query_int(*app.state().lock(), sql); }

  TestSigningKey key;
  TempDir files;
  TestApp app;
};

// Stops at the first assertion when the package verified after all, because error() may only be
// read on a failed result. The text in `what` tells the cases of a loop apart.
void expect_error(const Result<VerifiedPackage>& r, ErrorCode code, std::string_view message_prefix,
                  const std::string& what) {
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().code, code) << what << ": " << r.error().message;
  EXPECT_TRUE(r.error().message.starts_with(message_prefix)) << what << ": " << r.error().message;
}

// Runs each compression method twice, plain and sealed, and expects the same result. The folder
// entry "knowledge/sub/" is signed but is missing from the expected names, since only files are
// handed on.
TEST_F(Packages, EveryCompressionMethodPlainAndSealed) {
  for (ZipMethod method :
       {ZipMethod::Store, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Lzma, ZipMethod::Xz, ZipMethod::Zstd}) {
    const auto items = sample_items(method);
    const std::string plain = make_package(key, items);
    for (const std::string& bytes : {plain, seal(plain)}) {
      auto r = verify(bytes);
      ASSERT_TRUE(r) << static_cast<int>(method) << ": " << r.error().message;
      EXPECT_EQ(r->manifest.version, "2024.06");
      std::vector<std::string> names;
      for (const auto& f : r->files) names.push_back(f.name);
      EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "knowledge/满减规则.md", "knowledge/sub/出餐.txt",
                                                 "benchmark/industry.csv", "skills/pricing.json", "skills/tea.json"}));
      // Index 2 is the same file in both lists by coincidence of two shifts: the manifest in front
      // adds one, and the dropped folder entry takes one away.
      EXPECT_EQ(r->files[2].data, items[2].data);
    }
  }
}

// Signs the items once, then changes one thing at a time while keeping that signature.
TEST_F(Packages, AChangedByteIsABadSignature) {
  auto items = sample_items();
  const std::string signature = sign_items(key, items);
  // Takes body and signature separately, unlike make_package, so the two can disagree. The
  // manifest goes in front of the body.
  auto with_manifest = [&](std::vector<ZipItem> body, const std::string& sig) {
    body.insert(body.begin(), ZipItem{"manifest.json", manifest_json("1", "2.0.0", sig)});
    return build_zip(body);
  };
  // The unchanged pair has to pass first; otherwise the refusals below could come from the way the
  // package is built.
  ASSERT_TRUE(verify(with_manifest(items, signature)));

  auto changed = items;
  // Flips one bit in the first byte of the second character, as each character here takes three
  // bytes in UTF-8. E5 becomes E4, so the text stays valid UTF-8 and only its digest differs.
  changed[0].data[3] ^= 0x01;
  expect_error(verify(with_manifest(changed, signature)), ErrorCode::BadSignature, kBadSignature, "data");
  changed = items;
  // The data is untouched here: the name is part of the signed text, so a rename alone must break
  // the signature.
  changed[3].name = "benchmark/industry2.csv";
  expect_error(verify(with_manifest(changed, signature)), ErrorCode::BadSignature, kBadSignature, "name");
  changed = items;
  changed.push_back({"knowledge/extra.md", "加塞"});
  expect_error(verify(with_manifest(changed, signature)), ErrorCode::BadSignature, kBadSignature, "added entry");

  std::string sig = signature;
  // Swaps in another letter of the base64 alphabet, whatever stood there before. The text still
  // decodes to 64 bytes, so the refusal comes from the signature check and not from decoding.
  sig[10] = sig[10] == 'A' ? 'B' : 'A';
  expect_error(verify(with_manifest(items, sig)), ErrorCode::BadSignature, kBadSignature, "signature byte");
  // A different key's signature.
  TestSigningKey other;
  expect_error(verify(with_manifest(items, sign_items(other, items))), ErrorCode::BadSignature, kBadSignature,
               "other key");
  // Skill files and the manifest are not signed: changing them keeps the signature valid.
  changed = items;
  changed[4].data = R"({"id":"x","name":"y"})";
  EXPECT_TRUE(verify(with_manifest(changed, signature)));
}

// The accepted and refused minimum versions follow text order around "2.0.0", not numeric order:
// "10.0.0" sorts before it because '1' comes before '2', while "9" sorts after it. An empty
// minimum asks for nothing and passes.
TEST_F(Packages, VersionGateRunsBeforeTheSignature) {
  const auto items = sample_items();
  for (std::string_view v : {"2.0.0", "1.9.9", "10.0.0", "", "2.0.0"}) {
    EXPECT_TRUE(verify(make_package(key, items, v))) << v;
  }
  for (std::string_view v : {"2.0.1", "2.1", "3", "2.0.0.1", "9"}) {
    std::vector<ZipItem> body = items;
    // This signature cannot even be decoded, so an AppTooOld answer shows that the gate ran before
    // the signature was looked at.
    body.insert(body.begin(), ZipItem{"manifest.json", manifest_json("1", v, "not base64!")});
    expect_error(verify(build_zip(body)), ErrorCode::AppTooOld, kAppTooOld, std::string(v));
  }
}

// Walks through the failures before the signature check, in the order they can occur: opening the
// bytes, unsealing, finding the manifest, then reading it.
TEST_F(Packages, OpeningAndManifestErrors) {
  const auto items = sample_items();
  expect_error(verify("just some text, not an archive"), ErrorCode::ParseError, "这不是一个有效的 zip 包：", "not zip");
  expect_error(verify(""), ErrorCode::ParseError, "这不是一个有效的 zip 包：", "empty");

  // The package inside is valid and correctly signed; only the sealing key differs, so the error
  // must come from unsealing.
  std::vector<unsigned char> other_key(32, 7);
  PackBytes foreign = seal_pack(pack_bytes_of(make_package(key, items)), other_key);
  expect_error(verify(std::string(foreign.begin(), foreign.end())), ErrorCode::ParseError,
               "解包失败：加密包校验失败（密钥不匹配或包被篡改）", "foreign seal");
  // Unlike the plain text above, these bytes are taken for a sealed package and fail on their
  // length, so the message speaks of unpacking and not of a ZIP.
  expect_error(verify("VAZOVE1short"), ErrorCode::ParseError, "解包失败：加密包长度不足，可能不是本系统产出的包",
               "short seal");

  expect_error(verify(build_zip(items)), ErrorCode::ParseError, "包里没有 manifest.json：", "no manifest");
  // The manifest must sit at the top level; one of the same name in a folder does not count.
  expect_error(verify(build_zip({{"sub/manifest.json", manifest_json("1", "1", "x")}})), ErrorCode::ParseError,
               "包里没有 manifest.json：", "nested manifest");

  // Each text breaks one rule: the version must be a string, the minimum app version must be
  // present, the top level must be an object, and the JSON must be complete.
  const std::pair<std::string, std::string> manifests[] = {
      {R"({"version":1,"applies_to_min_app":"1","signature":"x"})", "version number"},
      {R"({"version":"1","signature":"x"})", "member missing"},
      {R"(["version"])", "not an object"},
      {R"({"version":"1",)", "broken JSON"},
  };
  for (const auto& [text, what] : manifests)
    expect_error(verify(build_zip({{"manifest.json", text}})), ErrorCode::ParseError, "manifest.json 格式不对：", what);
  // C3 opens a two-byte UTF-8 sequence, but a quote follows. The text is refused while being read,
  // before JSON parsing, hence IoError and not ParseError.
  expect_error(verify(build_zip({{"manifest.json", "{\"version\":\"\xC3\"}"}})), ErrorCode::IoError,
               "读取 manifest.json 失败：", "invalid UTF-8");
}

// Sends malformed signatures through the whole verification, in packages whose minimum version
// passes the gate, so that each ends as a bad signature and not as a parse error.
TEST_F(Packages, SignatureAndKeyDecoding) {
  const auto items = sample_items();
  const std::string good = sign_items(key, items);
  auto bytes_b64 = [](std::size_t n) { return base64_encode(std::string(n, '\x01')); };
  // The first two decode but are one byte short or long of 64. The others fail as base64: a
  // missing padding sign (87 characters instead of 88), a character outside the alphabet, a
  // leading space that is not trimmed, and an empty text, which yields no bytes.
  const std::string bad_signatures[] = {
      bytes_b64(63),
      bytes_b64(65),
      good.substr(0, good.size() - 1),
      good.substr(0, 10) + "*" + good.substr(11),
      " " + good,
      "",
  };
  for (const auto& sig : bad_signatures) {
    std::vector<ZipItem> body = items;
    body.insert(body.begin(), ZipItem{"manifest.json", manifest_json("1", "1", sig)});
    expect_error(verify(build_zip(body)), ErrorCode::BadSignature, kBadSignature, sig);
  }
  // A verifying key that does not decode, or decodes to the wrong length.
  std::vector<ZipEntry> none;
  // "AAAA" is valid base64 but gives three bytes, where an Ed25519 key has 32.
  for (std::string_view k : {"not base64", "AAAA"}) {
    auto r = verify_package_signature(none, bytes_b64(64), k);
    // An error and a plain false both count as refusal here, so the test does not fix which of
    // them a bad key produces.
    EXPECT_TRUE(!r || !*r) << k;
  }
}

// Pins the exact text that is signed: for each entry its name, a newline, the SHA-256 of its data
// in hex, and a newline. Signer and verifier must agree on it byte for byte, so a change here
// invalidates packages already signed.
TEST_F(Packages, SignedTextOrderAndNames) {
  const std::string a = "甲", b = "乙";
  std::vector<SignedEntry> list = {{"knowledge/b.md", b},
                                   {"benchmark/x.csv", a},
                                   {"knowledge/a.md", a},
                                   {"knowledge/a", b},
                                   {"knowledge/docs/", ""}};
  // Entries are sorted by name, and a name that is the start of another comes first: "knowledge/a"
  // before "knowledge/a.md". Folders take part with the digest of empty data.
  EXPECT_EQ(package_signed_text(list), "benchmark/x.csv\n" + sha256_hex(a) + "\nknowledge/a\n" + sha256_hex(b) +
                                           "\nknowledge/a.md\n" + sha256_hex(a) + "\nknowledge/b.md\n" + sha256_hex(b) +
                                           "\nknowledge/docs/\n" + sha256_hex("") + "\n");
  EXPECT_EQ(package_signed_text({}), "");
  // Equal names keep their archive order.
  EXPECT_EQ(package_signed_text({{"knowledge/a.md", b}, {"knowledge/a.md", a}}),
            "knowledge/a.md\n" + sha256_hex(b) + "\nknowledge/a.md\n" + sha256_hex(a) + "\n");

  // An entry stored with a backslash is signed under its slash name.
  std::vector<ZipItem> items = {{"knowledge\\a.md", "正文"}, {"knowledge/docs/", "", ZipMethod::Store, ZipKind::Dir}};
  const std::string text = "knowledge/a.md\n" + sha256_hex("正文") + "\nknowledge/docs/\n" + sha256_hex("") + "\n";
  // Compares the builder's text with one written out by hand, so the verification below does not
  // rest on the builder alone.
  ASSERT_EQ(signed_text_of(items), text);
  auto r = verify(make_package(key, items));
  ASSERT_TRUE(r) << r.error().message;
  // The folder entry comes last in the archive but is not kept as a file, so the knowledge file is
  // the last one left.
  EXPECT_EQ(r->files.back().name, "knowledge/a.md");

  // A package without signed entries is signed over the empty text.
  EXPECT_TRUE(verify(make_package(key, {{"skills/s.json", "{}"}})));
}

// With a public key of small order, a signature can hold for messages its maker never signed. The
// test checks the detector on a list of such encodings, then shows a case that OpenSSL accepts and
// that both the project's verify functions must refuse.
TEST(Ed25519, SmallOrderPointsAreRefused) {
  const char* encodings[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
  };
  // Reads two hex digits per byte, so 64 characters give the 32 bytes that the fixed-size spans
  // below require.
  auto from_hex = [](std::string_view hex) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
      out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
  };
  for (const char* hex : encodings) {
    auto p = from_hex(hex);
    EXPECT_TRUE(ed25519_is_small_order(std::span<const unsigned char, 32>(p.data(), 32))) << hex;
  }
  // The size is asserted before the span is built, because a span of fixed extent 32 does not
  // check the vector behind it.
  auto project_key = base64_decode_strict(build_update_pubkey_b64());
  ASSERT_TRUE(project_key && project_key->size() == 32) << "the build's verifying key must be 32 bytes";
  // Guards the other direction: a detector that refused the build's own key would reject every
  // genuine package.
  EXPECT_FALSE(ed25519_is_small_order(std::span<const unsigned char, 32>(project_key->data(), 32)));

  // The identity key with R = identity and S = 0 passes plain OpenSSL for any message.
  auto identity = from_hex(encodings[0]);
  std::vector<unsigned char> sig = identity;
  // A signature is R followed by S, 32 bytes each. The identity already stands as R, and the added
  // zeros are S = 0.
  sig.resize(64, 0);
  const unsigned char message[32] = {42};
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, identity.data(), 32);
  ASSERT_NE(pkey, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument must be null for Ed25519, which does its own hashing; the message is then
  // passed whole in one EVP_DigestVerify call.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey), 1);
  const bool openssl_accepts = EVP_DigestVerify(ctx, sig.data(), 64, message, 32) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  // Verification asks whether S·B equals R + h·A. With S = 0 and both R and A the identity, both
  // sides are the identity for any hash h, so the message plays no part.
  EXPECT_TRUE(openssl_accepts) << "the case the check exists for";
  EXPECT_FALSE(ed25519_verify(std::span<const unsigned char, 32>(identity.data(), 32),
                              std::span<const unsigned char, 64>(sig.data(), 64), message));

  std::vector<ZipEntry> entries = {{"knowledge/a.md", true, "任意内容"}};
  // The same key and signature at package level: the refusal must arrive as an error with the
  // BadSignature code, not as a false result.
  auto r = verify_package_signature(entries, base64_encode(sig), base64_encode(identity));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::BadSignature);
}

// A single abnormal name condemns the whole package, even under a folder such as "other/" that
// would not be written anyway.
TEST_F(Packages, AbnormalNamesMakeThePackageInvalid) {
  const char* names[] = {
      "../evil.md",       "knowledge/../../evil.md", "./knowledge/x.md",    "/abs.md",
      "/knowledge/x.md",  "knowledge//x.md",         "C:/evil.md",          "knowledge\\..\\..\\evil.md",
      "knowledge/c:x.md", "knowledge/./x.md",        "skills/../../x.json", "\\knowledge\\x.md",
      "benchmark/..",     "other/../../x",
  };
  for (const char* name : names) {
    // The name is normalised first, so the backslash forms are judged by their slash equivalents.
    EXPECT_FALSE(is_normal_entry_name(package_entry_name(name))) << name;
    auto items = sample_items();
    items.push_back({name, "越界"});
    // make_package signs the odd entry along with the rest, so the signature itself matches and
    // the name is what causes the refusal.
    expect_error(verify(make_package(key, items)), ErrorCode::BadSignature, kBadSignature, name);
  }
  // Near misses that must pass: a trailing slash marks a folder, "ab:" is too long for a drive
  // letter, and "..a.md" merely begins with two dots.
  for (const char* name : {"knowledge/", "knowledge/a/b.md", "ab:c", "knowledge/..a.md", "skills/x.json"})
    EXPECT_TRUE(is_normal_entry_name(name)) << name;
}

// Extra entries do not spoil a package; they are left out when writing. The additions cover a file
// at the top level, an unknown folder, a folder differing in case, a skill in a subfolder and a
// link.
TEST_F(Packages, OnlyManifestSignedEntriesAndSkillFilesAreWritten) {
  auto items = sample_items();
  items.push_back({"readme.txt", "说明"});
  items.push_back({"other/x.txt", "其他"});
  items.push_back({"Knowledge/upper.md", "大小写不同"});
  items.push_back({"skills/sub/deep.json", "{}"});
  items.push_back({"skills/link.json", "/etc/passwd", ZipMethod::Store, ZipKind::Symlink});
  auto r = verify(make_package(key, items));
  ASSERT_TRUE(r) << r.error().message;
  TempDir out;
  ASSERT_TRUE(extract_package_entries(*r, out.path()));
  std::vector<std::string> written;
  for (auto it = fs::recursive_directory_iterator(out.path()); it != fs::recursive_directory_iterator(); ++it) {
    EXPECT_FALSE(it->is_symlink()) << it->path();
    std::string name = fs::relative(it->path(), out.path()).generic_string();
    // A link entry is never made a link; a reader that streams without the
    // central directory sees it as a plain file.
    if (it->is_regular_file() && name != "skills/link.json") written.push_back(name);
  }
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written,
            (std::vector<std::string>{"benchmark/industry.csv", "knowledge/sub/出餐.txt", "knowledge/满减规则.md",
                                      "manifest.json", "skills/pricing.json", "skills/tea.json"}));
}

// Calls extraction directly with hand-made packages, which leaves its own protection as the thing
// tested and not the checks in verification.
TEST_F(Packages, ExtractionNeverFollowsLinksAndReplacesFiles) {
  TempDir out, outside;
  // The output folder already holds "knowledge" as a link to another folder. Writing
  // "knowledge/a.md" through it would land there, so extraction must fail and leave that folder
  // empty.
  fs::create_symlink(outside.path(), out.path() / "knowledge");
  VerifiedPackage p;
  p.files = {{"knowledge/a.md", "x"}};
  EXPECT_FALSE(extract_package_entries(p, out.path()));
  EXPECT_TRUE(fs::is_empty(outside.path()));

  TempDir fresh;
  // With the same name twice, the later entry replaces the earlier one instead of failing or
  // appending.
  p.files = {{"knowledge/a.md", "first"}, {"knowledge/a.md", "second"}};
  ASSERT_TRUE(extract_package_entries(p, fresh.path()));
  std::ifstream in(fresh.path() / "knowledge/a.md");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "second");
}

TEST_F(Packages, CapsRefuseBombsBeforeAnythingIsWritten) {
  // 16 MiB of zeros packs into about 16 KiB: far past the ratio cap.
  std::vector<ZipItem> bomb = {{"knowledge/bomb.md", std::string(16u << 20, '\0')}};
  std::string bytes = make_package(key, bomb);
  // Releases the 16 MiB source text, which is no longer needed once the package is built.
  bomb.clear();
  auto r = verify(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::ParseError) << r.error().message;
  // Sends the same bytes through the full install, where a copy of the package and an import
  // folder could be left behind.
  auto installed = install(bytes);
  ASSERT_FALSE(installed);
  EXPECT_EQ(import_folders(), 0);

  std::vector<ZipItem> many;
  // One file over the cap of 10,000, and the manifest comes on top. The entries are tiny and
  // stored uncompressed, so the ratio cap has no part in the refusal.
  for (int i = 0; i < 10'001; ++i) many.push_back({"skills/" + std::to_string(i) + ".json", "{}", ZipMethod::Store});
  expect_error(verify(make_package(key, many)), ErrorCode::ParseError, "更新包已拒绝：压缩包里的文件超过 10000 个",
               "entry count");
}

// The declared packed size cannot be relied on for the ratio, so the refusal has to come from the
// data really consumed. The signature is made valid by hand to keep it from being the reason.
TEST_F(Packages, LyingPackedSizesAreRefusedBeforeAnythingIsWritten) {
  // A signed knowledge file of 32 MiB of zeros in bzip2 (a few dozen bytes)
  // whose headers claim a packed size that puts its ratio under the cap.
  constexpr std::uint64_t kZeros = 32u << 20;
  std::string digest_hex;
  {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    const std::string block(1 << 20, '\0');
    // Hashes 32 blocks of 1 MiB instead of holding all the zeros at once. The total must stay a
    // multiple of the block size: `left` is unsigned and would wrap past zero instead of ending
    // the loop.
    for (std::uint64_t left = kZeros; left > 0; left -= block.size()) EVP_DigestUpdate(ctx, block.data(), block.size());
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    static constexpr char kHex[] = "0123456789abcdef";
    // Appends the high four bits and then the low four, so a byte A5 becomes "a5", the lowercase
    // form the signed text uses.
    for (unsigned char c : md) (digest_hex += kHex[c >> 4]) += kHex[c & 15];
  }
  // Repeats the signed-text format for a single entry: name, newline, digest, newline.
  const std::string text = "knowledge/big.md\n" + digest_hex + "\n";
  unsigned char message[32];
  // The key signs the 32 raw bytes of the text's SHA-256, not the text itself and not its hex
  // form.
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), message);
  const std::string signature = key.sign_b64(std::string_view(reinterpret_cast<const char*>(message), 32));
  std::string bytes =
      test::build_zip({{"manifest.json", manifest_json("1", "1.0.0", signature), test::ZipMethod::Store},
                       {"knowledge/big.md", "", test::ZipMethod::Bzip2, kZeros}});
  // At a limit of 500 to 1, 32 MiB would need a packed size of at least 67,109 bytes to pass,
  // while the real data takes a few dozen.
  test::overstate_packed_sizes(bytes, 4000, "knowledge/");

  // The child hands back a string, so both outcomes are turned into text: a wrongly accepted
  // package would show up as "verified" in the comparison below.
  const std::string answer = run_in_limited_child([&] {
    auto r = verify(bytes);
    return r ? std::string("verified") : r.error().text_form();
  });
  EXPECT_EQ(
      answer,
      "[ParseError] 更新包已拒绝：「knowledge/big.md」解压后是压缩数据的 500 倍以上，不像真实的文件（疑似压缩炸弹）");
  auto installed = install(bytes);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().message.starts_with("更新包已拒绝：「knowledge/big.md」")) << installed.error().message;
  EXPECT_EQ(import_folders(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge WHERE category = '更新包'"), 0);
}

TEST_F(Packages, OnlyTheManifestIsOpenedBeforeTheVersionGate) {
  // A package cut short (no end record) cannot be opened as a ZIP archive.
  const std::string good = make_package(key, sample_items());
  // A ZIP end record without a comment is 22 bytes long, so cutting 30 bytes removes it
  // completely.
  expect_error(verify(good.substr(0, good.size() - 30)), ErrorCode::ParseError, "这不是一个有效的 zip 包：",
               "cut short");

  // An entry before the manifest that cannot be opened: encrypted, or with a
  // damaged local header. The version gate answers first; past it, listing
  // the entries fails with the reader's text alone.
  auto damaged = [&](std::string_view min_app, bool encrypted) {
    // The entry to damage comes first, which puts its local header at offset 0. Storing both
    // entries uncompressed keeps the layout simple.
    std::string zip = build_zip({{"knowledge/a.md", "正文", ZipMethod::Store},
                                 {"manifest.json", manifest_json("1", min_app, "x"), ZipMethod::Store}});
    // The name occurs in the local header and again in the central directory, so the last match is
    // the central one. The fixed part of a central header is 46 bytes and ends where the name
    // begins.
    const std::size_t central = zip.rfind("knowledge/a.md") - 46;
    if (encrypted) {
      // Bit 0 of the flags means encrypted. The flags sit at offset 6 in a local header and at
      // offset 8 in a central one, and both are set so the two headers agree.
      zip[6] |= 1;
      zip[central + 8] |= 1;
    } else {
      // Changes the last byte of the local header's four-byte signature from 4 to 9, while the
      // central directory stays intact and the archive still opens.
      zip[3] = 9;
    }
    return zip;
  };
  for (bool encrypted : {true, false}) {
    const std::string what = encrypted ? "encrypted" : "damaged header";
    expect_error(verify(damaged("9", encrypted)), ErrorCode::AppTooOld, kAppTooOld, what);
    // A minimum of "1.0.0" passes the gate, and the manifest's signature "x" is invalid.
    // ParseError instead of BadSignature shows that listing the entries failed first.
    auto r = verify(damaged("1.0.0", encrypted));
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code, ErrorCode::ParseError) << what << ": " << r.error().message;
    EXPECT_EQ(r.error().message.find("包"), std::string::npos) << what << ": " << r.error().message;
  }

  // The manifest itself encrypted: it cannot be looked up.
  std::string locked = build_zip({{"manifest.json", manifest_json("1", "1.0.0", "x"), ZipMethod::Store}});
  locked[6] |= 1;
  // The same two flag positions as above, worked out for the manifest, which is the only entry
  // here.
  locked[locked.rfind("manifest.json") - 46 + 8] |= 1;
  expect_error(verify(locked), ErrorCode::ParseError, "包里没有 manifest.json：", "encrypted manifest");
}

// Files are ordered by path component, not by the whole path as text. "a/a.md" comes before
// "a-b.md" because the component "a" is shorter than "a-b.md", although '-' sorts before '/' as a
// byte. Links to files and to folders are both skipped.
TEST(PackageFiles, ListedComponentByComponentWithoutLinks) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  for (const char* name : {"a-b.md", "a/b.md", "b.md", "a/a.md"}) std::ofstream(dir.path() / name) << "x";
  fs::create_symlink(dir.path() / "b.md", dir.path() / "link.md");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "linkdir");
  auto files = list_files_sorted(dir.path());
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(fs::relative(f, dir.path()).generic_string());
  EXPECT_EQ(names, (std::vector<std::string>{"a/a.md", "a/b.md", "a-b.md", "b.md"}));
  // A missing folder counts as having no files, so a package without knowledge or skills need not
  // be a special case.
  EXPECT_TRUE(list_files_sorted(dir.path() / "missing")->empty());
}

// Installs the same content twice, plain and then sealed, within the same frozen second, so the
// checks after the loop also show what a repeated install does.
TEST_F(Packages, InstallsKnowledgeAndSkillsPlainAndSealed) {
  const std::string plain = make_package(key, sample_items());
  const std::int64_t before = count("SELECT COUNT(*) FROM knowledge");
  for (const std::string& bytes : {plain, seal(plain)}) {
    auto r = install(bytes);
    ASSERT_TRUE(r) << r.error().message;
    // The two entries are the two knowledge files; the benchmark table adds none. The snapshot
    // name ends in the frozen clock value.
    EXPECT_EQ(json_dump(package_import_result_json(*r)),
              R"({"version":"2024.06","entries":2,"skills":2,"snapshot":"knowledge_snapshot_1700000000"})");
    EXPECT_EQ(import_folders(), 0);
  }
  // Still two rows after two installs: the second replaces the first's rows. The owner is the
  // skill id without its "_v1_0" ending.
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge WHERE category = '更新包' AND skill_id = 'pricing_advisor'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge WHERE source_doc = 'sub/出餐.txt'"), 1);
  // Both installs give the same snapshot name, yet the table still holds the row count from before
  // the first one. Each install is recorded all the same, hence two records below.
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_snapshot_1700000000"), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_snapshots WHERE table_name = 'knowledge_snapshot_1700000000' "
                  "AND trigger = 'import_package' AND package_version = '2024.06'"),
            2);
  EXPECT_EQ(get_config(*app.state().lock(), "last_kb_update"), "1700000000");

  Answer qa = app.call("list_qa_skills");
  // Compares only up to the related skills, which this test does not fix. The one keyword string
  // from the package has become two keywords.
  EXPECT_EQ(qa.json.substr(0, qa.json.find(",\"related_skills\"")),
            R"([{"id":"pricing_advisor_v1_0","name":"定价助手","description":"","trigger_keywords":["满减","折扣"])");
  Answer reply = app.call("list_category_skills");
  EXPECT_NE(reply.json.find(R"({"id":"tea_reply_v1","name":"奶茶店回复"})"), std::string::npos) << reply.json;
  auto db = app.state().lock();
  // Joins both columns so one comparison covers them; the version follows the manifest's closing
  // brace.
  auto st = db->prepare("SELECT manifest || package_version FROM installed_skills WHERE id = 'tea_reply_v1'");
  ASSERT_TRUE(st && *st->step());
  // The rules have lost their outer spaces, the hook object is reduced to its text, and the absent
  // brand text is stored as empty.
  EXPECT_EQ(*st->text(0), R"({"reply_system_prompt":"先感谢","brand_adapt":"","good_review_hook":"下次见"}2024.06)");
}

// A signed package whose knowledge file is stored, not compressed, and far
// over the ratio's floor installs whole.
TEST_F(Packages, StoredMemberOverTheRatioFloorInstalls) {
  // The number makes every passage different, and the blank line added after each one makes it an
  // entry of its own.
  auto passage = [](int i) { return "第" + std::to_string(i) + "条：满减门槛建议设在客单价的 1.2 倍左右。"; };
  std::string text;
  int passages = 0;
  while (text.size() < (3u << 20)) text += passage(passages++) + "\n\n";
  auto r = install(make_package(key, {{"knowledge/big.md", text, ZipMethod::Store}}));
  ASSERT_TRUE(r) << r.error().message;
  // The counter was raised after each use, so it now equals the number of passages, and the last
  // passage carries that number minus one.
  EXPECT_EQ(r->entries, passages);
  // Looks for the last passage in full, which would be missing if the file had been cut off.
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge WHERE source_doc = 'big.md' AND raw_text = '" +
                  passage(passages - 1) + "'"),
            1);
  EXPECT_EQ(import_folders(), 0);
}

// Knowledge gets an owning skill when the package brings one QA skill; with two there is no
// telling which, so the owner stays empty.
TEST_F(Packages, OwningSkillOnlyWithExactlyOneQaSkill) {
  auto items = sample_items();
  // Checks two tolerances at once: the extension may be in capitals, and a blank scope counts as
  // QA, which makes this the second QA skill.
  items.push_back({"skills/second.JSON", R"({"id":"dish_story_v1_0","name":"菜品故事","scope":" "})"});
  items.push_back({"skills/broken.json", R"({"id":"x","name":null})"});
  items.push_back({"skills/blank.json", R"({"id":"  ","name":"空"})"});
  auto r = install(make_package(key, items));
  ASSERT_TRUE(r) << r.error().message;
  // Pricing, tea and second are installed. The null name and the blank id are passed over without
  // failing the package.
  EXPECT_EQ(r->skills, 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge WHERE category = '更新包' AND skill_id = ''"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skills WHERE id IN ('pricing_advisor_v1_0','dish_story_v1_0')"), 2);
}

// Goes through the stages at which an install can stop, and after each one looks for a leftover
// import folder.
TEST_F(Packages, NoImportFolderIsLeftAfterAnyFailure) {
  const auto items = sample_items();
  auto expect_failed = [&](const Result<PackageImportResult>& r, ErrorCode code, std::string_view prefix,
                           const std::string& what) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code, code) << what << ": " << r.error().message;
    EXPECT_TRUE(r.error().message.starts_with(prefix)) << what << ": " << r.error().message;
    EXPECT_EQ(import_folders(), 0) << what;
  };
  expect_failed(install(make_package(key, items, "2.0.1")), ErrorCode::AppTooOld, kAppTooOld, "too old");
  TestSigningKey other;
  expect_failed(install(make_package(other, items)), ErrorCode::BadSignature, kBadSignature, "other key");
  expect_failed(install("not a zip"), ErrorCode::ParseError, "这不是一个有效的 zip 包：", "not zip");
  // Calls import_package directly, because install() would create the file that has to be missing.
  auto missing = import_package(app.app(), app.state(), (files.path() / "missing.zip").string(), keys());
  expect_failed(missing, ErrorCode::IoError, "复制更新包失败（" + (files.path() / "missing.zip").string() + "）：",
                "missing file");

  // A knowledge file that cannot be read stops the install after the snapshot.
  auto broken = items;
  broken.push_back({"knowledge/z.docx", "this is no Word document"});
  expect_failed(install(make_package(key, broken)), ErrorCode::ParseError, "解析 z.docx 失败：", "bad docx");
  // Skills are stored after knowledge, so a failure in the knowledge files means none were added.
  EXPECT_EQ(count("SELECT COUNT(*) FROM skills"), 0);
  // Files go in path order: "sub/出餐.txt" was stored before "z.docx" failed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge WHERE category = '更新包'"), 1);
  // The update time is written on success, so a failed install must leave it unset even though
  // some rows were stored.
  EXPECT_FALSE(get_config(*app.state().lock(), "last_kb_update"));

  // A package file over the size cap is refused before it is copied (the
  // file is sparse: it takes no disk space).
  fs::path huge = files.path() / "huge.zip";
  std::ofstream(huge).close();
  // One byte over the cap is the smallest size that must be refused.
  fs::resize_file(huge, kMaxPackageBytes + 1);
  expect_failed(import_package(app.app(), app.state(), huge.string(), keys()), ErrorCode::IoError, "复制更新包失败（",
                "too large");
}

TEST_F(Packages, EscapingNamesInstallNothingOutside) {
  // The process id keeps the /tmp check below from tripping over a file that another run left
  // there.
  const std::string marker = "escaped_" + std::to_string(::getpid());
  for (std::string name :
       {"../../../../" + marker, "./knowledge/" + marker, "/tmp/" + marker, "knowledge/../../" + marker}) {
    auto items = sample_items();
    items.push_back({name, "越界"});
    // The packages are correctly signed, escaping name included, so the refusal is owed to the
    // name.
    auto r = install(make_package(key, items));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, ErrorCode::BadSignature) << name;
    EXPECT_EQ(import_folders(), 0);
  }
  EXPECT_FALSE(fs::exists("/tmp/" + marker));
  // Searches the whole data folder as well, since a climbing name might end inside it and not in
  // /tmp.
  for (auto it = fs::recursive_directory_iterator(app.data_home()); it != fs::recursive_directory_iterator(); ++it)
    EXPECT_EQ(it->path().filename().string().find("escaped_"), std::string::npos) << it->path();
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge WHERE category = '更新包'"), 0);
}

// Goes through the app's command interface, which takes no keys from the test. The file fails on
// opening, before a key would matter, and a call without a path is refused too.
TEST_F(Packages, CommandAnswers) {
  fs::path p = files.path() / "pkg.zip";
  std::ofstream(p, std::ios::binary) << "not a zip";
  Answer a = app.call("import_package", json_dump(Json{{"zipPath", p.string()}}));
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.json.find("这不是一个有效的 zip 包："), std::string::npos) << a.json;
  EXPECT_FALSE(app.call("import_package", "{}").ok);
}

}  // namespace
