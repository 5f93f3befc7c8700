#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "formats/zip.h"
#include "support/files.h"
#include "support/limited_child.h"
#include "support/zip_builder.h"

using namespace velmora;
using velmora::test::ZipMember;
using velmora::test::ZipMethod;

namespace {

const char* kind_name(ZipFailure k) {
  switch (k) {
    case ZipFailure::NotZip: return "NotZip";
    case ZipFailure::Damaged: return "Damaged";
    case ZipFailure::Encrypted: return "Encrypted";
    case ZipFailure::Unsupported: return "Unsupported";
    case ZipFailure::TooLarge: return "TooLarge";
  }
  return "?";
}

const char* stage_name(ZipStage s) {
  switch (s) {
    case ZipStage::Archive: return "Archive";
    case ZipStage::Member: return "Member";
    case ZipStage::Data: return "Data";
  }
  return "?";
}

// "Kind/Stage: detail" of a failed read, or "ok" with the bytes unpacked.
template <typename T>
std::string outcome(const std::expected<T, ZipError>& r) {
  if (!r) return std::string(kind_name(r.error().kind)) + "/" + stage_name(r.error().stage) + ": " + r.error().detail;
  std::uint64_t bytes = 0;
  if constexpr (std::is_same_v<T, std::vector<ZipEntry>>) {
    for (const auto& e : *r) bytes += e.data.size();
  } else {
    bytes = *r ? (*r)->size() : 0;
  }
  return "ok " + std::to_string(bytes);
}

// The error of a read, or one that says it read in full.
template <typename T>
ZipError error_of(const std::expected<T, ZipError>& r) {
  return r ? ZipError{.detail = "read in full"} : r.error();
}

std::string fixture(std::string_view name) {
  return velmora::testing::read_file(std::filesystem::path(VELMORA_FIXTURES) / "zip" / std::string(name));
}

std::uint32_t get16(std::string_view s, std::size_t at) {
  return static_cast<unsigned char>(s[at]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8);
}
std::uint32_t get32(std::string_view s, std::size_t at) { return get16(s, at) | (get16(s, at + 2) << 16); }

// Offsets of a member's central-directory record and local header in an
// archive from test::build_zip.
struct Where {
  std::size_t central = 0;
  std::size_t local = 0;
};
Where find_member(std::string_view zip, std::string_view name) {
  const std::size_t eocd = zip.rfind(std::string_view("PK\x05\x06", 4));
  std::size_t p = get32(zip, eocd + 16);
  for (std::uint32_t i = 0, n = get16(zip, eocd + 10); i < n; ++i) {
    const std::size_t name_len = get16(zip, p + 28);
    if (zip.substr(p + 46, name_len) == name) return {p, get32(zip, p + 42)};
    p += 46 + name_len + get16(zip, p + 30) + get16(zip, p + 32);
  }
  throw std::runtime_error("no member " + std::string(name));
}

// A member "a.txt" of ten bytes whose headers declare another unpacked size.
std::string ten_bytes_declared_as(ZipMethod method, char declared) {
  std::string zip = test::build_zip({{"a.txt", "abcdefghij", method}});
  const Where at = find_member(zip, "a.txt");
  zip[at.local + 22] = declared;
  zip[at.central + 24] = declared;
  return zip;
}

std::string sample_text() {
  std::string s;
  for (int i = 0; i < 2000; ++i) s += "行" + std::to_string(i) + ",好评,味道不错\n";
  return s;
}

}  // namespace

TEST(Zip, EveryMethodReadsBack) {
  const std::string text = sample_text();
  struct Case {
    ZipMethod method;
    const char* label;
  } cases[] = {{ZipMethod::Store, "store"}, {ZipMethod::Deflate, "deflate"}, {ZipMethod::Bzip2, "bzip2"},
               {ZipMethod::Lzma, "lzma"},   {ZipMethod::Xz, "xz"},           {ZipMethod::Zstd, "zstd"}};
  for (const auto& c : cases) {
    std::string zip = test::build_zip({{"a.txt", "first", ZipMethod::Store}, {"数据/表.xml", text, c.method}});
    auto entries = read_zip(zip);
    ASSERT_TRUE(entries.has_value()) << c.label << ": " << entries.error().detail;
    ASSERT_EQ(entries->size(), 2u) << c.label;
    EXPECT_EQ((*entries)[0].name, "a.txt");
    EXPECT_EQ((*entries)[0].data, "first");
    EXPECT_EQ((*entries)[1].name, "数据/表.xml") << c.label;
    EXPECT_EQ((*entries)[1].data, text) << c.label;
  }
}

