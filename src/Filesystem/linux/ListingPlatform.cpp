// The linux layer's listing: getdents64 on the directory's own descriptor into a buffer that the
// listing owns, so a level of a walk costs no descriptor beyond its directory's.
#include "Filesystem/posix-common/ListingPlatform.h"

#include <dirent.h>  // getdents64, struct dirent64
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <new>

#include "Filesystem/posix-common/PosixSupport.h"

namespace Nolvar::Core::Posix {

namespace {

// As much as glibc's readdir reads at once.
constexpr std::size_t kBuffer = 32768;

struct State {
  int fd = -1;
  std::size_t next = 0;  // offset of the next entry in `buffer`
  std::size_t size = 0;  // bytes that the last getdents64 gave
  bool ended = false;
  alignas(struct dirent64) char buffer[kBuffer];
};

}  // namespace

int DirectoryListing::ExtraDescriptors() noexcept { return 0; }

int DirectoryListing::Start(const Directory& dir) noexcept {
  Close();
  if (!dir.IsOpen()) {
    return EBADF;
  }
  auto* state = new (std::nothrow) State;
  if (state == nullptr) {
    return ENOMEM;
  }
  state->fd = dir.Get();
  state_ = state;
  return 0;
}

int DirectoryListing::Next(const char** name, unsigned char* type) noexcept {
  *name = nullptr;
  auto* state = static_cast<State*>(state_);
  if (state == nullptr) {
    return EBADF;
  }
  for (;;) {
    while (state->next < state->size) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(state->buffer + state->next);
      state->next += entry->d_reclen;
      const char* entryName = entry->d_name;
      if (entryName[0] == '.' &&
          (entryName[1] == '\0' || (entryName[1] == '.' && entryName[2] == '\0'))) {
        continue;
      }
      *name = entryName;
      *type = entry->d_type;
      return 0;
    }
    if (state->ended) {
      return 0;
    }
    const ssize_t got = RetryOnInterrupt(
        [&] { return ::getdents64(state->fd, state->buffer, sizeof state->buffer); });
    if (got < 0) {
      return errno;
    }
    state->next = 0;
    state->size = static_cast<std::size_t>(got);
    state->ended = got == 0;
  }
}

void DirectoryListing::Close() noexcept {
  delete static_cast<State*>(state_);
  state_ = nullptr;
}

}  // namespace Nolvar::Core::Posix
