// A thin owner of one SQLite connection and its prepared statements.
//
// Database owns the sqlite3 handle (closed on destruction); Statement owns one
// prepared statement (finalised on destruction) and must not outlive the
// Database, nor the DbState guard under which it was prepared. Neither type is
// thread-safe on its own: all access goes through DbState's lock.
//
// Every failure comes back as AppError DbError carrying SQLite's own text.
// Column reads are strict: a value of another storage class is an error, not
// a silent conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora {

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binders take 1-based positions (?1, ?2, ...). A failed bind is reported
  // by the next step().
  Statement& bind(int pos, std::string_view text);
  Statement& bind(int pos, const char* text) { return bind(pos, std::string_view(text)); }
  Statement& bind(int pos, const std::string& text) { return bind(pos, std::string_view(text)); }
  Statement& bind(int pos, std::int64_t v);
  Statement& bind(int pos, int v) { return bind(pos, static_cast<std::int64_t>(v)); }
  Statement& bind(int pos, double v);
  Statement& bind(int pos, std::nullopt_t);
  Statement& bind(int pos, const std::optional<std::string>& v);
  Statement& bind(int pos, const std::optional<std::int64_t>& v);
  Statement& bind(int pos, const std::optional<double>& v);
  Statement& bind_blob(int pos, const void* data, std::size_t size);
  // Binds the text without copying it: it must stay alive and unchanged
  // until the statement is bound again, reset or destroyed. For loops that
  // bind texts they own anyway, row after row.
  Statement& bind_unowned(int pos, std::string_view text);

  // Returns true when a row is ready, false when done.
  Result<bool> step();
  // Runs the statement to completion, ignoring rows.
  Result<void> run();
  // Resets the statement so it can be bound and run again.
  void reset();

  // Steps through every remaining row, calling f(*this) on each. f returns
  // void or Result<void>; its first error (or a step error) ends the walk and
  // is returned.
  template <typename F>
  Result<void> for_each_row(F&& f) {
    for (;;) {
      auto more = step();
      if (!more) return fail(std::move(more).error());
      if (!*more) return {};
      if constexpr (std::is_void_v<std::invoke_result_t<F&, Statement&>>) {
        f(*this);
      } else {
        auto r = f(*this);
        if (!r) return fail(std::move(r).error());
      }
    }
  }

  int column_count() const;
  // SQLite's storage class of column i (SQLITE_INTEGER ... SQLITE_NULL).
  int column_type(int i) const;
  bool is_null(int i) const;
  std::string column_name(int i) const;

  // Strict readers: the stored value must be of that class (NULL only for
  // the optional forms). A REAL reader accepts an INTEGER and widens it.
  Result<std::string> text(int i) const;
  // The text in SQLite's own buffer, valid until the next step or reset.
  Result<std::string_view> text_view(int i) const;
  Result<std::optional<std::string>> opt_text(int i) const;
  Result<std::int64_t> int64(int i) const;
  Result<std::optional<std::int64_t>> opt_int64(int i) const;
  Result<double> real(int i) const;
  Result<std::optional<double>> opt_real(int i) const;
  Result<std::vector<unsigned char>> blob(int i) const;

  // Reads the row's columns, from the first on, into `fields` in order, each
  // with the strict reader of its type: std::string, std::int64_t, double or
  // their std::optional forms; a double[N] takes N columns in a row. The first
  // error ends the read and is returned.
  template <typename... Fields>
  Result<void> read_columns(Fields&... fields) const {
    int i = 0;
    Result<void> r = {};
    (void)((r = read_into(i, fields), r.has_value()) && ...);
    return r;
  }

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  AppError type_error(int i, std::string_view wanted) const;

  // Each reads column i (an array: the next N) into `out` and moves i past it.
  Result<void> read_into(int& i, std::string& out) const;
  Result<void> read_into(int& i, std::optional<std::string>& out) const;
  Result<void> read_into(int& i, std::int64_t& out) const;
  Result<void> read_into(int& i, std::optional<std::int64_t>& out) const;
  Result<void> read_into(int& i, double& out) const;
  Result<void> read_into(int& i, std::optional<double>& out) const;
  template <std::size_t N>
  Result<void> read_into(int& i, double (&out)[N]) const {
    for (double& v : out) RETURN_IF_ERROR(read_into(i, v));
    return {};
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_rc_ = 0;  // first failed bind's result code, reported by step()
};

class Database {
 public:
  // Opens (creating when missing) a read-write connection in serialized mode
  // with extended result codes and a 5000 ms busy timeout.
  static Result<Database> open(const std::string& path);

  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs a batch of statements one after another (no enclosing transaction).
  Result<void> exec(std::string_view sql);
  // Prepares one statement.
  Result<Statement> prepare(std::string_view sql);

  // Returns the connection's last error text.
  std::string errmsg() const;
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // Whether a transaction is open on the connection.
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// BEGIN on construction (see begin()); ROLLBACK on destruction unless
// commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db, std::string_view mode = "BEGIN");
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

// Widens SQLite's page cache to `kib` KiB (64 MiB unless told) while it lives and puts the former
// size back after. A long write transaction that dirties more pages than the
// default cache holds spills them to the log midway, which makes each row
// dearer as the tables grow; imports and full recalculations hold this.
class WiderPageCache {
 public:
  explicit WiderPageCache(Database& db, std::int64_t kib = 64 * 1024);
  WiderPageCache(const WiderPageCache&) = delete;
  WiderPageCache& operator=(const WiderPageCache&) = delete;
  ~WiderPageCache();

 private:
  Database& db_;
  std::optional<std::int64_t> former_;  // PRAGMA cache_size as it was
};

}  // namespace velmora
