#include <gtest/gtest.h>

#include <chrono>

#include "support/zip_builder.h"
#include "util/zip.h"

using namespace velmora;
using velmora::test::ZipMember;
using velmora::test::ZipMethod;

namespace {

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
  EXPECT_TRUE(r.error().kind == ZipFailure::Damaged) << r.error().detail;

  // The same in a stored member, where only the CRC can tell.
  std::string stored = test::build_zip({{"a.txt", "abcdefghij", ZipMethod::Store}});
  stored[30 + 5 + 3] = 'X';
  EXPECT_EQ(read_zip(stored).error().kind, ZipFailure::Damaged);
  EXPECT_EQ(read_zip_member(stored, "a.txt").error().kind, ZipFailure::Damaged);

  // Truncated archives.
  for (std::size_t keep : {good.size() / 2, good.size() - 10, std::size_t{40}}) {
    auto t = read_zip(std::string_view(good).substr(0, keep));
    ASSERT_FALSE(t.has_value()) << keep;
  }

  // An unknown compression method.
  std::string odd = test::build_zip({{"a.txt", "abcdefghij", ZipMethod::Store}});
  odd[8] = 99;                                                 // local header
  odd[odd.size() - 22 - 56 + 10] = 99;                         // central directory
  auto u = read_zip(odd);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().kind, ZipFailure::Unsupported) << u.error().detail;
}

TEST(Zip, EncryptedMemberIsRefused) {
  std::string zip;
  try {
    zip = test::write_zip({{"secret.xml", sample_text(), ZipMethod::Deflate}}, false, "pass");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "libarchive cannot write encrypted members here: " << e.what();
  }
  auto r = read_zip(zip);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ZipFailure::Encrypted) << r.error().detail;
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

TEST(Zip, LyingDeclaredSizeIsDamaged) {
  // The declared unpacked size says 5 bytes; the stored data is 10.
  std::string zip = test::build_zip({{"a.txt", "abcdefghij", ZipMethod::Deflate}});
  zip[22] = 5;
  const std::size_t cd = zip.size() - 22 - 51;
  zip[cd + 24] = 5;
  auto r = read_zip(zip);
  ASSERT_FALSE(r.has_value());
}
