/*
 * Wraps SQLite connections, statements and transactions in owning types that report failures as
 * AppError. Database opens a connection and prepares Statements on it; a Statement is bound,
 * stepped and read column by column, and reset makes it ready for another run. Bind failures are
 * stored and surface at the next step, which lets binds be chained. Column reads check the stored
 * type instead of letting SQLite convert it. Transaction and WiderPageCache undo their effect on
 * the connection when destroyed, so the connection must outlive them.
 */
#include "db/connection.h"

#include <sqlite3.h>

#include <utility>

namespace velmora {

namespace {
// SQLite keeps only the latest error per connection, so this has to run before another call on db
// replaces the message.
AppError db_fail(sqlite3* db) { return AppError::db_error(db ? sqlite3_errmsg(db) : "database is not open"); }

const char* storage_class_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
}  // namespace

// Clearing the source's stmt_ leaves one owner, so the handle is finalized once.
Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), bind_rc_(o.bind_rc_) { o.stmt_ = nullptr; }

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far is released before the new one is taken over; the self-check keeps
    // an object from finalizing the handle it is about to keep.
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    bind_rc_ = o.bind_rc_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int pos, std::string_view text) {
  // A default-constructed view has no data pointer, which SQLite would bind
  // as NULL; an empty text must stay an empty text.
  const char* data = text.data() ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away as soon as
  // this returns.
  int rc = sqlite3_bind_text64(stmt_, pos, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // Only the first failure is kept, as later ones may just follow from it; step reports it.
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind_unowned(int pos, std::string_view text) {
  const char* data = text.data() ? text.data() : "";  // empty, not NULL, as bind() does
  // SQLITE_STATIC makes no copy: the text must stay alive and unchanged until the parameter is
  // rebound, the bindings are cleared or the statement is finalized.
  int rc = sqlite3_bind_text64(stmt_, pos, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int pos, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, pos, v);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int pos, double v) {
  int rc = sqlite3_bind_double(stmt_, pos, v);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int pos, std::nullopt_t) {
  int rc = sqlite3_bind_null(stmt_, pos);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int pos, const std::optional<std::string>& v) {
  return v ? bind(pos, std::string_view(*v)) : bind(pos, std::nullopt);
}
Statement& Statement::bind(int pos, const std::optional<std::int64_t>& v) {
  return v ? bind(pos, *v) : bind(pos, std::nullopt);
}
Statement& Statement::bind(int pos, const std::optional<double>& v) {
  return v ? bind(pos, *v) : bind(pos, std::nullopt);
}

Statement& Statement::bind_blob(int pos, const void* data, std::size_t size) {
  // A null pointer would bind NULL, so an empty blob is given a non-null address with size 0.
  int rc = sqlite3_bind_blob64(stmt_, pos, data ? data : "", size, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  // Refusing here keeps a statement from running with a parameter that was never set, which SQLite
  // would treat as NULL.
  if (bind_rc_ != 0) return fail(AppError::db_error(sqlite3_errstr(bind_rc_)));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_fail(db_));
}

// Uses the row loop with an empty callback, so rows that a statement happens to return are
// ignored.
Result<void> Statement::run() {
  return for_each_row([](Statement&) {});
}

void Statement::reset() {
  // Resetting alone would keep the old values bound. Clearing them makes a parameter that is not
  // bound again NULL, and zeroing bind_rc_ lets the statement run after an earlier bind failure.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = 0;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }
bool Statement::is_null(int i) const { return column_type(i) == SQLITE_NULL; }

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

// For a NULL in a text column this gives, for example, "Invalid column type Null at index: 2,
// name: source (expected Text)".
AppError Statement::type_error(int i, std::string_view wanted) const {
  std::string m = "Invalid column type ";
  m += storage_class_name(column_type(i));
  m += " at index: " + std::to_string(i) + ", name: " + column_name(i);
  m += " (expected ";
  m += wanted;
  m += ")";
  return AppError::db_error(std::move(m));
}

Result<std::string> Statement::text(int i) const {
  ASSIGN_OR_RETURN(auto view, text_view(i));
  return std::string(view);
}

// The view points into SQLite's own memory and ends with the next step, reset or finalize of this
// statement; text copies it for callers that keep the value.
Result<std::string_view> Statement::text_view(int i) const {
  if (column_type(i) != SQLITE_TEXT) return fail(type_error(i, "Text"));
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // The length is asked for after the text pointer, so it counts the bytes of the UTF-8 form just
  // fetched.
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

Result<std::optional<std::string>> Statement::opt_text(int i) const {
  // NULL is tested first because text would report it as a type error.
  if (is_null(i)) return std::optional<std::string>{};
  ASSIGN_OR_RETURN(auto t, text(i));
  return std::optional<std::string>(std::move(t));
}

Result<std::int64_t> Statement::int64(int i) const {
  if (column_type(i) != SQLITE_INTEGER) return fail(type_error(i, "Integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<std::optional<std::int64_t>> Statement::opt_int64(int i) const {
  if (is_null(i)) return std::optional<std::int64_t>{};
  ASSIGN_OR_RETURN(auto v, int64(i));
  return std::optional<std::int64_t>(v);
}

Result<double> Statement::real(int i) const {
  int t = column_type(i);
  if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_, i);
  // Whole numbers may be stored as integers, so a stored 3 reads as 3.0 rather than failing.
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, i));
  return fail(type_error(i, "Real"));
}

Result<std::optional<double>> Statement::opt_real(int i) const {
  if (is_null(i)) return std::optional<double>{};
  ASSIGN_OR_RETURN(auto v, real(i));
  return std::optional<double>(v);
}

Result<std::vector<unsigned char>> Statement::blob(int i) const {
  if (column_type(i) != SQLITE_BLOB) return fail(type_error(i, "Blob"));
  auto p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, i));
  // SQLite returns a null pointer for a zero-length blob; with n = 0 the range is empty and so is
  // the vector.
  int n = sqlite3_column_bytes(stmt_, i);
  return std::vector<unsigned char>(p, p + n);
}

namespace {

// Moves a read value into `out`, or passes its error on.
template <typename T>
Result<void> store(Result<T> value, T& out) {
  // On failure out keeps its former value.
  if (!value) return fail(std::move(value).error());
  out = std::move(*value);
  return {};
}

}  // namespace

// The read_into overloads pick the reader from the type of out and move i on by one, even when the
// read fails. Starting at i = 0, three calls read columns 0, 1 and 2.
Result<void> Statement::read_into(int& i, std::string& out) const { return store(text(i++), out); }
Result<void> Statement::read_into(int& i, std::optional<std::string>& out) const { return store(opt_text(i++), out); }
Result<void> Statement::read_into(int& i, std::int64_t& out) const { return store(int64(i++), out); }
Result<void> Statement::read_into(int& i, std::optional<std::int64_t>& out) const { return store(opt_int64(i++), out); }
Result<void> Statement::read_into(int& i, double& out) const { return store(real(i++), out); }
Result<void> Statement::read_into(int& i, std::optional<double>& out) const { return store(opt_real(i++), out); }

Result<Database> Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  // No connection mutex: every use of a connection is serialised by its
  // owner (the DbState lock, or the one thread that opens and migrates it
  // before handing it over), so SQLite's own per-call locking would only
  // repeat that work on every column read.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // The text is copied first because closing frees it.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(AppError::db_error(std::move(msg)));
  }
  sqlite3_extended_result_codes(db, 1);
  // Waits up to 5000 ms for a lock held by another connection before giving up with a busy error.
  sqlite3_busy_timeout(db, 5000);
  return Database(db);
}

