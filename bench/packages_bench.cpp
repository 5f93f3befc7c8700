// Update-package verification against a zip bomb: how long the verifier
// takes to refuse a package whose one knowledge member unpacks to 1 GiB of
// zeros (about 1 MiB packed), and how much memory that costs, beside reading
// an ordinary package of 8 MiB unpacked text. Plain main; prints figures.
#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/build_keys.h"
#include "knowledge/update_packages.h"

namespace {

// Returns a deflated ZIP with a manifest and one member of `size` bytes made
// by repeating `pattern`.
std::string make_zip(const std::string& name, const std::string& pattern, std::size_t size) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate");
  archive_write_set_bytes_per_block(a, 0);
  auto writer = [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_open(a, &out, nullptr, writer, nullptr);
  auto add = [&](const std::string& member, std::size_t bytes, const std::string& fill) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, member.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes));
    archive_write_header(a, e);
    archive_entry_free(e);
    std::string block;
    while (block.size() < (1u << 20)) block += fill;
    block.resize(1u << 20);
    for (std::size_t done = 0; done < bytes;) {
      std::size_t n = std::min(block.size(), bytes - done);
      archive_write_data(a, block.data(), n);
      done += n;
    }
  };
  const std::string manifest = R"({"version":"1","applies_to_min_app":"1.0.0","signature":"AAAA"})";
  add("manifest.json", manifest.size(), manifest);
  add(name, size, pattern);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

long peak_rss_kib() {
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double time_verify(const std::string& bytes, std::string* outcome) {
  const velmora::PackageKeys keys = velmora::build_package_keys();
  auto start = std::chrono::steady_clock::now();
  auto r = velmora::verify_update_package(bytes, keys);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  *outcome = r ? "accepted" : r.error().message;
  return ms;
}

}  // namespace

int main() {
  const std::string bomb = make_zip("knowledge/bomb.md", std::string(1, '\0'), std::size_t{1} << 30);
  const long rss_before = peak_rss_kib();
  std::string outcome;
  double bomb_ms = time_verify(bomb, &outcome);
  const long rss_bomb = peak_rss_kib();
  std::printf("bomb: %zu bytes packed, 1 GiB unpacked: refused in %.1f ms, peak RSS +%ld KiB (%s)\n", bomb.size(),
              bomb_ms, rss_bomb - rss_before, outcome.c_str());

  std::string text;
  for (int i = 0; text.size() < (8u << 20); ++i) text += "第 " + std::to_string(i) + " 条：满减门槛和出餐时间。\n";
  const std::string normal = make_zip("knowledge/notes.md", text, text.size());
  double normal_ms = time_verify(normal, &outcome);
  std::printf("normal: %zu bytes packed, %zu unpacked: read in %.1f ms (%s)\n", normal.size(), text.size(), normal_ms,
              outcome.c_str());
  std::printf("bomb refusal / normal read: %.2f\n", bomb_ms / normal_ms);
  return 0;
}