TEST(Zip, LibarchiveWriterStreamingAndSelection) {
  for (bool streaming : {false, true}) {
    std::string zip = test::write_zip({{"x/1.xml", "<a/>", ZipMethod::Deflate},
                                       {"x/2.xml", sample_text(), ZipMethod::Deflate},
                                       {"名字.txt", "中文名", ZipMethod::Store}},
                                      streaming);
    auto all = read_zip(zip);
    ASSERT_TRUE(all.has_value()) << all.error().detail;
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[2].name, "名字.txt");
    EXPECT_EQ((*all)[2].data, "中文名");

    auto picked = read_zip(zip, {}, [](std::string_view n) { return n == "x/2.xml"; });
    ASSERT_TRUE(picked.has_value());
    ASSERT_EQ(picked->size(), 3u);
    EXPECT_TRUE((*picked)[0].data.empty());
    EXPECT_EQ((*picked)[1].data, sample_text());

    auto one = read_zip_member(zip, "名字.txt");
    ASSERT_TRUE(one.has_value());
    ASSERT_TRUE(one->has_value());
    EXPECT_EQ(**one, "中文名");
    auto none = read_zip_member(zip, "x/1.XML");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
}

TEST(Zip, RefusesWhatIsNotAReadableZip) {
  const std::string good = test::build_zip({{"a.xml", sample_text(), ZipMethod::Deflate}});
  EXPECT_EQ(read_zip("").error().kind, ZipFailure::NotZip);
  EXPECT_EQ(read_zip("hello, this is text").error().kind, ZipFailure::NotZip);
  EXPECT_EQ(read_zip(std::string("\x1f\x8b\x08\x00", 4) + std::string(40, 'x')).error().kind, ZipFailure::NotZip);

  // A flipped byte in the member data: the CRC no longer matches.
  std::string flipped = good;
  flipped[30 + 5 + 40] ^= 0x01;
  auto r = read_zip(flipped);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ZipFailure::Damaged) << r.error().detail;
  EXPECT_EQ(r.error().stage, ZipStage::Data) << r.error().detail;

  // The same in a stored member, where only the CRC can tell.
  std::string stored = test::build_zip({{"a.txt", "abcdefghij", ZipMethod::Store}});
  stored[30 + 5 + 3] = 'X';
  for (const auto& e : {read_zip(stored).error(), read_zip_member(stored, "a.txt").error()}) {
    EXPECT_EQ(e.kind, ZipFailure::Damaged) << e.detail;
    EXPECT_EQ(e.stage, ZipStage::Data) << e.detail;
  }

  // Cut short: the end record is gone, so the archive cannot be opened.
  for (std::size_t keep : {good.size() / 2, good.size() - 10, std::size_t{40}}) {
    EXPECT_EQ(outcome(read_zip(std::string_view(good).substr(0, keep))),
              "Damaged/Archive: the archive is truncated (no end of central directory)")
        << keep;
  }

  // An unknown compression method: the member cannot be opened.
  std::string odd = test::build_zip({{"a.txt", "abcdefghij", ZipMethod::Store}});
  odd[8] = 99;                                                 // local header
  odd[odd.size() - 22 - 56 + 10] = 99;                         // central directory
  auto u = read_zip(odd);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().kind, ZipFailure::Unsupported) << u.error().detail;
  EXPECT_EQ(u.error().stage, ZipStage::Member);
}

TEST(Zip, EncryptedMemberIsRefused) {
  std::string zip;
  try {
    zip = test::write_zip({{"secret.xml", sample_text(), ZipMethod::Deflate}}, false, "pass");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "libarchive cannot write encrypted members here: " << e.what();
  }
  for (const auto& e : {read_zip(zip).error(), read_zip_member(zip, "secret.xml").error()}) {
    EXPECT_EQ(e.kind, ZipFailure::Encrypted) << e.detail;
    EXPECT_EQ(e.stage, ZipStage::Member) << e.detail;
  }
}

