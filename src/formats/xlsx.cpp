#include "formats/xlsx.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "formats/sheet_grid.h"
#include "formats/zip.h"
#include "util/text.h"

namespace velmora {
namespace {

using namespace sheet_grid;

constexpr double kDays1904Shift = 1462;  // serial of 1904-01-01 in the 1900 system

std::string_view local_name(std::string_view qname) {
  auto colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

std::string zip_error_text(const ZipError& e) {
  if (e.guard != ZipGuard::None) return zip_guard_text(e) + "，拒绝读取";
  switch (e.kind) {
    case ZipFailure::NotZip: return "文件不是有效的 xlsx 表格";
    case ZipFailure::Damaged: return "文件已损坏（" + e.detail + "）";
    case ZipFailure::Encrypted: return "文件有密码保护，请先去掉密码再导入";
    case ZipFailure::Unsupported: return "文件里有不支持的压缩方式";
    case ZipFailure::TooLarge: return "文件解压后太大，拒绝读取";
  }
  return "文件读不出来";
}

// ---- XML helpers over pugixml (workbook, relationships, styles) ----

pugi::xml_node child_local(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && local_name(n.name()) == name) return n;
  }
  return {};
}

pugi::xml_attribute attr_local(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (local_name(a.name()) == name) return a;
  }
  return {};
}

pugi::xml_node document_root(const pugi::xml_document& doc) {
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) return n;
  }
  return {};
}

bool parse_xml(pugi::xml_document& doc, const std::string& text) {
  return static_cast<bool>(doc.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_wconv_attribute,
                                           pugi::encoding_utf8));
}

// Resolves a relationship target against the folder of the part that owns
// it; absolute targets ("/xl/worksheets/sheet1.xml") start at the root.
std::string resolve_target(std::string_view base_dir, std::string_view target) {
  std::string joined;
  if (!target.empty() && target.front() == '/') {
    joined = std::string(target.substr(1));
  } else {
    joined = std::string(base_dir) + std::string(target);
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    std::string part = joined.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string folder_of(std::string_view part) {
  auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

std::string rels_of(std::string_view part) {
  auto slash = part.rfind('/');
  std::string dir = slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
  std::string file(slash == std::string_view::npos ? part : part.substr(slash + 1));
  return dir + "_rels/" + file + ".rels";
}

struct Relationship {
  std::string type;    // the last segment of the type URI ("worksheet", "sharedStrings", ...)
  std::string target;  // resolved part name
  bool external = false;
};

class Package {
 public:
  explicit Package(std::vector<ZipEntry> entries) {
    for (auto& e : entries) {
      if (!e.is_regular) continue;
      std::string name = e.name;
      if (!name.empty() && name.front() == '/') name.erase(0, 1);
      parts_.emplace(name, std::move(e.data));
    }
  }

  // The part of this exact name, else the only one that matches ignoring
  // ASCII case (some exporters disagree with their own relationships).
  const std::string* find(const std::string& name) const {
    if (auto it = parts_.find(name); it != parts_.end()) return &it->second;
    const std::string* found = nullptr;
    for (const auto& [n, data] : parts_) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(),
                                                [](char a, char b) { return ascii_lower(a) == ascii_lower(b); })) {
        if (found) return nullptr;
        found = &data;
      }
    }
    return found;
  }

  // Frees the parts' text once nothing points into it any more.
  void release() { std::unordered_map<std::string, std::string>().swap(parts_); }

  std::map<std::string, Relationship> relationships(std::string_view part) const {
    std::map<std::string, Relationship> out;
    const std::string* text = find(rels_of(part));
    if (!text) return out;
    pugi::xml_document doc;
    if (!parse_xml(doc, *text)) return out;
    const std::string base = folder_of(part);
    for (pugi::xml_node r = document_root(doc).first_child(); r; r = r.next_sibling()) {
      if (r.type() != pugi::node_element || local_name(r.name()) != "Relationship") continue;
      Relationship rel;
      std::string_view type = attr_local(r, "Type").value();
      auto slash = type.rfind('/');
      rel.type = std::string(slash == std::string_view::npos ? type : type.substr(slash + 1));
      rel.external = std::string_view(attr_local(r, "TargetMode").value()) == "External";
      rel.target = rel.external ? std::string(attr_local(r, "Target").value())
                                : resolve_target(base, attr_local(r, "Target").value());
      out.emplace(attr_local(r, "Id").value(), std::move(rel));
    }
    return out;
  }

 private:
  std::unordered_map<std::string, std::string> parts_;
};

