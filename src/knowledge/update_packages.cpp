#include "knowledge/update_packages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "core/build_keys.h"
#include "db/settings.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/knowledge_store.h"
#include "knowledge/skills.h"
#include "util/base64.h"
#include "util/ed25519.h"
#include "util/hash_embedding.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::size_t kWriteBlock = 8192;

AppError bad_signature() { return AppError::from_code(ErrorCode::BadSignature); }

// Returns the reader's text, or a plain description when it gave none.
std::string zip_error_text(const ZipError& e) {
  if (e.guard != ZipGuard::None) return zip_guard_text(e);
  if (!e.detail.empty()) return e.detail;
  switch (e.kind) {
    case ZipFailure::NotZip: return "不是 zip 格式";
    case ZipFailure::Damaged: return "压缩包已损坏";
    case ZipFailure::Encrypted: return "压缩包里有加密的文件";
    case ZipFailure::Unsupported: return "压缩包用了不支持的压缩方式";
    case ZipFailure::TooLarge: return "压缩包解压后超出上限";
  }
  return "压缩包读取失败";
}

// A package over the archive caps (entry count, sizes, ratio), named by the
// cap it reached.
AppError too_large(const ZipError& e) { return AppError::parse_error("更新包已拒绝：" + zip_error_text(e)); }

// Bytes that cannot be opened as a ZIP archive at all.
AppError not_a_zip(const ZipError& e) { return AppError::parse_error("这不是一个有效的 zip 包：" + zip_error_text(e)); }

// True for a name directly inside the top-level "skills" folder.
bool is_skill_file_name(std::string_view name) {
  constexpr std::string_view kSkills = "skills/";
  return name.starts_with(kSkills) && name.size() > kSkills.size() &&
         name.find('/', kSkills.size()) == std::string_view::npos;
}

// True for the entries the installer writes out: the manifest, the signed
// entries and the skill files; everything else is never decompressed.
bool is_installed_name(std::string_view name) {
  return name == kManifestName || is_signed_entry_name(name) || is_skill_file_name(name);
}

