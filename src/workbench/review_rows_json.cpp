#include "workbench/review_rows_json.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/text.h"

namespace velmora {

namespace {

// How each of the nineteen columns is read, in record order.
enum class ColumnKind : unsigned char { kText, kOptText, kOptNumber, kInteger, kOptInteger };

constexpr std::array<ColumnKind, 19> kColumnKinds = {
    ColumnKind::kText,      ColumnKind::kOptText,    ColumnKind::kOptText,    ColumnKind::kOptText,
    ColumnKind::kOptNumber, ColumnKind::kOptText,    ColumnKind::kOptText,    ColumnKind::kOptNumber,
    ColumnKind::kText,      ColumnKind::kOptText,    ColumnKind::kOptText,    ColumnKind::kText,
    ColumnKind::kInteger,   ColumnKind::kOptInteger, ColumnKind::kOptInteger, ColumnKind::kOptText,
    ColumnKind::kInteger,   ColumnKind::kInteger,    ColumnKind::kOptInteger,
};
constexpr int kCreatedAtColumn = 17;

// What comes before each value in a record's object: the brace or comma,
// the key and the colon.
constexpr std::array<std::string_view, 19> kMemberPrefixes = {
    "{\"id\":",         ",\"batch_id\":",    ",\"source_image\":", ",\"customer_name\":",      ",\"stars\":",
    ",\"main_type\":",  ",\"sub_type\":",    ",\"confidence\":",   ",\"raw_text\":",           ",\"reply_text\":",
    ",\"platform\":",   ",\"status\":",      ",\"is_pending\":",   ",\"first_generated_at\":", ",\"handled_at\":",
    ",\"model_used\":", ",\"tokens_used\":", ",\"created_at\":",   ",\"updated_at\":",
};

constexpr std::size_t member_prefixes_size() {
  std::size_t n = 0;
  for (auto p : kMemberPrefixes) n += p.size();
  return n;
}
// The bytes of one object besides its values: prefixes and the closing brace.
constexpr std::size_t kObjectOverhead = member_prefixes_size() + 1;

// True for the bytes json_write_string copies unchanged on their own.
bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Returns the length of the valid UTF-8 sequence at s[i] (a byte of 0x80 or
// more), or 0; the common three-byte form is checked here, the rest by
// utf8_valid_sequence_length.
std::size_t multibyte_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 >= 0xE1 && b0 <= 0xEC && i + 2 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
    if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) return 3;
  }
  return utf8_valid_sequence_length(s, i);
}

// Writes `s` as json_write_string does, copying runs of bytes that need no
// escape (plain ASCII and whole valid UTF-8 sequences) in one go.
void write_json_text(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    for (;;) {
      while (run < s.size() && plain_ascii(static_cast<unsigned char>(s[run]))) ++run;
      if (run < s.size() && static_cast<unsigned char>(s[run]) >= 0x80) {
        const std::size_t len = multibyte_length(s, run);
        if (len == 0) break;
        run += len;
        continue;
      }
      break;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    // One byte that needs the escaping writer: a quote, a backslash, a
    // control character or a byte that starts no valid character.
    std::string escaped;
    json_write_string(escaped, s.substr(i, 1));
    out.append(escaped, 1, escaped.size() - 2);
    ++i;
  }
  out += '"';
}

