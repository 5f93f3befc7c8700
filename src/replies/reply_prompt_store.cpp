/*
 * Reads the three sources that go into the reply prompt and turns their rows into plain structs
 * and lists the caller owns. Shop knowledge is read once and sorted by kind in memory, while
 * library replies and templates are stepped row by row. A row that cannot be decoded is skipped,
 * but a failed query ends the call with its error and drops the rows gathered so far.
 */
#include "replies/reply_prompt_store.h"

#include "store/shop_knowledge_store.h"

namespace velmora {

namespace {

// The limit applies before the type filter in the reading loop: with limit 50 and two matches
// among the newest 50, two texts come back even if older rows match.
constexpr std::string_view kReplyLibrarySql =
    "SELECT text, main_type FROM merchant_reply_library ORDER BY created_at DESC LIMIT ?1";
constexpr std::string_view kStoreTemplatesSql =
    "SELECT kind, value, locked FROM store_templates WHERE kind=?1 OR kind='' ORDER BY locked DESC, id";

}  // namespace

Result<ShopKbSections> load_shop_kb_sections(Database& db) {
  ASSIGN_OR_RETURN(auto entries, read_enabled_shop_kb(db));
  ShopKbSections sections;
  for (auto& [kind, value] : entries) {
    std::vector<std::string>* list = kind == "comp"        ? &sections.comp
                                     : kind == "promo"     ? &sections.promo
                                     : kind == "redline"   ? &sections.redline
                                     : kind == "blacklist" ? &sections.blacklist
                                     : kind == "info"      ? &sections.info
                                                           : nullptr;
    if (list) list->push_back(std::move(value));
  }
  return sections;
}

Result<std::vector<std::string>> read_recent_library_replies(Database& db, std::int64_t limit,
                                                             std::string_view main_type, std::size_t max_kept) {
  ASSIGN_OR_RETURN(auto stmt, db.prepare(kReplyLibrarySql));
  stmt.bind(1, limit);
  std::vector<std::string> kept;
  while (kept.size() < max_kept) {
    ASSIGN_OR_RETURN(const bool more, stmt.step());
    if (!more) break;
    auto text = stmt.text(0);
    auto type = stmt.opt_text(1);
    if (!text || !type) continue;
    // A row with a null type passes only when no type is asked for.
    if (!main_type.empty() && (!*type || **type != main_type)) continue;
    kept.push_back(std::move(*text));
  }
  return kept;
}

Result<std::vector<StoreTemplateRow>> read_store_templates(Database& db, std::string_view main_type) {
  ASSIGN_OR_RETURN(auto stmt, db.prepare(kStoreTemplatesSql));
  // An empty main type makes both halves of the WHERE clause ask for the general rows, so only
  // those are returned.
  stmt.bind(1, main_type);
  std::vector<StoreTemplateRow> rows;
  RETURN_IF_ERROR(stmt.for_each_row([&rows](Statement& row) {
    auto kind = row.text(0);
    auto value = row.text(1);
    auto locked = row.int64(2);
    if (!kind || !value || !locked) return;
    rows.push_back(StoreTemplateRow{std::move(*kind), std::move(*value), *locked});
  }));
  return rows;
}

}  // namespace velmora