Database::Database(Database&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Database::~Database() {
  // sqlite3_close_v2 puts off the real close while statements are still open, so a Statement
  // destroyed after its Database can still finalize its handle.
  if (db_) sqlite3_close_v2(db_);
}

Result<void> Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return fail(AppError::db_error(std::move(msg)));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so sql needs no terminating NUL. Only its first statement is compiled.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK || !stmt) {
    if (stmt) sqlite3_finalize(stmt);
    // Blank or comment-only SQL compiles without error but yields no statement, so the connection
    // has no message to report.
    if (rc == SQLITE_OK) return fail(AppError::db_error("empty SQL statement"));
    return fail(db_fail(db_));
  }
  return Statement(db_, stmt);
}

std::string Database::errmsg() const { return db_ ? sqlite3_errmsg(db_) : "database is not open"; }
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// SQLite turns autocommit off for the length of a transaction, so 0 means one is open.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// mode is run as it stands, so it must be a whole statement such as "BEGIN IMMEDIATE". If it
// fails, no Transaction exists and nothing is rolled back.
Result<Transaction> Transaction::begin(Database& db, std::string_view mode) {
  RETURN_IF_ERROR(db.exec(mode));
  return Transaction(&db);
}

Transaction::~Transaction() {
  // Rolls back unless commit has cleared db_. The result is dropped because a destructor has no
  // way to return it.
  if (db_) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  auto r = db_->exec("COMMIT");
  if (!r) return r;  // destructor rolls back
  db_ = nullptr;
  return {};
}

// Widens the cache to kib for this object's lifetime. With kib 65536, a size of -2000 is saved and
// replaced by -65536, while -70000 stays. A positive size counts pages, so it is not compared with
// kib and is replaced. Failures along the way leave the cache as it was.
WiderPageCache::WiderPageCache(Database& db, std::int64_t kib) : db_(db) {
  auto st = db.prepare("PRAGMA cache_size");
  if (!st) return;
  auto more = st->step();
  if (!more || !*more) return;
  auto pages = st->int64(0);
  if (!pages) return;
  // A negative size is in KiB; one already as wide is left alone.
  if (*pages < 0 && -*pages >= kib) return;
  // former_ is set only once the change has succeeded, so the destructor restores nothing that was
  // not altered.
  if (db.exec("PRAGMA cache_size = " + std::to_string(-kib))) former_ = *pages;
}

WiderPageCache::~WiderPageCache() {
  if (former_) (void)db_.exec("PRAGMA cache_size = " + std::to_string(*former_));
}

}  // namespace velmora
