// Reading files the merchant picks: review sheets, bills, template packs,
// knowledge documents, question attachments, update packages, workbooks.
//
// Every such file is opened here and nowhere else. The path is opened
// without blocking (a named pipe never stalls the caller), the opened
// descriptor must be a regular file (links followed), and each kind of file
// has a size cap that is checked on the descriptor's size and again while
// reading, since a file can grow. Devices are refused before they are
// opened, so that an open with side effects never happens.
//
// Pure file-system work; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

// One MB as the merchant reads it in a cap: 1,000,000 bytes. Caps that
// messages state in MB are whole multiples of it.
inline constexpr std::uint64_t kMegabyte = 1'000'000;

// Returns a size cap with its exact unit: "64 MB" for a whole number of MB,
// else "256 MiB" for a whole number of MiB (2^20 bytes), else "10 字节".
std::string size_cap_text(std::uint64_t bytes);

// One kind of outside file: its size cap and the advice shown when a file
// is over it ("文件超过 64 MB，" + advice).
struct OutsideFileKind {
  std::uint64_t max_bytes;
  std::string_view too_large_advice;
};

inline constexpr std::string_view kSplitAdvice = "太大了，请拆成小一些的文件再导入";

// Review sheets for import_excel (.csv, .xlsx, .xlsm, .xls): 64 MB.
inline constexpr OutsideFileKind kReviewSheetFile{64 * kMegabyte, kSplitAdvice};
// Platform bills for the profit import (.csv and workbooks): 64 MB.
inline constexpr OutsideFileKind kBillFile{64 * kMegabyte, kSplitAdvice};
// Head-office template packs: 16 MB.
inline constexpr OutsideFileKind kTemplatePackFile{16 * kMegabyte, "不像是正常的话术包"};
// Knowledge documents and question attachments: 64 MB.
inline constexpr OutsideFileKind kKnowledgeFile{64 * kMegabyte, kSplitAdvice};
// Update packages: 512 MB.
inline constexpr OutsideFileKind kPackageFile{512 * kMegabyte, "不像是正常的更新包"};
// Workbooks read whole by path outside the commands above: 64 MB.
inline constexpr OutsideFileKind kWorkbookFile{64 * kMegabyte, kSplitAdvice};

// Why an outside file was not read.
struct OutsideFileError {
  enum class Kind { System, NotRegular, TooLarge };
  Kind kind = Kind::System;
  // errno of a failed open, read or write (System only).
  int os_error = 0;
  // The path as given, and the cap that was passed (TooLarge only).
  std::string path;
  std::uint64_t max_bytes = 0;
  std::string_view advice;

  // The reason without the file's name: the system's text ("No such file or
  // directory"), "这不是一个普通文件（…）…" or "文件超过 64 MB，太大了…".
  std::string reason() const;
  // As reason(), with the system's error number ("… (os error 2)").
  std::string reason_with_code() const;
  // The reason naming the file: "文件 /x/a.csv 不是一个普通文件（…）…" or
  // "文件 /x/a.csv 超过 64 MB，…"; a system error is its text alone.
  std::string named() const;
};

// Returns the whole content of the regular file at path, at most
// kind.max_bytes bytes.
std::expected<std::string, OutsideFileError> read_outside_file(std::string_view path, const OutsideFileKind& kind);

// Copies the regular file at `from`, at most kind.max_bytes bytes, to a new
// file `to` (created 0600, never through a link; an existing `to` is an
// error). A partly written copy is removed.
std::expected<void, OutsideFileError> copy_outside_file(std::string_view from, const std::string& to,
                                                        const OutsideFileKind& kind);

// Checks a path the program is about to replace: empty when nothing is there
// or a regular file is (a link to one included), otherwise the Chinese
// reason why it is left alone.
std::expected<void, std::string> check_replace_target(const std::string& path);

}  // namespace velmora
