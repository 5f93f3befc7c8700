/*
 * Runs the SQL for knowledge passages, stored full texts and snapshots on a connection the caller
 * has already locked. Writes are made to be grouped: while a KnowledgeImportSavepoint is open,
 * what PassageWriter::replace and upsert_knowledge_original write is kept or undone together,
 * depending on whether release succeeds before the destructor runs. PassageWriter keeps its two
 * statements prepared between passages, whereas the other functions prepare theirs per call.
 * Search does its ranking in C++: SQL only narrows the rows by skill, and best_knowledge_hits
 * scores each one and keeps the top few.
 */
#include "knowledge/knowledge_store.h"

#include <sqlite3.h>

#include <algorithm>

#include "util/time.h"

namespace velmora {

namespace {

// best_knowledge_hits reads these columns by index 0 to 4, so their order is fixed. There is no
// ORDER BY: among equal scores, the row SQLite delivers first wins.
constexpr const char* kHitsSql =
    "SELECT id, raw_text, embedding, source_doc, version FROM knowledge WHERE embedding IS NOT NULL AND "
    "(skill_id IS NULL OR skill_id = ?1)";

// Runs one DELETE of a document's rows and returns the rows it removed, 0
// when it fails.
std::int64_t delete_count(Database& db, std::string_view sql, std::string_view source_doc) {
  auto st = db.prepare(sql);
  if (!st) return 0;
  st->bind(1, source_doc);
  // The count must be read right after a successful run, since db.changes() speaks for the latest
  // completed change on the connection.
  if (!st->run()) return 0;
  return db.changes();
}

// Copies the column, because SQLite's pointer is valid only until the statement moves on. The byte
// count is asked for after the text, so it is the length of the UTF-8 form and embedded zero bytes
// survive.
std::optional<std::string> text_or_null(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

}  // namespace

Result<std::vector<KnowledgeFileInfo>> list_knowledge_documents(Database& db) {
  std::vector<KnowledgeFileInfo> files;
  // `knowledge_original` is unique by source_doc, as the upsert below relies on, so the join adds
  // no rows and COUNT(k.id) stays the number of passages. The oldest passage dates the document.
  ASSIGN_OR_RETURN(
      Statement st,
      db.prepare("SELECT k.source_doc, COALESCE(MIN(k.category), '自建') AS category, MIN(k.created_at) AS "
                 "imported_at, COUNT(k.id) AS chunk_count, COALESCE(ko.content_size, 0) AS content_size, "
                 "COALESCE(ko.truncated, 0) AS truncated, CASE WHEN ko.source_doc IS NOT NULL THEN 1 ELSE 0 END "
                 "AS has_original FROM knowledge k LEFT JOIN knowledge_original ko ON ko.source_doc = "
                 "k.source_doc WHERE k.category != '更新包' AND k.source_doc IS NOT NULL AND k.source_doc != '' "
                 "GROUP BY k.source_doc ORDER BY imported_at DESC"));
  auto read_file = [&](Statement& s) -> Result<void> {
    KnowledgeFileInfo f;
    std::int64_t truncated = 0;
    std::int64_t has_original = 0;
    RETURN_IF_ERROR(s.read_columns(f.source_doc, f.category, f.imported_at, f.chunk_count, f.content_size, truncated,
                                   has_original));
    f.truncated = truncated != 0;
    f.has_original = has_original != 0;
    files.push_back(std::move(f));
    return {};
  };
  RETURN_IF_ERROR(st.for_each_row(read_file));
  return files;
}

// The caller supplies the message for a missing row; other failures keep their own error.
Result<KnowledgeFileContent> read_knowledge_original(Database& db, std::string_view source_doc,
                                                     std::string_view missing_message) {
  ASSIGN_OR_RETURN(Statement st,
                   db.prepare("SELECT source_doc, content, content_size, truncated FROM knowledge_original WHERE "
                              "source_doc = ?1"));
  st.bind(1, source_doc);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return fail(AppError::not_found(std::string(missing_message)));
  KnowledgeFileContent c;
  ASSIGN_OR_RETURN(c.source_doc, st.text(0));
  ASSIGN_OR_RETURN(c.content, st.text(1));
  ASSIGN_OR_RETURN(c.content_size, st.int64(2));
  ASSIGN_OR_RETURN(std::int64_t truncated, st.int64(3));
  c.truncated = truncated != 0;
  return c;
}

std::int64_t delete_document_passages(Database& db, std::string_view source_doc) {
  return delete_count(db, "DELETE FROM knowledge WHERE source_doc = ?1", source_doc);
}

std::int64_t delete_document_original(Database& db, std::string_view source_doc) {
  return delete_count(db, "DELETE FROM knowledge_original WHERE source_doc = ?1", source_doc);
}

// The object exists only after SAVEPOINT succeeded, so a failed begin leaves nothing to roll back.
Result<KnowledgeImportSavepoint> KnowledgeImportSavepoint::begin(Database& db) {
  RETURN_IF_ERROR(db.exec("SAVEPOINT knowledge_import"));
  return KnowledgeImportSavepoint(&db);
}

KnowledgeImportSavepoint::~KnowledgeImportSavepoint() {
  // ROLLBACK TO undoes the writes but leaves the savepoint open; RELEASE then removes it, so that
  // no transaction lingers. A destructor cannot return a failure, hence the dropped result.
  if (db_) (void)db_->exec("ROLLBACK TO knowledge_import; RELEASE knowledge_import");
}

// Call at most once, and not on a moved-from object, as db_ is used without a null check.
Result<void> KnowledgeImportSavepoint::release() {
  RETURN_IF_ERROR(db_->exec("RELEASE knowledge_import"));
  // Cleared only after success: when RELEASE fails, the destructor still rolls back.
  db_ = nullptr;
  return {};
}

Result<PassageWriter> PassageWriter::open(Database& db) {
  ASSIGN_OR_RETURN(Statement del, db.prepare("DELETE FROM knowledge WHERE source_doc=?1 AND content_hash=?2"));
  ASSIGN_OR_RETURN(
      Statement ins,
      db.prepare("INSERT INTO knowledge (id, raw_text, embedding, version, effective_date, source_doc, category, "
                 "content_hash, skill_id, created_at)\nVALUES (?1,?2,?3,'手动导入',?4,?5,?6,?7,?8,?9)"));
  return PassageWriter(std::move(del), std::move(ins));
}

// Importing an unchanged file again deletes and inserts one row per chunk, so the passage count
// stays the same. Two identical chunks in one document share a hash and end as one row. The delete
// has already run if the insert fails, so undoing it takes a surrounding savepoint.
Result<void> PassageWriter::replace(const PassageRow& row) {
  // SQLite refuses to bind to a statement that has been run and not reset, and this one is reused
  // for each passage.
  del_.reset();
  del_.bind(1, row.source_doc).bind(2, row.content_hash);
  RETURN_IF_ERROR(del_.run());
  ins_.reset();
  ins_.bind(1, row.id)
      .bind(2, row.text)
      .bind_blob(3, row.embedding.data(), row.embedding.size())
      .bind(4, row.effective_date)
      .bind(5, row.source_doc)
      .bind(6, row.category)
      .bind(7, row.content_hash)
      .bind(8, row.skill_id)
      .bind(9, row.created_at);
  return ins_.run();
}

Result<void> upsert_knowledge_original(Database& db, std::string_view source_doc, std::string_view content,
                                       bool truncated, std::int64_t created_at) {
  // ON CONFLICT needs source_doc to be unique in the table; `excluded` is the row that could not
  // be inserted.
  ASSIGN_OR_RETURN(Statement up,
                   db.prepare("INSERT INTO knowledge_original (source_doc, content, content_size, truncated, "
                              "created_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(source_doc) DO UPDATE SET "
                              "content=excluded.content, content_size=excluded.content_size, "
                              "truncated=excluded.truncated, created_at=excluded.created_at"));
  // content_size is the byte length of the text as passed, not a character count: "更新包" gives 9.
  up.bind(1, source_doc)
      .bind(2, content)
      .bind(3, static_cast<std::int64_t>(content.size()))
      .bind(4, truncated ? 1 : 0)
      .bind(5, created_at);
  return up.run();
}

Result<std::vector<KnowledgeHit>> best_knowledge_hits(Database& db, const std::vector<float>& question_vector,
                                                      std::string_view skill_key) {
  ASSIGN_OR_RETURN(Statement st, db.prepare(kHitsSql));
  st.bind(1, skill_key);
  // The best hits so far, best first; a row enters only with a score above
  // the last kept one (or while fewer are kept), after every kept row of an
  // equal score. That is the first three of a stable sort by score, highest
  // first, of the rows at or above the threshold, without keeping the rest.
  // Texts are copied only for rows that enter.
  std::vector<KnowledgeHit> best;
  // One more than the limit, because a hit is inserted before the surplus one is popped.
  best.reserve(kMaxKnowledgeHits + 1);
  sqlite3_stmt* raw = st.raw();
  auto text_or_null_type = [raw](int i) {
    const int type = sqlite3_column_type(raw, i);
    return type == SQLITE_TEXT || type == SQLITE_NULL;
  };
  for (;;) {
    auto more = st.step();
    if (!more || !*more) break;
    // Types are tested before any value is read, since SQLite's accessors would silently convert a
    // mismatched one. Source and version may be NULL; id, text and vector may not.
    if (sqlite3_column_type(raw, 0) != SQLITE_TEXT || sqlite3_column_type(raw, 1) != SQLITE_TEXT ||
        sqlite3_column_type(raw, 2) != SQLITE_BLOB || !text_or_null_type(3) || !text_or_null_type(4))
      continue;
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(raw, 2));
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(raw, 2));
    // SQLite returns a null pointer for an empty blob; score 0 then drops the row at the
    // threshold.
    const double score = blob ? embedding_score(question_vector, blob, bytes) : 0.0;
    if (!is_hit_score(score)) continue;
    if (best.size() == kMaxKnowledgeHits && !(score > best.back().score)) continue;
    // Finds the first hit with a strictly lower score. With 0.9, 0.8, 0.75 kept, a new 0.8 lands
    // after the old 0.8 and 0.75 is popped.
    auto at = std::find_if(best.begin(), best.end(), [score](const KnowledgeHit& h) { return score > h.score; });
    KnowledgeHit hit;
    hit.source_doc = text_or_null(raw, 3);
    hit.version = text_or_null(raw, 4);
    // The dereference relies on the check above that column 1 is TEXT.
    hit.text = *text_or_null(raw, 1);
    hit.score = score;
    best.insert(at, std::move(hit));
    if (best.size() > kMaxKnowledgeHits) best.pop_back();
  }
  return best;
}

Result<void> snapshot_knowledge(Database& db, std::string_view table_name, std::string_view package_version) {
  // A table name cannot be a bound parameter, so it is joined into the SQL, which is why it must
  // not come from input. CREATE TABLE AS copies rows but no keys or indexes. The copy comes first,
  // so a failed one leaves no record.
  RETURN_IF_ERROR(db.exec("CREATE TABLE IF NOT EXISTS " + std::string(table_name) + " AS SELECT * FROM knowledge;"));
  ASSIGN_OR_RETURN(auto stmt, db.prepare("INSERT INTO knowledge_snapshots (table_name, created_at, trigger, "
                                         "package_version)\n        VALUES (?1, ?2, 'import_package', ?3)"));
  stmt.bind(1, table_name).bind(2, unix_now()).bind(3, package_version);
  return stmt.run();
}

}  // namespace velmora
