/*
 * Fills knowledge and installed_skills from the texts compiled into the program, with one prepared
 * INSERT OR IGNORE per table that is rebound for each row. A row whose id exists is left alone, so
 * a reworded built-in text does not reach a database that already holds the old one. Each function
 * stops at the first failing row and returns its error; neither opens a transaction, so undoing
 * the earlier rows is up to the caller.
 */
#include "db/seed.h"

#include <nlohmann/json.hpp>

#include "db/seed_texts.h"
#include "util/hash_embedding.h"
#include "util/json.h"
#include "util/time.h"

namespace velmora {

Result<void> seed_knowledge(Database& db) {
  const std::int64_t now = unix_now();
  ASSIGN_OR_RETURN(
      auto st,
      db.prepare("INSERT OR IGNORE INTO knowledge (id, raw_text, embedding, version, effective_date, source_doc, "
                 "category, content_hash, created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)"));
  for (const SeedPassage& p : seed_passages()) {
    const std::string hash = sha256_hex(p.raw_text);
    // A named local, so that the bytes outlive the bind and are still there when the statement
    // runs.
    const std::vector<unsigned char> blob = embedding_to_bytes(hash_embedding(p.raw_text));
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
    // comes before the binds.
    st.reset();
    st.bind(1, p.id)
        .bind(2, p.raw_text)
        .bind_blob(3, blob.data(), blob.size())
        .bind(4, "2026-08")
        .bind(5, "2026-08-01")
        .bind(6, p.source_doc)
        .bind(7, p.category)
        .bind(8, hash)
        .bind(9, now);
    RETURN_IF_ERROR(st.run());
  }
  return {};
}

Result<void> seed_category_skills(Database& db) {
  const std::int64_t now = unix_now();
  ASSIGN_OR_RETURN(
      auto st,
      db.prepare("INSERT OR IGNORE INTO installed_skills (id, name, version, scope, category, description, manifest, "
                 "enabled, package_version, installed_at) VALUES (?1,?2,'1.0.0','reply',?3,?4,?5,1,'seed',?6)"));
  for (const SeedCategorySkill& s : seed_category_skill_rows()) {
    // The three reply texts share the single manifest column as one JSON object; its readers
    // depend on these key names.
    Json manifest = Json::object();
    manifest["reply_system_prompt"] = std::string(s.reply_system_prompt);
    manifest["brand_adapt"] = std::string(s.brand_adapt);
    manifest["good_review_hook"] = std::string(s.good_review_hook);
    st.reset();
    st.bind(1, s.id)
        .bind(2, s.name)
        .bind(3, s.category)
        .bind(4, s.description)
        .bind(5, json_dump(manifest))
        .bind(6, now);
    RETURN_IF_ERROR(st.run());
  }
  return {};
}

}  // namespace velmora
