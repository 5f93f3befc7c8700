// The statements over knowledge passages (`knowledge`), the full texts of
// imported documents (`knowledge_original`) and the knowledge snapshots an
// update package takes.
//
// Every function takes the open connection: the caller holds the DbState
// lock for the whole call, and no statement outlives it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "knowledge/passage_score.h"

namespace velmora {

// One imported document as the list shows it.
struct KnowledgeFileInfo {
  std::string source_doc;
  std::string category;
  std::int64_t imported_at = 0;
  std::int64_t chunk_count = 0;
  std::int64_t content_size = 0;
  bool truncated = false;
  bool has_original = false;
};

// A document's stored full text.
struct KnowledgeFileContent {
  std::string source_doc;
  std::string content;
  std::int64_t content_size = 0;
  bool truncated = false;
};

// Returns the documents that have passages outside package knowledge,
// newest first.
Result<std::vector<KnowledgeFileInfo>> list_knowledge_documents(Database& db);

// Returns a document's stored full text; NotFound `missing_message` when it
// has none.
Result<KnowledgeFileContent> read_knowledge_original(Database& db, std::string_view source_doc,
                                                     std::string_view missing_message);

// Returns the number of passages of the document removed; 0 when the
// statement fails, since a deletion reports only what it removed.
std::int64_t delete_document_passages(Database& db, std::string_view source_doc);
// Returns the number of full-text rows of the document removed; 0 when the
// statement fails.
std::int64_t delete_document_original(Database& db, std::string_view source_doc);

// A savepoint around a knowledge import: it nests inside a caller's
// transaction and rolls back everything written since it began unless
// released.
class KnowledgeImportSavepoint {
 public:
  // Returns the savepoint begun on `db`, or the failure to begin it.
  static Result<KnowledgeImportSavepoint> begin(Database& db);
  KnowledgeImportSavepoint(KnowledgeImportSavepoint&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  KnowledgeImportSavepoint(const KnowledgeImportSavepoint&) = delete;
  KnowledgeImportSavepoint& operator=(const KnowledgeImportSavepoint&) = delete;
  KnowledgeImportSavepoint& operator=(KnowledgeImportSavepoint&&) = delete;
  ~KnowledgeImportSavepoint();
  // Keeps what was written; returns the failure to release.
  Result<void> release();

 private:
  explicit KnowledgeImportSavepoint(Database* db) : db_(db) {}
  Database* db_;  // not owned; null once released or moved from
};

// One passage to store.
struct PassageRow {
  std::string_view id;
  std::string_view text;
  std::span<const unsigned char> embedding;
  std::string_view effective_date;
  std::string_view source_doc;
  std::string_view category;
  std::string_view content_hash;
  std::string_view skill_id;
  std::int64_t created_at = 0;
};

// Writes passages, each replacing the passage of the same source name and
// content hash. Holds its two prepared statements; lives inside the locked
// section of the caller.
class PassageWriter {
 public:
  // Returns the writer with its statements prepared.
  static Result<PassageWriter> open(Database& db);
  // Replaces the passage of the row's source name and hash with the row.
  Result<void> replace(const PassageRow& row);

 private:
  PassageWriter(Statement del, Statement ins) : del_(std::move(del)), ins_(std::move(ins)) {}
  Statement del_;  // the passage of a source name with a content hash
  Statement ins_;  // one new passage, version "手动导入"
};

// Inserts or replaces the full text of a document.
Result<void> upsert_knowledge_original(Database& db, std::string_view source_doc, std::string_view content,
                                       bool truncated, std::int64_t created_at);

// Returns the best passages for the question vector among those with no
// skill or the skill `skill_key` (score >= 0.7, at most three, best first,
// equal scores in table order). Rows of an unexpected storage class are
// skipped; a step that fails ends the scan with the hits found so far.
Result<std::vector<KnowledgeHit>> best_knowledge_hits(Database& db, const std::vector<float>& question_vector,
                                                      std::string_view skill_key);

// Copies `knowledge` into a new table of that name (built by the caller,
// never from input) and records it in knowledge_snapshots. Returns DbError
// with SQLite's text.
Result<void> snapshot_knowledge(Database& db, std::string_view table_name, std::string_view package_version);

}  // namespace velmora