TEST(Zip, CapsRefuseQuickly) {
  // 200 MB of zeros, written streaming (sizes only in data descriptors and
  // the central directory).
  std::string bomb = test::write_zip({{"xl/worksheets/sheet1.xml", "", ZipMethod::Deflate, 200ull << 20}}, true);
  ASSERT_LT(bomb.size(), 1u << 20);
  auto start = std::chrono::steady_clock::now();
  auto r = read_zip(bomb);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ZipFailure::TooLarge) << r.error().detail;
  EXPECT_LT(took, std::chrono::seconds(2));

  // A bzip2 member compresses zeros far beyond the ratio; refused before reading.
  std::string big(8 << 20, '\0');
  std::string bz = test::build_zip({{"z.bin", big, ZipMethod::Bzip2}});
  EXPECT_EQ(read_zip(bz).error().kind, ZipFailure::TooLarge);
  // Not read, not refused.
  auto listed = read_zip(bz, {}, [](std::string_view) { return false; });
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->at(0).name, "z.bin");

  ZipLimits small;
  small.max_entry_size = 1000;
  const std::string text = sample_text();
  EXPECT_EQ(read_zip(test::build_zip({{"a", text, ZipMethod::Store}}), small).error().kind, ZipFailure::TooLarge);
  EXPECT_EQ(read_zip(test::write_zip({{"a", text, ZipMethod::Deflate}}, true), small).error().kind,
            ZipFailure::TooLarge);

  ZipLimits total;
  total.max_total_size = text.size() + 10;
  auto two = test::build_zip({{"a", text, ZipMethod::Deflate}, {"b", text, ZipMethod::Deflate}});
  EXPECT_EQ(read_zip(two, total).error().kind, ZipFailure::TooLarge);
  EXPECT_TRUE(read_zip_member(two, "a", total).has_value());

  ZipLimits count;
  count.max_entries = 2;
  auto three =
      test::build_zip({{"a", "1", ZipMethod::Store}, {"b", "2", ZipMethod::Store}, {"c", "3", ZipMethod::Store}});
  EXPECT_EQ(read_zip(three, count).error().kind, ZipFailure::TooLarge);
}

TEST(Zip, LyingUnpackedSizeIsDamaged) {
  // The declared unpacked size says 5 bytes, or 15; the data is 10.
  for (ZipMethod method : {ZipMethod::Deflate, ZipMethod::Store}) {
    for (char declared : {5, 15}) {
      const std::string zip = ten_bytes_declared_as(method, declared);
      for (const auto& e : {error_of(read_zip(zip)), error_of(read_zip_member(zip, "a.txt"))}) {
        EXPECT_EQ(e.kind, ZipFailure::Damaged) << int{declared} << ": " << e.detail;
        EXPECT_EQ(e.stage, ZipStage::Data) << int{declared} << ": " << e.detail;
        EXPECT_EQ(e.guard, ZipGuard::DeclaredSize) << int{declared} << ": " << e.detail;
      }
    }
  }
}

TEST(Zip, LyingPackedSizesAreCappedOnTheBytesReallyUnpacked) {
  // Two members of 250 MB of zeros in a few hundred bytes of bzip2 each,
  // whose headers claim 640 KB packed apiece (a ratio under any cap): the
  // reader must stop at the ratio measured on what it consumed, within a
  // fixed address space, whichever way the members are asked for.
  const std::string lying = fixture("lying_sizes.xlsx");
  ASSERT_LT(lying.size(), 4096u);
  const std::string answers = velmora::testing::run_in_limited_child([&] {
    std::string out = outcome(read_zip(lying)) + "\n";
    out += outcome(read_zip(lying, {}, [](std::string_view n) { return n == "xl/worksheets/sheet1.xml"; })) + "\n";
    out += outcome(read_zip_member(lying, "xl/worksheets/sheet1.xml")) + "\n";
    return out;
  });
  EXPECT_EQ(answers, "TooLarge/Data: member xl/sharedStrings.xml is compressed too far\n"
                     "TooLarge/Data: member xl/worksheets/sheet1.xml is compressed too far\n"
                     "TooLarge/Data: member xl/worksheets/sheet1.xml is compressed too far\n");

  // The same lie over Deflate (at best about 1000:1): 24 MiB of zeros
  // claiming four times its packed size, under a cap of 500:1.
  std::string deflated = test::build_zip({{"sheet.xml", "", ZipMethod::Deflate, 24u << 20}});
  test::overstate_packed_sizes(deflated, 4);
  ZipLimits ratio;
  ratio.max_ratio = 500;
  EXPECT_EQ(outcome(read_zip(deflated, ratio)), "TooLarge/Data: member sheet.xml is compressed too far");
  EXPECT_EQ(outcome(read_zip_member(deflated, "sheet.xml", ratio)),
            "TooLarge/Data: member sheet.xml is compressed too far");

  // Per member and in total, the caps count the bytes that came out.
  ZipLimits small;
  small.max_entry_size = 1u << 20;
  small.max_total_size = 3u << 19;
  std::string two = test::build_zip({{"a", "", ZipMethod::Store, 1u << 20}, {"b", "", ZipMethod::Store, 1u << 20}});
  EXPECT_EQ(outcome(read_zip(two, small)), "TooLarge/Data: the archive unpacks too large");
  EXPECT_EQ(outcome(read_zip_member(two, "b", small)), "ok 1048576");
  small.max_entry_size = (1u << 20) - 1;
  EXPECT_EQ(outcome(read_zip_member(two, "b", small)), "TooLarge/Data: member b is too large");
}

