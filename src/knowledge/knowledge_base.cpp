// Storing a document's text as knowledge passages.

#include "knowledge/knowledge_base.h"

#include "knowledge/knowledge_store.h"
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
    // An invalid byte has length 0 and must still advance by one, or chunk_text could cut empty
    // prefixes forever. For "é", a stray 0xFF and "b" with n = 2, the result is 2 + 1 = 3 bytes.
    i += len == 0 ? 1 : len;
    ++count;
  }
  return i;
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, std::size_t max_chars) {
  std::vector<std::string> chunks;
  // A limit of zero would make each prefix empty, and the cutting loop below would never end.
  if (max_chars == 0) max_chars = 1;
  std::size_t start = 0;
  // With max_chars 2, "ab\n\n\n\ncde" gives "ab", "", "cd" and "e". An empty text gives one empty
  // chunk; import_knowledge_text drops the blank ones.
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
  // Either slash separates folders, so "a/b\c.txt" gives "c.txt"; a path ending in a slash leaves
  // no name and takes the fallback.
  const std::size_t cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty()) return "导入文件";
  return std::string(name);
}

Result<std::int64_t> import_knowledge_text(Database& db, std::string_view text, std::string_view category,
                                           std::string_view source_name, std::optional<std::string_view> skill_id,
                                           bool keep_full_text) {
  const std::int64_t started = unix_now();
  // Passages and original are written inside this savepoint. Each failure returns before release
  // is reached, so keep every write between the two.
  ASSIGN_OR_RETURN(KnowledgeImportSavepoint sp, KnowledgeImportSavepoint::begin(db));
  std::int64_t count = 0;
  {
    ASSIGN_OR_RETURN(PassageWriter writer, PassageWriter::open(db));
    for (const std::string& chunk : chunk_text(text)) {
      if (is_blank(chunk)) continue;
      const std::string hash = sha256_hex(chunk);
      const std::vector<unsigned char> blob = embedding_to_bytes(hash_embedding(chunk));
      const std::string id = uuid_v4();
      const std::string effective_date = i64_to_string(unix_now());
      PassageRow row;
      row.id = id;
      row.text = chunk;
      row.embedding = blob;
      row.effective_date = effective_date;
      row.source_doc = source_name;
      row.category = category;
      row.content_hash = hash;
      row.skill_id = skill_id.value_or(std::string_view());
      // One start time is shared by all passages and the original, while effective_date is read
      // anew for each chunk.
      row.created_at = started;
      RETURN_IF_ERROR(writer.replace(row));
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
      // The cut falls after the last line feed within the cap: with a cap of 10, "abc\ndefghijk"
      // keeps "abc\n". Without a line feed the cut may split a character, which the lossy decoding
      // turns into a replacement character.
      const std::size_t nl = head.rfind('\n');
      content = decode_utf8_lossy(nl == std::string_view::npos ? head : head.substr(0, nl + 1));
      truncated = true;
    }
    RETURN_IF_ERROR(upsert_knowledge_original(db, source_name, content, truncated, started));
  }
  RETURN_IF_ERROR(sp.release());
  // Counts the passages written, so a blank text returns 0 even when its original was stored.
  return count;
}

}  // namespace velmora
