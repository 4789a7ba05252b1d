// src/Filesystem/posix-common/FileIdentity.h: internal, never installed. Whether two names, or a
// name and an open descriptor, lead to one file: the file's device and inode, as stat and fstat
// give them.
//
// Part of the POSIX substrate (posix-common/), which both layers compile: the identity is the
// same calls on every POSIX layer, so it lives here, below the layers, and the substrate's own
// files (the walker's cycle and reopening checks, the cache's same-file checks) use it without
// reaching up into a layer. Code above the layers names it through FileIdentityPlatform.h.
//
// Each call returns 0 or the system error number (errno) of the query that failed; none raises,
// none logs, none keeps state between calls. Any thread may call any of them; each blocks only
// for one status query.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace Nolvar::Core::Posix {

// The identity of one file: two names or descriptors lead to the same file exactly when their
// identities are equal. Meaningful only while the file exists: once it is removed, its inode
// number may be given to a new file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileIdentity& other) const noexcept {
    return device == other.device && inode == other.inode;
  }
  bool operator!=(const FileIdentity& other) const noexcept { return !(*this == other); }
};

// The identity that a status describes.
inline FileIdentity IdentityOf(const struct stat& status) noexcept {
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino)};
}

// The identity of what `utf8Path` names, symbolic links followed (a stat). Returns 0 and sets
// `identity`; otherwise the error number (ENOENT, ENOTDIR, EACCES, ELOOP, ENAMETOOLONG, ...) and
// `identity` is left unchanged.
int IdentityOfPath(const std::string& utf8Path, FileIdentity& identity) noexcept;

// The identity of the file that `fd` holds open (an fstat). Returns 0 and sets `identity`;
// otherwise the error number (EBADF, ...) and `identity` is left unchanged.
int IdentityOfDescriptor(int fd, FileIdentity& identity) noexcept;

}  // namespace Nolvar::Core::Posix
