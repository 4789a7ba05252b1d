// src/Filesystem/posix-common/PosixSupport.h: internal, never installed. The POSIX helpers that
// the platform files of every POSIX layer share (src/Filesystem/posix/ and src/Filesystem/linux/
// both compile src/Filesystem/posix-common/), and the generic code uses:
// repeating a call that a signal interrupted, owning a descriptor, opening close-on-exec, a
// lock on a whole file, a move by hard link, and reading a file's identity out of its status.
//
// The operations of the platform services that are the same plain POSIX calls on every layer
// are defined once, in src/Filesystem/posix-common/PosixSupport.cpp, which both layers compile: the
// copy engine's status, data and metadata calls (CopyPlatform.h) and the cache's file operations
// but for the lock commands and the no-replace move (FileLockPlatform.h). Each layer's own file
// holds only what differs.
//
// Nothing here keeps state beyond the object that owns it, and any thread may use it. The
// standard library has none of these for raw descriptors, so they are written here once.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "Filesystem/posix-common/FileIdentity.h"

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

// Moves descriptor `fd` above 2 when it is 0, 1 or 2 (F_DUPFD_CLOEXEC, the old one closed) and
// returns the descriptor to use; any other descriptor comes back as it is. A process started
// with its standard descriptors closed would otherwise get a file it writes through as stdout or
// stderr, and every record printed there would land in that file. On failure closes `fd` and
// returns -1 with errno set. Never raises.
inline int KeepAboveStandard(int fd) noexcept {
  if (fd < 0 || fd > 2) {
    return fd;
  }
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  (void)::close(fd);  // the copy above 2 (if any) is the one kept
  if (moved < 0) {
    errno = error;
  }
  return moved;
}

// open(2) of `path` with `flags` and close-on-exec (`mode` for a file it creates), repeated
// when interrupted, the descriptor kept above 2. Returns 0 and stores the descriptor in `fd`;
// otherwise the error number and `fd` is left unchanged. Never raises; blocks as long as the open
// does.
inline int Open(const std::string& path, int flags, mode_t mode, int& fd) noexcept {
  const int opened =
      RetryOnInterrupt([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (opened < 0) {
    return errno;
  }
  const int kept = KeepAboveStandard(opened);
  if (kept < 0) {
    return errno;
  }
  fd = kept;
  return 0;
}

// One fcntl lock `command` (F_SETLK, F_SETLKW, F_OFD_SETLK, ...) of `type` (F_RDLCK, F_WRLCK,
// F_UNLCK) on the whole file of `fd`: offsets from the start, start 0, length 0 (to the end
// however far it grows), l_pid 0 (which open-file-description locks require). Repeated when
// interrupted. Returns 0 or the error number; never raises; blocks as the command does.
inline int LockWholeFile(int fd, int command, short type) noexcept {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;
  request.l_pid = 0;
  return ErrorOf(RetryOnInterrupt([&] { return ::fcntl(fd, command, &request); }));
}

// The type of a lock that would keep an exclusive lock on the whole file of `fd` from being
// granted (`command`: F_GETLK or F_OFD_GETLK), F_UNLCK when none would. 0 or the error number.
inline int BlockingLockType(int fd, int command, short& type) noexcept {
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;
  request.l_pid = 0;
  if (::fcntl(fd, command, &request) != 0) {
    return errno;
  }
  type = request.l_type;
  return 0;
}

// link(2) of `from` at `to`, then unlink of `from`: a move that never replaces, EEXIST when `to`
// is taken (nothing changed). Once linked the move counts as done: a failed unlink leaves a
// second name for the same file, which the caller may remove. Returns 0 or the error number of
// the link; never raises.
inline int LinkThenUnlink(const std::string& from, const std::string& to) noexcept {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return errno;
  }
  (void)::unlink(from.c_str());  // both names lead to the moved file; the old one goes
  return 0;
}

// LinkThenUnlink for a caller that copies where a link cannot move the file: a file system
// without hard links (EPERM, EOPNOTSUPP, EMLINK) answers as a different device would (EXDEV).
inline int MoveByLinkOrExdev(const std::string& from, const std::string& to) noexcept {
  const int error = LinkThenUnlink(from, to);
  return (error == EPERM || error == EOPNOTSUPP || error == EMLINK) ? EXDEV : error;
}

// linkat(2) of `from` (a path; a final link is linked as the link) at entry `toName` of the open
// directory `toDir`, then unlink of `from`: MoveByLinkOrExdev relative to a directory, except
// that a file system without hard links (EPERM, EOPNOTSUPP, EMLINK) answers EOPNOTSUPP (a
// different file system answers EXDEV from the link itself). Never raises.
inline int MoveByLinkAt(const std::string& from, int toDir, const char* toName) noexcept {
  if (::linkat(AT_FDCWD, from.c_str(), toDir, toName, 0) != 0) {
    const int error = errno;
    return (error == EPERM || error == EOPNOTSUPP || error == EMLINK) ? EOPNOTSUPP : error;
  }
  (void)::unlink(from.c_str());  // both names lead to the moved file; the old one goes
  return 0;
}

// The process's file mode creation mask, read without changing it (umask(2) can only be read by
// setting it, which would race with other threads creating files): the "Umask:" line of
// /proc/self/status. 022 where that cannot be read (a system without it). Never raises.
mode_t ProcessUmask() noexcept;

}  // namespace Nolvar::Core::Posix
