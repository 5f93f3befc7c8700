// The merchant's knowledge documents: import a document the merchant picked as
// knowledge passages, list the imported documents, preview one's stored full
// text, delete one. A document is a source name shared by passages of
// `knowledge`, with an optional full-text row in `knowledge_original`.
//
// Main-thread work. The import extracts the text before it locks DbState;
// every body holds the lock only around its own statements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/error.h"
#include "knowledge/knowledge_store.h"

namespace velmora {

// Counts of the rows delete_knowledge_file removed.
struct KnowledgeFileDeletion {
  std::string source_doc;
  std::int64_t knowledge_deleted = 0;
  std::int64_t original_deleted = 0;
};

// Reads the file at `path` and stores its text as passages of `category`
// under the file's name; returns the number of non-blank passages.
Result<std::int64_t> import_knowledge_file(DbState& state, std::string_view path, std::string_view category);

// Returns the documents that have passages outside package knowledge,
// newest first.
Result<std::vector<KnowledgeFileInfo>> list_knowledge_files(DbState& state);

// Returns the stored full text of a document, or NotFound.
Result<KnowledgeFileContent> get_knowledge_file(DbState& state, std::string_view source_doc);

// Deletes a document's passages and full text; a blank name is ParseError.
Result<KnowledgeFileDeletion> delete_knowledge_file(DbState& state, std::string_view source_doc);

}  // namespace velmora
