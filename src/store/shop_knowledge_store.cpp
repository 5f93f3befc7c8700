/*
 * Holds the SQL for the shop_kb table, with values bound as parameters. The functions work on the
 * connection handed in and take no lock themselves, so the caller must hold it. read_shop_kb_row
 * also serves the data export, so any SELECT used with it must keep the order id, kind, key,
 * value, enabled.
 */
#include "store/shop_knowledge_store.h"

namespace velmora {

namespace {

constexpr std::string_view kListShopKb = "SELECT id,kind,key,value,enabled FROM shop_kb ORDER BY kind,id";
// Matches 1 exactly, so an entry with any other number is left out. No order is asked for.
constexpr std::string_view kEnabledShopKb = "SELECT kind, value FROM shop_kb WHERE enabled = 1";
// The id is ?6 here but ?1 in the insert. created_at is not set, so an edit keeps the time of
// creation.
constexpr std::string_view kUpdateShopKb =
    "UPDATE shop_kb SET kind=?1,key=?2,value=?3,enabled=?4,updated_at=?5 WHERE id=?6";
constexpr std::string_view kInsertShopKb =
    "INSERT INTO shop_kb (id,kind,key,value,enabled,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7)";
constexpr std::string_view kDeleteShopKb = "DELETE FROM shop_kb WHERE id = ?1";

// Binds the entry's key at `pos`: its text, or NULL when it has none.
void bind_key(Statement& st, int pos, const std::optional<std::string_view>& key) {
  if (key)
    st.bind(pos, *key);
  else
    st.bind(pos, std::nullopt);
}

}  // namespace

Result<ShopKbEntry> read_shop_kb_row(const Statement& row) {
  ShopKbEntry e;
  RETURN_IF_ERROR(row.read_columns(e.id, e.kind, e.key, e.value, e.enabled));
  return e;
}

Result<std::vector<ShopKbEntry>> list_shop_kb_entries(Database& db) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kListShopKb));
  std::vector<ShopKbEntry> out;
  RETURN_IF_ERROR(st.for_each_row([&](Statement& row) -> Result<void> {
    ASSIGN_OR_RETURN(auto e, read_shop_kb_row(row));
    out.push_back(std::move(e));
    return {};
  }));
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> read_enabled_shop_kb(Database& db) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kEnabledShopKb));
  std::vector<std::pair<std::string, std::string>> out;
  RETURN_IF_ERROR(st.for_each_row([&](Statement& row) -> Result<void> {
    ASSIGN_OR_RETURN(auto kind, row.text(0));
    ASSIGN_OR_RETURN(auto value, row.text(1));
    out.emplace_back(std::move(kind), std::move(value));
    return {};
  }));
  return out;
}

Result<void> insert_shop_kb_entry(Database& db, std::string_view id, const ShopKbFields& fields, std::int64_t now) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kInsertShopKb));
  st.bind(1, id).bind(2, fields.kind);
  bind_key(st, 3, fields.key);
  st.bind(4, fields.value).bind(5, fields.enabled);
  // A new entry starts with created_at and updated_at equal.
  st.bind(6, now).bind(7, now);
  return st.run();
}

Result<std::int64_t> update_shop_kb_entry(Database& db, std::string_view id, const ShopKbFields& fields,
                                          std::int64_t now) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kUpdateShopKb));
  st.bind(1, fields.kind);
  bind_key(st, 2, fields.key);
  st.bind(3, fields.value).bind(4, fields.enabled).bind(5, now);
  st.bind(6, id);
  RETURN_IF_ERROR(st.run());
  // Has to be read straight after run, because the count belongs to the connection and the next
  // write replaces it. save_shop_kb takes 0 as an unknown id.
  return db.changes();
}

// A delete that matches no row is a success in SQLite, so deleting the same entry twice gives no
// error.
Result<void> delete_shop_kb_entry(Database& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto st, db.prepare(kDeleteShopKb));
  st.bind(1, id);
  return st.run();
}

}  // namespace velmora
