// The Linux cache file operations that differ from the posix layer's. Locks are
// open-file-description locks (F_OFD_SETLKW, F_OFD_SETLK): readers and removers exclude each
// other across threads of one process as well as across processes, a child made by fork shares
// the parent's lock until both have closed their descriptors, and classic process-owned record
// locks of other programs on the same files conflict with them too. Files are moved in with
// renameat2(RENAME_NOREPLACE); where the file system cannot rename without replacing, the caller
// checks the name and renames under the store lock. The operations both layers make with the same
// calls (opening, the identity re-check, times, permissions, listing, syncing and the store lock of
// a key directory) are in src/Filesystem/posix-common/PosixSupport.cpp.
#include "Filesystem/FileLockPlatform.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "Filesystem/posix-common/PosixSupport.h"

namespace Nolvar::Core::Platform {

int LockSharedWaiting(int fd) noexcept { return Posix::LockWholeFile(fd, F_OFD_SETLKW, F_RDLCK); }

int TryLockExclusive(int fd) noexcept { return Posix::LockWholeFile(fd, F_OFD_SETLK, F_WRLCK); }

int Unlock(int fd) noexcept { return Posix::LockWholeFile(fd, F_OFD_SETLK, F_UNLCK); }

int BlockingLockOf(int fd, short& type) noexcept {
  return Posix::BlockingLockType(fd, F_OFD_GETLK, type);
}

namespace {

// File system types (statfs f_type) of network file systems, whose locks other machines do not
// see as this kernel's (NFS, SMB and CIFS, 9p, Ceph, AFS), with a name for messages.
struct NetworkType {
  unsigned long magic;
  const char* name;
};
constexpr NetworkType kNetworkTypes[] = {
    {0x6969UL, "NFS"},     {0xFF534D42UL, "SMB (cifs)"}, {0xFE534D42UL, "SMB"},
    {0x517BUL, "SMB"},     {0x01021997UL, "9p"},         {0x00C36400UL, "Ceph"},
    {0x5346414FUL, "AFS"}, {0x6B414653UL, "AFS"},
};
constexpr unsigned long kFuseMagic = 0x65735546UL;

// The line of /proc/self/mountinfo of the mount whose device is `device`: its file system type
// (after " - ") and mount source into `type` and `source`. False when none is found.
bool MountOf(dev_t device, std::string& type, std::string& source) {
  std::ifstream mounts("/proc/self/mountinfo");
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id;
    std::string parent;
    std::string numbers;
    if (!(fields >> id >> parent >> numbers) || numbers != wanted) {
      continue;
    }
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) {
      return false;
    }
    std::istringstream tail(line.substr(dash + 3));
    return static_cast<bool>(tail >> type >> source);
  }
  return false;
}

}  // namespace

int VolumeLockReach(const Posix::Directory& dir, bool& everyUser, std::string& reason) noexcept {
  struct statfs volume {};
  if (Posix::RetryOnInterrupt([&] { return ::fstatfs(dir.Get(), &volume); }) != 0) {
    return errno;
  }
  const auto magic = static_cast<unsigned long>(volume.f_type) & 0xFFFFFFFFUL;
  try {
    for (const NetworkType& network : kNetworkTypes) {
      if (magic == network.magic) {
        reason = network.name;
        everyUser = false;
        return 0;
      }
    }
    if (magic != kFuseMagic) {
      everyUser = true;
      return 0;
    }
    struct stat status {};
    if (const int error = dir.Status(&status); error != 0) {
      return error;
    }
    std::string type;
    std::string source;
    if (MountOf(status.st_dev, type, source)) {
      // A FUSE file system that serves a device or an image file of this machine is the only
      // way to its files; one that serves a folder (bindfs) or another machine's files (sshfs)
      // is not.
      struct stat served {};
      const bool local = source.rfind('/', 0) == 0 && ::stat(source.c_str(), &served) == 0;
      if (type == "fuseblk" || (local && (S_ISBLK(served.st_mode) || S_ISREG(served.st_mode)))) {
        everyUser = true;
        return 0;
      }
      if (type.rfind("fuse.", 0) == 0) {
        reason = type.substr(5);  // the program's own name: sshfs, bindfs, ...
      } else if (local && S_ISDIR(served.st_mode)) {
        reason = "a FUSE view of the folder " + source;  // bindfs and its like
      } else {
        reason = "FUSE (" + type + " of " + source + ")";
      }
    } else {
      reason = "FUSE";
    }
    everyUser = false;
    return 0;
  } catch (...) {
    return ENOMEM;
  }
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
  // A file system without the flag: the name is checked and the file renamed, under the store
  // lock that the caller holds. A hard link would do it in one step, but it leaves the old name
  // to be unlinked while the file is open (here, and perhaps in other processes): a FUSE file
  // system then keeps the file under a hidden second name, and one that numbers names (sshfs)
  // gives the new name another inode number than the file held open.
  return error == EINVAL || error == ENOSYS ? MoveIfFreeAt(from, to, toName) : error;
}

}  // namespace Nolvar::Core::Platform
