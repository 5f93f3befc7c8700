// The child's side of reading an .xls file.
//
// FreeXL overruns buffers on some malformed files, so it never runs in this
// process: the child (this same program, called with a hidden argument)
// reads a private temporary copy of the file and writes its cells to a pipe
// in the form of xls_form.h, under a time and memory limit, no new privileges and a
// system-call filter that leaves it reading files and writing its pipe; the
// parent checks that form strictly, reads no more of it than the file can
// account for, and builds the grids.

#include <fcntl.h>
#include <freexl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>

#include "formats/sheet_grid.h"
#include "formats/spreadsheet.h"
#include "formats/xls_form.h"
#include "util/calendar.h"

namespace velmora {
namespace {

using namespace sheet_grid;
using namespace xls_form;

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_UNDER_ASAN 1
#endif
#endif
#ifndef VELMORA_UNDER_ASAN
#define VELMORA_UNDER_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define VELMORA_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_UNDER_TSAN 1
#endif
#endif
#ifndef VELMORA_UNDER_TSAN
#define VELMORA_UNDER_TSAN 0
#endif

bool read_digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// FreeXL's "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" and "HH:MM:SS" back to a
// serial day count of the 1900 system (FreeXL has applied the workbook's
// own date system already).
std::optional<double> serial_from_freexl_text(std::string_view s) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  double days = 0;
  std::size_t at = 0;
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    if (!read_digits(s, 0, 4, y) || !read_digits(s, 5, 2, mo) || !read_digits(s, 8, 2, d) || mo < 1 || mo > 12 ||
        d < 1 || d > 31)
      return std::nullopt;
    days =
        static_cast<double>(days_from_civil(CivilDate{static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d)}) -
                            days_from_civil(CivilDate{1899, 12, 30}));
    at = 10;
    if (at == s.size()) return days;
    if (s[at] != ' ' && s[at] != 'T') return std::nullopt;
    ++at;
  }
  if (s.size() != at + 8 || s[at + 2] != ':' || s[at + 5] != ':') return std::nullopt;
  if (!read_digits(s, at, 2, h) || !read_digits(s, at + 3, 2, mi) || !read_digits(s, at + 6, 2, se) || h > 23 ||
      mi > 59 || se > 60)
    return std::nullopt;
  return days + (h * 3600.0 + mi * 60.0 + se) / 86400.0;
}

class ChildWriter {
 public:
  void u8(std::uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) { buf_.append(reinterpret_cast<const char*>(&v), 4); }
  void f64(double v) { buf_.append(reinterpret_cast<const char*>(&v), 8); }
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    buf_.append(s);
  }
  void raw(std::string_view s) { buf_.append(s); }
  bool flush_if_full() { return buf_.size() < (1u << 20) || flush(); }
  bool flush() {
    std::size_t at = 0;
    while (at < buf_.size()) {
      ssize_t n = ::write(1, buf_.data() + at, buf_.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    buf_.clear();
    return true;
  }

 private:
  std::string buf_;
};

// Leaves the child what reading its input and writing its pipe need: no
// new privileges, and a filter that kills it on any other system call.
// Files may still be opened, read-only (the input, and the character-set
// tables the BIFF library loads for old code pages); nothing can be
// written but standard output and error, and nothing started or connected.
// Under AddressSanitizer, whose runtime makes calls of its own, the filter
// is left out (the other limits stay); ThreadSanitizer's runtime needs no
// other call in this single-threaded child, so the filter stays there.
bool confine_xls_child() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
#if VELMORA_UNDER_ASAN
  return true;
#else
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (ctx == nullptr) return false;
  bool ok = true;
  auto allow = [&](int call, std::initializer_list<scmp_arg_cmp> args = {}) {
    if (seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, call, static_cast<unsigned>(args.size()), std::data(args)) != 0)
      ok = false;
  };
  for (int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(lseek), SCMP_SYS(close),
                   SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(brk), SCMP_SYS(mmap),
                   SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise), SCMP_SYS(futex),
                   SCMP_SYS(getrandom), SCMP_SYS(rt_sigreturn), SCMP_SYS(exit), SCMP_SYS(exit_group)}) {
    allow(call);
  }
  for (scmp_datum_t fd : {1, 2}) {
    allow(SCMP_SYS(write), {SCMP_A0(SCMP_CMP_EQ, fd)});
    allow(SCMP_SYS(writev), {SCMP_A0(SCMP_CMP_EQ, fd)});
  }
  // Opening for reading only: no write access, no creating or truncating.
  const scmp_datum_t writes = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_TMPFILE;
  allow(SCMP_SYS(openat), {SCMP_A2(SCMP_CMP_MASKED_EQ, writes, O_RDONLY)});
  allow(SCMP_SYS(open), {SCMP_A1(SCMP_CMP_MASKED_EQ, writes, O_RDONLY)});
  ok = ok && seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  return ok;