// ---- number formats ----

bool builtin_date_format(unsigned id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// A custom format marks dates when its first section holds a date or time
// token (y m d h s, or the era/year letters e g b of CJK formats) outside
// quoted text, brackets ([Red], [$-804]) and escaped characters.
bool custom_date_format(std::string_view code) {
  std::string plain;
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is literal, a padding or a fill
    } else if (c == '[') {
      auto close = code.find(']', i);
      if (close == std::string_view::npos) break;
      std::string_view inner = code.substr(i + 1, close - i - 1);
      // Elapsed time: [h], [mm], [ss].
      if (!inner.empty() && std::all_of(inner.begin(), inner.end(), [](char x) {
            char l = ascii_lower(x);
            return l == 'h' || l == 'm' || l == 's';
          })) {
        plain += 'h';
      }
      i = close;
    } else if (c == ';') {
      break;
    } else {
      plain += ascii_lower(c);
    }
  }
  for (std::size_t at; (at = plain.find("general")) != std::string::npos;) plain.erase(at, 7);
  return plain.find_first_of("ymdhseb") != std::string::npos || plain.find("g") != std::string::npos;
}

struct Styles {
  std::vector<bool> date_xf;  // by cell style index (s attribute)
  bool is_date(std::uint32_t s) const { return s < date_xf.size() && date_xf[s]; }
};

Styles read_styles(const std::string* text) {
  Styles styles;
  if (!text) return styles;
  pugi::xml_document doc;
  if (!parse_xml(doc, *text)) return styles;
  pugi::xml_node root = document_root(doc);
  std::unordered_map<unsigned, bool> custom;
  if (pugi::xml_node fmts = child_local(root, "numFmts")) {
    for (pugi::xml_node f = fmts.first_child(); f; f = f.next_sibling()) {
      if (f.type() != pugi::node_element || local_name(f.name()) != "numFmt") continue;
      custom[attr_local(f, "numFmtId").as_uint()] = custom_date_format(attr_local(f, "formatCode").value());
    }
  }
  if (pugi::xml_node xfs = child_local(root, "cellXfs")) {
    for (pugi::xml_node xf = xfs.first_child(); xf; xf = xf.next_sibling()) {
      if (xf.type() != pugi::node_element || local_name(xf.name()) != "xf") continue;
      unsigned id = attr_local(xf, "numFmtId").as_uint();
      auto it = custom.find(id);
      styles.date_xf.push_back(it != custom.end() ? it->second : builtin_date_format(id));
    }
  }
  return styles;
}

// ---- the scanner of sheets and shared strings ----

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Appends raw XML text with its line ends read as XML reads them: "\r\n"
// and a lone "\r" are "\n" (a "&#13;" reference stays a carriage return).
void append_line_ends_normalized(std::string& out, std::string_view text) {
  for (;;) {
    std::size_t cr = text.find('\r');
    if (cr == std::string_view::npos) {
      out.append(text);
      return;
    }
    out.append(text.substr(0, cr));
    out += '\n';
    text.remove_prefix(cr + 1);
    if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  }
}

// Appends XML character data with its entity and character references
// decoded; an unknown entity is kept as written.
void append_decoded(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      append_line_ends_normalized(out, text.substr(i));
      return;
    }
    append_line_ends_normalized(out, text.substr(i, amp - i));
    std::size_t semi = text.find(';', amp);
    if (semi == std::string_view::npos || semi - amp > 12) {
      out += '&';
      i = amp + 1;
      continue;
    }
    std::string_view ent = text.substr(amp + 1, semi - amp - 1);
    if (ent == "amp") {
      out += '&';
    } else if (ent == "lt") {
      out += '<';
    } else if (ent == "gt") {
      out += '>';
    } else if (ent == "quot") {
      out += '"';
    } else if (ent == "apos") {
      out += '\'';
    } else if (ent.size() >= 2 && ent[0] == '#') {
      std::uint32_t cp = 0;
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      std::string_view digits = ent.substr(hex ? 2 : 1);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        out.append(text.substr(amp, semi - amp + 1));
      } else {
        append_utf8(out, cp);
      }
    } else {
      out.append(text.substr(amp, semi - amp + 1));
    }
    i = semi + 1;
  }
}

