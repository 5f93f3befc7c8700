// Storing a document's text as knowledge passages.

#include "knowledge/knowledge_base.h"

#include "util/hash_embedding.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

namespace {

// Returns the byte length of the first `n` characters of `s` (the whole
// length when shorter); an invalid byte counts as one character.
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const std::size_t len = utf8_valid_sequence_length(s, i);
    i += len == 0 ? 1 : len;
    ++count;
  }
  return i;
}

// A savepoint around an import: it nests inside a caller's transaction and
// rolls back everything written since it began unless released.
class Savepoint {
 public:
  static Result<Savepoint> begin(Database& db) {
    RETURN_IF_ERROR(db.exec("SAVEPOINT knowledge_import"));
    return Savepoint(&db);
  }
  Savepoint(Savepoint&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint() {
    if (db_) (void)db_->exec("ROLLBACK TO knowledge_import; RELEASE knowledge_import");
  }
  Result<void> release() {
    RETURN_IF_ERROR(db_->exec("RELEASE knowledge_import"));
    db_ = nullptr;
    return {};
  }

 private:
  explicit Savepoint(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, std::size_t max_chars) {
  std::vector<std::string> chunks;
  if (max_chars == 0) max_chars = 1;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sep = text.find("\n\n", start);
    std::string_view piece = text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    // A piece of at most max_chars characters stays whole (an empty one too);
    // a longer one is cut into runs of exactly max_chars.
    do {
      const std::size_t len = prefix_bytes(piece, max_chars);
      chunks.emplace_back(piece.substr(0, len));
      piece.remove_prefix(len);
    } while (!piece.empty());
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  return chunks;
}

std::string knowledge_source_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty()) return "导入文件";
  return std::string(name);
}

Result<std::int64_t> import_knowledge_text(Database& db, std::string_view text, std::string_view category,
                                           std::string_view source_name, std::optional<std::string_view> skill_id,
                                           bool keep_full_text) {
  const std::int64_t started = unix_now();
  ASSIGN_OR_RETURN(Savepoint sp, Savepoint::begin(db));
  std::int64_t count = 0;
  {
    ASSIGN_OR_RETURN(Statement del, db.prepare("DELETE FROM knowledge WHERE source_doc=?1 AND content_hash=?2"));
    ASSIGN_OR_RETURN(
        Statement ins,
        db.prepare("INSERT INTO knowledge (id, raw_text, embedding, version, effective_date, source_doc, category, "
                   "content_hash, skill_id, created_at)\nVALUES (?1,?2,?3,'手动导入',?4,?5,?6,?7,?8,?9)"));
    for (const std::string& chunk : chunk_text(text)) {
      if (is_blank(chunk)) continue;
      const std::string hash = sha256_hex(chunk);
      const std::vector<unsigned char> blob = embedding_to_bytes(hash_embedding(chunk));
      del.reset();
      del.bind(1, source_name).bind(2, hash);
      RETURN_IF_ERROR(del.run());
      ins.reset();
      ins.bind(1, uuid_v4())
          .bind(2, chunk)
          .bind_blob(3, blob.data(), blob.size())
          .bind(4, i64_to_string(unix_now()))
          .bind(5, source_name)
          .bind(6, category)
          .bind(7, hash)
          .bind(8, skill_id.value_or(std::string_view()))
          .bind(9, started);
      RETURN_IF_ERROR(ins.run());
      ++count;
    }
  }

  if (keep_full_text) {
    std::string content;
    bool truncated = false;
    if (text.size() <= kMaxOriginalBytes) {
      content.assign(text);
    } else {
      const std::string_view head = text.substr(0, kMaxOriginalBytes);
      const std::size_t nl = head.rfind('\n');
      content = decode_utf8_lossy(nl == std::string_view::npos ? head : head.substr(0, nl + 1));
      truncated = true;
    }
    ASSIGN_OR_RETURN(Statement up,
                     db.prepare("INSERT INTO knowledge_original (source_doc, content, content_size, truncated, "
                                "created_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(source_doc) DO UPDATE SET "
                                "content=excluded.content, content_size=excluded.content_size, "
                                "truncated=excluded.truncated, created_at=excluded.created_at"));
    up.bind(1, source_name)
        .bind(2, content)
        .bind(3, static_cast<std::int64_t>(content.size()))
        .bind(4, truncated ? 1 : 0)
        .bind(5, started);
    RETURN_IF_ERROR(up.run());
  }
  RETURN_IF_ERROR(sp.release());
  return count;
}

}  // namespace velmora
