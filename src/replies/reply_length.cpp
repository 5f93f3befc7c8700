/*
 * Builds the user message for a reply and works out how long that reply may be. A stored override
 * is parsed per main type, reply_length_cap merges it with the default, and reply_token_limit
 * turns the cap into a token budget. Unusable settings count as no override, so the default stays
 * in force.
 */
#include "replies/reply_length.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "db/settings.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora {

namespace {

// Shortest decimal form of a star value: 4 gives "4", 4.5 gives "4.5".
std::string stars_text(double stars) {
  char buf[64];
  // to_chars writes no terminator, so the string is cut at res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, stars);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string build_reply_user_prompt(std::optional<double> stars, std::string_view platform,
                                    std::string_view review_text) {
  std::string out;
  if (stars) {
    out += "顾客星级：";
    out += stars_text(*stars);
    out += " 星\n";
  }
  if (!platform.empty() && platform != "其他") {
    out += "平台：";
    out += platform;
    out += '\n';
  }
  out += "顾客评价原文：";
  out += review_text;
  out += '\n';
  out += "请按以上约束生成回复。";
  return out;
}

std::optional<std::uint64_t> parse_length_override(std::string_view setting, std::string_view main_type) {
  if (is_blank(setting)) return std::nullopt;
  // The parser would skip a byte-order mark; the setting is plain JSON.
  if (setting.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto doc = json_parse(setting);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* member = json_object_get(*doc, main_type);
  // Accepts 80, but not -1, 80.5 or the string "80".
  if (!member || !member->is_number_unsigned()) return std::nullopt;
  return member->get<std::uint64_t>();
}

std::optional<std::uint64_t> read_length_override(Database& db, std::string_view main_type) {
  auto setting = get_config(db, "length_overrides");
  if (!setting) return std::nullopt;
  return parse_length_override(*setting, main_type);
}

std::uint64_t reply_length_cap(std::string_view main_type, std::optional<std::uint64_t> length_override) {
  std::uint64_t cap = main_type == "差" ? 150 : main_type == "中" ? 100 : 60;
  // An override can only raise the cap: for 差, 200 gives 200, but 120 leaves 150.
  if (length_override && *length_override > cap) cap = *length_override;
  return cap;
}

std::int32_t reply_token_limit(std::uint64_t cap) {
  double limit = std::ceil(static_cast<double>(cap) * 2.5);
  // Tested before the cast, because converting a double outside the int32 range is undefined. A
  // cap of 150 gives 375.
  if (limit >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(limit);
}

}  // namespace velmora
