// src/Filesystem/FileLockPosixCommon.h: internal, never installed. The parts of the cache's file
// operations (FileLockPlatform.h) that every POSIX platform layer makes with the same calls;
// each layer's FileLockPlatform.cpp includes it once and adds what differs (the lock commands
// and the no-replace move). Same contract as FileLockPlatform.h: 0 or errno, never raises.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace Nolvar::Core::Platform::PosixCommon {

// A request for the whole file: offsets from the start, start 0, length 0 (to the end however
// far it grows), l_pid 0 (which open-file-description locks require).
inline struct flock WholeFile(short type) noexcept {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;
  request.l_pid = 0;
  return request;
}

// One fcntl lock command on the whole file, repeated when interrupted.
inline int Control(int fd, int command, short type) noexcept {
  struct flock request = WholeFile(type);
  while (::fcntl(fd, command, &request) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// open(2) with close-on-exec, repeated when interrupted.
inline int Open(const std::string& utf8Path, int flags, int& fd) noexcept {
  for (;;) {
    const int opened = ::open(utf8Path.c_str(), flags | O_CLOEXEC);
    if (opened >= 0) {
      fd = opened;
      return 0;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

// Flags of a descriptor opened only to be locked: no wait for a FIFO's other end, no
// controlling terminal.
constexpr int kLockOnly = O_NONBLOCK | O_NOCTTY;

inline int OpenForSharedLock(const std::string& utf8Path, int& fd) noexcept {
  return Open(utf8Path, O_RDONLY | kLockOnly, fd);
}

inline int OpenForExclusiveLock(const std::string& utf8Path, int& fd) noexcept {
  return Open(utf8Path, O_RDWR | kLockOnly, fd);
}

inline int RefuseDirectory(int fd) noexcept {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return errno;
  }
  return S_ISDIR(info.st_mode) ? EISDIR : 0;
}

// The one rule of "the same file": equal device and inode.
inline bool SameFile(const struct stat& first, const struct stat& second) noexcept {
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

inline int NamesSameFile(const std::string& utf8Path, int fd, bool& same,
                         std::int64_t* modificationTime) noexcept {
  struct stat held {};
  if (::fstat(fd, &held) != 0) {
    return errno;
  }
  struct stat named {};
  if (::stat(utf8Path.c_str(), &named) != 0) {
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) {
      return error;
    }
    same = false;
  } else {
    same = SameFile(held, named);
  }
  if (modificationTime != nullptr) {
    *modificationTime = static_cast<std::int64_t>(held.st_mtime);
  }
  return 0;
}

inline void CloseDescriptor(int fd) noexcept {
  (void)::close(fd);  // the descriptor is freed even when close reports an error
}

inline int SetFileTimes(const std::string& utf8Path, long time) noexcept {
  struct utimbuf times {};
  times.actime = static_cast<time_t>(time);
  times.modtime = static_cast<time_t>(time);
  return ::utime(utf8Path.c_str(), &times) == 0 ? 0 : errno;
}

// link(2) then unlink of the old name: never replaces, and fails with EEXIST when `to` is taken.
// A file system without hard links answers as a different device would (EXDEV), so that the
// caller copies instead.
inline int LinkThenUnlink(const std::string& from, const std::string& to) noexcept {
  if (::link(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    return (error == EPERM || error == EOPNOTSUPP || error == EMLINK) ? EXDEV : error;
  }
  (void)::unlink(from.c_str());  // both names lead to the stored file; the old one goes
  return 0;
}

inline int GrantOwnerWrite(const std::string& utf8Path) noexcept {
  struct stat info {};
  if (::stat(utf8Path.c_str(), &info) != 0) {
    return errno;
  }
  if (info.st_uid != ::geteuid() || (info.st_mode & S_IWUSR) != 0) {
    return 0;
  }
  return ::chmod(utf8Path.c_str(), (info.st_mode & 07777) | S_IWUSR) == 0 ? 0 : errno;
}

// dirent's d_type is no part of POSIX proper, but every system this library targets has it; a
// file system that does not fill it in answers DT_UNKNOWN, which falls back to a stat.
inline int FirstRegularFile(const std::string& utf8Dir, bool (*accept)(const char* name),
                            std::string& name) noexcept {
  DIR* listing = ::opendir(utf8Dir.c_str());
  if (listing == nullptr) {
    return errno;
  }
  std::string path = utf8Dir + "/";
  const std::size_t prefix = path.size();
  int error = 0;
  name.clear();
  for (;;) {
    errno = 0;
    // readdir is safe on a stream that no other thread uses, and this stream is the call's own.
    const struct dirent* entry = ::readdir(listing);  // NOLINT(concurrency-mt-unsafe)
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const char* entryName = entry->d_name;
    if (entryName[0] == '.' &&
        (entryName[1] == '\0' || (entryName[1] == '.' && entryName[2] == '\0'))) {
      continue;
    }
    if (accept != nullptr && !accept(entryName)) {
      continue;
    }
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      path.resize(prefix);
      path += entryName;
      struct stat info {};
      regular = ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }
    if (regular) {
      name = entryName;
      break;
    }
  }
  (void)::closedir(listing);
  return error;
}

inline int SyncDirectory(const std::string& utf8Path) noexcept {
  int fd = -1;
  if (const int error = Open(utf8Path, O_RDONLY | O_DIRECTORY, fd); error != 0) {
    return error;
  }
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  CloseDescriptor(fd);
  return error;
}

// flock(2) locks belong to the open file description on every system that has them, and a
// directory can carry one although it cannot be opened for writing.
inline int LockDirectoryForStore(const std::string& utf8Path, int& fd) noexcept {
  int opened = -1;
  if (const int error = Open(utf8Path, O_RDONLY | O_DIRECTORY, opened); error != 0) {
    return error;
  }
  while (::flock(opened, LOCK_EX) != 0) {
    const int error = errno;
    if (error != EINTR) {
      CloseDescriptor(opened);
      return error;
    }
  }
  fd = opened;
  return 0;
}

}  // namespace Nolvar::Core::Platform::PosixCommon
