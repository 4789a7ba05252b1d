// The copy engine's system calls in portable POSIX that differ from the linux layer's: no
// anonymous files (a hidden name made with mkstemp beside the target, then link/rename), no
// clone, no in-kernel copy, no extended attributes, and fsync for the data. The plain POSIX
// calls both layers share are in src/Filesystem/posix/PosixSupport.cpp. Nothing here decides
// anything: src/Filesystem/FileCopy.cpp does.
#include "Filesystem/CopyPlatform.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Filesystem/posix/PosixSupport.h"

namespace Nolvar::Core::CopyPlatform {

int MakeAnonymousFile(const std::string& /*directory*/, mode_t /*mode*/, int* /*fd*/) noexcept {
  return EOPNOTSUPP;
}

// Only LinkAnonymousFile takes such a name, and there are no anonymous files here: the template
// that MakeHiddenFile fills in stands for the name.
std::string HiddenName(const std::string& directory) {
  std::string name = directory;
  name.append("/").append(kHiddenNamePrefix).append("XXXXXX");
  return name;
}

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
  return Posix::LinkThenUnlink(from, to);  // link never replaces; the hidden name goes afterwards
}

int CloneRange(int /*in*/, int /*out*/, off_t /*offset*/, off_t /*length*/) noexcept {
  return EOPNOTSUPP;
}

int CopyRange(int /*in*/, off_t* /*inOffset*/, int /*out*/, off_t* /*outOffset*/,
              std::size_t /*length*/, std::size_t* /*copied*/) noexcept {
  return ENOSYS;
}

int SyncData(int fd) noexcept {
  // fdatasync is optional in POSIX; fsync is not.
  return Posix::ErrorOf(Posix::RetryOnInterrupt([&] { return ::fsync(fd); }));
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
