// The knowledge base's documents: reading a file into plain text by the
// ending of its path (web page, workbook, Word document, plain text), and
// storing a document's text as passages (chunks of at most 500 characters,
// each with its SHA-256 and hashed text vector) under a source name.
//
// Extraction touches no database and keeps no state; it is safe on any
// thread and is meant to run before the caller locks DbState. Storing needs
// the locked connection for the whole call and takes no lock itself.
//
// Bounds: a file over kMaxKnowledgeFileBytes and a Word document whose main
// part unpacks beyond kMaxDocxXmlBytes are refused with a Chinese error,
// never read whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "formats/outside_file.h"

namespace velmora {

// Largest file extract_file_text reads (64 MB).
inline constexpr std::uint64_t kMaxKnowledgeFileBytes = kKnowledgeFile.max_bytes;
// Largest unpacked "word/document.xml" read_docx_text accepts, and most text
// a workbook gives (32 MB).
inline constexpr std::uint64_t kMaxDocxXmlBytes = 32 * kMegabyte;
// Most bytes of a document's full text kept for preview (5 MiB).
inline constexpr std::size_t kMaxOriginalBytes = 5'242'880;
// Longest chunk, in characters.
inline constexpr std::size_t kChunkChars = 500;
// The category the update-package installer stores its knowledge under.
inline constexpr std::string_view kPackageKnowledgeCategory = "更新包";

// Returns the whole text of the file at `path`, read by the ending of the
// lower-cased path: ".html"/".htm" web page with tags stripped, ".xlsx"/".xls"
// workbook, ".docx" Word document, anything else UTF-8 with U+FFFD for each
// ill-formed sequence. Never trimmed; may be empty.
// Errors: IoError (file unreadable, not a regular file, too large),
// Unknown (workbook cannot be opened or a sheet read; document.xml cannot be
// read), ParseError (a .docx that is no ZIP archive).
Result<std::string> extract_file_text(std::string_view path);

// The same over bytes already in memory; `path` only chooses the kind (and
// the workbook format). Reads no file.
Result<std::string> extract_text_from_bytes(std::string_view bytes, std::string_view path);

// Returns the text runs of "word/document.xml" of the Word document at
// `path`, one line feed per paragraph end; the empty text when the archive
// has no such part or cannot open it.
Result<std::string> read_docx_text(std::string_view path);
// The same over the document's bytes.
Result<std::string> docx_text_from_bytes(std::string_view bytes);

// Returns the text of a document.xml by a scan (not a parse): the contents
// of every w:t run with the five predefined references decoded once, and a
// line feed for every "</w:p>".
std::string scan_docx_document_xml(std::string_view xml);

// Returns the failure of reading one knowledge file of an update package:
// ParseError "解析 {source} 失败：{failure's text form}".
AppError package_file_error(std::string_view source_name, AppError failure);

// Returns the bytes decoded as UTF-8, each maximal ill-formed subpart
// replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Returns the text cut at every "\n\n" into pieces, and every piece longer
// than `max_chars` characters into consecutive chunks of `max_chars`.
std::vector<std::string> chunk_text(std::string_view text, std::size_t max_chars = kChunkChars);

// Returns the source name of a manually imported file: the last component of
// the path ("/" and "\" both separate), or "导入文件" when that is empty.
std::string knowledge_source_name(std::string_view path);

// Stores `text` as passages of `source_name`: each non-blank chunk replaces
// the passage of the same source name with the same content hash and is
// written with a new id, version "手动导入", the category and the skill id
// (the empty text when none). With keep_full_text the text (cut to
// kMaxOriginalBytes at a line end) is also kept in knowledge_original.
// Returns the number of non-blank chunks. All writes happen inside one
// savepoint: a failing statement rolls everything back and is returned as
// DbError. The caller holds the DbState lock across the call.
Result<std::int64_t> import_knowledge_text(Database& db, std::string_view text, std::string_view category,
                                           std::string_view source_name, std::optional<std::string_view> skill_id,
                                           bool keep_full_text);

}  // namespace velmora
