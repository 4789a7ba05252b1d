// The copy engine's system calls in portable POSIX: no anonymous files (a hidden name made with
// mkstemp beside the target, then link/rename), no clone, no in-kernel copy, no extended
// attributes; holes found with SEEK_DATA/SEEK_HOLE where the system defines them. Nothing here
// decides anything: src/Filesystem/FileCopy.cpp does.
#include "Filesystem/CopyPlatform.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace Nolvar::Core::CopyPlatform {
namespace {

void Fill(const struct stat& from, FileStatus* to) {
  to->device = from.st_dev;
  to->inode = from.st_ino;
  to->mode = from.st_mode;
  to->owner = from.st_uid;
  to->group = from.st_gid;
  to->size = from.st_size;
  to->allocated = static_cast<std::int64_t>(from.st_blocks) * 512;  // st_blocks: 512-byte units
  to->accessSeconds = from.st_atim.tv_sec;
  to->accessNanoseconds = from.st_atim.tv_nsec;
  to->modifySeconds = from.st_mtim.tv_sec;
  to->modifyNanoseconds = from.st_mtim.tv_nsec;
}

// Repeats `call` while it fails with EINTR; 0 or the error number.
template <typename Call>
int Retry(Call call) {
  for (;;) {
    if (call() == 0) {
      return 0;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

}  // namespace

bool IsRegular(const FileStatus& status) noexcept { return S_ISREG(status.mode); }
bool IsDirectory(const FileStatus& status) noexcept { return S_ISDIR(status.mode); }

int OpenForReading(const std::string& path, int* fd, FileStatus* status) noexcept {
  int opened;
  do {
    opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    return errno;
  }
  struct stat st {};
  if (::fstat(opened, &st) != 0) {
    const int error = errno;
    (void)::close(opened);
    return error;
  }
  Fill(st, status);
  *fd = opened;
  return 0;
}

int Status(const std::string& path, bool follow, FileStatus* status) noexcept {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return errno;
  }
  Fill(st, status);
  return 0;
}

int DescriptorStatus(int fd, FileStatus* status) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return errno;
  }
  Fill(st, status);
  return 0;
}

void Close(int fd) noexcept { (void)::close(fd); }

int MakeAnonymousFile(const std::string& /*directory*/, mode_t /*mode*/, int* /*fd*/) noexcept {
  return EOPNOTSUPP;
}

// Only LinkAnonymousFile takes such a name, and there are no anonymous files here: the template
// that MakeHiddenFile fills in stands for the name.
std::string HiddenName(const std::string& directory) { return directory + "/.qelcopy-XXXXXX"; }

int MakeHiddenFile(const std::string& directory, int* fd, std::string* path) noexcept {
  try {
    std::string name = HiddenName(directory);
    const int made = ::mkstemp(name.data());  // 0600, O_EXCL
    if (made < 0) {
      return errno;
    }
    if (::fcntl(made, F_SETFD, FD_CLOEXEC) != 0) {
      const int error = errno;
      (void)::close(made);
      (void)::unlink(name.c_str());
      return error;
    }
    *fd = made;
    *path = std::move(name);
    return 0;
  } catch (...) {
    return ENOMEM;  // only the name's allocation can raise
  }
}

int LinkAnonymousFile(int /*fd*/, const std::string& /*path*/) noexcept { return EOPNOTSUPP; }

int RenameNoReplace(const std::string& from, const std::string& to) noexcept {
  // link never replaces; the hidden name goes afterwards.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return errno;
  }
  (void)::unlink(from.c_str());  // a failure leaves a second name that the caller removes
  return 0;
}

int RenameReplacing(const std::string& from, const std::string& to) noexcept {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int Unlink(const std::string& path) noexcept { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int CloneFile(int /*in*/, int /*out*/) noexcept { return EOPNOTSUPP; }

int CopyRange(int /*in*/, off_t* /*inOffset*/, int /*out*/, off_t* /*outOffset*/,
              std::size_t /*length*/, std::size_t* /*copied*/) noexcept {
  return ENOSYS;
}

int Seek(int fd, off_t from, bool hole, off_t* found) noexcept {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
  const off_t at = ::lseek(fd, from, hole ? SEEK_HOLE : SEEK_DATA);
  if (at < 0) {
    return errno;
  }
  *found = at;
  return 0;
#else
  (void)fd;
  (void)from;
  (void)hole;
  (void)found;
  return EINVAL;
#endif
}

int ReadAt(int fd, char* data, std::size_t length, off_t offset, std::size_t* done) noexcept {
  for (;;) {
    const ssize_t n = ::pread(fd, data, length, offset);
    if (n >= 0) {
      *done = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

int WriteAt(int fd, const char* data, std::size_t length, off_t offset,
            std::size_t* done) noexcept {
  for (;;) {
    const ssize_t n = ::pwrite(fd, data, length, offset);
    if (n >= 0) {
      *done = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

int Truncate(int fd, off_t size) noexcept {
  return Retry([&] { return ::ftruncate(fd, size); });
}

int SyncData(int fd) noexcept {
  return Retry([&] { return ::fsync(fd); });  // fdatasync is optional in POSIX; fsync is not
}

int SetOwner(int fd, uid_t owner, gid_t group) noexcept {
  return ::fchown(fd, owner, group) == 0 ? 0 : errno;
}

int SetMode(int fd, mode_t mode) noexcept { return ::fchmod(fd, mode) == 0 ? 0 : errno; }

int SetTimes(int fd, const FileStatus& times) noexcept {
  timespec values[2] = {};
  values[0].tv_sec = static_cast<time_t>(times.accessSeconds);
  values[0].tv_nsec = times.accessNanoseconds;
  values[1].tv_sec = static_cast<time_t>(times.modifySeconds);
  values[1].tv_nsec = times.modifyNanoseconds;
  return ::futimens(fd, values) == 0 ? 0 : errno;
}

int StampTimes(int fd, std::int64_t seconds) noexcept {
  timespec values[2] = {};
  values[0].tv_sec = static_cast<time_t>(seconds);
  values[1].tv_sec = static_cast<time_t>(seconds);
  return ::futimens(fd, values) == 0 ? 0 : errno;
}

int ListAttributes(int /*fd*/, std::vector<std::string>* names) noexcept {
  names->clear();
  return ENOTSUP;
}

int GetAttribute(int /*fd*/, const std::string& /*name*/, std::vector<char>* /*value*/) noexcept {
  return ENOTSUP;
}

int SetAttribute(int /*fd*/, const std::string& /*name*/,
                 const std::vector<char>& /*value*/) noexcept {
  return ENOTSUP;
}

bool AccessAclGroupBits(const std::string& /*name*/, const std::vector<char>& /*value*/,
                        mode_t* /*groupBits*/) noexcept {
  return false;
}

}  // namespace Nolvar::Core::CopyPlatform
