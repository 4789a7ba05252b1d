// The Linux cache file operations that differ from the posix layer's. Locks are
// open-file-description locks (F_OFD_SETLKW, F_OFD_SETLK): readers and removers exclude each
// other across threads of one process as well as across processes, a child made by fork shares
// the parent's lock until both have closed their descriptors, and classic process-owned record
// locks of other programs on the same files conflict with them too. Files are moved in with
// renameat2(RENAME_NOREPLACE), or with a hard link where the file system cannot rename without
// replacing. The operations both layers make with the same calls (opening, the identity
// re-check, times, permissions, listing, syncing and the store lock of a key directory) are in
// src/Filesystem/posix/PosixSupport.cpp.
#include "Filesystem/FileLockPlatform.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE

#include <cerrno>

#include "Filesystem/posix/PosixSupport.h"

namespace Nolvar::Core::Platform {

int LockSharedWaiting(int fd) noexcept { return Posix::LockWholeFile(fd, F_OFD_SETLKW, F_RDLCK); }

int TryLockExclusive(int fd) noexcept { return Posix::LockWholeFile(fd, F_OFD_SETLK, F_WRLCK); }

int Unlock(int fd) noexcept { return Posix::LockWholeFile(fd, F_OFD_SETLK, F_UNLCK); }

int MoveNoReplace(const std::string& from, const std::string& to) noexcept {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  const int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    return Posix::MoveByLinkOrExdev(from, to);  // a file system without the flag
  }
  return error;
}

int MoveNoReplaceAt(const std::string& from, const Posix::Directory& to,
                    const std::string& toName) noexcept {
  if (!Posix::IsSingleName(toName)) {
    return EINVAL;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), to.Get(), toName.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  const int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    return Posix::MoveByLinkAt(from, to.Get(), toName.c_str());  // a file system without the flag
  }
  return error;
}

}  // namespace Nolvar::Core::Platform