// Decodes "_xHHHH_" escapes that Excel writes for control characters.
void decode_ooxml_escapes(std::string& s) {
  if (s.find("_x") == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      std::uint32_t cp = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 2, s.data() + i + 6, cp, 16);
      if (ec == std::errc() && p == s.data() + i + 6) {
        append_utf8(out, cp);
        i += 6;
        continue;
      }
    }
    out += s[i];
  }
  s = std::move(out);
}

// Parses a cell reference ("B12", "$B$12"); both zero-based.
bool parse_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  std::size_t i = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  std::uint64_t c = 0;
  std::size_t letters = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    c = c * 26 + static_cast<std::uint64_t>(ascii_lower(ref[i]) - 'a' + 1);
    ++i;
    if (++letters > 3) return false;
  }
  if (i < ref.size() && ref[i] == '$') ++i;
  std::uint64_t r = 0;
  std::size_t digits = 0;
  while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
    r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    ++i;
    if (++digits > 7) return false;
  }
  if (i != ref.size() || letters == 0 || digits == 0 || r == 0 || c > 16384 || r > 1048576) return false;
  row = static_cast<std::uint32_t>(r - 1);
  col = static_cast<std::uint32_t>(c - 1);
  return true;
}

bool parse_row_number(std::string_view text, std::uint32_t& row) {
  std::uint64_t r = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), r);
  if (ec != std::errc() || p != text.data() + text.size() || r == 0 || r > 1048576) return false;
  row = static_cast<std::uint32_t>(r - 1);
  return true;
}

std::optional<double> parse_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

struct Tag {
  std::string_view name;   // local name
  std::string_view attrs;  // the raw attribute text
  bool closing = false;
  bool self_closing = false;
};

// Finds an attribute by local name in raw attribute text; values are
// returned raw (entity references are not expected in the attributes read).
std::string_view find_attr(std::string_view attrs, std::string_view name) {
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (attrs[i] == ' ' || attrs[i] == '\t' || attrs[i] == '\n' || attrs[i] == '\r')) ++i;
    std::size_t name_start = i;
    while (i < attrs.size() && attrs[i] != '=' && attrs[i] != ' ' && attrs[i] != '\t' && attrs[i] != '\n' &&
           attrs[i] != '\r')
      ++i;
    std::string_view qname = attrs.substr(name_start, i - name_start);
    while (i < attrs.size() && attrs[i] != '=') ++i;
    if (i >= attrs.size()) return {};
    ++i;
    while (i < attrs.size() && (attrs[i] == ' ' || attrs[i] == '\t' || attrs[i] == '\n' || attrs[i] == '\r')) ++i;
    if (i >= attrs.size() || (attrs[i] != '"' && attrs[i] != '\'')) return {};
    char quote = attrs[i++];
    std::size_t end = attrs.find(quote, i);
    if (end == std::string_view::npos) return {};
    if (local_name(qname) == name) return attrs.substr(i, end - i);
    i = end + 1;
  }
  return {};
}

// The tag machinery under the sheet scanner and the shared-string reader:
// one pass over the XML text, no tree. Element names may carry any
// namespace prefix; errors are the sheet's texts, which the shared-string
// reader replaces with its own.
class XmlScanner {
 public:
  explicit XmlScanner(std::string_view xml) : xml_(xml) {}

 protected:
  static std::string incomplete() { return "工作表 XML 不完整"; }

  // Reads the next element tag into `t`, passing over character data,
  // comments, declarations, processing instructions and CDATA sections;
  // false at the end of the text.
  std::expected<bool, std::string> next_element(Tag& t) {
    for (;;) {
      std::size_t lt = xml_.find('<', pos_);
      if (lt == std::string_view::npos) return false;
      pos_ = lt;
      auto tag = next_tag();
      if (!tag) return std::unexpected(std::move(tag.error()));
      if (tag->has_value()) {
        t = **tag;
        return true;
      }
    }
  }

  // The same inside an element, where the end of the text means it was cut
  // short.
  std::expected<void, std::string> inner_element(Tag& t) {
    auto more = next_element(t);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(incomplete());
    return {};
  }