// A stored member unpacks to its packed bytes: whatever its size, its ratio
// is 1, as the hand-built and libarchive-written archives show (sizes in the
// headers, or only in data descriptors). The same data deflated is refused
// by the same low ratio, which the stored member passes.
TEST(Zip, StoredMembersOverTheRatioFloorRead) {
  std::string text;
  while (text.size() < (4u << 20)) text += sample_text();
  ZipLimits tight;
  tight.max_ratio = 2;
  const std::pair<const char*, std::string> archives[] = {
      {"hand-built", test::build_zip({{"a.txt", "x", ZipMethod::Store}, {"xl/sheet.xml", text, ZipMethod::Store}})},
      {"libarchive", test::write_zip({{"a.txt", "x", ZipMethod::Store}, {"xl/sheet.xml", text, ZipMethod::Store}})},
      {"streaming",
       test::write_zip({{"a.txt", "x", ZipMethod::Store}, {"xl/sheet.xml", text, ZipMethod::Store}}, true)},
  };
  for (const auto& [label, zip] : archives) {
    for (const ZipLimits& limits : {ZipLimits{}, tight}) {
      auto all = read_zip(zip, limits);
      ASSERT_TRUE(all.has_value()) << label << ": " << all.error().detail;
      ASSERT_EQ(all->size(), 2u) << label;
      EXPECT_TRUE((*all)[1].data == text) << label;
      auto one = read_zip_member(zip, "xl/sheet.xml", limits);
      ASSERT_TRUE(one.has_value()) << label << ": " << one.error().detail;
      EXPECT_TRUE(one->has_value() && **one == text) << label;
    }
  }
  const std::string deflated = test::build_zip({{"xl/sheet.xml", text, ZipMethod::Deflate}});
  EXPECT_TRUE(read_zip(deflated).has_value());
  EXPECT_EQ(error_of(read_zip(deflated, tight)).guard, ZipGuard::Ratio);
}

