// File identities from stat and fstat.
#include "Filesystem/posix-common/FileIdentity.h"

#include <sys/stat.h>

#include <cerrno>

namespace Nolvar::Core::Posix {

// Turns a path or an open descriptor into a device and inode pair through one status query,
// writing the caller's identity only after that query succeeds, so failures leave it untouched.
int IdentityOfPath(const std::string& utf8Path, FileIdentity& identity) noexcept {
  struct stat status {};
  if (::stat(utf8Path.c_str(), &status) != 0) {
    return errno;
  }
  identity = IdentityOf(status);
  return 0;
}

int IdentityOfDescriptor(int fd, FileIdentity& identity) noexcept {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return errno;
  }
  identity = IdentityOf(status);
  return 0;
}

}  // namespace Nolvar::Core::Posix