  // Character data from pos_ up to the next element tag, CDATA included.
  std::expected<void, std::string> read_text(std::string& out) {
    for (;;) {
      std::size_t lt = xml_.find('<', pos_);
      if (lt == std::string_view::npos) return std::unexpected(incomplete());
      append_decoded(out, xml_.substr(pos_, lt - pos_));
      pos_ = lt;
      std::string_view rest = xml_.substr(pos_);
      if (rest.starts_with("<![CDATA[")) {
        std::size_t end = xml_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return std::unexpected(incomplete());
        append_line_ends_normalized(out, xml_.substr(pos_ + 9, end - pos_ - 9));
        pos_ = end + 3;
        continue;
      }
      if (rest.starts_with("<!--")) {
        std::size_t end = xml_.find("-->", pos_ + 4);
        if (end == std::string_view::npos) return std::unexpected(incomplete());
        pos_ = end + 3;
        continue;
      }
      return {};
    }
  }

  // Skips to the end of an element whose start tag was just read.
  std::expected<void, std::string> skip_element(std::string_view name) {
    int depth = 1;
    Tag t;
    while (depth > 0) {
      if (auto r = inner_element(t); !r) return r;
      if (t.name != name || t.self_closing) continue;
      depth += t.closing ? -1 : 1;
    }
    return {};
  }

  // The text of a string item (<si>, <is>) whose start tag was just read,
  // through its end tag: plain <t>, or the <t> of every rich run <r>
  // joined; phonetic runs <rPh>, their properties and run properties are
  // not text of the cell.
  std::expected<void, std::string> read_string_item(std::string_view name, std::string& out) {
    Tag t;
    for (;;) {
      if (auto r = inner_element(t); !r) return r;
      if (t.closing) {
        if (t.name == name) return {};
        continue;
      }
      if (t.self_closing) continue;
      if (t.name == "t") {
        if (auto r = read_text(out); !r) return r;
      } else if (t.name == "rPh" || t.name == "phoneticPr" || t.name == "rPr") {
        if (auto r = skip_element(t.name); !r) return r;
      }
    }
  }

  std::string_view xml_;
  std::size_t pos_ = 0;

 private:
  // Reads the tag at pos_ ('<'); nullopt for markup that is not an element.
  std::expected<std::optional<Tag>, std::string> next_tag() {
    std::string_view rest = xml_.substr(pos_);
    if (rest.starts_with("<!--")) {
      std::size_t end = xml_.find("-->", pos_ + 4);
      if (end == std::string_view::npos) return std::unexpected(incomplete());
      pos_ = end + 3;
      return std::optional<Tag>{};
    }
    if (rest.starts_with("<![CDATA[")) {
      std::size_t end = xml_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return std::unexpected(incomplete());
      pos_ = end + 3;
      return std::optional<Tag>{};
    }
    if (rest.starts_with("<?") || rest.starts_with("<!")) {
      std::size_t end = xml_.find('>', pos_);
      if (end == std::string_view::npos) return std::unexpected(incomplete());
      pos_ = end + 1;
      return std::optional<Tag>{};
    }
    // Find the end of the tag, skipping '>' inside quoted attribute values.
    std::size_t i = pos_ + 1;
    char quote = 0;
    for (; i < xml_.size(); ++i) {
      char c = xml_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= xml_.size()) return std::unexpected(incomplete());
    std::string_view inside = xml_.substr(pos_ + 1, i - pos_ - 1);
    pos_ = i + 1;
    Tag t;
    if (!inside.empty() && inside.front() == '/') {
      t.closing = true;
      inside.remove_prefix(1);
    }
    if (!inside.empty() && inside.back() == '/') {
      t.self_closing = true;
      inside.remove_suffix(1);
    }
    std::size_t name_end = 0;
    while (name_end < inside.size() && inside[name_end] != ' ' && inside[name_end] != '\t' &&
           inside[name_end] != '\n' && inside[name_end] != '\r')
      ++name_end;
    if (name_end == 0) return std::unexpected(std::string("工作表 XML 有错"));
    t.name = local_name(inside.substr(0, name_end));
    t.attrs = inside.substr(name_end);
    return std::optional<Tag>{t};
  }
};

// The shared-string table, in order: one string per <si>. Read with the
// scanner rather than a tree, since on exported sheets it is about as large
// as the sheet itself.
class SharedStringReader : XmlScanner {
 public:
  using XmlScanner::XmlScanner;