bool is_drive_prefix(std::string_view part) {
  if (part.size() < 2 || part[1] != ':') return false;
  char c = part[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The parts of a normal name, a trailing folder slash ignored.
std::vector<std::string_view> split_name(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes the descriptor; returns the close error, or 0.
  int close_now() {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
    fd_ = -1;
    return err;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Writes one file below the folder `root`: each parent is made (or entered)
// without following links, an old regular file of the name is replaced, and
// the file itself is created new, never through a link.
Result<void> write_package_file(int root, const PackageFile& file) {
  auto failure = [&](int err) { return fail(AppError::io_error(excerpt(file.name) + "：" + errno_text(err))); };
  std::vector<std::string_view> parts = split_name(file.name);
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return failure(errno);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string part(parts[i]);
    if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return failure(errno);
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return failure(errno);
    dir = std::move(next);
  }
  std::string leaf(parts.back());
  struct stat st{};
  if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    (void)::unlinkat(dir.get(), leaf.c_str(), 0);
  Fd out(::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return failure(errno);
  std::size_t done = 0;
  while (done < file.data.size()) {
    std::size_t n = std::min(kWriteBlock, file.data.size() - done);
    ssize_t w = ::write(out.get(), file.data.data() + done, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    done += static_cast<std::size_t>(w);
  }
  if (int err = out.close_now()) return failure(err);
  return {};
}

// Returns the whole file, or the system's reason; a file over `cap` bytes
// is refused without reading it all.
Result<std::string> read_file_capped(const fs::path& path, std::uint64_t cap) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(AppError::io_error(errno_text(errno)));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_error(errno_text(errno)));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > cap)
      return fail(AppError::io_error("文件超过 " + size_cap_text(cap) + "，太大了"));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Removes the import folder when the install ends, whatever the outcome.
class FolderRemover {
 public:
  explicit FolderRemover(fs::path p) : path_(std::move(p)) {}
  FolderRemover(const FolderRemover&) = delete;
  FolderRemover& operator=(const FolderRemover&) = delete;
  ~FolderRemover() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

 private:
  fs::path path_;
};

// The skill files of the extracted package: the regular files directly in
// "skills" whose extension is "json" in any case, sorted by name.
std::vector<fs::path> skill_files(const fs::path& extracted) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(extracted / "skills", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (!fs::is_regular_file(it->symlink_status(sec))) continue;
    std::string ext = it->path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".json") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the skill file's content, or none when it cannot be read or parsed
// or its id is blank.
std::optional<SkillImport> read_skill_file(const fs::path& path) {
  auto text = read_file_capped(path, package_zip_limits().max_entry_size);
  if (!text) return std::nullopt;
  auto skill = parse_skill_import(*text);
  if (!skill || is_blank(skill->id)) return std::nullopt;
  return skill;
}

}  // namespace

ZipLimits package_zip_limits() {
  ZipLimits limits;
  limits.max_entries = 10'000;
  limits.max_entry_size = 256ull << 20;
  limits.max_total_size = 512ull << 20;
  limits.max_ratio = 500;
  return limits;
}

PackageKeys build_package_keys() { return {build_pack_key(), build_update_pubkey_b64()}; }

Result<PackageManifest> parse_package_manifest(std::string_view text) {
  auto malformed = [](const std::string& why) { return fail(AppError::parse_error("manifest.json 格式不对：" + why)); };
  auto doc = json_parse_record(text);
  if (!doc) return malformed(doc.error());
  if (!doc->is_object()) return malformed("invalid type: " + json_describe(*doc) + ", expected struct Manifest");
  PackageManifest m;
  const std::pair<std::string_view, std::string*> members[] = {
      {"version", &m.version}, {"applies_to_min_app", &m.applies_to_min_app}, {"signature", &m.signature}};
  for (const auto& [key, out] : members) {
    const Json* v = json_object_get(*doc, key);
    if (!v) return malformed("missing field `" + std::string(key) + "`");
    auto s = json_to_string(*v);
    if (!s) return malformed(s.error());
    *out = std::move(*s);
  }
  return m;
}

bool package_runs_on_this_app(std::string_view applies_to_min_app) { return applies_to_min_app <= kVersion; }

std::string package_entry_name(std::string_view stored_name) {
  std::string name(stored_name);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

bool is_normal_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (std::string_view part : split_name(name))
    if (part.empty() || part == "." || part == ".." || is_drive_prefix(part)) return false;
  return true;
}

bool is_signed_entry_name(std::string_view name) {
  return name.starts_with("knowledge/") || name.starts_with("benchmark/");
}

std::string package_signed_text(const std::vector<SignedEntry>& entries) {
  // Stable: equal names keep their archive order.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].name != entries[b].name ? entries[a].name < entries[b].name : a < b;
  });
  std::string text;
  for (std::size_t i : order) {
    const SignedEntry& e = entries[i];
    text += e.name;
    text += '\n';
    text += sha256_hex(e.data);
    text += '\n';
  }
  return text;
}

Result<bool> verify_package_signature(const std::vector<ZipEntry>& entries, std::string_view signature_b64,
                                      std::string_view pubkey_b64) {
  std::vector<SignedEntry> list;
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) {
    names.push_back(package_entry_name(e.name));
    if (is_signed_entry_name(names.back())) list.push_back({names.back(), e.data});
  }
  std::string text = package_signed_text(list);
  unsigned char message[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), message);

  auto signature = base64_decode_strict(signature_b64);
  if (!signature || signature->size() != kEd25519SignatureSize) return fail(bad_signature());
  auto key = base64_decode_strict(pubkey_b64);
  if (!key) return fail(bad_signature());
  if (key->size() != kEd25519KeySize) return false;
  std::span<const unsigned char, kEd25519KeySize> key_span(key->data(), kEd25519KeySize);
  if (ed25519_is_small_order(key_span)) return fail(bad_signature());
  return ed25519_verify(key_span, std::span<const unsigned char, kEd25519SignatureSize>(signature->data(), 64),
                        std::span<const unsigned char>(message, sizeof message));
}

