/*
 * Produces ZIP archives as byte strings in two ways and can falsify their size fields afterwards.
 * The hand-built way compresses each member through a libarchive raw filter, cuts or rebuilds the
 * framing where ZIP wants another one, and writes the headers itself. The other way leaves
 * headers, descriptors and encryption to libarchive's ZIP writer. Both feed long runs of zeros in
 * 1 MiB blocks, so a huge compressed member costs little memory.
 */
#include "support/zip_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <stdexcept>

#include "util/little_endian.h"

namespace velmora::test {
namespace {

// libarchive's write callback: returning n reports the whole block as taken, while a smaller count
// would make it offer the rest again.
la_ssize_t append_cb(archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// One member's bytes (its data, then `zeros` zero bytes written in blocks)
// through a libarchive filter in "raw" format.
std::string raw_filter(std::string_view data, std::uint64_t zeros, int (*add_filter)(archive*)) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  if (add_filter(a) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  // Turns off padding of the last block, whose extra bytes would otherwise end up in the member's
  // packed data.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append_cb, nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "x");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size() + zeros));
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  const std::string zero_block(1 << 20, '\0');
  for (std::uint64_t left = zeros; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zero_block.size()));
    archive_write_data(a, zero_block.data(), n);
    left -= n;
  }
  archive_entry_free(e);
  // Closing flushes what the filter still holds into `out`, so it must come before the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Bitwise CRC-32 with the reflected polynomial. Inverting on entry and exit lets calls chain:
// passing the CRC of one piece as `crc` for the next gives the CRC of both joined, which
// crc32_with_zeros relies on.
std::uint32_t crc32_update(std::uint32_t crc, std::string_view data) {
  crc = ~crc;
  for (unsigned char c : data) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The CRC-32 of `data` followed by `zeros` zero bytes.
std::uint32_t crc32_with_zeros(std::string_view data, std::uint64_t zeros) {
  std::uint32_t crc = crc32_update(0, data);
  const std::string zero_block(1 << 20, '\0');
  for (std::uint64_t left = zeros; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zero_block.size()));
    crc = crc32_update(crc, std::string_view(zero_block).substr(0, n));
    left -= n;
  }
  return crc;
}

// Reads a little-endian value. The cast through unsigned char keeps bytes from 0x80 up from being
// sign-extended. The caller must make sure that four bytes exist at `at`.
std::uint32_t get32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + k])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}
void set32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>((v >> (8 * k)) & 0xff);
}

}  // namespace

std::uint32_t crc32_of(std::string_view data) { return crc32_update(0, data); }