#endif
}

// Sets the child's resource limits: its CPU time, no core file and (outside
// AddressSanitizer and ThreadSanitizer, whose shadow memory needs the room)
// its address space.
void limit_xls_child() {
  rlimit cpu{kChildSeconds, kChildSeconds};
  (void)setrlimit(RLIMIT_CPU, &cpu);
  rlimit core{0, 0};
  (void)setrlimit(RLIMIT_CORE, &core);
#if !VELMORA_UNDER_ASAN && !VELMORA_UNDER_TSAN
  rlimit mem{2ull << 30, 2ull << 30};
  (void)setrlimit(RLIMIT_AS, &mem);
#endif
}

// A workbook the BIFF library has opened.
struct OpenWorkbook {
  const void* handle = nullptr;
  unsigned int sheets = 0;
};

// Returns the workbook at `path` opened, or the text of a whole-file failure
// (nothing left open).
std::expected<OpenWorkbook, std::string_view> open_workbook(const char* path) {
  OpenWorkbook book;
  int rc = freexl_open(path, &book.handle);
  if (rc != FREEXL_OK) {
    if (book.handle) freexl_close(book.handle);
    return std::unexpected("文件不是有效的 xls 表格，或已损坏");
  }
  unsigned int info = 0;
  if (freexl_get_info(book.handle, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED) {
    freexl_close(book.handle);
    return std::unexpected("文件有密码保护，请先去掉密码再导入");
  }
  if (freexl_get_info(book.handle, FREEXL_BIFF_SHEET_COUNT, &book.sheets) != FREEXL_OK) {
    freexl_close(book.handle);
    return std::unexpected("文件不是有效的 xls 表格，或已损坏");
  }
  return book;
}

// The sheets of one workbook as the child writes them into the form: what
// is left of the caps (counted as the parent counts them again) and the
// texts already sent, each of which goes down the pipe once.
class SheetWriter {
 public:
  SheetWriter(const void* handle, ChildWriter& out) : handle_(handle), out_(out) {}

  // Writes sheet `i` whole: its name, then its cells or why it failed.
  // Returns false when the pipe cannot be written.
  bool write_sheet(unsigned int i) {
    const char* name = nullptr;
    if (freexl_get_worksheet_name(handle_, static_cast<unsigned short>(i), &name) != FREEXL_OK || name == nullptr) {
      name = "";
    }
    out_.text(name);
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (freexl_select_active_worksheet(handle_, static_cast<unsigned short>(i)) != FREEXL_OK ||
        freexl_worksheet_dimensions(handle_, &rows, &cols) != FREEXL_OK) {
      out_.u8(1);
      out_.text("工作表读不出来");
      return true;
    }
    if (static_cast<std::uint64_t>(rows) * cols > cells_left_) {
      out_.u8(1);
      out_.text(kTooManyCells);
      cells_left_ = 0;
      return true;
    }
    out_.u8(0);
    bool failed = false;
    for (unsigned int r = 0; r < rows && !failed; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        const Written w = write_cell(r, c);
        if (w == Written::Unread) continue;
        if (!out_.flush_if_full()) return false;
        if (w == Written::SheetFailed) {
          failed = true;
          break;
        }
      }
    }
    cells_left_ -= static_cast<std::uint64_t>(rows) * cols;
    if (!failed) out_.u32(kEndOfSheet);
    return true;
  }

 private:
  enum class Written { Unread, Read, SheetFailed };  // Unread: the library cannot give the cell

  // Writes the cell at (r, c) of the active sheet if it holds a value, and
  // says whether it could be read.
  Written write_cell(unsigned int r, unsigned short c) {
    FreeXL_CellValue v;
    if (freexl_get_cell_value(handle_, r, c, &v) != FREEXL_OK) return Written::Unread;
    switch (v.type) {
      case FREEXL_CELL_INT:
        head(r, c, Cell::Kind::Int);
        out_.f64(v.value.int_value);
        return Written::Read;
      case FREEXL_CELL_DOUBLE:
        head(r, c, Cell::Kind::Float);
        out_.f64(v.value.double_value);
        return Written::Read;
      case FREEXL_CELL_TEXT:
      case FREEXL_CELL_SST_TEXT: return write_text(r, c, v.value.text_value ? v.value.text_value : "");
      case FREEXL_CELL_DATE:
      case FREEXL_CELL_DATETIME:
      case FREEXL_CELL_TIME: {
        std::string_view t = v.value.text_value ? v.value.text_value : "";
        if (auto serial = serial_from_freexl_text(t)) {
          head(r, c, Cell::Kind::DateTime);
          out_.f64(*serial);
          return Written::Read;
        }
        return write_text(r, c, t);
      }
      default: return Written::Read;  // FREEXL_CELL_NULL: empty, or a formula FreeXL gives no value for
    }
  }

  // Writes a text cell, or ends the sheet as failed when the workbook's
  // text is over its cap.
  Written write_text(unsigned int r, unsigned short c, std::string_view t) {
    if (!charge_text(text_left_, t.size())) {
      out_.u32(kSheetFailed);
      out_.text(kTooMuchText);
      return Written::SheetFailed;
    }
    const std::uint32_t id = text_id(t);
    head(r, c, Cell::Kind::String);
    out_.u32(id);
    return Written::Read;
  }

  void head(unsigned int r, unsigned short c, Cell::Kind k) {
    out_.u32(r);
    out_.u32(c);
    out_.u8(static_cast<std::uint8_t>(k));
  }

  // Returns the number of the text, sending it first if it is new.
  std::uint32_t text_id(std::string_view t) {
    auto [it, added] = text_ids_.try_emplace(std::string(t), static_cast<std::uint32_t>(text_ids_.size()));
    if (added) {
      out_.u32(kNewText);
      out_.text(t);
    }
    return it->second;
  }

  const void* handle_;
  ChildWriter& out_;
  std::uint64_t cells_left_ = kMaxWorkbookCells;
  std::uint64_t text_left_ = kMaxWorkbookTextBytes;
  std::unordered_map<std::string, std::uint32_t> text_ids_;
};

