// The posix layer's listing: readdir from a stream over a duplicate of the directory's
// descriptor (fdopendir takes over the descriptor it is given, and the directory's own must stay
// with its owner). The duplicate shares the open file description, so the listing starts where
// the directory's reading position is.
#include "Filesystem/posix-common/ListingPlatform.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Nolvar::Core::Posix {

int DirectoryListing::ExtraDescriptors() noexcept { return 1; }

int DirectoryListing::Start(const Directory& dir) noexcept {
  Close();
  if (!dir.IsOpen()) {
    return EBADF;
  }
  const int fd = ::fcntl(dir.Get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    return errno;
  }
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int error = errno;
    (void)::close(fd);  // fdopendir failed and left the descriptor to us
    return error;
  }
  state_ = stream;
  return 0;
}

int DirectoryListing::Next(const char** name, unsigned char* type) noexcept {
  *name = nullptr;
  auto* stream = static_cast<DIR*>(state_);
  if (stream == nullptr) {
    return EBADF;
  }
  for (;;) {
    errno = 0;
    // readdir is safe on a stream that no other thread uses, and this stream is the listing's.
    const struct dirent* entry = ::readdir(stream);  // NOLINT(concurrency-mt-unsafe)
    if (entry == nullptr) {
      return errno;
    }
    const char* entryName = entry->d_name;
    if (entryName[0] == '.' &&
        (entryName[1] == '\0' || (entryName[1] == '.' && entryName[2] == '\0'))) {
      continue;
    }
    *name = entryName;
    *type = entry->d_type;
    return 0;
  }
}

void DirectoryListing::Close() noexcept {
  if (state_ != nullptr) {
    (void)::closedir(static_cast<DIR*>(state_));  // a read-only listing: nothing to lose
    state_ = nullptr;
  }
}

}  // namespace Nolvar::Core::Posix
