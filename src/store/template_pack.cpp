/*
 * Turns the bytes of a pack file into templates and writes them to the store. The bytes pass
 * through open_pack to JSON text, from which read_pack and read_template build the typed records.
 * The first fault ends the reading and travels up as plain text, which read_template_pack wraps in
 * an AppError. The database is touched once the whole pack has parsed: import_template_pack then
 * hands the templates, in pack order, to one HeadOfficeTemplateWriter.
 */
#include "store/template_pack.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "core/record_fields.h"
#include "core/sealed_pack.h"
#include "formats/outside_file.h"
#include "store/template_store.h"
#include "util/json.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora {

namespace {

using ReadError = std::unexpected<std::string>;

// is_number_integer is also true for unsigned values, so the unsigned test has to come first.
// 4294967295 passes, 4294967296 fails the range check, a signed -1 reaches the second test, and
// 1.5 or a string ends as a type mismatch.
std::expected<std::uint32_t, std::string> read_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(u);
    return ReadError("invalid value: integer `" + std::to_string(u) + "`, expected u32");
  }
  if (v.is_number_integer())
    return ReadError("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected u32");
  return ReadError(json_type_mismatch(v, "u32"));
}

std::expected<HqTplIn, std::string> read_template(const Json& v) {
  // The indexes used below are positions in this list of names; reordering the list changes which
  // member each call reads.
  auto fields = RecordFields::open(v, "struct HqTplIn", {"id", "kind", "value"}, 1);
  if (!fields) return ReadError(fields.error());
  HqTplIn t;
  auto id = fields->text(0);
  if (!id) return ReadError(id.error());
  auto kind = fields->text_or_empty(1);
  if (!kind) return ReadError(kind.error());
  auto value = fields->text_or_empty(2);
  if (!value) return ReadError(value.error());
  t.id = std::move(*id);
  t.kind = std::move(*kind);
  t.value = std::move(*value);
  return t;
}

std::expected<HqTplPack, std::string> read_pack(const Json& v) {
  auto fields = RecordFields::open(v, "struct HqTplPack", {"schema_version", "pkg_type", "templates"}, 3);
  if (!fields) return ReadError(fields.error());
  HqTplPack pack;
  // An absent version leaves the default 0 in place.
  if (const Json* sv = fields->get(0)) {
    auto n = read_u32(*sv);
    if (!n) return ReadError(n.error());
    pack.schema_version = *n;
  }
  auto pkg_type = fields->text_or_empty(1);
  if (!pkg_type) return ReadError(pkg_type.error());
  pack.pkg_type = std::move(*pkg_type);
  // The list itself is required, but it may be empty: [] gives a pack without templates.
  const Json* list = fields->get(2);
  if (!list) return ReadError("missing field `templates`");
  if (!list->is_array()) return ReadError(json_type_mismatch(*list, "a sequence"));
  pack.templates.reserve(list->size());
  for (const auto& item : *list) {
    // One unreadable template refuses the whole pack, so an import never starts from part of a
    // document.
    auto t = read_template(item);
    if (!t) return ReadError(t.error());
    pack.templates.push_back(std::move(*t));
  }
  return pack;
}

}  // namespace

std::expected<HqTplPack, std::string> parse_template_pack(std::string_view document) {
  // The JSON library would skip a leading byte-order mark; a pack must not have one.
  if (document.starts_with("\xEF\xBB\xBF")) return ReadError("expected value at line 1 column 1");
  auto doc = json_parse_record(document);
  if (!doc) return ReadError(doc.error());
  return read_pack(*doc);
}

Result<HqTplPack> read_template_pack(std::span<const unsigned char> file_bytes) {
  auto plain = open_pack(file_bytes);
  if (!plain) return fail(AppError::make(ErrorCode::BadSignature, std::string(pack_error_text(plain.error())), false));
  // The view borrows the buffer of `plain`, which must outlive the parsing; the pack that comes
  // back holds its own strings.
  std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto pack = parse_template_pack(text);
  if (!pack) return fail(AppError::parse_error("话术包内容解析失败：" + pack.error()));
  return std::move(*pack);
}

Result<TemplatePackImportResult> import_template_pack(DbState& state, const std::string& file_path) {
  auto bytes = read_outside_file(file_path, kTemplatePackFile);
  if (!bytes) return fail(AppError::io_error("读取文件失败（" + file_path + "）：" + bytes.error().reason_with_code()));
  ASSIGN_OR_RETURN(auto pack, read_template_pack(pack_bytes_of(*bytes)));
  bytes->clear();

  TemplatePackImportResult result;
  auto db = state.lock();
  // Declared after `db`, so the prepared statement is destroyed before the lock is released.
  ASSIGN_OR_RETURN(auto writer, HeadOfficeTemplateWriter::open(*db));
  for (const auto& t : pack.templates) {
    std::string_view id = trim_ws(t.id);
    // A template with a blank id is passed over and gets no name, so the count can be lower than
    // the number of templates in the pack.
    if (id.empty()) continue;
    RETURN_IF_ERROR(writer.write(id, t.kind, t.value, unix_now()));
    // The row is stored under the trimmed id, but the name keeps the pack's spelling: kind "k"
    // with id " a1 " is stored as "a1" and reported as "k: a1 ".
    result.names.push_back(t.kind + ":" + t.id);
  }
  return result;
}

std::string template_pack_result_json(const TemplatePackImportResult& result) {
  std::string out = "{\"count\":" + std::to_string(result.names.size()) + ",\"names\":[";
  for (std::size_t i = 0; i < result.names.size(); ++i) {
    // The comma goes before each name but the first, so an empty result gives
    // {"count":0,"names":[]}.
    if (i) out += ',';
    json_write_string(out, result.names[i]);
  }
  out += "]}";
  return out;
}

}  // namespace velmora
