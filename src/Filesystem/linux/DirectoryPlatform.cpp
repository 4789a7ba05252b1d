// The linux layer's openers of directories below a root that follow no link on the way: openat2
// with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, one openat per level where the kernel lacks it.
// Declared in src/Filesystem/posix-common/Directory.h.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include <linux/openat2.h>

#include "Filesystem/posix-common/Directory.h"
#include "Filesystem/posix-common/PosixSupport.h"

namespace Nolvar::Core::Posix {

namespace {

// openat2 of `path` relative to `dir` as a directory with `resolve`; the descriptor above 2, or
// -1 with errno set.
int OpenDirectoryResolving(int dir, const char* path, std::uint64_t resolve) noexcept {
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = resolve;
  const long opened =
      RetryOnInterrupt([&] { return ::syscall(SYS_openat2, dir, path, &how, sizeof how); });
  return opened < 0 ? -1 : KeepAboveStandard(static_cast<int>(opened));
}

// Whether openat2 failing with `error` means it cannot be used here at all.
bool IsOpenat2Missing(int error) noexcept {
  return error == ENOSYS || error == EPERM || error == E2BIG;
}

}  // namespace

int OpenDirectoryWithoutLinks(const std::string& utf8Path, Directory* out) noexcept {
  const int fd = OpenDirectoryResolving(AT_FDCWD, utf8Path.c_str(),
                                        RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd < 0) {
    return IsOpenat2Missing(errno) ? ENOSYS : errno;
  }
  *out = Directory::Adopt(fd);
  return 0;
}

int OpenDirectoryBeneath(const Directory& root, const std::string* names, int count, Directory* out,
                         const char** failedCall) noexcept {
  if (failedCall != nullptr) {
    *failedCall = "openat2";
  }
  if (count <= 0) {
    return EINVAL;
  }
  std::string relative;
  try {
    for (int i = 0; i < count; ++i) {
      if (!IsSingleName(names[i])) {
        return EINVAL;
      }
      relative.append(i == 0 ? "" : "/").append(names[i]);
    }
  } catch (...) {
    return ENOMEM;
  }
  const int opened = OpenDirectoryResolving(
      root.Get(), relative.c_str(), RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (opened < 0) {
    const int error = errno;
    if (!IsOpenat2Missing(error)) {
      return error;
    }
    // A kernel without openat2 (or a filter refusing it): one level at a time.
    if (failedCall != nullptr) {
      *failedCall = "openat";
    }
    Directory level;
    const Directory* from = &root;
    for (int i = 0; i < count; ++i) {
      Directory next;
      if (const int levelError = from->OpenChild(names[i], &next); levelError != 0) {
        return levelError;
      }
      level = std::move(next);
      from = &level;
    }
    *out = std::move(level);
    return 0;
  }
  *out = Directory::Adopt(opened);
  return 0;
}

}  // namespace Nolvar::Core::Posix
