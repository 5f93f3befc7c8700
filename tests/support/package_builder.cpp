/*
 * Builds signed update packages in memory. The items are reduced to a text of names and hashes,
 * the hash of that text is signed, and the signature goes into a manifest placed ahead of the
 * items in the archive. The ZIP records are written here by hand, and libarchive serves just to
 * compress member data. Signing works on the uncompressed items, so the compression method does
 * not affect the signature.
 */
#include "support/package_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "util/base64.h"
#include "util/hash_embedding.h"
#include "util/little_endian.h"

namespace velmora::testing {

namespace {

// Computes the CRC-32 that ZIP headers carry, one byte at a time through a table built on first
// use. The register starts and ends inverted, so empty data gives 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
std::uint32_t crc32_of(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Runs the data through one libarchive write filter in raw format.
std::string filter_through(int (*add_filter)(struct archive*), std::string_view data) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  if (add_filter(a) != ARCHIVE_OK) {
    std::string why = archive_error_string(a) ? archive_error_string(a) : "filter unavailable";
    archive_write_free(a);
    throw std::runtime_error(why);
  }
  // Zero turns off output blocking, so no padding follows the compressed stream. The gzip case
  // depends on this, since it cuts the trailer by counting from the end.
  archive_write_set_bytes_per_block(a, 0);
  auto writer = [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, writer, nullptr) != ARCHIVE_OK) throw std::runtime_error("open");
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error("header");
  archive_entry_free(e);
  std::size_t done = 0;
  // Feeds at most 1 MiB per call and advances by what was accepted: 2.5 MiB takes three calls if
  // each is accepted whole.
  while (done < data.size()) {
    std::size_t n = std::min<std::size_t>(1 << 20, data.size() - done);
    auto w = archive_write_data(a, data.data() + done, n);
    if (w <= 0) throw std::runtime_error("write");
    done += static_cast<std::size_t>(w);
  }
  // Closing flushes what the compressor still holds into `out`, so it has to happen before `out`
  // is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

std::string compress_for_zip(ZipMethod method, std::string_view data) {
  switch (method) {
    case ZipMethod::Store: return std::string(data);
    case ZipMethod::Deflate: {
      // A gzip stream is a 10-byte header, raw deflate and an 8-byte trailer.
      std::string gz = filter_through(archive_write_add_filter_gzip, data);
      // The 18 is header plus trailer: a 50-byte gzip stream yields the 32 bytes from offset 10.
      return gz.substr(10, gz.size() - 18);
    }
    case ZipMethod::Bzip2: return filter_through(archive_write_add_filter_bzip2, data);
    case ZipMethod::Xz: return filter_through(archive_write_add_filter_xz, data);
    case ZipMethod::Zstd: return filter_through(archive_write_add_filter_zstd, data);
    case ZipMethod::Lzma: {
      // ".lzma" is 5 property bytes, an 8-byte size and the stream; a ZIP
      // member holds a 2-byte version, the property size, the properties and
      // the stream (ended by its end marker).
      std::string alone = filter_through(archive_write_add_filter_lzma, data);
      // The last two bytes are the property size, 5, in little-endian order.
      std::string out("\x09\x14\x05\x00", 4);
      out += alone.substr(0, 5);
      // Skips 5 property bytes and the 8-byte size, hence 13; the ZIP headers hold the size
      // instead.
      out += alone.substr(13);
      return out;
    }
  }
  return std::string(data);
}

// Appends local headers and data to `out` while collecting the matching directory entries in
// `central`, which is added after the last member. Fields present in both records must agree, so
// they are computed once per item.
std::string build_zip(const std::vector<ZipItem>& items) {
  std::string out, central;
  std::uint32_t count = 0;
  for (const auto& item : items) {
    const bool is_file = item.kind == ZipKind::File;
    // Directories and links are stored uncompressed whatever method the item names.
    const ZipMethod method = is_file ? item.method : ZipMethod::Store;
    const std::string packed = compress_for_zip(method, item.data);
    const std::uint32_t crc = crc32_of(item.data);
    std::uint16_t flags = 0x0800;  // UTF-8 names
    // This flag tells the reader that the LZMA stream finishes with an end marker.
    if (method == ZipMethod::Lzma) flags |= 0x0002;
    const std::uint16_t needed = method == ZipMethod::Lzma ? 63 : 20;
    // Taken before the local header is appended, because the directory entry must point at that
    // header. A first member with a 5-byte name and 7 packed bytes takes 30 + 5 + 7 bytes, so the
    // second starts at 42.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());

    out += "PK\x03\x04";
    put16(out, needed);
    put16(out, flags);
    put16(out, static_cast<std::uint16_t>(method));
    put16(out, 0);       // time
    put16(out, 0x5821);  // date 2024-01-01
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(packed.size()));
    put32(out, static_cast<std::uint32_t>(item.data.size()));
    put16(out, static_cast<std::uint32_t>(item.name.size()));
    put16(out, 0);
    out += item.name;
    out += packed;

    // The octal modes include the Unix file type bits, by which a reader can tell a link or
    // directory from a regular file.
    std::uint32_t mode = item.kind == ZipKind::Dir ? 040755 : item.kind == ZipKind::Symlink ? 0120777 : 0100644;
    central += "PK\x01\x02";
    put16(central, (3 << 8) | 20);  // made by Unix
    put16(central, needed);
    put16(central, flags);
    put16(central, static_cast<std::uint16_t>(method));
    put16(central, 0);
    put16(central, 0x5821);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(packed.size()));
    put32(central, static_cast<std::uint32_t>(item.data.size()));
    put16(central, static_cast<std::uint32_t>(item.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The Unix mode fills the high half and the DOS directory bit the low half: a directory gets
    // 0x41ED0010.
    put32(central, (mode << 16) | (item.kind == ZipKind::Dir ? 0x10 : 0));
    put32(central, offset);
    central += item.name;
    ++count;
  }
  // The directory starts where the members end, so its offset is read before it is appended.
  const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  // The count is written twice, for this disk and for the whole archive, which are the same in a
  // single-disk file.
  put16(out, count);
  put16(out, count);
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

TestSigningKey::TestSigningKey() : TestSigningKey(std::string_view()) {}

// An empty seed makes a fresh random pair, which is how the default constructor gets its key;
// otherwise the seed is the raw private key. The public half is derived from either and encoded
// once, here.
TestSigningKey::TestSigningKey(std::string_view seed) {
  EVP_PKEY* key = seed.empty()
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                      : EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                     reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!key) throw std::runtime_error("Ed25519 key generation failed");
  pkey_ = key;
  unsigned char pub[32];
  std::size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key, pub, &len) != 1 || len != 32) throw std::runtime_error("public key");
  public_b64_ = base64_encode(std::string_view(reinterpret_cast<const char*>(pub), len));
}

