/*
 * Keeps the store profile as a single row: the read and the write both name id 1, so a second save
 * updates that row instead of adding another.
 */
#include "store/profile_store.h"

namespace velmora {

namespace {

constexpr std::string_view kSelectStoreProfile =
    "SELECT store_code, store_name, platforms, note FROM store_profile WHERE id = 1";
// created_at is missing from the update list, so ?5 takes effect only on the first save.
constexpr std::string_view kUpsertStoreProfile =
    "INSERT INTO store_profile (id, store_code, store_name, platforms, note, created_at) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(id) DO UPDATE SET store_code=excluded.store_code, store_name=excluded.store_name, "
    "platforms=excluded.platforms, note=excluded.note";

}  // namespace

Result<std::optional<StoreProfile>> read_store_profile(Database& db) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kSelectStoreProfile));
  ASSIGN_OR_RETURN(const bool found, st.step());
  if (!found) return std::optional<StoreProfile>();
  StoreProfile p;
  RETURN_IF_ERROR(st.read_columns(p.store_code, p.store_name, p.platforms, p.note));
  return std::optional<StoreProfile>(std::move(p));
}

Result<void> upsert_store_profile(Database& db, std::string_view store_code, const StoreProfile& profile,
                                  std::int64_t now) {
  // The code stored is the store_code argument; profile.store_code is not looked at, as
  // save_store_profile may have trimmed or replaced it.
  ASSIGN_OR_RETURN(auto st, db.prepare(kUpsertStoreProfile));
  st.bind(1, store_code).bind(2, profile.store_name).bind(3, profile.platforms).bind(4, profile.note).bind(5, now);
  return st.run();
}

}  // namespace velmora
