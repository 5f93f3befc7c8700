// Head-office template packs: a JSON document, sealed or plain, whose
// templates are written into store_templates as head-office templates
// (locked 1). This system only reads packs; head office makes them.
//
// The readers are pure and may run on any thread; the import locks DbState
// only after the file has been read and parsed.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/error.h"

namespace velmora {

// One template of a pack; kind and value are empty when the pack leaves them off.
struct HqTplIn {
  std::string id;
  std::string kind;
  std::string value;
};

// The pack document.
struct HqTplPack {
  std::uint32_t schema_version = 0;
  std::string pkg_type;
  std::vector<HqTplIn> templates;
};

// Returns the pack read from its JSON text, or the reader's description of
// the fault. The text must be the document alone: no byte-order mark, only
// JSON white space around it, no object with a member twice.
std::expected<HqTplPack, std::string> parse_template_pack(std::string_view document);

// Returns the pack in a file's bytes, sealed or plain: BadSignature with the
// seal's own text when a sealed pack does not open, ParseError
// "话术包内容解析失败：…" when the document cannot be read.
Result<HqTplPack> read_template_pack(std::span<const unsigned char> file_bytes);

// What an import wrote: for each template written, in pack order, its kind
// as in the pack, ":", and its id as in the pack.
struct TemplatePackImportResult {
  std::vector<std::string> names;
};

// Reads the pack at file_path and writes its templates as head-office ones.
Result<TemplatePackImportResult> import_template_pack(DbState& state, const std::string& file_path);

// Returns {"count":…,"names":[…]}.
std::string template_pack_result_json(const TemplatePackImportResult& result);

}  // namespace velmora
