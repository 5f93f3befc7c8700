/*
 * Loads provider records with their keys opened, adds to the usage counter, and seals or masks
 * keys. A load passes each row through read_row and then open_stored_key, which looks up the
 * database folder when the value is sealed. Database errors end a load at once and discard the
 * rows gathered so far, while a key that fails to open affects its own record alone. Sealing uses
 * the same folder lookup, so values sealed here are opened from the same place.
 */
#include "chat/providers.h"

#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "util/key_protection.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora {

namespace {

// The order of this list is a contract with read_row, which uses bare column numbers. Inserting a
// column in the middle shifts every later one, so a new column belongs at the end of both SELECTs.
constexpr std::string_view kSelectAll =
    "SELECT id,name,model_id,api_key,base_url,priority,modality,enabled,is_offline,\n"
    "                token_limit_month,token_used_month,rpm_limit,COALESCE(weight,1.0)\n"
    "         FROM model_providers ORDER BY priority";
constexpr std::string_view kSelectEnabled =
    "SELECT id,name,model_id,api_key,base_url,priority,modality,enabled,is_offline,\n"
    "                token_limit_month,token_used_month,rpm_limit,COALESCE(weight,1.0)\n"
    "         FROM model_providers WHERE enabled = 1 ORDER BY priority";
// Adds ?1 to the counter in SQL, saturating at the 64-bit limits: a plain
// "token_used_month + ?1" that overflows turns the column into a REAL.
// CAST turns a REAL left by an earlier release back into a whole number
// (saturated when out of range).
constexpr std::string_view kAddUsage =
    "UPDATE model_providers SET token_used_month = CASE\n"
    "           WHEN ?1 > 0 AND CAST(token_used_month AS INTEGER) > 9223372036854775807 - ?1\n"
    "             THEN 9223372036854775807\n"
    "           WHEN ?1 < 0 AND CAST(token_used_month AS INTEGER) < -9223372036854775807 - 1 - ?1\n"
    "             THEN -9223372036854775807 - 1\n"
    "           ELSE CAST(token_used_month AS INTEGER) + ?1 END, updated_at = ?2\n"
    "         WHERE id = ?3";

// Reads the usage counter: an INTEGER as it is, a REAL (what an overflowing
// update of an earlier release stored) as the whole number it saturates to.
Result<std::int64_t> read_counter(const Statement& st, int i) {
  // Values that are not REAL go to the ordinary integer read, including its error for an
  // unsuitable type.
  if (st.column_type(i) != SQLITE_FLOAT) return st.int64(i);
  double v = sqlite3_column_double(st.raw(), i);
  if (std::isnan(v)) return std::int64_t{0};
  // The bounds are tested before the cast because converting an out-of-range double to int64 is
  // undefined. A stored 1e19 gives the maximum and -1e19 the minimum; within range the cast drops
  // any fraction.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Reads one row into a record; the key column is left to the caller.
Result<ProviderRecord> read_row(const Statement& st) {
  ProviderRecord p;
  auto take_text = [&](int i, std::string& out) -> Result<void> {
    auto v = st.text(i);
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  };
  auto take_int = [&](int i, std::int64_t& out) -> Result<void> {
    auto v = st.int64(i);
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
  // The lambdas write straight into p, so after a failure p may be partly filled; it is dropped
  // because the error is returned in its place. The braces evaluate left to right, which fixes the
  // error that is reported.
  for (auto r : {take_text(0, p.id), take_text(1, p.name), take_text(2, p.model_id), take_text(4, p.base_url),
                 take_int(5, p.priority), take_text(6, p.modality), take_int(7, p.enabled), take_int(8, p.is_offline),
                 take_int(9, p.token_limit_month), take_int(11, p.rpm_limit)}) {
    if (!r) return fail(r.error());
  }
  auto used = read_counter(st, 10);
  if (!used) return fail(used.error());
  p.token_used_month = *used;
  auto weight = st.real(12);
  if (!weight) return fail(weight.error());
  p.weight = *weight;
  return p;
}

}  // namespace

Result<std::filesystem::path> provider_key_dir(Database& db) {
  const char* file = sqlite3_db_filename(db.raw(), "main");
  // SQLite gives null or an empty name for an in-memory or temporary database. Both must be
  // caught: a null pointer cannot build a path, and an empty name would give an empty folder.
  if (!file || !*file) return fail(AppError::db_error("找不到保存钥匙的数据目录：数据库没有对应的文件"));
  return std::filesystem::path(file).parent_path();
}

Result<std::string> open_stored_key(Database& db, std::string_view stored) {
  // The form of the value decides the path: unsealed text is returned as the key itself, and the
  // folder is needed only for sealed text.
  if (!is_protected_secret(stored)) return std::string(stored);
  auto dir = provider_key_dir(db);
  if (!dir) return fail(dir.error());
  return unprotect_secret(*dir, stored);
}

Result<std::vector<ProviderRecord>> load_providers(Database& db, bool enabled_only) {
  auto st = db.prepare(enabled_only ? kSelectEnabled : kSelectAll);
  if (!st) return fail(st.error());
  std::vector<ProviderRecord> out;
  while (true) {
    // Two different ends: a failed step returns its error, while a successful step holding false
    // means that there are no more rows.
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto rec = read_row(*st);
    if (!rec) return fail(rec.error());
    auto stored = st->opt_text(3);
    if (!stored) return fail(stored.error());
    // The outer result was the column read; this inner optional tells whether the column held a
    // key. For NULL, both api_key and key_error stay empty, which sets a provider without a key
    // apart from one whose key cannot be opened.
    if (*stored) {
      auto plain = open_stored_key(db, **stored);
      if (plain)
        rec->api_key = std::move(*plain);
      else
        rec->key_error = plain.error();
    }
    out.push_back(std::move(*rec));
  }
  return out;
}

Result<void> add_token_usage(Database& db, std::string_view provider_id, std::int64_t tokens) {
  auto st = db.prepare(kAddUsage);
  if (!st) return fail(st.error());
  // A negative count is accepted and lowers the counter, stopping at the 64-bit minimum. The same
  // statement also moves updated_at.
  st->bind(1, tokens).bind(2, unix_now()).bind(3, provider_id);
  return st->run();
}

Result<std::optional<std::string>> protect_api_key(Database& db, const std::optional<std::string>& plain) {
  // None stays none without needing a folder, so clearing a key works for a database without a
  // file. An empty string is still a value and goes on to be sealed.
  if (!plain) return std::optional<std::string>{};
  auto dir = provider_key_dir(db);
  if (!dir) return fail(dir.error());
  auto sealed = protect_secret(*dir, *plain);
  if (!sealed) return fail(sealed.error());
  return std::optional<std::string>(std::move(*sealed));
}

std::string mask_api_key(std::string_view key) {
  std::vector<char32_t> chars = collect_chars(key);
  // The length is counted in decoded characters, not bytes, so multi-byte text is never cut inside
  // a character. Above this limit the first 3 and last 4 cannot overlap, and the result has 11
  // characters whatever the key's length.
  if (chars.size() <= 8) return std::string(chars.size(), '*');
  std::vector<char32_t> head(chars.begin(), chars.begin() + 3);
  std::vector<char32_t> tail(chars.end() - 4, chars.end());
  return encode_utf8(head) + "****" + encode_utf8(tail);
}

}  // namespace velmora
