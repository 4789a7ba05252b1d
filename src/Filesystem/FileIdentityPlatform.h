// src/Filesystem/FileIdentityPlatform.h: internal, never installed. The operating-system
// operations that tell whether two names, or a name and an open descriptor, lead to one file: the
// file's device and inode.
//
// Plain operations on path texts (UTF-8 bytes, '/' separators) and descriptors. Each returns 0 or
// the system error number (errno) of the query that failed; none raises, none logs, none keeps
// state between calls. Any thread may call any of them; each blocks only for one status query.
// They are the same stat and fstat calls on every POSIX layer, so one file implements them,
// src/Filesystem/posix/FileIdentityPlatform.cpp, which the linux layer compiles as well; a
// platform that tells files apart otherwise gets a file of its own.
#pragma once

#include <cstdint>
#include <string>

namespace Nolvar::Core::Platform {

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

// The identity of what `utf8Path` names, symbolic links followed (a stat). Returns 0 and sets
// `identity`; otherwise the error number (ENOENT, ENOTDIR, EACCES, ELOOP, ENAMETOOLONG, ...) and
// `identity` is left unchanged.
int IdentityOfPath(const std::string& utf8Path, FileIdentity& identity) noexcept;

// The identity of the file that `fd` holds open (an fstat). Returns 0 and sets `identity`;
// otherwise the error number (EBADF, ...) and `identity` is left unchanged.
int IdentityOfDescriptor(int fd, FileIdentity& identity) noexcept;

}  // namespace Nolvar::Core::Platform
