/*
 * Turns API keys between their plain, sealed and masked forms. Sealing a key and opening a sealed
 * one both start from the folder of the open database file, so a sealed value is tied to the
 * folder its database lies in. Masking is pure text work and needs no database.
 */
#include "chat/provider_keys.h"

#include <sqlite3.h>

#include <utility>
#include <vector>

#include "util/key_protection.h"
#include "util/text.h"

namespace velmora {

Result<std::filesystem::path> provider_key_dir(Database& db) {
  const char* file = sqlite3_db_filename(db.raw(), "main");
  if (!file || !*file) return fail(AppError::db_error("找不到保存钥匙的数据目录：数据库没有对应的文件"));
  return std::filesystem::path(file).parent_path();
}

Result<std::string> open_stored_key(Database& db, std::string_view stored) {
  // An unsealed value returns before the folder lookup, so it opens even for a database without a
  // file.
  if (!is_protected_secret(stored)) return std::string(stored);
  ASSIGN_OR_RETURN(auto dir, provider_key_dir(db));
  return unprotect_secret(dir, stored);
}

Result<std::optional<std::string>> protect_api_key(Database& db, const std::optional<std::string>& plain) {
  if (!plain) return std::optional<std::string>{};
  ASSIGN_OR_RETURN(auto dir, provider_key_dir(db));
  ASSIGN_OR_RETURN(auto sealed, protect_secret(dir, *plain));
  return std::optional<std::string>(std::move(sealed));
}

std::string mask_api_key(std::string_view key) {
  std::vector<char32_t> chars = collect_chars(key);
  // Nine characters is the shortest length that shows any of the key: "abcdefghi" becomes
  // "abc****fghi".
  if (chars.size() <= 8) return std::string(chars.size(), '*');
  std::vector<char32_t> head(chars.begin(), chars.begin() + 3);
  std::vector<char32_t> tail(chars.end() - 4, chars.end());
  return encode_utf8(head) + "****" + encode_utf8(tail);
}

}  // namespace velmora
