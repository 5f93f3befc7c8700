/*
 * Wraps a failure to read a named knowledge file into one parse error, while the helpers for
 * decoding, chunking and naming hand their input back as owned strings.
 */
#include "services/knowledge.h"

namespace velmora {

Result<std::string> extract_file_text(std::string_view path) {
  (void)path;
  return fail(AppError::unknown("尚未实现"));
}

Result<std::string> extract_text_from_bytes(std::string_view bytes, std::string_view path) {
  (void)bytes;
  (void)path;
  return fail(AppError::unknown("尚未实现"));
}

Result<std::string> read_docx_text(std::string_view path) {
  (void)path;
  return fail(AppError::unknown("尚未实现"));
}

Result<std::string> docx_text_from_bytes(std::string_view bytes) {
  (void)bytes;
  return fail(AppError::unknown("尚未实现"));
}

// The result is a parse error whatever kind came in; the original failure lives on only as the
// text_form() at the end of the message, after the source name.
AppError package_file_error(std::string_view source_name, AppError failure) {
  return AppError::parse_error("解析 " + std::string(source_name) + " 失败：" + failure.text_form());
}

std::string decode_utf8_lossy(std::string_view bytes) { return std::string(bytes); }

std::vector<std::string> chunk_text(std::string_view text, std::size_t max_chars) {
  (void)max_chars;
  return {std::string(text)};
}

std::string knowledge_source_name(std::string_view path) { return std::string(path); }

Result<std::int64_t> import_knowledge_text(Database& db, std::string_view text, std::string_view category,
                                           std::string_view source_name, std::optional<std::string_view> skill_id,
                                           bool keep_full_text) {
  (void)db;
  (void)text;
  (void)category;
  (void)source_name;
  (void)skill_id;
  (void)keep_full_text;
  return fail(AppError::unknown("尚未实现"));
}

}  // namespace velmora
