// The copy engine's system calls that Linux makes its own way: O_TMPFILE and linkat for
// anonymous files, renameat2 for a rename that never replaces, FICLONERANGE, copy_file_range,
// fdatasync, and the extended-attribute calls. The plain POSIX calls (status, close, rename,
// unlink, seeking holes, reading, writing, truncating, ownership, mode and times) are the shared
// ones of src/Filesystem/posix/PosixSupport.cpp. Nothing here decides anything:
// src/Filesystem/FileCopy.cpp does.
#include "Filesystem/CopyPlatform.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <linux/fs.h>

#include "Filesystem/posix/PosixSupport.h"

namespace Nolvar::Core::CopyPlatform {
namespace {

// Attempts at a free hidden name before MakeHiddenFile gives up with EEXIST.
constexpr int kNameAttempts = 100;

// Reads one list or value through `call(data, size)` into `buffer`, growing it as needed; a call
// that a signal interrupted is repeated.
template <typename Call>
int ReadGrowing(std::vector<char>* buffer, Call call) {
  if (buffer->size() < 256) {
    buffer->resize(256);
  }
  for (;;) {
    ssize_t n = Posix::RetryOnInterrupt([&] { return call(buffer->data(), buffer->size()); });
    if (n >= 0) {
      buffer->resize(static_cast<std::size_t>(n));
      return 0;
    }
    if (errno != ERANGE) {
      return errno;
    }
    n = Posix::RetryOnInterrupt([&] { return call(nullptr, 0); });  // the size it needs now
    if (n < 0) {
      return errno;
    }
    buffer->resize(static_cast<std::size_t>(n) + 1);
  }
}

}  // namespace

int MakeAnonymousFile(const std::string& directory, mode_t mode, int* fd) noexcept {
  const int error = Posix::Open(directory, O_TMPFILE | O_WRONLY, mode & 0777, *fd);
  return error == EISDIR ? EOPNOTSUPP : error;  // EISDIR: a kernel without O_TMPFILE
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
  name += '/';
  name += kHiddenNamePrefix;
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
      const int error = Posix::Open(name, O_WRONLY | O_CREAT | O_EXCL, 0600, *fd);
      if (error == 0) {
        *path = std::move(name);
        return 0;
      }
      if (error != EEXIST) {
        return error;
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
  return Posix::LinkThenUnlink(from, to);  // a file system without the flag
}

int CloneRange(int in, int out, off_t offset, off_t length) noexcept {
  file_clone_range range{};
  range.src_fd = in;
  range.src_offset = static_cast<__u64>(offset);
  range.src_length = static_cast<__u64>(length);  // never 0, which would mean "to the end"
  range.dest_offset = static_cast<__u64>(offset);
  return Posix::ErrorOf(
      Posix::RetryOnInterrupt([&] { return ::ioctl(out, FICLONERANGE, &range); }));
}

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

int SyncData(int fd) noexcept {
  return Posix::ErrorOf(Posix::RetryOnInterrupt([&] { return ::fdatasync(fd); }));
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
  return Posix::ErrorOf(Posix::RetryOnInterrupt(
      [&] { return ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0); }));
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