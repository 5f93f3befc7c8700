// Placeholder bodies of the ZIP reader until its implementation is merged;
// weak, so the real definitions take precedence. Remove on merge.
#include "util/zip.h"

namespace velmora {

[[gnu::weak]] std::expected<std::vector<ZipEntry>, ZipError> read_zip(std::string_view, const ZipLimits&,
                                                                     const std::function<bool(std::string_view)>&) {
  return std::unexpected(ZipError{ZipFailure::NotZip, "zip reader not built"});
}

[[gnu::weak]] std::expected<std::optional<std::string>, ZipError> read_zip_member(std::string_view, std::string_view,
                                                                                  const ZipLimits&) {
  return std::unexpected(ZipError{ZipFailure::NotZip, "zip reader not built"});
}

}  // namespace velmora
