// The copy engine's system calls that Linux makes its own way: O_TMPFILE and linkat for
// anonymous files, renameat2 for a rename that never replaces (all relative to the target
// directory's descriptor), FICLONERANGE, copy_file_range,
// fdatasync, and the extended-attribute calls. The plain POSIX calls (status, close, rename,
// unlink, seeking holes, reading, writing, truncating, ownership, mode and times) are the shared
// ones of src/Filesystem/posix-common/PosixSupport.cpp. Nothing here decides anything:
// src/Filesystem/FileCopy.cpp does.
#include "Filesystem/CopyPlatform.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <linux/fs.h>

#include "Filesystem/posix-common/PosixSupport.h"

namespace Nolvar::Core::CopyPlatform {
namespace {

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

int MakeAnonymousFileAt(int directory, mode_t mode, int* fd) noexcept {
  const int opened = Posix::RetryOnInterrupt(
      [&] { return ::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 0777); });
  if (opened < 0) {
    return errno == EISDIR ? EOPNOTSUPP : errno;  // EISDIR: a kernel without O_TMPFILE
  }
  const int kept = Posix::KeepAboveStandard(opened);
  if (kept < 0) {
    return errno;
  }
  *fd = kept;
  return 0;
}

std::string HiddenEntryName() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);  // zero is still a usable seed
    const unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) * 1000003ULL +
                                   static_cast<unsigned long long>(now.tv_sec);
    std::memcpy(bytes, &mix, sizeof bytes);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string name = kHiddenNamePrefix;
  for (unsigned char byte : bytes) {
    name += kHex[byte >> 4];
    name += kHex[byte & 0x0f];
  }
  return name;
}

int LinkAnonymousFileAt(int fd, int directory, const std::string& name) noexcept {
  // Linking the descriptor itself needs CAP_DAC_READ_SEARCH on kernels before 6.10; without it
  // the kernel answers ENOENT and the file is linked through its /proc/self/fd entry.
  if (::linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH) == 0) {
    return 0;
  }
  if (errno != ENOENT) {
    return errno;
  }
  char self[64];
  (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, self, directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int RenameNoReplaceAt(int directory, const std::string& from, const std::string& to) noexcept {
  return ::renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                            : errno;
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

namespace {

// The names of a listing of extended attributes (each ended by a NUL) into `*names`.
void SplitNames(const std::vector<char>& list, std::vector<std::string>* names) {
  names->clear();
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t length = ::strnlen(list.data() + at, list.size() - at);
    names->emplace_back(list.data() + at, length);
    at += length + 1;
  }
}

}  // namespace

int ListAttributes(int fd, std::vector<std::string>* names) noexcept {
  try {
    std::vector<char> list;
    const int error = ReadGrowing(
        &list, [fd](char* data, std::size_t size) { return ::flistxattr(fd, data, size); });
    if (error != 0) {
      return error;
    }
    SplitNames(list, names);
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

namespace {

// The path that names entry `entry` of the open directory `directory` for the l*xattr calls,
// which have no *at form: through /proc, so that no path of the tree is rebuilt.
std::string EntryPath(int directory, const std::string& entry) {
  return "/proc/self/fd/" + std::to_string(directory) + "/" + entry;
}

}  // namespace

int ListAttributesAt(int directory, const std::string& entry,
                     std::vector<std::string>* names) noexcept {
  try {
    const std::string path = EntryPath(directory, entry);
    std::vector<char> list;
    const int error = ReadGrowing(&list, [&path](char* data, std::size_t size) {
      return ::llistxattr(path.c_str(), data, size);
    });
    if (error != 0) {
      return error;
    }
    SplitNames(list, names);
    return 0;
  } catch (...) {
    return ENOMEM;  // only allocation can raise
  }
}

int GetAttributeAt(int directory, const std::string& entry, const std::string& name,
                   std::vector<char>* value) noexcept {
  try {
    const std::string path = EntryPath(directory, entry);
    return ReadGrowing(value, [&path, &name](char* data, std::size_t size) {
      return ::lgetxattr(path.c_str(), name.c_str(), data, size);
    });
  } catch (...) {
    return ENOMEM;
  }
}

int SetAttributeAt(int directory, const std::string& entry, const std::string& name,
                   const std::vector<char>& value) noexcept {
  try {
    const std::string path = EntryPath(directory, entry);
    return Posix::ErrorOf(Posix::RetryOnInterrupt(
        [&] { return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0); }));
  } catch (...) {
    return ENOMEM;
  }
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

int ProbeVolume(int directory, VolumeTraits* traits) noexcept {
  *traits = VolumeTraits();
  struct statfs volume {};
  if (Posix::RetryOnInterrupt([&] { return ::fstatfs(directory, &volume); }) != 0) {
    return errno;
  }
  // The kernel's own file systems number files and set a link's own metadata, but FAT and
  // exFAT, which number a file anew each time it is read in; a FUSE daemon or an SMB server
  // decides for itself (SMB without server inode numbers makes its own).
  constexpr unsigned long kTried[] = {
      0x65735546UL,  // FUSE
      0x517BUL,      // SMB
      0xFF534D42UL,  // CIFS
      0xFE534D42UL,  // SMB2
      0x4D44UL,      // FAT (msdos, vfat)
      0x2011BAB0UL,  // exFAT
  };
  const auto type = static_cast<unsigned long>(volume.f_type);
  if (std::find(std::begin(kTried), std::end(kTried), type) == std::end(kTried)) {
    return 0;
  }
  return TryVolumeTraits(directory, traits);
}

}  // namespace Nolvar::Core::CopyPlatform
