// Secrets at rest (the chat providers' API keys): each value is sealed with
// AES-256-GCM under one random 32-byte key that lives in a file of its own,
// mode 0600, inside a folder the caller names (the application-data folder).
// The file is made once, exclusively, on the first protect; it is never
// rewritten. A copy of the data without that file cannot be opened.
//
// Stored form: kProtectedMarker, then the base64 of nonce (12 bytes) ||
// ciphertext || tag (16 bytes). A stored value without the marker is a plain
// secret written before protection existed and is handed back unchanged.
//
// Thread-safe. Error messages never contain the secret.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmora {

// A string for a plain secret held in memory: its bytes are wiped
// (OPENSSL_cleanse) when it is destroyed, overwritten or moved from. Reads
// like a std::string; assigning replaces the old bytes only after wiping them.
class SecretString : public std::string {
 public:
  SecretString() = default;
  SecretString(const char* s) : std::string(s) {}
  SecretString(const std::string& s) : std::string(s) {}
  SecretString(std::string&& s) noexcept;
  SecretString(const SecretString& other) : std::string(other) {}
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  // Overwrites every byte of the buffer and empties the string.
  void wipe() noexcept;
};

// Overwrites every byte of a string's buffer (its capacity, not only its
// size) and empties it.
void wipe_string(std::string& s) noexcept;

// Marks a stored value as sealed.
inline constexpr std::string_view kProtectedMarker = "vlmk1:";
// File name of the key file inside the folder.
inline constexpr std::string_view kKeyFileName = "provider-keys.key";

// True when the stored value carries the marker.
bool is_protected_secret(std::string_view stored);

// Returns the sealed, stored form of a secret; creates the key file in
// key_dir when it does not exist yet. DbError when the file cannot be made
// or read.
Result<std::string> protect_secret(const std::filesystem::path& key_dir, std::string_view plain);

// Returns the plain secret of a stored value (unchanged when unmarked).
// DbError when a marked value cannot be opened with the folder's key file
// (no file, another file, a damaged value).
Result<std::string> unprotect_secret(const std::filesystem::path& key_dir, std::string_view stored);

// Returns the text with every occurrence of the secret replaced by mask,
// whether it appears as it is, JSON-escaped ("\/" for "/", any character
// as \uXXXX) or percent-encoded, in any mix of these. With
// text_may_end_inside_secret (a text cut short), a tail of the text that is
// the secret's first four or more bytes is masked too.
std::string redact_secret(std::string_view text, std::string_view secret, std::string_view mask,
                          bool text_may_end_inside_secret = false);

}  // namespace velmora
