// The Linux cache file operations. Locks are open-file-description locks (F_OFD_SETLKW,
// F_OFD_SETLK): readers and removers exclude each other across threads of one process as well as
// across processes, a child made by fork shares the parent's lock until both have closed their
// descriptors, and classic process-owned record locks of other programs on the same files
// conflict with them too. Files are moved in with renameat2(RENAME_NOREPLACE), or with a hard
// link where the file system cannot rename without replacing.
#include "Filesystem/FileLockPlatform.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE

#include <cerrno>

#include "Filesystem/FileLockPosixCommon.h"

namespace Nolvar::Core::Platform {

int OpenForSharedLock(const std::string& utf8Path, int& fd) noexcept {
  return PosixCommon::OpenForSharedLock(utf8Path, fd);
}

int OpenForExclusiveLock(const std::string& utf8Path, int& fd) noexcept {
  return PosixCommon::OpenForExclusiveLock(utf8Path, fd);
}

int RefuseDirectory(int fd) noexcept { return PosixCommon::RefuseDirectory(fd); }

int LockSharedWaiting(int fd) noexcept { return PosixCommon::Control(fd, F_OFD_SETLKW, F_RDLCK); }

int TryLockExclusive(int fd) noexcept { return PosixCommon::Control(fd, F_OFD_SETLK, F_WRLCK); }

int Unlock(int fd) noexcept { return PosixCommon::Control(fd, F_OFD_SETLK, F_UNLCK); }

int NamesSameFile(const std::string& utf8Path, int fd, bool& same,
                  std::int64_t* modificationTime) noexcept {
  return PosixCommon::NamesSameFile(utf8Path, fd, same, modificationTime);
}

void CloseDescriptor(int fd) noexcept { PosixCommon::CloseDescriptor(fd); }

int SetFileTimes(const std::string& utf8Path, long time) noexcept {
  return PosixCommon::SetFileTimes(utf8Path, time);
}

int MoveNoReplace(const std::string& from, const std::string& to) noexcept {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  const int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    return PosixCommon::LinkThenUnlink(from, to);  // a file system without the flag
  }
  return error;
}

int GrantOwnerWrite(const std::string& utf8Path) noexcept {
  return PosixCommon::GrantOwnerWrite(utf8Path);
}

int FirstRegularFile(const std::string& utf8Dir, bool (*accept)(const char* name),
                     std::string& name) noexcept {
  return PosixCommon::FirstRegularFile(utf8Dir, accept, name);
}

int SyncDirectory(const std::string& utf8Path) noexcept {
  return PosixCommon::SyncDirectory(utf8Path);
}

int LockDirectoryForStore(const std::string& utf8Path, int& fd) noexcept {
  return PosixCommon::LockDirectoryForStore(utf8Path, fd);
}

}  // namespace Nolvar::Core::Platform
