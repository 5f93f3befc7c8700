/*
 * Runs the SQL for provider rows and converts them to and from records. Loading steps through a
 * SELECT, reads the plain columns, then opens the key column separately so that one bad key does
 * not hide the other providers. Writing takes a key column prepared by the caller and binds it as
 * given, so sealing must happen before these calls. Usage is added by a single UPDATE, without
 * reading the counter into C++ first.
 */
#include "chat/provider_store.h"

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <utility>

#include "chat/provider_keys.h"
#include "util/time.h"

namespace velmora {

namespace {

// read_row addresses these columns by position, 0 to 12, with api_key at 3 and token_used_month at
// 10. Both SELECT lists must keep the same order. A NULL weight reads as 1.0.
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

// Leaves token_used_month and created_at alone, so editing a provider does not reset its usage.
constexpr std::string_view kUpdateProvider =
    "UPDATE model_providers SET name=?1,model_id=?2,api_key=?3,base_url=?4,priority=?5,\n"
    "                 modality=?6,enabled=?7,is_offline=?8,token_limit_month=?9,rpm_limit=?10,\n"
    "                 weight=?11,updated_at=?12 WHERE id=?13";
// The used-token column takes a literal 0 instead of a parameter. From there on the parameter
// number falls one behind the column position: rpm_limit is the twelfth column but ?11.
constexpr std::string_view kInsertProvider =
    "INSERT INTO model_providers (id,name,model_id,api_key,base_url,priority,modality,\n"
    "                 enabled,is_offline,token_limit_month,token_used_month,rpm_limit,weight,created_at,updated_at)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,0,?11,?12,?13,?14)";
constexpr std::string_view kDeleteProvider = "DELETE FROM model_providers WHERE id = ?1";
constexpr std::string_view kSelectStoredKey = "SELECT api_key FROM model_providers WHERE id = ?1";

// Reads the usage counter: an INTEGER as it is, a REAL (what an overflowing
// update of an earlier release stored) as the whole number it saturates to.
Result<std::int64_t> read_counter(const Statement& st, int i) {
  if (st.column_type(i) != SQLITE_FLOAT) return st.int64(i);
  double v = sqlite3_column_double(st.raw(), i);
  // NaN fails both range comparisons below, and converting it to an integer is undefined, so it is
  // handled first.
  if (std::isnan(v)) return std::int64_t{0};
  // As a double this constant rounds up to 2^63, one more than the largest int64. The comparison
  // must therefore include equality, since 2^63 itself cannot be converted.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Reads one row into a record; the key column is left to the caller.
Result<ProviderRecord> read_row(const Statement& st) {
  ProviderRecord p;
  auto take_text = [&](int i, std::string& out) -> Result<void> {
    ASSIGN_OR_RETURN(out, st.text(i));
    return {};
  };
  auto take_int = [&](int i, std::int64_t& out) -> Result<void> {
    ASSIGN_OR_RETURN(out, st.int64(i));
    return {};
  };
  // Every read in the braces runs, left to right, before the loop looks at the first result. When
  // several columns fail, the error of the leftmost one is returned. Columns 3, 10 and 12 are
  // missing here because they need their own handling.
  for (auto r : {take_text(0, p.id), take_text(1, p.name), take_text(2, p.model_id), take_text(4, p.base_url),
                 take_int(5, p.priority), take_text(6, p.modality), take_int(7, p.enabled), take_int(8, p.is_offline),
                 take_int(9, p.token_limit_month), take_int(11, p.rpm_limit)}) {
    RETURN_IF_ERROR(r);
  }
  ASSIGN_OR_RETURN(p.token_used_month, read_counter(st, 10));
  ASSIGN_OR_RETURN(p.weight, st.real(12));
  return p;
}

}  // namespace

Result<std::vector<ProviderRecord>> load_providers(Database& db, bool enabled_only) {
  ASSIGN_OR_RETURN(auto st, db.prepare(enabled_only ? kSelectEnabled : kSelectAll));
  std::vector<ProviderRecord> out;
  while (true) {
    ASSIGN_OR_RETURN(const bool more, st.step());
    if (!more) break;
    ASSIGN_OR_RETURN(auto rec, read_row(st));
    ASSIGN_OR_RETURN(auto stored, st.opt_text(3));
    if (stored) {
      // A failed open is kept in the record and the loop goes on. This includes a sealed key in a
      // database without a file, where the folder lookup fails; an unsealed key still loads there.
      auto plain = open_stored_key(db, *stored);
      if (plain)
        rec.api_key = std::move(*plain);
      else
        rec.key_error = plain.error();
    }
    out.push_back(std::move(rec));
  }
  return out;
}

Result<void> add_token_usage(Database& db, std::string_view provider_id, std::int64_t tokens) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kAddUsage));
  // The sum is guarded inside the SQL: with the counter 5 below the maximum and 10 tokens to add,
  // it exceeds the maximum minus 10, so the maximum is stored. An id that matches no row changes
  // nothing.
  st.bind(1, tokens).bind(2, unix_now()).bind(3, provider_id);
  return st.run();
}

Result<std::optional<std::string>> stored_provider_key(Database& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kSelectStoredKey));
  st.bind(1, id);
  ASSIGN_OR_RETURN(const bool row, st.step());
  // The row test must come first, because there is no column to examine when the step returned no
  // row.
  if (!row || st.is_null(0)) return std::optional<std::string>();
  ASSIGN_OR_RETURN(auto stored, st.text(0));
  return std::optional<std::string>(std::move(stored));
}

Result<void> update_provider_row(Database& db, const ProviderInput& input, const std::optional<std::string>& key,
                                 std::int64_t now) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kUpdateProvider));
  // `key` is the finished column value, and none writes NULL. The bind positions follow
  // kUpdateProvider, where the id comes last; the caller must make sure input.id is set, as it is
  // dereferenced for ?13.
  st.bind(1, input.name).bind(2, input.model_id).bind(3, key).bind(4, input.base_url).bind(5, input.priority);
  st.bind(6, input.modality).bind(7, input.enabled).bind(8, input.is_offline).bind(9, input.token_limit_month);
  st.bind(10, input.rpm_limit).bind(11, input.weight).bind(12, now).bind(13, *input.id);
  return st.run();
}

Result<void> insert_provider_row(Database& db, std::string_view id, const ProviderInput& input,
                                 const std::optional<std::string>& key, std::int64_t now) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kInsertProvider));
  st.bind(1, id).bind(2, input.name).bind(3, input.model_id).bind(4, key).bind(5, input.base_url);
  st.bind(6, input.priority).bind(7, input.modality).bind(8, input.enabled).bind(9, input.is_offline);
  // Both timestamps take the same `now`, so a new row starts with created_at equal to updated_at.
  // The id is bound from the parameter, as input.id may be empty for a new provider.
  st.bind(10, input.token_limit_month).bind(11, input.rpm_limit).bind(12, input.weight).bind(13, now).bind(14, now);
  return st.run();
}

Result<void> delete_provider_row(Database& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kDeleteProvider));
  st.bind(1, id);
  return st.run();
}

}  // namespace velmora