TestSigningKey::~TestSigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

// Ed25519 does its own hashing, so no digest is named and the message is signed in one call. The
// same key and message give the same signature.
std::string TestSigningKey::sign_b64(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_)) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 64) throw std::runtime_error("signing failed");
  return base64_encode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

// Lists name and SHA-256 on alternate lines, sorted by name. From "knowledge/b", "knowledge\a" and
// "readme" it keeps the entries for "knowledge/a" and then "knowledge/b".
std::string signed_text_of(const std::vector<ZipItem>& items) {
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& item : items) {
    std::string name = item.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    // Names outside these two folders are not signed. That leaves out the manifest, which could
    // not cover a signature it contains.
    if (!name.starts_with("knowledge/") && !name.starts_with("benchmark/")) continue;
    // Directories and links are listed with the hash of empty data, so a link's target does not
    // enter the signed text.
    list.emplace_back(name, item.kind == ZipKind::File ? item.data : std::string());
  }
  // A stable sort keeps items with equal names in archive order, so duplicates give a repeatable
  // text.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [name, data] : list) text += name + "\n" + sha256_hex(data) + "\n";
  return text;
}

// The message signed is the raw 32-byte digest, not its hexadecimal form.
std::string sign_items(const TestSigningKey& key, const std::vector<ZipItem>& items) {
  std::string text = signed_text_of(items);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return key.sign_b64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Values are inserted without JSON escaping, so callers must pass text free of quotes, backslashes
// and control characters.
std::string manifest_json(std::string_view version, std::string_view applies_to_min_app,
                          std::string_view signature_b64) {
  return "{\"version\":\"" + std::string(version) + "\",\"applies_to_min_app\":\"" + std::string(applies_to_min_app) +
         "\",\"signature\":\"" + std::string(signature_b64) + "\"}";
}

std::string make_package(const TestSigningKey& key, const std::vector<ZipItem>& items,
                         std::string_view applies_to_min_app, std::string_view version) {
  std::vector<ZipItem> all;
  // The signature is computed from the caller's items before the manifest joins them.
  all.push_back({"manifest.json", manifest_json(version, applies_to_min_app, sign_items(key, items))});
  all.insert(all.end(), items.begin(), items.end());
  return build_zip(all);
}

}  // namespace velmora::testing
