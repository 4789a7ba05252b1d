// src/Filesystem/posix/PosixSupport.h: internal, never installed. Small helpers over POSIX calls
// that the platform files of every POSIX layer share (src/Filesystem/posix/ and
// src/Filesystem/linux/): repeating a call that a signal interrupted, owning a descriptor, and
// reading a file's identity out of its status.
//
// Header only; nothing here keeps state beyond the object that owns it, and any thread may use
// it. The standard library has none of these for raw descriptors, so they are written here once.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "Filesystem/FileIdentityPlatform.h"

namespace Nolvar::Core::Posix {

// Calls `call()` until it does not fail with EINTR, and returns its last result. A call fails
// when it returns -1 (with errno set), as POSIX calls do. Raises what `call` raises (POSIX calls
// raise nothing); blocks as long as the call does.
template <typename Call>
auto RetryOnInterrupt(Call&& call) noexcept(noexcept(call())) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) {
      return result;
    }
  }
}

// 0 when a POSIX call that returns 0 on success succeeded, otherwise its errno.
inline int ErrorOf(int result) noexcept { return result == 0 ? 0 : errno; }

// Owns one open descriptor (or none, -1) and closes it when it goes. Move-only. A failed close is
// not reported: use it for descriptors whose closing loses no data (read sides, files whose
// writes were already checked or that are being discarded). Never raises; one thread at a time.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }

  int Get() const noexcept { return fd_; }
  bool IsOpen() const noexcept { return fd_ >= 0; }

  // Closes the descriptor held (if any) and holds `fd` instead.
  void Reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      (void)::close(fd_);  // the descriptor is released even when close reports an error
    }
    fd_ = fd;
  }

  // Gives up ownership: returns the descriptor and holds none.
  int Release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The identity (device and inode) that a status describes.
inline Platform::FileIdentity IdentityOf(const struct stat& status) noexcept {
  return Platform::FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                                static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace Nolvar::Core::Posix