// Appends the value as the JSON value of its kind; false when it is not of
// that kind. The value is a column's (sqlite3_column_value): reading it
// through sqlite3_value_* takes no connection mutex, unlike the column
// functions, which matters at nineteen columns a row. SQLite calls such use
// not thread-safe; it is safe here because the caller holds the DbState
// lock, the only way to the connection.
bool write_value(sqlite3_value* value, ColumnKind kind, std::string& out) {
  const int type = sqlite3_value_type(value);
  if (type == SQLITE_NULL) {
    if (kind == ColumnKind::kText || kind == ColumnKind::kInteger) return false;
    out += "null";
    return true;
  }
  switch (kind) {
    case ColumnKind::kText:
    case ColumnKind::kOptText: {
      if (type != SQLITE_TEXT) return false;
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
      const auto n = static_cast<std::size_t>(sqlite3_value_bytes(value));
      write_json_text(out, p ? std::string_view(p, n) : std::string_view());
      return true;
    }
    case ColumnKind::kOptNumber:
      if (type == SQLITE_FLOAT)
        json_write_number(out, sqlite3_value_double(value));
      else if (type == SQLITE_INTEGER)
        json_write_number(out, static_cast<double>(sqlite3_value_int64(value)));
      else
        return false;
      return true;
    case ColumnKind::kInteger:
    case ColumnKind::kOptInteger: {
      if (type != SQLITE_INTEGER) return false;
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(sqlite3_value_int64(value)));
      out.append(buf, res.ptr);
      return true;
    }
  }
  return false;
}

// A byte buffer in an anonymous mapping of its own, advised for huge pages.
// A long list keeps tens of megabytes of row text for the length of one
// call; in 4 KiB pages that is one page fault per page on every call (the
// allocator hands such sizes back to the kernel when freed), which costs
// more than reading the rows. Huge pages make it a few dozen faults.
class MappedBuffer {
 public:
  explicit MappedBuffer(std::size_t capacity) : capacity_(capacity) {
    void* p = mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    (void)madvise(p, capacity_, MADV_HUGEPAGE);  // only advice
  }
  MappedBuffer(MappedBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(other.size_), capacity_(other.capacity_) {}
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  MappedBuffer& operator=(MappedBuffer&&) = delete;
  ~MappedBuffer() {
    if (data_ != nullptr) munmap(data_, capacity_);
  }

  std::size_t room() const { return capacity_ - size_; }
  // Copies `n` bytes in (n <= room()) and returns where they now lie.
  const char* append(const char* p, std::size_t n) {
    char* at = data_ + size_;
    std::memcpy(at, p, n);
    size_ += n;
    return at;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_;
};

// Rows are stored in buffers of this size (a row longer than that gets one
// of its own), so that storing them never moves what is stored already.
constexpr std::size_t kChunkBytes = std::size_t{8} << 20;

// One row as stored: its nineteen value lengths, then the values back to
// back as JSON text.
using ValueLengths = std::array<std::uint32_t, 19>;

struct StoredRow {
  std::int64_t created_at;
  const char* data;  // ValueLengths, then the values
  std::uint32_t bytes;  // of data
};

// Sorts the rows newest first; rows of equal created_at keep the order they
// are in. A stable radix sort on the distance from the newest time, in as
// many passes of at most 12 bits as that distance needs: a list spanning a
// few months takes two passes, where a comparison sort took four times as
// long at 100 000 rows.
void sort_newest_first(std::vector<StoredRow>& rows) {
  if (rows.size() < 2) return;
  std::int64_t newest = rows[0].created_at, oldest = rows[0].created_at;
  for (const StoredRow& row : rows) {
    newest = std::max(newest, row.created_at);
    oldest = std::min(oldest, row.created_at);
  }
  // Distances are taken modulo 2^64, which is exact for any pair of int64s.
  auto distance = [newest](const StoredRow& row) {
    return static_cast<std::uint64_t>(newest) - static_cast<std::uint64_t>(row.created_at);
  };
  const int bits = std::bit_width(static_cast<std::uint64_t>(newest) - static_cast<std::uint64_t>(oldest));
  if (bits == 0) return;
  const int passes = (bits + 11) / 12;
  const int digit_bits = (bits + passes - 1) / passes;
  const std::uint64_t digit_mask = (std::uint64_t{1} << digit_bits) - 1;
  std::vector<StoredRow> other(rows.size());
  std::vector<std::size_t> starts(std::size_t{1} << digit_bits);
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = pass * digit_bits;
    std::fill(starts.begin(), starts.end(), 0);
    for (const StoredRow& row : rows) ++starts[(distance(row) >> shift) & digit_mask];
    std::size_t at = 0;
    for (std::size_t& start : starts) at += std::exchange(start, at);
    for (const StoredRow& row : rows) other[starts[(distance(row) >> shift) & digit_mask]++] = row;
    rows.swap(other);
  }
}

// Lists of this size and more are large: their answer is backed in one go
// before it is written, and written by several threads.
constexpr std::size_t kLargeListBytes = std::size_t{8} << 20;

// Reserves at least `n` bytes of a fresh string and advises huge pages for
// them. The whole pages past the end are reserved too, so that the last
// huge page lies wholly inside the allocation; pages never written are
// never backed. A large answer is in pages the allocator has just mapped:
// they are backed here in one call, which costs the kernel's zeroing only,
// where one fault at a time amid the writing also evicts the rows fetched
// ahead. (Backing a smaller answer, most often in pages the allocator
// reuses, would only walk them.)
void reserve_large(std::string& s, std::size_t n) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  constexpr std::uintptr_t kPage = 4096;
  s.reserve(n + kHugePage);
  const auto data = reinterpret_cast<std::uintptr_t>(s.data());
  const auto begin = data & ~(kPage - 1);
  const auto end = (data + s.capacity()) & ~(kPage - 1);
  if (end <= begin) return;
  // Both are advice: a kernel without either leaves the pages to be backed
  // as they are written.
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  const auto used_end = std::min(end, (data + n + kPage - 1) & ~(kPage - 1));
  if (n >= kLargeListBytes) (void)madvise(reinterpret_cast<void*>(begin), used_end - begin, MADV_POPULATE_WRITE);
}