  std::expected<TextTable, std::string> run() {
    const std::string corrupt = "共享字符串表已损坏";
    TextTable out;
    std::string_view root;
    bool closed = false;
    Tag t;
    for (;;) {
      auto more = next_element(t);
      if (!more) return std::unexpected(corrupt);
      if (!*more) break;
      if (root.empty()) {
        if (t.closing) return std::unexpected(corrupt);
        root = t.name;
        closed = t.self_closing;
        // The smallest item, "<si/>", takes five bytes: the declared count
        // is not trusted beyond that. Without one, an item with a short
        // text ("<si><t>…</t></si>") takes about twenty.
        std::uint64_t count = xml_.size() / 20;
        std::string_view declared = find_attr(t.attrs, "uniqueCount");
        (void)std::from_chars(declared.data(), declared.data() + declared.size(), count);
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, xml_.size() / 5)));
        continue;
      }
      if (closed) continue;
      if (t.closing) {
        closed = t.name == root;
        continue;
      }
      if (t.name != "si") continue;
      std::string s;
      if (!t.self_closing) {
        if (auto r = read_string_item("si", s); !r) return std::unexpected(corrupt);
      }
      decode_ooxml_escapes(s);
      out.push_back(std::make_shared<const std::string>(std::move(s)));
    }
    // No root element, or one cut short.
    if (!closed) return std::unexpected(corrupt);
    return out;
  }
};

std::expected<TextTable, std::string> read_shared_strings(const std::string* text) {
  if (!text) return TextTable{};
  return SharedStringReader(*text).run();
}

// Sheets are the bulk of a workbook. Only what a grid needs is understood:
// <sheetData>, <row r>, <c r t s>, <v>, <is> with its <t>/<r>/<rPh>, <f>.
class SheetScanner : XmlScanner {
 public:
  // `texts` starts with the shared-string table (`shared_count` items); the
  // cells' own texts are added to it. `text_left` is what the workbook's
  // cells may still show.
  SheetScanner(std::string_view xml, TextTable& texts, std::size_t shared_count, const Styles& styles, bool date1904,
               std::uint64_t cell_budget, std::uint64_t& text_left)
      : XmlScanner(xml),
        texts_(texts),
        shared_count_(shared_count),
        styles_(styles),
        date1904_(date1904),
        budget_(cell_budget),
        text_left_(text_left) {}

