// The Linux cache file operations that differ from the posix layer's. Locks are
// open-file-description locks (F_OFD_SETLKW, F_OFD_SETLK): readers and removers exclude each
// other across threads of one process as well as across processes, a child made by fork shares
// the parent's lock until both have closed their descriptors, and classic process-owned record
// locks of other programs on the same files conflict with them too. Files are moved in with
// renameat2(RENAME_NOREPLACE), or with a hard link where the file system cannot rename without
// replacing. The operations both layers make with the same calls (opening, the identity
// re-check, times, permissions, listing, syncing and the store lock of a key directory) are in
// src/Filesystem/posix-common/PosixSupport.cpp.
#include "Filesystem/FileLockPlatform.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include <linux/openat2.h>

#include "Filesystem/posix-common/PosixSupport.h"

namespace Nolvar::Core::Platform {

int LockSharedWaiting(int fd) noexcept { return Posix::LockWholeFile(fd, F_OFD_SETLKW, F_RDLCK); }

int TryLockExclusive(int fd) noexcept { return Posix::LockWholeFile(fd, F_OFD_SETLK, F_WRLCK); }

int Unlock(int fd) noexcept { return Posix::LockWholeFile(fd, F_OFD_SETLK, F_UNLCK); }

int BlockingLockOf(int fd, short& type) noexcept {
  return Posix::BlockingLockType(fd, F_OFD_GETLK, type);
}

const char* ListingCall() noexcept { return "getdents64"; }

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

namespace {

// openat2 of `path` relative to `dir` as a directory with `resolve`; the descriptor above 2, or
// -1 with errno set.
int OpenDirectoryResolving(int dir, const char* path, std::uint64_t resolve) noexcept {
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = resolve;
  const long opened =
      Posix::RetryOnInterrupt([&] { return ::syscall(SYS_openat2, dir, path, &how, sizeof how); });
  return opened < 0 ? -1 : Posix::KeepAboveStandard(static_cast<int>(opened));
}

// Whether openat2 failing with `error` means it cannot be used here at all.
bool IsOpenat2Missing(int error) noexcept {
  return error == ENOSYS || error == EPERM || error == E2BIG;
}

}  // namespace

int OpenDirectoryWithoutLinks(const std::string& utf8Path, Posix::Directory* out) noexcept {
  const int fd = OpenDirectoryResolving(AT_FDCWD, utf8Path.c_str(),
                                        RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd < 0) {
    return IsOpenat2Missing(errno) ? ENOSYS : errno;
  }
  *out = Posix::Directory::Adopt(fd);
  return 0;
}

int OpenDirectoryBeneath(const Posix::Directory& root, const std::string* names, int count,
                         Posix::Directory* out, const char** failedCall) noexcept {
  if (failedCall != nullptr) {
    *failedCall = "openat2";
  }
  if (count <= 0) {
    return EINVAL;
  }
  std::string relative;
  try {
    for (int i = 0; i < count; ++i) {
      if (!Posix::IsSingleName(names[i])) {
        return EINVAL;
      }
      relative.append(i == 0 ? "" : "/").append(names[i]);
    }
  } catch (...) {
    return ENOMEM;
  }
  const int opened = OpenDirectoryResolving(
      root.Get(), relative.c_str(), RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (opened < 0) {
    const int error = errno;
    if (!IsOpenat2Missing(error)) {
      return error;
    }
    // A kernel without openat2 (or a filter refusing it): one level at a time.
    if (failedCall != nullptr) {
      *failedCall = "openat";
    }
    Posix::Directory level;
    const Posix::Directory* from = &root;
    for (int i = 0; i < count; ++i) {
      Posix::Directory next;
      if (const int levelError = from->OpenChild(names[i], &next); levelError != 0) {
        return levelError;
      }
      level = std::move(next);
      from = &level;
    }
    *out = std::move(level);
    return 0;
  }
  *out = Posix::Directory::Adopt(opened);
  return 0;
}

}  // namespace Nolvar::Core::Platform
