// The copy engine's system calls on Linux: O_TMPFILE and linkat for anonymous files, renameat2
// for a rename that never replaces, FICLONE, copy_file_range, SEEK_DATA/SEEK_HOLE, and the
// extended-attribute calls. Nothing here decides anything: src/Filesystem/FileCopy.cpp does.
#include "Filesystem/CopyPlatform.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <linux/fs.h>

namespace Nolvar::Core::CopyPlatform {
namespace {

// Attempts at a free hidden name before MakeHiddenFile gives up with EEXIST.
constexpr int kNameAttempts = 100;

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

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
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

// Reads one list or value through `call(data, size)` into `buffer`, growing it as needed.
template <typename Call>
int ReadGrowing(std::vector<char>* buffer, Call call) {
  if (buffer->size() < 256) {
    buffer->resize(256);
  }
  for (;;) {
    ssize_t n = call(buffer->data(), buffer->size());
    if (n >= 0) {
      buffer->resize(static_cast<std::size_t>(n));
      return 0;
    }
    if (errno != ERANGE) {
      return errno;
    }
    n = call(nullptr, 0);  // the size it needs now
    if (n < 0) {
      return errno;
    }
    buffer->resize(static_cast<std::size_t>(n) + 1);
  }
}

}  // namespace

bool IsRegular(const FileStatus& status) noexcept { return S_ISREG(status.mode); }
bool IsDirectory(const FileStatus& status) noexcept { return S_ISDIR(status.mode); }

int OpenForReading(const std::string& path, int* fd, FileStatus* status) noexcept {
  const int opened = OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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

int MakeAnonymousFile(const std::string& directory, mode_t mode, int* fd) noexcept {
  const int opened = OpenRetry(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 0777);
  if (opened < 0) {
    return errno == EISDIR ? EOPNOTSUPP : errno;  // EISDIR: a kernel without O_TMPFILE
  }
  *fd = opened;
  return 0;
}

std::string HiddenName(const std::string& directory) {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);  // zero is still a usable seed
    const unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) * 1000003ULL +
                                   static_cast<unsigned long long>(now.tv_sec);
    std::memcpy(bytes, &mix, sizeof bytes);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string name = directory;
  name += "/.qelcopy-";
  for (unsigned char byte : bytes) {
    name += kHex[byte >> 4];
    name += kHex[byte & 0x0f];
  }
  return name;
}

int MakeHiddenFile(const std::string& directory, int* fd, std::string* path) noexcept {
  try {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = HiddenName(directory);
      const int opened = OpenRetry(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (opened >= 0) {
        *fd = opened;
        *path = std::move(name);
        return 0;
      }
      if (errno != EEXIST) {
        return errno;
      }
    }
    return EEXIST;
  } catch (...) {
    return ENOMEM;  // only the name's allocation can raise
  }
}

int LinkAnonymousFile(int fd, const std::string& path) noexcept {
  // Linking the descriptor itself needs CAP_DAC_READ_SEARCH; without it the kernel answers
  // ENOENT and the file is linked through its /proc/self/fd entry.
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
    return 0;
  }
  if (errno != ENOENT) {
    return errno;
  }
  char self[64];
  (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int RenameNoReplace(const std::string& from, const std::string& to) noexcept {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  // A file system without the flag: a hard link cannot replace either; then the old name goes.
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

int CloneFile(int in, int out) noexcept { return ::ioctl(out, FICLONE, in) == 0 ? 0 : errno; }

int CopyRange(int in, off_t* inOffset, int out, off_t* outOffset, std::size_t length,
              std::size_t* copied) noexcept {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, inOffset, out, outOffset, length, 0);
    if (n >= 0) {
      *copied = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

int Seek(int fd, off_t from, bool hole, off_t* found) noexcept {
  const off_t at = ::lseek(fd, from, hole ? SEEK_HOLE : SEEK_DATA);
  if (at < 0) {
    return errno;
  }
  *found = at;
  return 0;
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
  return Retry([&] { return ::fdatasync(fd); });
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

int ListAttributes(int fd, std::vector<std::string>* names) noexcept {
  try {
    std::vector<char> list;
    const int error = ReadGrowing(
        &list, [fd](char* data, std::size_t size) { return ::flistxattr(fd, data, size); });
    if (error != 0) {
      return error;
    }
    names->clear();
    for (std::size_t at = 0; at < list.size();) {
      const std::size_t length = ::strnlen(list.data() + at, list.size() - at);
      names->emplace_back(list.data() + at, length);
      at += length + 1;
    }
    return 0;
  } catch (...) {
    return ENOMEM;  // only allocation can raise
  }
}

int GetAttribute(int fd, const std::string& name, std::vector<char>* value) noexcept {
  try {
    return ReadGrowing(value, [fd, &name](char* data, std::size_t size) {
      return ::fgetxattr(fd, name.c_str(), data, size);
    });
  } catch (...) {
    return ENOMEM;
  }
}

int SetAttribute(int fd, const std::string& name, const std::vector<char>& value) noexcept {
  return ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

bool AccessAclGroupBits(const std::string& name, const std::vector<char>& value,
                        mode_t* groupBits) noexcept {
  // The kernel's xattr form of an ACL: a little-endian 32-bit version (2), then entries of a
  // 16-bit tag, 16-bit permissions (r=4, w=2, x=1) and a 32-bit id. Read here by hand: it is a
  // fixed kernel interface, and the one field needed does not justify linking an ACL library.
  constexpr std::size_t kHeader = 4;
  constexpr std::size_t kEntry = 8;
  constexpr unsigned kVersion = 2;
  constexpr unsigned kGroupObject = 0x04;
  if (name != "system.posix_acl_access" || value.size() < kHeader ||
      (value.size() - kHeader) % kEntry != 0) {
    return false;
  }
  const auto byte = [&value](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(value[at]));
  };
  const unsigned version = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
  if (version != kVersion) {
    return false;
  }
  for (std::size_t at = kHeader; at < value.size(); at += kEntry) {
    const unsigned tag = byte(at) | byte(at + 1) << 8;
    const unsigned permissions = (byte(at + 2) | byte(at + 3) << 8) & 07;
    if (tag == kGroupObject) {
      *groupBits = static_cast<mode_t>(permissions << 3);
      return true;
    }
  }
  return false;
}

}  // namespace Nolvar::Core::CopyPlatform