int run_xls_child(const char* path) {
  ::signal(SIGPIPE, SIG_DFL);
  limit_xls_child();
  // The library parses the file as it opens it: the filter is in place
  // before, and opening read-only is what it leaves for the input.
  if (!confine_xls_child()) return 4;
  ChildWriter out;
  auto book = open_workbook(path);
  if (!book) {
    out.raw("VXLSE");
    out.text(book.error());
    return out.flush() ? 0 : 3;
  }
  out.raw("VXLS1");
  out.u32(book->sheets);
  SheetWriter sheets(book->handle, out);
  for (unsigned int i = 0; i < book->sheets && i <= 0xFFFF; ++i) {
    if (!sheets.write_sheet(i)) {
      freexl_close(book->handle);
      return 3;
    }
  }
  freexl_close(book->handle);
  return out.flush() ? 0 : 3;
}

// Confines itself as the reader does, then makes the forbidden call named
// by `call`, on nothing that could be harmed (/dev/null, an unbound local
// socket). Returns 5 if the call came back, 2 for an unknown name.
int run_xls_probe(std::string_view call) {
  if (call != "open-write" && call != "socket") return 2;
  limit_xls_child();
  if (!confine_xls_child()) return 4;
  if (call == "open-write") {
    (void)::openat(AT_FDCWD, "/dev/null", O_WRONLY | O_CLOEXEC);
  } else {
    (void)::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  return 5;
}

}  // namespace

int run_xls_helper_if_asked(int argc, char** argv) {
  if (argc != 3) return -1;
  if (argv[1] == kXlsArg) return run_xls_child(argv[2]);
  if (argv[1] == kXlsProbeArg) return run_xls_probe(argv[2]);
  return -1;
}

}  // namespace velmora