// How many rows ahead the writer asks the processor to fetch.
constexpr std::size_t kPrefetchAhead = 8;

// Writes one stored row as its JSON object at `w` and returns the end. The
// key prefixes are copied at their constant sizes, one statement each.
template <std::size_t... I>
char* write_object(char* w, const char* row, std::index_sequence<I...>) {
  ValueLengths lengths;
  std::memcpy(lengths.data(), row, sizeof lengths);
  const char* p = row + sizeof lengths;
  auto member = [&](std::string_view prefix, std::uint32_t n) {
    std::memcpy(w, prefix.data(), prefix.size());
    w += prefix.size();
    std::memcpy(w, p, n);
    w += n;
    p += n;
  };
  (member(kMemberPrefixes[I], lengths[I]), ...);
  *w++ = '}';
  return w;
}

// Writes the objects of rows[begin, end) from `w`, each after a comma but
// the list's first, and returns the end.
char* write_objects(char* w, const std::vector<StoredRow>& rows, std::size_t begin, std::size_t end) {
  for (std::size_t r = begin; r < end; ++r) {
    if (r != 0) *w++ = ',';
    // The rows are read in sorted order, scattered over the chunks: ask for
    // the whole rows ahead early.
    if (r + kPrefetchAhead < end) {
      const StoredRow& ahead = rows[r + kPrefetchAhead];
      for (std::uint32_t at = 0; at < ahead.bytes; at += 64) __builtin_prefetch(ahead.data + at);
      __builtin_prefetch(ahead.data + ahead.bytes - 1);
    }
    w = write_object(w, rows[r].data, std::make_index_sequence<kMemberPrefixes.size()>());
  }
  return w;
}

// A large list is written by up to this many threads, each its own run of
// rows at its own offset: most of writing one is waiting for the rows, read
// back from memory in sorted order. A shorter list stays in the processor
// caches, where starting a thread would cost more than it saves.
constexpr unsigned kMaxWriters = 4;

// How the list is split between its writers: run k is the rows
// [bounds[k], bounds[k + 1]), written from offset offsets[k].
struct WriteRuns {
  std::vector<std::size_t> bounds;
  std::vector<std::size_t> offsets;
};