std::string build_zip(const std::vector<ZipMember>& members) {
  std::string out;
  std::string central;
  for (const auto& m : members) {
    std::string packed;
    std::uint16_t method = 0;
    // The version needed to extract: 20 stands for 2.0, enough for stored and Deflate members;
    // newer methods raise it below.
    std::uint16_t version = 20;
    switch (m.method) {
      // The one method that holds the zeros in memory, as they are part of the packed bytes.
      case ZipMethod::Store: packed = m.data + std::string(m.zeros, '\0'); break;
      case ZipMethod::Deflate: {
        // The 18 bytes dropped are the 10-byte header and the 8-byte trailer: a 118-byte gzip
        // stream leaves 100 bytes of Deflate data.
        std::string gz = raw_filter(m.data, m.zeros, archive_write_add_filter_gzip);
        // gzip: a 10-byte header (no name: libarchive writes none for raw), Deflate data, CRC and size.
        packed = gz.substr(10, gz.size() - 18);
        method = 8;
        break;
      }
      case ZipMethod::Bzip2:
        packed = raw_filter(m.data, m.zeros, archive_write_add_filter_bzip2);
        method = 12;
        version = 46;
        break;
      case ZipMethod::Lzma: {
        // .lzma (alone) is 5 property bytes, an 8-byte size, then the stream;
        // ZIP stores a 4-byte LZMA SDK header and the properties instead.
        std::string alone = raw_filter(m.data, m.zeros, archive_write_add_filter_lzma);
        // The length 4 is given because the literal holds a zero byte, at which a plain C string
        // would end. Position 13 is past the 5 property bytes and the 8-byte size.
        packed = std::string("\x09\x14\x05\x00", 4) + alone.substr(0, 5) + alone.substr(13);
        method = 14;
        version = 63;
        break;
      }
      case ZipMethod::Xz:
        packed = raw_filter(m.data, m.zeros, archive_write_add_filter_xz);
        method = 95;
        version = 63;
        break;
      case ZipMethod::Zstd:
        packed = raw_filter(m.data, m.zeros, archive_write_add_filter_zstd);
        method = 93;
        version = 63;
        break;
    }
    // Taken before anything of this member is written, as the central entry must point at the
    // start of its local header.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32_with_zeros(m.data, m.zeros);
    const std::uint16_t flags = (m.method == ZipMethod::Lzma ? 2 : 0) | 0x800;  // EOS marker; UTF-8 names
    // The run of fields, from version needed to extra length, that the local header and the
    // central entry have in the same order. Building it once keeps the two in agreement.
    std::string common;
    put16(common, version);
    put16(common, flags);
    put16(common, method);
    put32(common, 0x58210000);  // 2024-01-01 00:00 DOS time
    put32(common, crc);
    put32(common, static_cast<std::uint32_t>(packed.size()));
    // Sizes and offsets are 32-bit fields and no ZIP64 record is written, so they must stay below
    // 4 GiB.
    put32(common, static_cast<std::uint32_t>(m.data.size() + m.zeros));
    put16(common, static_cast<std::uint32_t>(m.name.size()));
    put16(common, 0);
    put32(out, 0x04034b50);
    out += common;
    out += m.name;
    out += packed;
    put32(central, 0x02014b50);
    // Version made by: the high byte 3 means Unix, which makes readers take the upper half of the
    // external attributes as a file mode.
    put16(central, 0x031e);
    central += common;
    put16(central, 0);      // comment
    put16(central, 0);      // disk
    put16(central, 0);      // internal attributes
    put32(central, 0x81a40000);  // regular file, 0644
    put32(central, offset);
    central += m.name;
  }
  // Noted before the directory is appended, since the end record must give where it starts.
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Written twice: entries on this disk, then entries in total, equal in a single-disk archive.
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

std::string write_zip(const std::vector<ZipMember>& members, bool streaming, std::string_view passphrase) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (!passphrase.empty()) {
    if (archive_write_set_options(a, "zip:encryption=traditional") != ARCHIVE_OK ||
        archive_write_set_passphrase(a, std::string(passphrase).c_str()) != ARCHIVE_OK) {
      // Copied before the archive is freed, because the error text belongs to it.
      std::string why = archive_error_string(a) ? archive_error_string(a) : "no encryption";
      archive_write_free(a);
      throw std::runtime_error(why);
    }
  }
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append_cb, nullptr);
  for (const auto& m : members) {
    // The choice holds for headers written from here on, so it is made anew for each member.
    // Anything but Store is written as Deflate.
    if (m.method == ZipMethod::Store) {
      archive_write_zip_set_compression_store(a);
    } else {
      archive_write_zip_set_compression_deflate(a);
    }
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, m.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // With no size set, the writer cannot fill in the local header and puts the sizes in a
    // descriptor after the data.
    if (!streaming) archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size() + m.zeros));
    archive_write_header(a, e);
    std::size_t at = 0;
    while (at < m.data.size()) {
      const std::size_t n = std::min<std::size_t>(m.data.size() - at, 1 << 20);
      archive_write_data(a, m.data.data() + at, n);
      at += n;
    }
    const std::string zero_block(1 << 20, '\0');
    for (std::uint64_t left = m.zeros; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zero_block.size()));
      archive_write_data(a, zero_block.data(), n);
      left -= n;
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

void overstate_packed_sizes(std::string& zip, std::uint32_t factor, std::string_view name_prefix) {
  // Searched from the back, as the end record is the last one in the archive.
  const std::size_t eocd = zip.rfind(std::string_view("PK\x05\x06", 4));
  if (eocd == std::string::npos) throw std::runtime_error("no end of central directory");
  const std::size_t count = get32(zip, eocd + 8) & 0xffff;
  std::size_t p = get32(zip, eocd + 16);
  for (std::size_t i = 0; i < count; ++i) {
    // Two 16-bit fields read at once: name length in the low half, extra length in the high half.
    const std::uint32_t lengths = get32(zip, p + 28);
    if (std::string_view(zip).substr(p + 46, lengths & 0xffff).starts_with(name_prefix)) {
      // The product is kept in 32 bits and wraps modulo 2^32, so size times factor has to fit to
      // be a true multiple.
      const std::uint32_t packed = get32(zip, p + 20) * factor;
      set32(zip, p + 20, packed);
      const std::size_t local = get32(zip, p + 42);
      // Zero here means the sizes are in a descriptor after the data; the field then stays zero.
      if (get32(zip, local + 18) != 0) set32(zip, local + 18, packed);
    }
    // On to the next entry: 46 fixed bytes, name, extra field and comment. A 9-byte name with
    // neither of the others moves on by 55.
    p += 46 + (lengths & 0xffff) + (lengths >> 16) + (get32(zip, p + 32) & 0xffff);
  }
}

}  // namespace velmora::test
