// The portable POSIX cache file operations that differ from the linux layer's: classic
// process-owned fcntl record locks (F_SETLKW, F_SETLK), and no move that refuses to replace (the
// caller checks the name and renames under the store lock). The operations both layers make with
// the same calls are in src/Filesystem/posix-common/PosixSupport.cpp.
//
// What the caches can promise on this layer. Record locks belong to the process: a process never
// conflicts with its own locks, and closing any descriptor of a file drops every lock the process
// holds on it. So
// - readers and removers of different processes exclude each other as on the linux layer: a file
//   that a record of one process holds survives the trimming, stores and removals of every other
//   process, and a child made by fork inherits no lock (dropping its copies of a record cannot
//   release the parent's lock);
// - but closing any descriptor of the held file in the holding process releases its lock: a
//   second record of the same file when it is dropped, and also a descriptor that the caller
//   opened itself to read the file (an ifstream, say) when it is closed. On this layer a holder
//   reads the file through a descriptor of another process (a child) or keeps it open for as
//   long as it holds the record, or it loses the protection;
// - within one process nothing is excluded: a removal, a store or a trimming in the process that
//   holds a record can delete the held file.
// The lock of a key directory during a store is a flock lock, owned by its open file description
// here as well, so two stores of one key exclude each other within one process too.
#include "Filesystem/FileLockPlatform.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>

#include "Filesystem/posix-common/PosixSupport.h"

namespace Nolvar::Core::Platform {

int LockSharedWaiting(int fd) noexcept { return Posix::LockWholeFile(fd, F_SETLKW, F_RDLCK); }

int TryLockExclusive(int fd) noexcept { return Posix::LockWholeFile(fd, F_SETLK, F_WRLCK); }

int Unlock(int fd) noexcept { return Posix::LockWholeFile(fd, F_SETLK, F_UNLCK); }

int BlockingLockOf(int fd, short& type) noexcept {
  return Posix::BlockingLockType(fd, F_GETLK, type);
}

int VolumeLockReach(const Posix::Directory& /*dir*/, bool& everyUser,
                    std::string& /*reason*/) noexcept {
  everyUser = true;  // POSIX gives no file system type: assumed local
  return 0;
}

int MoveNoReplaceAt(const std::string& from, const Posix::Directory& to,
                    const std::string& toName) noexcept {
  // POSIX has no rename that refuses to replace, and a hard link leaves the old name to be
  // unlinked while the file is open, which FUSE file systems answer with a hidden second name:
  // the name is checked and the file renamed, under the store lock that the caller holds.
  return MoveIfFreeAt(from, to, toName);
}

}  // namespace Nolvar::Core::Platform