WriteRuns plan_write_runs(const std::vector<StoredRow>& rows, std::size_t size) {
  const unsigned writers = size < kLargeListBytes ? 1
                                                  : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWriters);
  WriteRuns runs{std::vector<std::size_t>(writers + 1), std::vector<std::size_t>(writers)};
  std::size_t at = 1;  // after the '['
  for (unsigned k = 0; k < writers; ++k) {
    runs.bounds[k] = rows.size() * k / writers;
    runs.bounds[k + 1] = rows.size() * (k + 1) / writers;
    runs.offsets[k] = at;
    for (std::size_t r = runs.bounds[k]; r < runs.bounds[k + 1]; ++r)
      at += (r != 0 ? 1 : 0) + kObjectOverhead + rows[r].bytes - sizeof(ValueLengths);
  }
  return runs;
}

// Writes the list of `rows` into buf[0, size), which is exactly its size,
// in the runs planned. Throws nothing: a run whose thread cannot be started
// is written by the calling thread.
void write_list(char* buf, std::size_t size, const std::vector<StoredRow>& rows, const WriteRuns& runs) noexcept {
  buf[0] = '[';
  buf[size - 1] = ']';
  auto write_run = [&](std::size_t k) {
    write_objects(buf + runs.offsets[k], rows, runs.bounds[k], runs.bounds[k + 1]);
  };
  std::array<std::thread, kMaxWriters> helpers;
  for (std::size_t k = 1; k < runs.offsets.size(); ++k) {
    try {
      helpers[k] = std::thread(write_run, k);
    } catch (...) {
      write_run(k);
    }
  }
  write_run(0);
  for (std::thread& helper : helpers)
    if (helper.joinable()) helper.join();
}

}  // namespace

std::optional<std::string> review_rows_json_newest_first(Statement& stmt) {
  sqlite3_stmt* raw = stmt.raw();
  // First the values of each row, without keys, in the order stepped; then
  // the answer, written once at its exact size in the sorted order.
  std::vector<MappedBuffer> chunks;
  std::vector<StoredRow> rows;
  std::string row_text;  // one row's ValueLengths and values, reused
  std::size_t value_bytes = 0;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::nullopt;
    if (!*more) break;
    sqlite3_value* created_at = sqlite3_column_value(raw, kCreatedAtColumn);
    if (sqlite3_value_type(created_at) != SQLITE_INTEGER) return std::nullopt;
    ValueLengths lengths{};
    row_text.assign(sizeof lengths, '\0');
    for (std::size_t i = 0; i < kColumnKinds.size(); ++i) {
      const std::size_t before = row_text.size();
      if (!write_value(sqlite3_column_value(raw, static_cast<int>(i)), kColumnKinds[i], row_text)) return std::nullopt;
      if (row_text.size() - before > UINT32_MAX) return std::nullopt;
      lengths[i] = static_cast<std::uint32_t>(row_text.size() - before);
    }
    std::memcpy(row_text.data(), lengths.data(), sizeof lengths);
    value_bytes += row_text.size() - sizeof lengths;
    if (chunks.empty() || chunks.back().room() < row_text.size())
      chunks.emplace_back(std::max(kChunkBytes, row_text.size()));
    if (rows.size() == UINT32_MAX || row_text.size() > UINT32_MAX) return std::nullopt;
    rows.push_back({sqlite3_value_int64(created_at), chunks.back().append(row_text.data(), row_text.size()),
                    static_cast<std::uint32_t>(row_text.size())});
  }
  sort_newest_first(rows);

  const std::size_t size = 2 + value_bytes + rows.size() * kObjectOverhead + (rows.empty() ? 0 : rows.size() - 1);
  std::string out;
  reserve_large(out, size);
  const WriteRuns runs = plan_write_runs(rows, size);
  out.resize_and_overwrite(size, [&](char* buf, std::size_t n) {
    write_list(buf, n, rows, runs);
    return n;
  });
  return out;
}

}  // namespace velmora
