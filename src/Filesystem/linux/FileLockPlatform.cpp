// The Linux file-lock operations: open-file-description locks (F_OFD_SETLKW, F_OFD_SETLK), which
// conflict with classic process-owned fcntl record locks as well, so processes that follow the
// classic protocol on the same files are excluded too.
#include "Filesystem/FileLockPlatform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>

namespace Nolvar::Core::Platform {

namespace {

// A request for the whole file: offsets from the start, start 0, length 0 (to the end however
// far it grows). l_pid must be 0 for open-file-description locks.
struct flock WholeFile(short type) noexcept {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;
  request.l_pid = 0;
  return request;
}

int Control(int fd, int command, short type) noexcept {
  struct flock request = WholeFile(type);
  while (::fcntl(fd, command, &request) != 0) {
    const int error = errno;
    if (error != EINTR) {
      return error;
    }
  }
  return 0;
}

}  // namespace

int OpenForLocking(const std::string& utf8Path, int& fd) noexcept {
  for (;;) {
    const int opened = ::open(utf8Path.c_str(), O_RDWR | O_CLOEXEC);
    if (opened >= 0) {
      fd = opened;
      return 0;
    }
    const int error = errno;
    if (error != EINTR) {
      return error;
    }
  }
}

int LockSharedWaiting(int fd) noexcept { return Control(fd, F_OFD_SETLKW, F_RDLCK); }

int TryLockExclusive(int fd) noexcept {
  // EINTR cannot come from a non-waiting request; Control repeats it all the same.
  return Control(fd, F_OFD_SETLK, F_WRLCK);
}

int Unlock(int fd) noexcept { return Control(fd, F_OFD_SETLK, F_UNLCK); }

int NamesSameFile(const std::string& utf8Path, int fd, bool& same) noexcept {
  struct stat held {};
  if (::fstat(fd, &held) != 0) {
    return errno;
  }
  struct stat named {};
  if (::stat(utf8Path.c_str(), &named) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      same = false;
      return 0;
    }
    return error;
  }
  same = held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  return 0;
}

void CloseDescriptor(int fd) noexcept {
  (void)::close(fd);  // Linux frees the descriptor even when close reports an error
}

int SetFileTimes(const std::string& utf8Path, long time) noexcept {
  struct utimbuf times {};
  times.actime = static_cast<time_t>(time);
  times.modtime = static_cast<time_t>(time);
  return ::utime(utf8Path.c_str(), &times) == 0 ? 0 : errno;
}

}  // namespace Nolvar::Core::Platform