  std::expected<SheetCells, std::string> run() {
    // A cell takes at least about 30 bytes of XML; reserving from the
    // text's size (which is real, already unpacked) avoids regrowing.
    cells_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(budget_, xml_.size() / 32)));
    bool in_sheet_data = false;
    bool saw_sheet_data = false;
    std::uint32_t row = 0;
    bool row_started = false;
    std::uint32_t next_col = 0;
    Tag t;
    for (;;) {
      auto more = next_element(t);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (t.name == "sheetData") {
        if (t.closing) {
          in_sheet_data = false;
        } else if (!t.self_closing) {
          in_sheet_data = true;
          saw_sheet_data = true;
        } else {
          saw_sheet_data = true;
        }
        continue;
      }
      if (!in_sheet_data || t.closing) continue;
      if (t.name == "row") {
        std::string_view r = find_attr(t.attrs, "r");
        std::uint32_t number = 0;
        if (!r.empty()) {
          if (!parse_row_number(r, number)) return std::unexpected(std::string("行号不对：") + std::string(r));
          row = number;
        } else if (row_started) {
          ++row;
        }
        row_started = true;
        next_col = 0;
        continue;
      }
      if (t.name == "c") {
        std::uint32_t crow = row;
        std::uint32_t ccol = next_col;
        std::string_view ref = find_attr(t.attrs, "r");
        if (!ref.empty()) {
          if (!parse_ref(ref, crow, ccol)) return std::unexpected(std::string("单元格位置不对：") + std::string(ref));
          row = crow;
        }
        row_started = true;
        next_col = ccol + 1;
        SparseCell cell;
        auto read = read_cell(t, cell);
        if (!read) return std::unexpected(std::move(read.error()));
        if (cell.kind != Cell::Kind::Empty) {
          if (cells_.size() >= budget_) return std::unexpected(std::string("单元格太多，拒绝读取"));
          if (cell.text != UINT32_MAX && !charge_text(text_left_, texts_[cell.text]->size()))
            return std::unexpected(kTooMuchText);
          cell.row = crow;
          cell.col = ccol;
          cells_.push_back(cell);
        }
        continue;
      }
    }
    // A sheet cut short between two rows would otherwise read as a shorter
    // sheet: its data must be closed.
    if (in_sheet_data || (!saw_sheet_data && !cells_.empty())) return std::unexpected(incomplete());
    return SheetCells{std::move(cells_)};
  }

 private:
  // Reads a cell whose start tag was just read, through its end tag.
  std::expected<void, std::string> read_cell(const Tag& start, SparseCell& cell) {
    std::string_view type = find_attr(start.attrs, "t");
    std::string_view style = find_attr(start.attrs, "s");
    bool has_v = false;
    bool has_is = false;
    value_.clear();
    inline_.clear();
    if (!start.self_closing) {
      Tag t;
      for (;;) {
        if (auto r = inner_element(t); !r) return r;
        if (t.closing) {
          if (t.name == "c") break;
          continue;
        }
        if (t.self_closing) {
          if (t.name == "v") has_v = true;
          if (t.name == "is") has_is = true;
          continue;
        }
        if (t.name == "v") {
          has_v = true;
          if (auto r = read_text(value_); !r) return r;
        } else if (t.name == "is") {
          has_is = true;
          if (auto r = read_string_item("is", inline_); !r) return r;
        } else {
          if (auto r = skip_element(t.name); !r) return r;  // <f>, <extLst> and the like
        }
      }
    }

    if (type == "inlineStr" || (has_is && !has_v)) {
      if (!has_is) return {};
      cell.kind = Cell::Kind::String;
      decode_ooxml_escapes(inline_);
      own_text(cell, inline_);
      return {};
    }
    if (!has_v) return {};  // a styled cell without a value
    if (type == "s") {
      auto index = parse_number(value_);
      if (!index || *index < 0 || *index >= static_cast<double>(shared_count_) || *index != std::floor(*index)) {
        return std::unexpected(std::string("共享字符串编号不对：") + value_.substr(0, 20));
      }
      cell.kind = Cell::Kind::String;
      cell.text = static_cast<std::uint32_t>(*index);
      return {};
    }
    if (type == "str") {
      cell.kind = Cell::Kind::String;
      decode_ooxml_escapes(value_);
      own_text(cell, value_);
      return {};
    }
    if (type == "b") {
      auto v = parse_number(value_);
      if (!v) {
        if (value_ == "true" || value_ == "TRUE")
          v = 1;
        else if (value_ == "false" || value_ == "FALSE")
          v = 0;
        else
          return std::unexpected(std::string("布尔单元格的值不对：") + value_.substr(0, 20));
      }
      cell.kind = Cell::Kind::Bool;
      cell.number = *v != 0 ? 1 : 0;
      return {};
    }
    if (type == "e") {
      cell.kind = Cell::Kind::Error;
      own_text(cell, value_);
      return {};
    }
    if (type == "d") {
      std::string_view v = value_;
      while (!v.empty() && (v.front() == ' ' || v.front() == '\n')) v.remove_prefix(1);
      if (v.empty()) return {};
      cell.kind = (v.front() == 'P' || v.starts_with("-P")) ? Cell::Kind::DurationIso : Cell::Kind::DateTimeIso;
      own_text(cell, v);
      return {};
    }
    // "n" or absent: a number, a date when its style says so.
    auto v = parse_number(value_);
    if (!v) {
      if (value_.find_first_not_of(" \t\r\n") == std::string::npos) return {};
      return std::unexpected(std::string("数字单元格的值不对：") + value_.substr(0, 20));
    }
    std::uint32_t s = 0;
    if (!style.empty()) {
      auto [p, ec] = std::from_chars(style.data(), style.data() + style.size(), s);
      if (ec != std::errc()) s = 0;
    }
    if (!style.empty() && styles_.is_date(s)) {
      cell.kind = Cell::Kind::DateTime;
      cell.number = date1904_ ? *v + kDays1904Shift : *v;
    } else {
      cell.kind = Cell::Kind::Float;
      cell.number = *v;
    }
    return {};
  }

  void own_text(SparseCell& cell, std::string_view text) {
    cell.text = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(std::make_shared<const std::string>(text));
  }

  TextTable& texts_;
  std::size_t shared_count_;
  const Styles& styles_;
  bool date1904_;
  std::uint64_t budget_;
  std::uint64_t& text_left_;
  std::vector<SparseCell> cells_;
  std::string value_;
  std::string inline_;
};

}  // namespace

