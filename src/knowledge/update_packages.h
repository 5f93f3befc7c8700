// Update packages: verification and installation.
//
// A package is a file, sealed (core/sealed_pack.h) or plain, whose content is a
// ZIP archive with "manifest.json" (version, lowest program version and an
// Ed25519 signature), knowledge documents under "knowledge/", data under
// "benchmark/" (both covered by the signature) and skill files directly in
// "skills/". Verification runs on bytes in memory and writes nothing: open,
// manifest, version gate, then the signature over the SHA-256 of the signed
// text ("<name>\n<sha256 hex>\n" per signed entry, names sorted by bytes).
//
// Packages are hostile input until verified: every entry name must be
// normal (no empty, "." or ".." part, no leading "/", no drive prefix), the
// archive's entry count, sizes and compression ratio are capped before
// anything is written, only "manifest.json", signed entries and skill files
// are ever written (by our own code, as new regular files below the import
// folder), and the import folder is removed whatever the outcome.
//
// Threading: verification is pure and may run on any thread. import_package
// runs on the main thread; it locks DbState from its knowledge snapshot to
// its last settings write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/error.h"
#include "core/sealed_pack.h"
#include "db/connection.h"
#include "formats/outside_file.h"
#include "formats/zip.h"
#include "util/json.h"

namespace velmora {

// Largest package file accepted (512 MiB).
inline constexpr std::uint64_t kMaxPackageBytes = kPackageFile.max_bytes;

// Returns the caps the package archive is read under.
ZipLimits package_zip_limits();

// The keys a package is checked with: the sealed-pack key and the base64
// text of the Ed25519 verifying key.
struct PackageKeys {
  PackKey pack_key;
  std::string_view update_pubkey_b64;
};

// Returns the keys of this build.
PackageKeys build_package_keys();

// The three members of "manifest.json".
struct PackageManifest {
  std::string version;
  std::string applies_to_min_app;
  std::string signature;
};

// Returns the manifest read from its JSON text, or ParseError
// "manifest.json 格式不对：" with the reader's reason.
Result<PackageManifest> parse_package_manifest(std::string_view text);

// True when a package that needs `applies_to_min_app` runs on this program
// (a byte-wise text comparison with the program version, not a numeric one).
bool package_runs_on_this_app(std::string_view applies_to_min_app);

// Returns the entry name with every backslash turned into a slash.
std::string package_entry_name(std::string_view stored_name);

// True when the (slash-separated) name is a normal relative path: not empty,
// no leading "/", no empty, "." or ".." part and no part beginning with a
// drive designator; one trailing "/" marks a folder entry.
bool is_normal_entry_name(std::string_view name);

// True for the names the signature covers: beginning "knowledge/" or
// "benchmark/", byte for byte.
bool is_signed_entry_name(std::string_view name);

// One item of the signed entry list.
struct SignedEntry {
  std::string name;       // slashes only
  std::string_view data;  // the entry's whole unpacked data
};

// Returns the signed text of the list, sorted by name (stable, byte-wise).
std::string package_signed_text(const std::vector<SignedEntry>& entries);

// Returns whether the signature verifies the archive's signed entries under
// the key, or BadSignature when the signature or the key does not decode to
// a usable form. Writes nothing.
Result<bool> verify_package_signature(const std::vector<ZipEntry>& entries, std::string_view signature_b64,
                                      std::string_view pubkey_b64);

// One file the installer writes below the extraction folder.
struct PackageFile {
  std::string name;  // normal relative path with slashes
  std::string data;
};

// A package that passed every check, with the files to write.
struct VerifiedPackage {
  PackageManifest manifest;
  std::vector<PackageFile> files;  // "manifest.json", signed files, files directly in "skills/"
};

// Returns the verified package of these bytes, or the first failing check's
// error: ParseError/IoError for an unreadable pack, archive or manifest,
// AppTooOld for a package that needs a newer program (checked before the
// signature), BadSignature for a signature that does not verify or an entry
// name that is not normal.
Result<VerifiedPackage> verify_update_package(std::string_view bytes, const PackageKeys& keys);

// Writes the package's files below `target` as new regular files (never
// following or creating links). Returns IoError with the system's reason.
Result<void> extract_package_entries(const VerifiedPackage& package, const std::filesystem::path& target);

// Returns the regular files below `folder` (links skipped), sorted component
// by component; the empty list when the folder is missing.
Result<std::vector<std::filesystem::path>> list_files_sorted(const std::filesystem::path& folder);

struct PackageImportResult {
  std::string version;
  std::int64_t entries = 0;  // knowledge passages stored
  std::int64_t skills = 0;   // skill files handed to the upserts
  std::string snapshot;      // name of the snapshot table
};

// Returns the answer object, keys in their fixed order.
Json package_import_result_json(const PackageImportResult& r);

// Installs the package at `zip_path` with this build's keys: knowledge
// passages, skills, a knowledge snapshot and the `last_kb_update` setting.
Result<PackageImportResult> import_package(const App& app, DbState& state, std::string_view zip_path);
// The same with the given keys.
Result<PackageImportResult> import_package(const App& app, DbState& state, std::string_view zip_path,
                                           const PackageKeys& keys);

}  // namespace velmora
