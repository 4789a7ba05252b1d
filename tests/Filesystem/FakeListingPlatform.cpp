// A listing that gives no types: every entry comes as DT_UNKNOWN, as on a file system whose
// listing does not tell them, and each listing starts with two entries that are gone by the time
// they are examined ("ghost-entry", listed without a type, and "ghost-dir", listed as a
// directory). The walker has to resolve the types itself and pass the ghosts over. Reads with
// readdir from a stream over a duplicate of the directory's descriptor, as the posix layer does.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "Filesystem/posix-common/ListingPlatform.h"

namespace Nolvar::Core::Posix {

namespace {

struct State {
  DIR* stream = nullptr;
  int ghostsGiven = 0;
};

}  // namespace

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
    (void)::close(fd);
    return error;
  }
  auto* state = new (std::nothrow) State;
  if (state == nullptr) {
    (void)::closedir(stream);
    return ENOMEM;
  }
  state->stream = stream;
  state_ = state;
  return 0;
}

int DirectoryListing::Next(const char** name, unsigned char* type) noexcept {
  *name = nullptr;
  auto* state = static_cast<State*>(state_);
  if (state == nullptr) {
    return EBADF;
  }
  if (state->ghostsGiven < 2) {
    *name = state->ghostsGiven == 0 ? "ghost-entry" : "ghost-dir";
    *type = state->ghostsGiven == 0 ? DT_UNKNOWN : DT_DIR;
    ++state->ghostsGiven;
    return 0;
  }
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(state->stream);  // NOLINT(concurrency-mt-unsafe)
    if (entry == nullptr) {
      return errno;
    }
    const char* entryName = entry->d_name;
    if (entryName[0] == '.' &&
        (entryName[1] == '\0' || (entryName[1] == '.' && entryName[2] == '\0'))) {
      continue;
    }
    *name = entryName;
    *type = DT_UNKNOWN;
    return 0;
  }
}

void DirectoryListing::Close() noexcept {
  auto* state = static_cast<State*>(state_);
  if (state != nullptr) {
    (void)::closedir(state->stream);
    delete state;
    state_ = nullptr;
  }
}

}  // namespace Nolvar::Core::Posix
