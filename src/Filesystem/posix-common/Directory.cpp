// The directory held open: POSIX.1-2008 calls relative to one directory descriptor, the same on
// every layer.
#include "Filesystem/posix-common/Directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Filesystem/posix-common/PosixSupport.h"

namespace Nolvar::Core::Posix {

bool IsSingleName(const std::string& name) noexcept {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

namespace {

// openat repeated when interrupted, the answer kept above 2; 0 or the error number.
int OpenAt(int dir, const char* name, int flags, mode_t mode, int* fd) noexcept {
  const int opened = RetryOnInterrupt([&] { return ::openat(dir, name, flags | O_CLOEXEC, mode); });
  if (opened < 0) {
    return errno;
  }
  const int kept = KeepAboveStandard(opened);
  if (kept < 0) {
    return errno;
  }
  *fd = kept;
  return 0;
}

// OpenAt of a directory to be read, asking the kernel not to move its access time for that
// reading (O_NOATIME, where the platform has it): a walk that reads a tree twice (a copy that
// counts first) then finds the times the tree had, and a copy keeps them. Only the owner (or a
// privileged process) may ask; for anyone else the directory is opened as usual.
int OpenDirectoryAt(int dir, const char* name, int flags, int* fd) noexcept {
#ifdef O_NOATIME
  const int error = OpenAt(dir, name, flags | O_NOATIME, 0, fd);
  if (error != EPERM) {
    return error;
  }
#endif
  return OpenAt(dir, name, flags, 0, fd);
}

}  // namespace

int Directory::Open(const std::string& path, Directory* out) noexcept {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return path.empty() ? ENOENT : EINVAL;
  }
  int fd = -1;
  if (const int error = OpenDirectoryAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY, &fd);
      error != 0) {
    return error;
  }
  *out = Directory(fd);
  return 0;
}

int Directory::OpenToSearch(const std::string& path, Directory* out) noexcept {
#ifdef O_PATH
  if (path.empty() || path.find('\0') != std::string::npos) {
    return path.empty() ? ENOENT : EINVAL;
  }
  int fd = -1;
  if (const int error = OpenAt(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY, 0, &fd); error != 0) {
    return error;
  }
  *out = Directory(fd);
  return 0;
#else
  return Open(path, out);
#endif
}

int Directory::OpenChild(const std::string& name, Directory* out) const noexcept {
  if (!IsSingleName(name)) {
    return EINVAL;
  }
  int fd = -1;
  if (const int error =
          OpenDirectoryAt(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, &fd);
      error != 0) {
    return error;
  }
  *out = Directory(fd);
  return 0;
}

int Directory::OpenChildFollowing(const std::string& name, Directory* out) const noexcept {
  if (!IsSingleName(name)) {
    return EINVAL;
  }
  int fd = -1;
  if (const int error = OpenDirectoryAt(fd_, name.c_str(), O_RDONLY | O_DIRECTORY, &fd);
      error != 0) {
    return error;
  }
  *out = Directory(fd);
  return 0;
}

int Directory::Duplicate(Directory* out) const noexcept {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    return errno;
  }
  *out = Directory(fd);
  return 0;
}

int Directory::MakeChild(const std::string& name, mode_t mode) const noexcept {
  if (!IsSingleName(name)) {
    return EINVAL;
  }
  return ErrorOf(RetryOnInterrupt([&] { return ::mkdirat(fd_, name.c_str(), mode); }));
}

int Directory::OpenOrMakeChild(const std::string& name, mode_t mode, Directory* out,
                               bool* made) const noexcept {
  const int error = MakeChild(name, mode);
  if (error != 0 && error != EEXIST) {
    return error;
  }
  if (made != nullptr) {
    *made = error == 0;
  }
  return OpenChild(name, out);
}

int Directory::Status(struct stat* out) const noexcept { return ErrorOf(::fstat(fd_, out)); }

int Directory::StatusOf(const std::string& name, struct stat* out) const noexcept {
  if (!IsSingleName(name)) {
    return EINVAL;
  }
  return ErrorOf(::fstatat(fd_, name.c_str(), out, AT_SYMLINK_NOFOLLOW));
}

int Directory::StatusOfFollowing(const std::string& name, struct stat* out) const noexcept {
  if (!IsSingleName(name)) {
    return EINVAL;
  }
  return ErrorOf(::fstatat(fd_, name.c_str(), out, 0));
}

int Directory::OpenFile(const std::string& name, int flags, mode_t mode, int* fd) const noexcept {
  if (!IsSingleName(name)) {
    return EINVAL;
  }
  return OpenAt(fd_, name.c_str(), flags | O_NOFOLLOW, mode, fd);
}

int Directory::OpenFileFollowing(const std::string& name, int flags, int* fd) const noexcept {
  if (!IsSingleName(name)) {
    return EINVAL;
  }
  return OpenAt(fd_, name.c_str(), flags, 0, fd);
}

int Directory::RemoveFile(const std::string& name) const noexcept {
  if (!IsSingleName(name)) {
    return EINVAL;
  }
  return ErrorOf(::unlinkat(fd_, name.c_str(), 0));
}

int Directory::RemoveChildDirectory(const std::string& name) const noexcept {
  if (!IsSingleName(name)) {
    return EINVAL;
  }
  return ErrorOf(::unlinkat(fd_, name.c_str(), AT_REMOVEDIR));
}

int Directory::RenameTo(const std::string& from, const Directory& to,
                        const std::string& toName) const noexcept {
  if (!IsSingleName(from) || !IsSingleName(toName)) {
    return EINVAL;
  }
  return ErrorOf(::renameat(fd_, from.c_str(), to.fd_, toName.c_str()));
}

int Directory::LinkTo(const std::string& from, const Directory& to, const std::string& toName,
                      bool following) const noexcept {
  if (!IsSingleName(from) || !IsSingleName(toName)) {
    return EINVAL;
  }
  return ErrorOf(
      ::linkat(fd_, from.c_str(), to.fd_, toName.c_str(), following ? AT_SYMLINK_FOLLOW : 0));
}

int Directory::Sync() const noexcept {
  return ErrorOf(RetryOnInterrupt([&] { return ::fsync(fd_); }));
}

void Directory::Close() noexcept {
  if (fd_ >= 0) {
    (void)::close(fd_);  // the descriptor is freed even when close reports an error
    fd_ = -1;
  }
}

}  // namespace Nolvar::Core::Posix