Result<VerifiedPackage> verify_update_package(std::string_view bytes, const PackageKeys& keys) {
  // 1. Open the sealed or plain pack, then the archive and its manifest.
  auto opened = open_pack(pack_bytes_of(bytes), keys.pack_key);
  if (!opened) return fail(AppError::parse_error("解包失败：" + std::string(pack_error_text(opened.error()))));
  std::string_view plain(reinterpret_cast<const char*>(opened->data()), opened->size());
  const ZipLimits limits = package_zip_limits();

  // Only the manifest is opened here: the other entries are opened after
  // the version gate.
  auto manifest_bytes = read_zip_member(plain, kManifestName, limits);
  if (!manifest_bytes) {
    const ZipError& e = manifest_bytes.error();
    if (e.kind == ZipFailure::TooLarge) return fail(too_large(e));
    switch (e.stage) {
      case ZipStage::Archive: return fail(not_a_zip(e));
      case ZipStage::Member: return fail(AppError::parse_error("包里没有 manifest.json：" + zip_error_text(e)));
      case ZipStage::Data: break;
    }
    return fail(AppError::io_error("读取 manifest.json 失败：" + zip_error_text(e)));
  }
  if (!*manifest_bytes) return fail(AppError::parse_error("包里没有 manifest.json：压缩包顶层找不到这个文件"));
  const std::string& manifest_text = **manifest_bytes;
  for (std::size_t i = 0; i < manifest_text.size();) {
    std::size_t n = utf8_valid_sequence_length(manifest_text, i);
    if (n == 0) return fail(AppError::io_error("读取 manifest.json 失败：内容不是有效的 UTF-8 文本"));
    i += n;
  }
  ASSIGN_OR_RETURN(auto manifest, parse_package_manifest(manifest_text));

  // 2. Version gate, before the signature is looked at.
  if (!package_runs_on_this_app(manifest.applies_to_min_app)) return fail(AppError::from_code(ErrorCode::AppTooOld));

  // 3. Every entry, under the caps; only the entries that may be written
  // are decompressed.
  auto entries = read_zip(plain, limits,
                          [](std::string_view name) { return is_installed_name(package_entry_name(name)); });
  if (!entries) {
    // An entry that cannot be opened (damaged local header, encrypted,
    // unsupported method) is a ParseError, one whose data cannot be read an
    // IoError.
    const ZipError& e = entries.error();
    if (e.kind == ZipFailure::TooLarge) return fail(too_large(e));
    switch (e.stage) {
      case ZipStage::Archive: return fail(not_a_zip(e));
      case ZipStage::Member: return fail(AppError::parse_error(zip_error_text(e)));
      case ZipStage::Data: break;
    }
    return fail(AppError::io_error(zip_error_text(e)));
  }
  // A name that could reach outside the extraction folder, or that differs
  // from a signed name only by "." parts, makes the package invalid.
  for (const auto& e : *entries)
    if (!is_normal_entry_name(package_entry_name(e.name))) return fail(bad_signature());

  // 4-5. The signature over the signed entries.
  ASSIGN_OR_RETURN(bool valid, verify_package_signature(*entries, manifest.signature, keys.update_pubkey_b64));
  if (!valid) return fail(bad_signature());

  VerifiedPackage out;
  out.manifest = std::move(manifest);
  for (auto& e : *entries) {
    std::string name = package_entry_name(e.name);
    if (!e.is_regular || name.ends_with('/') || !is_installed_name(name)) continue;
    out.files.push_back({std::move(name), std::move(e.data)});
  }
  return out;
}

Result<void> extract_package_entries(const VerifiedPackage& package, const fs::path& target) {
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return fail(AppError::io_error(errno_text(errno)));
  for (const auto& file : package.files) {
    // Names were checked during verification; check again, as this writes.
    if (!is_normal_entry_name(file.name) || file.name.ends_with('/'))
      return fail(AppError::io_error(file.name + "：文件名不合法"));
    RETURN_IF_ERROR(write_package_file(root.get(), file));
  }
  return {};
}

Result<std::vector<fs::path>> list_files_sorted(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) return files;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(AppError::from_io(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(AppError::from_io(ec));
      auto st = it->symlink_status(ec);
      if (ec) return fail(AppError::from_io(ec));
      if (fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        stack.push_back(it->path());
      } else {
        files.push_back(it->path());
      }
    }
    if (ec) return fail(AppError::from_io(ec));
  }
  // path's ordering compares component by component.
  std::sort(files.begin(), files.end());
  return files;
}

namespace {

// Returns a wrapper that turns a failure into IoError `prefix` + its message.
auto io_error_after(std::string_view prefix) {
  return [prefix](const AppError& e) { return AppError::io_error(std::string(prefix) + e.message); };
}

}  // namespace

