// The posix layer's openers of directories below a root that follow no link on the way: POSIX
// has no open that refuses links on a whole path, so one openat per level. Declared in
// src/Filesystem/posix-common/Directory.h.
#include <cerrno>
#include <string>
#include <utility>

#include "Filesystem/posix-common/Directory.h"

namespace Nolvar::Core::Posix {

int OpenDirectoryWithoutLinks(const std::string& /*utf8Path*/, Directory* /*out*/) noexcept {
  return ENOSYS;  // POSIX has no open that refuses links on the way: the caller goes by levels
}

int OpenDirectoryBeneath(const Directory& root, const std::string* names, int count, Directory* out,
                         const char** failedCall) noexcept {
  if (failedCall != nullptr) {
    *failedCall = "openat";
  }
  if (count <= 0) {
    return EINVAL;
  }
  Directory level;
  const Directory* from = &root;
  for (int i = 0; i < count; ++i) {
    Directory next;
    if (const int error = from->OpenChild(names[i], &next); error != 0) {
      return error;
    }
    level = std::move(next);
    from = &level;
  }
  *out = std::move(level);
  return 0;
}

}  // namespace Nolvar::Core::Posix
