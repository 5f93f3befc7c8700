/*
 * Holds DbState's lock around the document functions of knowledge_store and knowledge_base, which
 * do the SQL on the connection they are handed. Arguments are checked and files are read before
 * locking.
 */
#include "knowledge/knowledge_files.h"

#include "knowledge/knowledge_base.h"
#include "util/text.h"

namespace velmora {

namespace {

constexpr std::string_view kNoOriginal = "原文不存在（旧导入的文件不可预览，可删除后重导）";

}  // namespace

Result<std::int64_t> import_knowledge_file(DbState& state, std::string_view path, std::string_view category) {
  ASSIGN_OR_RETURN(std::string text, extract_file_text(path));
  const std::string source = knowledge_source_name(path);
  // Locked only once the text is in memory; the guard lives until the return, so it covers the
  // whole import.
  auto db = state.lock();
  return import_knowledge_text(*db, text, category, source, std::nullopt, true);
}

Result<std::vector<KnowledgeFileInfo>> list_knowledge_files(DbState& state) {
  auto db = state.lock();
  return list_knowledge_documents(*db);
}

Result<KnowledgeFileContent> get_knowledge_file(DbState& state, std::string_view source_doc) {
  auto db = state.lock();
  // Whatever went wrong, the page only learns that there is nothing to show.
  ASSIGN_OR_RETURN_WRAP(auto c, read_knowledge_original(*db, source_doc, kNoOriginal),
                        [](const AppError&) { return AppError::not_found(std::string(kNoOriginal)); });
  return c;
}

Result<KnowledgeFileDeletion> delete_knowledge_file(DbState& state, std::string_view source_doc) {
  if (is_blank(source_doc)) return fail(AppError::parse_error("文件名不能为空"));
  KnowledgeFileDeletion d;
  d.source_doc = std::string(source_doc);
  auto db = state.lock();
  // Both deletes run under one lock, and the second runs whatever the first returned.
  d.knowledge_deleted = delete_document_passages(*db, source_doc);
  d.original_deleted = delete_document_original(*db, source_doc);
  return d;
}

}  // namespace velmora