std::expected<std::vector<NamedSheet>, std::string> read_xlsx(std::string_view bytes) {
  auto wanted = [](std::string_view name) { return ends_with_ci(name, ".xml") || ends_with_ci(name, ".rels"); };
  auto entries = read_zip(bytes, ZipLimits{}, wanted);
  if (!entries) return std::unexpected(zip_error_text(entries.error()));
  Package pkg(std::move(*entries));

  std::string workbook_part = "xl/workbook.xml";
  for (const auto& [id, rel] : pkg.relationships("")) {
    if (rel.type == "officeDocument" && !rel.external) {
      workbook_part = rel.target;
      break;
    }
  }
  const std::string* workbook_xml = pkg.find(workbook_part);
  if (!workbook_xml) return std::unexpected(std::string("文件不是 Excel 表格（缺少工作簿）"));
  pugi::xml_document wb;
  if (!parse_xml(wb, *workbook_xml)) return std::unexpected(std::string("工作簿 XML 已损坏"));
  pugi::xml_node wb_root = document_root(wb);
  bool date1904 = false;
  if (pugi::xml_node pr = child_local(wb_root, "workbookPr")) {
    std::string_view v = attr_local(pr, "date1904").value();
    date1904 = v == "1" || v == "true";
  }
  auto rels = pkg.relationships(workbook_part);
  const std::string base = folder_of(workbook_part);
  std::string shared_part = base + "sharedStrings.xml";
  std::string styles_part = base + "styles.xml";
  for (const auto& [id, rel] : rels) {
    if (rel.type == "sharedStrings") shared_part = rel.target;
    if (rel.type == "styles") styles_part = rel.target;
  }
  auto shared = read_shared_strings(pkg.find(shared_part));
  if (!shared) return std::unexpected(std::move(shared.error()));
  TextTable texts = std::move(*shared);
  const std::size_t shared_count = texts.size();
  Styles styles = read_styles(pkg.find(styles_part));

  // Every sheet is scanned (and its extent charged to the cell budget)
  // before any is laid out, so that the unpacked XML is gone before the
  // grids take their memory.
  std::vector<NamedSheet> out;
  std::vector<std::optional<SheetCells>> scanned;
  std::uint64_t cells_left = kMaxWorkbookCells;
  std::uint64_t text_left = kMaxWorkbookTextBytes;
  pugi::xml_node sheets = child_local(wb_root, "sheets");
  for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
    if (s.type() != pugi::node_element || local_name(s.name()) != "sheet") continue;
    NamedSheet named;
    named.name = attr_local(s, "name").value();
    std::string_view rid = attr_local(s, "id").value();
    auto rel = rels.find(std::string(rid));
    if (rel == rels.end()) {
      named.grid = std::unexpected(std::string("找不到工作表的内容"));
    } else if (rel->second.type != "worksheet") {
      named.grid = SheetGrid{named.name, 0, 0, {}};  // a chart or dialog sheet holds no cells
    } else if (const std::string* xml = pkg.find(rel->second.target); xml == nullptr) {
      named.grid = std::unexpected(std::string("找不到工作表的内容"));
    } else {
      SheetScanner scanner(*xml, texts, shared_count, styles, date1904, cells_left, text_left);
      auto cells = scanner.run();
      if (!cells) {
        named.grid = std::unexpected(std::move(cells.error()));
      } else if (Extent e = extent_of(cells->cells); e.charged_cells() > cells_left) {
        named.grid = std::unexpected(kTooManyCells);
      } else {
        cells_left -= e.charged_cells();
        scanned.resize(out.size() + 1);
        scanned.back().emplace(std::move(*cells));
      }
    }
    out.push_back(std::move(named));
  }
  // The unpacked XML is no longer needed: its memory goes back to the
  // allocator before the grids take theirs.
  pkg.release();
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    if (!scanned[i]) continue;
    out[i].grid = lay_out(out[i].name, *scanned[i], extent_of(scanned[i]->cells), texts);
    scanned[i].reset();
  }
  return out;
}

}  // namespace velmora