// Each guard names itself and what it held the archive to, through both
// ways of reading.
TEST(Zip, EachRefusalNamesItsReason) {
  std::string stored(3u << 20, 'a');
  ZipLimits two_mib;
  two_mib.max_entry_size = 2u << 20;
  two_mib.max_total_size = 2u << 20;
  ZipLimits two_members;
  two_members.max_entries = 2;
  struct Case {
    const char* what;
    std::string zip;
    ZipLimits limits;
    const char* member;  // looked up alone too, unless null
    ZipFailure kind;
    ZipGuard guard;
    std::string text;
  } cases[] = {
      {"a compressed bomb under the caps",
       test::build_zip({{"bomb.xml", "", ZipMethod::Bzip2, 8u << 20}}),
       {},
       "bomb.xml",
       ZipFailure::TooLarge,
       ZipGuard::Ratio,
       "「bomb.xml」解压后是压缩数据的 1000 倍以上，不像真实的文件（疑似压缩炸弹）"},
      {"a stored member over its cap", test::build_zip({{"big.xml", stored, ZipMethod::Store}}), two_mib, "big.xml",
       ZipFailure::TooLarge, ZipGuard::MemberSize, "「big.xml」解压后超过 2 MiB"},
      {"a stored member over its cap, no size declared", test::write_zip({{"big.xml", stored, ZipMethod::Store}}, true),
       two_mib, "big.xml", ZipFailure::TooLarge, ZipGuard::MemberSize, "「big.xml」解压后超过 2 MiB"},
      {"stored members over the total",
       test::build_zip({{"a.xml", stored.substr(0, 3u << 19), ZipMethod::Store},
                        {"b.xml", stored.substr(0, 3u << 19), ZipMethod::Store}}),
       two_mib, nullptr, ZipFailure::TooLarge, ZipGuard::TotalSize, "全部文件解压后合计超过 2 MiB"},
      {"stored data past its declared size",
       ten_bytes_declared_as(ZipMethod::Store, 5),
       {},
       "a.txt",
       ZipFailure::Damaged,
       ZipGuard::DeclaredSize,
       "「a.txt」的数据与文件头声明的 5 字节不符，文件已损坏"},
      {"stored data short of its declared size",
       ten_bytes_declared_as(ZipMethod::Store, 15),
       {},
       "a.txt",
       ZipFailure::Damaged,
       ZipGuard::DeclaredSize,
       "「a.txt」的数据与文件头声明的 15 字节不符，文件已损坏"},
      {"too many members",
       test::build_zip({{"a", "1", ZipMethod::Store}, {"b", "2", ZipMethod::Store}, {"c", "3", ZipMethod::Store}}),
       two_members, "c", ZipFailure::TooLarge, ZipGuard::Members, "压缩包里的文件超过 2 个"},
  };
  for (const auto& c : cases) {
    std::vector<ZipError> errors = {error_of(read_zip(c.zip, c.limits))};
    if (c.member) errors.push_back(error_of(read_zip_member(c.zip, c.member, c.limits)));
    for (const ZipError& e : errors) {
      EXPECT_EQ(e.kind, c.kind) << c.what << ": " << e.detail;
      EXPECT_EQ(e.guard, c.guard) << c.what << ": " << e.detail;
      EXPECT_EQ(zip_guard_text(e), c.text) << c.what;
    }
  }
  // A member name is quoted by its excerpt only.
  const std::string long_name = std::string(40, 'n') + ".xml";
  auto named = read_zip(test::build_zip({{long_name, stored, ZipMethod::Store}}), two_mib);
  EXPECT_EQ(zip_guard_text(error_of(named)), "「" + std::string(32, 'n') + "…」解压后超过 2 MiB");
  // Failures that no guard stands behind have no guard text.
  EXPECT_EQ(zip_guard_text(error_of(read_zip("PK not a zip"))), "");
}

TEST(Zip, MemberLookupOpensThatMemberAlone) {
  std::string zip = test::build_zip({{"damaged.txt", "first", ZipMethod::Store},
                                     {"locked.txt", "second", ZipMethod::Store},
                                     {"odd.txt", "third", ZipMethod::Store},
                                     {"wanted.txt", "中文内容", ZipMethod::Deflate}});
  zip[find_member(zip, "damaged.txt").local + 2] = 9;  // local header signature
  for (std::size_t at : {find_member(zip, "locked.txt").local + 6, find_member(zip, "locked.txt").central + 8})
    zip[at] |= 1;  // the encryption flag
  for (std::size_t at : {find_member(zip, "odd.txt").local + 8, find_member(zip, "odd.txt").central + 10})
    zip[at] = 99;  // an unknown method

  EXPECT_EQ(outcome(read_zip_member(zip, "wanted.txt")), "ok 12");
  EXPECT_EQ(**read_zip_member(zip, "wanted.txt"), "中文内容");
  EXPECT_EQ(outcome(read_zip_member(zip, "missing.txt")), "ok 0");
  EXPECT_FALSE(read_zip_member(zip, "missing.txt")->has_value());
  const std::pair<std::string_view, std::pair<ZipFailure, ZipStage>> cases[] = {
      {"damaged.txt", {ZipFailure::Damaged, ZipStage::Member}},
      {"locked.txt", {ZipFailure::Encrypted, ZipStage::Member}},
      {"odd.txt", {ZipFailure::Unsupported, ZipStage::Member}},
  };
  for (const auto& [name, want] : cases) {
    auto r = read_zip_member(zip, name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind, want.first) << name << ": " << r.error().detail;
    EXPECT_EQ(r.error().stage, want.second) << name << ": " << r.error().detail;
  }
  // Listing every member meets the first damaged one; the archive itself is sound.
  auto all = read_zip(zip);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().kind, ZipFailure::Damaged) << all.error().detail;
  EXPECT_EQ(all.error().stage, ZipStage::Member) << all.error().detail;

  // A damaged central directory is the archive's own failure.
  std::string broken = test::build_zip({{"a.txt", "x", ZipMethod::Store}});
  broken[find_member(broken, "a.txt").central + 1] = 'X';
  for (const auto& e : {read_zip(broken).error(), read_zip_member(broken, "a.txt").error()})
    EXPECT_EQ(e.stage, ZipStage::Archive) << e.detail;
}