Json package_import_result_json(const PackageImportResult& r) {
  Json out = Json::object();
  out["version"] = r.version;
  out["entries"] = r.entries;
  out["skills"] = r.skills;
  out["snapshot"] = r.snapshot;
  return out;
}

Result<PackageImportResult> import_package(const App& app, DbState& state, std::string_view zip_path) {
  return import_package(app, state, zip_path, build_package_keys());
}

Result<PackageImportResult> import_package(const App& app, DbState& state, std::string_view zip_path,
                                           const PackageKeys& keys) {
  // 1. The private import folder; it is removed however the install ends.
  ASSIGN_OR_RETURN(auto data_dir, ensure_app_data_dir(app));
  const fs::path folder = data_dir / "tmp" / ("vlm_import_" + i64_to_string(unix_now()) + "_" + uuid_v4());
  std::error_code ec;
  create_private_directories(folder, ec);
  if (ec) return fail(AppError::io_error("创建临时目录失败：" + ec.message()));
  FolderRemover remover(folder);
  const fs::path extracted = folder / "extracted";
  create_private_directories(extracted, ec);
  if (ec) return fail(AppError::io_error("创建解压目录失败：" + ec.message()));

  // 2-3. Copy the package and read the copy, both bounded.
  const fs::path copy = folder / "package.zip";
  auto copy_failure = [&](const std::string& why) {
    return fail(AppError::io_error("复制更新包失败（" + std::string(zip_path) + "）：" + why));
  };
  if (auto copied = copy_outside_file(zip_path, copy.string(), kPackageFile); !copied)
    return copy_failure(copied.error().reason());
  ASSIGN_OR_RETURN_WRAP(std::string bytes, read_file_capped(copy, kMaxPackageBytes),
                        io_error_after("读取更新包失败："));

  // 4-5. Verify, then write out what the install reads.
  ASSIGN_OR_RETURN(auto package, verify_update_package(bytes, keys));
  bytes.clear();
  bytes.shrink_to_fit();
  RETURN_IF_ERROR_WRAP(extract_package_entries(package, extracted), io_error_after("解压更新包失败："));
  const std::string& version = package.manifest.version;
  package.files.clear();

  PackageImportResult result;
  result.version = version;
  {
    // 6-11. One locked section from the snapshot to the settings write.
    auto db = state.lock();
    result.snapshot = "knowledge_snapshot_" + i64_to_string(unix_now());
    RETURN_IF_ERROR(snapshot_knowledge(*db, result.snapshot, version));

    const std::vector<fs::path> skill_paths = skill_files(extracted);
    std::optional<std::string> owner;
    int owners = 0;
    for (const auto& p : skill_paths) {
      auto skill = read_skill_file(p);
      if (!skill) continue;
      std::string_view scope = trim_ws(skill->scope);
      if (!scope.empty() && scope != "qa") continue;
      ++owners;
      owner = normalize_skill_id(skill->id);
    }
    if (owners != 1) owner.reset();

    const fs::path knowledge_dir = extracted / "knowledge";
    if (fs::exists(fs::symlink_status(knowledge_dir, ec))) {
      ASSIGN_OR_RETURN_WRAP(auto files, list_files_sorted(knowledge_dir), io_error_after("读取 knowledge 目录失败："));
      for (const auto& file : files) {
        std::string source_name = decode_utf8_lossy(file.lexically_relative(knowledge_dir).generic_string());
        std::replace(source_name.begin(), source_name.end(), '\\', '/');
        ASSIGN_OR_RETURN_WRAP(std::string text, extract_file_text(file.string()),
                              [&](AppError e) { return package_file_error(source_name, std::move(e)); });
        std::optional<std::string_view> skill_id;
        if (owner) skill_id = *owner;
        ASSIGN_OR_RETURN(auto count,
                         import_knowledge_text(*db, text, kPackageKnowledgeCategory, source_name, skill_id, false));
        result.entries += count;
      }
    }

    for (const auto& p : skill_paths) {
      auto skill = read_skill_file(p);
      if (!skill) continue;
      if (trim_ws(skill->scope) == "reply") {
        upsert_installed_skill(*db, *skill, category_skill_manifest(*skill), version);
      } else {
        upsert_skill(*db, *skill, version);
      }
      ++result.skills;
    }

    RETURN_IF_ERROR(set_config(*db, "last_kb_update", i64_to_string(unix_now())));
  }
  return result;
}

}  // namespace velmora
