/*
 * Answers the page's commands on imported knowledge documents, from argument reading to JSON. A
 * document has no record of its own: it is the set of `knowledge` rows sharing one source_doc,
 * plus at most one `knowledge_original` row with the full text. Import therefore writes through
 * import_knowledge_text, listing groups passages by name, and deletion has to visit both tables.
 * The handlers in the command table read their arguments, stop on a bad one, call the function of
 * the same name and convert its result. DbState's lock is taken inside those functions, not in the
 * handlers.
 */
#include "knowledge/knowledge_commands.h"

#include <nlohmann/json.hpp>

#include "core/args.h"
#include "knowledge/knowledge_base.h"
#include "util/text.h"

namespace velmora {

namespace {

// Also the text for a failed read, because get_knowledge_file maps every error of read_original to
// it.
constexpr std::string_view kNoOriginal = "原文不存在（旧导入的文件不可预览，可删除后重导）";

// Looks the row up by the exact name. A missing row is NotFound, while a statement or column
// failure leaves with its own error.
Result<KnowledgeFileContent> read_original(Database& db, std::string_view source_doc) {
  ASSIGN_OR_RETURN(Statement st,
                   db.prepare("SELECT source_doc, content, content_size, truncated FROM knowledge_original WHERE "
                              "source_doc = ?1"));
  st.bind(1, source_doc);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return fail(AppError::not_found(std::string(kNoOriginal)));
  KnowledgeFileContent c;
  ASSIGN_OR_RETURN(c.source_doc, st.text(0));
  ASSIGN_OR_RETURN(c.content, st.text(1));
  ASSIGN_OR_RETURN(c.content_size, st.int64(2));
  ASSIGN_OR_RETURN(std::int64_t truncated, st.int64(3));
  // SQLite has no boolean storage class, so the flag is kept as an integer and any nonzero value
  // counts as true.
  c.truncated = truncated != 0;
  return c;
}

// Runs one DELETE and returns the rows it removed, 0 when it fails.
std::int64_t delete_count(Database& db, std::string_view sql, std::string_view source_doc) {
  auto st = db.prepare(sql);
  if (!st) return 0;
  st->bind(1, source_doc);
  // Checked before db.changes(), which after a failed run would still hold the count of an earlier
  // statement.
  if (!st->run()) return 0;
  return db.changes();
}

// The keys are what the page reads, so renaming one changes the command's answer.
Json file_info_json(const KnowledgeFileInfo& f) {
  Json o = Json::object();
  o["source_doc"] = f.source_doc;
  o["category"] = f.category;
  o["imported_at"] = f.imported_at;
  o["chunk_count"] = f.chunk_count;
  o["content_size"] = f.content_size;
  o["truncated"] = f.truncated;
  o["has_original"] = f.has_original;
  return o;
}

}  // namespace

// Extraction may read up to 64 MB and needs no database, so it finishes before the lock is taken;
// a file that cannot be read returns without locking. The source is only the last path component:
// "/a/faq.docx" and "/b/faq.docx" both store under "faq.docx".
Result<std::int64_t> import_knowledge_file(DbState& state, std::string_view path, std::string_view category) {
  ASSIGN_OR_RETURN(std::string text, extract_file_text(path));
  const std::string source = knowledge_source_name(path);
  auto db = state.lock();
  // No skill id is given, and `true` keeps the full text that get_knowledge_file later previews.
  return import_knowledge_text(*db, text, category, source, std::nullopt, true);
}

Result<std::vector<KnowledgeFileInfo>> list_knowledge_files(DbState& state) {
  std::vector<KnowledgeFileInfo> files;
  auto db = state.lock();
  // Three passages created at 100, 100 and 160 become one entry with chunk_count 3 and imported_at
  // 100. The LEFT JOIN keeps documents without a full text, which then show size 0 and both flags
  // false.
  ASSIGN_OR_RETURN(
      Statement st,
      db->prepare("SELECT k.source_doc, COALESCE(MIN(k.category), '自建') AS category, MIN(k.created_at) AS "
                  "imported_at, COUNT(k.id) AS chunk_count, COALESCE(ko.content_size, 0) AS content_size, "
                  "COALESCE(ko.truncated, 0) AS truncated, CASE WHEN ko.source_doc IS NOT NULL THEN 1 ELSE 0 END "
                  "AS has_original FROM knowledge k LEFT JOIN knowledge_original ko ON ko.source_doc = "
                  "k.source_doc WHERE k.category != '更新包' AND k.source_doc IS NOT NULL AND k.source_doc != '' "
                  "GROUP BY k.source_doc ORDER BY imported_at DESC"));
  // Columns are read by position, so the targets must stay in the order of the SELECT list. The
  // two flags pass through integers first.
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

Result<KnowledgeFileContent> get_knowledge_file(DbState& state, std::string_view source_doc) {
  auto db = state.lock();
  auto c = read_original(*db, source_doc);
  // Whatever went wrong, the page only learns that there is nothing to show.
  if (!c) return fail(AppError::not_found(std::string(kNoOriginal)));
  return c;
}

// The blank check comes before the lock, so a refused name touches no database. A name that
// matches nothing is still a success, with both counts 0.
Result<KnowledgeFileDeletion> delete_knowledge_file(DbState& state, std::string_view source_doc) {
  if (is_blank(source_doc)) return fail(AppError::parse_error("文件名不能为空"));
  KnowledgeFileDeletion d;
  d.source_doc = std::string(source_doc);
  auto db = state.lock();
  d.knowledge_deleted = delete_count(*db, "DELETE FROM knowledge WHERE source_doc = ?1", source_doc);
  d.original_deleted = delete_count(*db, "DELETE FROM knowledge_original WHERE source_doc = ?1", source_doc);
  return d;
}

// Each handler tests a.failed() once, after its last argument read and before any value is used; a
// new argument must be read above that test.
void register_knowledge_commands(CommandList& table) {
  table.push_back({"import_knowledge_file", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto path = a.text("path");
                     auto category = a.text("category");
                     if (a.failed()) return a.failure_answer();
                     return to_answer(import_knowledge_file(st, path, category));
                   }});
  table.push_back({"list_knowledge_files", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     if (a.failed()) return a.failure_answer();
                     auto files = list_knowledge_files(st);
                     if (!files) return answer_error(files.error());
                     // Starts as an array so that an empty list answers [] and not null, which a
                     // default-constructed Json would give.
                     Json arr = Json::array();
                     for (const auto& f : *files) arr.push_back(file_info_json(f));
                     return answer_json(arr);
                   }});
  table.push_back({"get_knowledge_file", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     // Argument names are camel case, while the keys of the answers are snake
                     // case.
                     auto source = a.text("sourceDoc");
                     if (a.failed()) return a.failure_answer();
                     auto c = get_knowledge_file(st, source);
                     if (!c) return answer_error(c.error());
                     Json o = Json::object();
                     o["source_doc"] = c->source_doc;
                     o["content"] = c->content;
                     o["content_size"] = c->content_size;
                     o["truncated"] = c->truncated;
                     return answer_json(o);
                   }});
  table.push_back({"delete_knowledge_file", RunOn::CallingThread, [](Args& a) {
                     auto& st = a.state();
                     auto source = a.text("sourceDoc");
                     if (a.failed()) return a.failure_answer();
                     auto d = delete_knowledge_file(st, source);
                     if (!d) return answer_error(d.error());
                     Json o = Json::object();
                     o["source_doc"] = d->source_doc;
                     o["knowledge_deleted"] = d->knowledge_deleted;
                     o["original_deleted"] = d->original_deleted;
                     return answer_json(o);
                   }});
}

}  // namespace velmora
