// The operations of the platform services that every POSIX layer makes with the same calls,
// defined once here and compiled into the linux layer and the posix layer alike: the copy
// engine's status, data and metadata calls, and the cache's file operations but for the lock
// commands and the no-replace move. Each layer's CopyPlatform.cpp and FileLockPlatform.cpp
// define the rest of their service.
#include "Filesystem/posix-common/PosixSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "Filesystem/CopyPlatform.h"
#include "Filesystem/FileLockPlatform.h"
#include "Filesystem/posix-common/FileIdentity.h"
#include "Filesystem/posix-common/TreeWalker.h"

namespace Nolvar::Core::CopyPlatform {
namespace {

// Wraps POSIX file calls for two services: one copies data, metadata, links and special files, the
// other opens, compares, stamps and moves files that are used with locks. Calls that can fail
// mostly hand back 0 or the errno value and put results in output arguments. Status queries on the
// copy side pass through one converter, so path, link and descriptor lookups fill the same fields.
// Operations that take a directory descriptor resolve the name against that open directory, not
// against a path that may since have been renamed. The last function reads the process's creation
// mask from text. Nothing is remembered between calls.
void Fill(const struct stat& from, FileStatus* to) {
  to->device = from.st_dev;
  to->inode = from.st_ino;
  to->mode = from.st_mode;
  to->owner = from.st_uid;
  to->group = from.st_gid;
  to->size = from.st_size;
  // Space on disk, which can be below the size for a sparse file: 8 blocks give 4096 bytes even if
  // the size is a megabyte.
  to->allocated = static_cast<std::int64_t>(from.st_blocks) * 512;  // st_blocks: 512-byte units
  to->accessSeconds = from.st_atim.tv_sec;
  to->accessNanoseconds = from.st_atim.tv_nsec;
  to->modifySeconds = from.st_mtim.tv_sec;
  to->modifyNanoseconds = from.st_mtim.tv_nsec;
}

// pread or pwrite through `call()`, repeated when interrupted; the count into `*done`.
template <typename Call>
int Transfer(Call call, std::size_t* done) noexcept {
  // A short count is still success, and a read at the end of the file succeeds with 0, so callers
  // must loop on the count. On failure the count is left unwritten.
  const ssize_t n = Posix::RetryOnInterrupt(call);
  if (n < 0) {
    return errno;
  }
  *done = static_cast<std::size_t>(n);
  return 0;
}

}  // namespace

bool IsRegular(const FileStatus& status) noexcept { return S_ISREG(status.mode); }
bool IsDirectory(const FileStatus& status) noexcept { return S_ISDIR(status.mode); }

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so any file type can be opened
// first and judged by its status afterwards.
int OpenForReading(const std::string& path, int* fd, FileStatus* status) noexcept {
  int raw = -1;
  if (const int error = Posix::Open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0, raw); error != 0) {
    return error;
  }
  // Owns the descriptor until the status is known, so the error return below closes it. The errno
  // value is read before that close runs and cannot be overwritten by it.
  Posix::Descriptor opened(raw);
  struct stat st {};
  // Asking the descriptor rather than the path ties the status to the file really opened, even if
  // the name is replaced meanwhile.
  if (Posix::RetryOnInterrupt([&] { return ::fstat(opened.Get(), &st); }) != 0) {
    return errno;
  }
  Fill(st, status);
  *fd = opened.Release();
  return 0;
}

// For a symbolic link whose target is missing, following gives ENOENT, while not following
// succeeds and describes the link itself.
int Status(const std::string& path, bool follow, FileStatus* status) noexcept {
  struct stat st {};
  if (Posix::RetryOnInterrupt(
          [&] { return follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st); }) != 0) {
    return errno;
  }
  Fill(st, status);
  return 0;
}

FileStatus StatusFrom(const struct stat& status) noexcept {
  FileStatus out;
  Fill(status, &out);
  return out;
}

// Keeps the raw system structure for callers that need it; StatusFrom can convert it later without
// a second query.
int StatusOfOpen(int fd, struct stat* status) noexcept {
  return Posix::ErrorOf(Posix::RetryOnInterrupt([&] { return ::fstat(fd, status); }));
}

// Called once and not repeated on EINTR: the descriptor may already be free, and a second close
// could hit a file another thread has just opened under the same number.
int CloseReporting(int fd) noexcept { return Posix::ErrorOf(::close(fd)); }

int DescriptorStatus(int fd, FileStatus* status) noexcept {
  struct stat st {};
  if (Posix::RetryOnInterrupt([&] { return ::fstat(fd, &st); }) != 0) {
    return errno;
  }
  Fill(st, status);
  return 0;
}

void Close(int fd) noexcept { (void)::close(fd); }

// An existing target is replaced in one step, so other processes see either the old file or the
// new one. Names on different file systems fail with EXDEV.
int RenameReplacing(const std::string& from, const std::string& to) noexcept {
  return Posix::ErrorOf(::rename(from.c_str(), to.c_str()));
}

int Unlink(const std::string& path) noexcept { return Posix::ErrorOf(::unlink(path.c_str())); }

// Finds the next data or hole at or after an offset. ENXIO means there is none, for example when
// looking for data after the last written range. It also moves the descriptor's file offset, which
// ReadAt and WriteAt do not use because they pass their own.
int Seek(int fd, off_t from, bool hole, off_t* found) noexcept {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
  const off_t at =
      Posix::RetryOnInterrupt([&] { return ::lseek(fd, from, hole ? SEEK_HOLE : SEEK_DATA); });
  if (at < 0) {
    return errno;
  }
  *found = at;
  return 0;
#else
  (void)fd;
  (void)from;
  (void)hole;
  (void)found;
  // Without these lseek modes the answer is an error, so a caller has to treat the file as having
  // no known holes.
  return EINVAL;
#endif
}

int ReadAt(int fd, char* data, std::size_t length, off_t offset, std::size_t* done) noexcept {
  return Transfer([&] { return ::pread(fd, data, length, offset); }, done);
}

int WriteAt(int fd, const char* data, std::size_t length, off_t offset,
            std::size_t* done) noexcept {
  return Transfer([&] { return ::pwrite(fd, data, length, offset); }, done);
}

int Truncate(int fd, off_t size) noexcept {
  return Posix::ErrorOf(Posix::RetryOnInterrupt([&] { return ::ftruncate(fd, size); }));
}

// Changing the owner can clear the set-user-ID and set-group-ID bits, so a caller that wants both
// must set the mode after the owner.
int SetOwner(int fd, uid_t owner, gid_t group) noexcept {
  return Posix::ErrorOf(Posix::RetryOnInterrupt([&] { return ::fchown(fd, owner, group); }));
}

int SetMode(int fd, mode_t mode) noexcept {
  return Posix::ErrorOf(Posix::RetryOnInterrupt([&] { return ::fchmod(fd, mode); }));
}

// Index 0 is the access time and index 1 the modification time, as futimens expects. A later write
// to the file would move the modification time again, so this belongs after the data.
int SetTimes(int fd, const FileStatus& times) noexcept {
  timespec values[2] = {};
  values[0].tv_sec = static_cast<time_t>(times.accessSeconds);
  values[0].tv_nsec = times.accessNanoseconds;
  values[1].tv_sec = static_cast<time_t>(times.modifySeconds);
  values[1].tv_nsec = times.modifyNanoseconds;
  return Posix::ErrorOf(Posix::RetryOnInterrupt([&] { return ::futimens(fd, values); }));
}

int SetOwnerAt(int directory, const std::string& name, uid_t owner, gid_t group) noexcept {
  return Posix::ErrorOf(Posix::RetryOnInterrupt(
      [&] { return ::fchownat(directory, name.c_str(), owner, group, AT_SYMLINK_NOFOLLOW); }));
}

// The entry's type is checked first without following links, so a missing name already fails here
// and a link is refused before the mode call.
int SetModeAt(int directory, const std::string& name, mode_t mode) noexcept {
  struct stat status {};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  if (S_ISLNK(status.st_mode)) {
    return EOPNOTSUPP;  // fchmodat would follow it
  }
  return Posix::ErrorOf(
      Posix::RetryOnInterrupt([&] { return ::fchmodat(directory, name.c_str(), mode, 0); }));
}

// The same layout as SetTimes, but applied to a name, and to the link itself when that name is a
// symbolic link.
int SetTimesAt(int directory, const std::string& name, const FileStatus& times) noexcept {
  timespec values[2] = {};
  values[0].tv_sec = static_cast<time_t>(times.accessSeconds);
  values[0].tv_nsec = times.accessNanoseconds;
  values[1].tv_sec = static_cast<time_t>(times.modifySeconds);
  values[1].tv_nsec = times.modifyNanoseconds;
  return Posix::ErrorOf(Posix::RetryOnInterrupt(
      [&] { return ::utimensat(directory, name.c_str(), values, AT_SYMLINK_NOFOLLOW); }));
}

int ReadLinkAt(int directory, const std::string& name, std::string* text) noexcept {
  try {
    std::string buffer(256, '\0');
    for (;;) {
      const ssize_t got = ::readlinkat(directory, name.c_str(), buffer.data(), buffer.size());
      if (got < 0) {
        return errno;
      }
      // readlinkat cuts long text without an error, so a full buffer may hold only part of it. A
      // target of exactly 256 bytes fills the first buffer, is read again into 512, and is
      // accepted there because 256 is less than 512.
      if (static_cast<std::size_t>(got) < buffer.size()) {
        buffer.resize(static_cast<std::size_t>(got));
        *text = std::move(buffer);
        return 0;
      }
      buffer.resize(buffer.size() * 2);
    }
  } catch (...) {
    return ENOMEM;  // only allocation can raise
  }
}

// The text is stored as given and not checked, so a link to a missing target can be made. A name
// already taken gives EEXIST.
int MakeLinkAt(const std::string& text, int directory, const std::string& name) noexcept {
  return Posix::ErrorOf(::symlinkat(text.c_str(), directory, name.c_str()));
}

// The mode must carry the file type bits as well as the permissions, and the process's creation
// mask is taken off the permissions. The device number matters only for character and block
// devices.
int MakeSpecialAt(int directory, const std::string& name, mode_t mode, dev_t device) noexcept {
  return Posix::ErrorOf(::mknodat(directory, name.c_str(), mode, device));
}

int StampTimes(int fd, std::int64_t seconds) noexcept {
  timespec values[2] = {};
  values[0].tv_sec = static_cast<time_t>(seconds);
  values[1].tv_sec = static_cast<time_t>(seconds);
  return Posix::ErrorOf(Posix::RetryOnInterrupt([&] { return ::futimens(fd, values); }));
}

// Learns how the volume behaves by experiment: it makes a file, a hard link and a symbolic link in
// the directory, looks at what comes back, and removes them. The directory must therefore be
// writable. A step that gives no answer leaves its trait at the default, and the call still
// returns 0.
int TryVolumeTraits(int directory, VolumeTraits* traits) noexcept {
  *traits = VolumeTraits();
  // The moment given to the link: one that no file made now has (a day after the epoch).
  constexpr std::int64_t kStamp = 86400;
  try {
    const std::string file = HiddenEntryName();
    const int fd = Posix::RetryOnInterrupt([&] {
      return ::openat(directory, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    });
    if (fd < 0) {
      return errno;
    }
    (void)::close(fd);
    const std::string second = HiddenEntryName();
    if (::linkat(directory, file.c_str(), directory, second.c_str(), 0) == 0) {
      struct stat first {};
      struct stat other {};
      if (::fstatat(directory, file.c_str(), &first, AT_SYMLINK_NOFOLLOW) == 0 &&
          ::fstatat(directory, second.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0) {
        // Two names of one file should show one inode number. If they show, say, 501 and 502, the
        // volume numbers names rather than files, and inode equality cannot reveal hard links
        // there.
        traits->namesNumbered = first.st_ino != other.st_ino;
      }
      (void)::unlinkat(directory, second.c_str(), 0);
    } else {
      // Nothing to tell by (EPERM, EOPNOTSUPP, or EACCES from a network volume's server in a
      // directory just written): a volume without hard links may number its files as it likes.
      traits->namesNumbered = true;
    }
    const std::string link = HiddenEntryName();
    if (::symlinkat(file.c_str(), directory, link.c_str()) == 0) {
      const timespec stamp[2] = {{kStamp, 0}, {kStamp, 0}};
      struct stat after {};
      // What the link shows after the call is what the volume just answered for it; the
      // target's times may come from a cache that the call did not refresh.
      if (::utimensat(directory, link.c_str(), stamp, AT_SYMLINK_NOFOLLOW) == 0 &&
          ::fstatat(directory, link.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0) {
        // The stamp was aimed at the link itself. If the link then shows 86400 it kept its own
        // time; any other value means the change did not stay on the link.
        traits->linkMetadataReachesTarget = after.st_mtim.tv_sec != kStamp;
      }
      (void)::unlinkat(directory, link.c_str(), 0);
    }
    (void)::unlinkat(directory, file.c_str(), 0);
    return 0;
  } catch (const std::bad_alloc&) {
    *traits = VolumeTraits();
    return ENOMEM;
  }
}

}  // namespace Nolvar::Core::CopyPlatform

namespace Nolvar::Core::Platform {
namespace {

// Flags of a descriptor opened only to be locked: no wait for a FIFO's other end, no
// controlling terminal.
constexpr int kLockOnly = O_NONBLOCK | O_NOCTTY;

}  // namespace

// Reading access is enough for a shared fcntl lock. No O_CREAT is passed, so a missing file is an
// error and is not created.
int OpenForSharedLock(const std::string& utf8Path, int& fd) noexcept {
  return Posix::Open(utf8Path, O_RDONLY | kLockOnly, 0, fd);
}

// Opening a directory for reading succeeds, so the type has to be checked on the descriptor after
// the open.
int RefuseDirectory(int fd) noexcept {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return errno;
  }
  return S_ISDIR(info.st_mode) ? EISDIR : 0;
}

// Tells whether the path still leads to the file held open, for instance after another process
// replaced it. The open descriptor keeps its inode in use, so that number cannot have passed to a
// new file during the comparison.
int NamesSameFile(const std::string& utf8Path, int fd, bool& same,
                  std::int64_t* modificationTime) noexcept {
  struct stat held {};
  if (::fstat(fd, &held) != 0) {
    return errno;
  }
  Posix::FileIdentity named;
  if (const int error = Posix::IdentityOfPath(utf8Path, named); error != 0) {
    // A path that leads nowhere is an answer, not a failure: the result is 0 with `same` false.
    // Other errors, such as EACCES, leave the question open and are returned with the outputs
    // unset.
    if (error != ENOENT && error != ENOTDIR) {
      return error;
    }
    same = false;
  } else {
    same = named == Posix::IdentityOf(held);
  }
  // The time comes from the held file, even when the path now names another file or none.
  if (modificationTime != nullptr) {
    *modificationTime = static_cast<std::int64_t>(held.st_mtime);
  }
  return 0;
}

void CloseDescriptor(int fd) noexcept {
  (void)::close(fd);  // the descriptor is freed even when close reports an error
}

int SetFileTimes(const std::string& utf8Path, long time) noexcept {
  struct utimbuf times {};
  times.actime = static_cast<time_t>(time);
  times.modtime = static_cast<time_t>(time);
  return Posix::ErrorOf(::utime(utf8Path.c_str(), &times));
}

int OpenForSharedLockAt(const Posix::Directory& dir, const std::string& name, int& fd) noexcept {
  return dir.OpenFile(name, O_RDONLY | kLockOnly, 0, &fd);
}

// An exclusive fcntl lock requires a descriptor open for writing, hence O_RDWR although the flags
// serve only locking.
int OpenForExclusiveLockAt(const Posix::Directory& dir, const std::string& name, int& fd) noexcept {
  return dir.OpenFile(name, O_RDWR | kLockOnly, 0, &fd);
}

// NamesSameFile for an entry of an open directory, with the same treatment of missing names and of
// the time.
int NamesSameFileAt(const Posix::Directory& dir, const std::string& name, int fd, bool& same,
                    std::int64_t* modificationTime) noexcept {
  struct stat held {};
  if (::fstat(fd, &held) != 0) {
    return errno;
  }
  struct stat named {};
  if (const int error = dir.StatusOf(name, &named); error != 0) {
    if (error != ENOENT && error != ENOTDIR) {
      return error;
    }
    same = false;
  } else {
    // A directory is never the file a lock protects, whatever took its name.
    same = !S_ISDIR(held.st_mode) && Posix::IdentityOf(named) == Posix::IdentityOf(held);
  }
  if (modificationTime != nullptr) {
    *modificationTime = static_cast<std::int64_t>(held.st_mtime);
  }
  return 0;
}

int RemoveEntryAt(const Posix::Directory& dir, const std::string& name) noexcept {
  return dir.RemoveFile(name);
}

// Describes a final symbolic link itself, not its target.
int LinkStatus(const std::string& utf8Path, struct stat* out) noexcept {
  return Posix::ErrorOf(::lstat(utf8Path.c_str(), out));
}

int SetFileTimesOf(int fd, long time) noexcept {
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(time);
  times[1].tv_sec = static_cast<time_t>(time);
  return Posix::ErrorOf(::futimens(fd, times));
}

// Acts only when the owner's write bit is missing and the process's effective user owns the file;
// otherwise it returns 0 without a change, so 0 does not promise that the file is writable. It
// trusts the status passed in, which should be recent.
int GrantOwnerWriteOf(int fd, const struct stat& info) noexcept {
  if ((info.st_mode & S_IWUSR) != 0 || info.st_uid != ::geteuid()) {
    return 0;
  }
  // The mask drops the file type bits and keeps the special ones: 0444 becomes 0644, and 04555
  // becomes 04755.
  return Posix::ErrorOf(::fchmod(fd, (info.st_mode & 07777) | S_IWUSR));
}

int MoveIfFreeAt(const std::string& from, const Posix::Directory& to,
                 const std::string& toName) noexcept {
  if (!Posix::IsSingleName(toName)) {
    return EINVAL;
  }
  struct stat there {};
  // Only ENOENT lets the move go on. A status that succeeds means the name is taken and becomes
  // EEXIST; another error is returned as it is.
  if (const int error = to.StatusOf(toName, &there); error != ENOENT) {
    return error == 0 ? EEXIST : error;
  }
  // A relative `from` is resolved against the working directory, the new name against the open
  // directory.
  return Posix::ErrorOf(::renameat(AT_FDCWD, from.c_str(), to.Get(), toName.c_str()));
}

// LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK. The lock belongs to the open
// file description and lasts until it is unlocked or its last descriptor is closed.
int TryLockStagedExclusive(int fd) noexcept {
  return Posix::ErrorOf(Posix::RetryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }));
}

// Waits for an exclusive lock on the directory and hands its descriptor to the caller, who
// releases the lock by closing it. Since each call opens its own description, two threads of one
// process exclude each other too; a duplicate of the directory's descriptor would share one lock.
int LockDirectoryForStoreAt(const Posix::Directory& dir, int& fd) noexcept {
  // "." of the open directory: a new open file description of the very directory `dir` holds,
  // whatever its path names now.
  const int opened = Posix::RetryOnInterrupt(
      [&] { return ::openat(dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (opened < 0) {
    return errno;
  }
  const int kept = Posix::KeepAboveStandard(opened);
  if (kept < 0) {
    return errno;
  }
  // From here a failed lock closes the descriptor on return; only success releases it to the
  // caller.
  Posix::Descriptor own(kept);
  if (Posix::RetryOnInterrupt([&] { return ::flock(own.Get(), LOCK_EX); }) != 0) {
    return errno;
  }
  fd = own.Release();
  return 0;
}

}  // namespace Nolvar::Core::Platform

namespace Nolvar::Core::Posix {

mode_t ProcessUmask() noexcept {
  constexpr mode_t kUsual = 022;
  int fd = -1;
  if (Open("/proc/self/status", O_RDONLY, 0, fd) != 0) {
    return kUsual;
  }
  const Descriptor owned(fd);
  char text[4096];
  std::size_t length = 0;
  // One byte is kept back for the terminator that the string search below needs.
  while (length < sizeof text - 1) {
    const ssize_t got =
        RetryOnInterrupt([&] { return ::read(fd, text + length, sizeof text - 1 - length); });
    // End of file and a read error both stop the loop, and whatever was read so far is still
    // searched.
    if (got <= 0) {
      break;
    }
    length += static_cast<std::size_t>(got);
  }
  text[length] = '\0';
  // The leading newline ties the match to the start of a line, so the same word inside another
  // line is not taken.
  const char* line = std::strstr(text, "\nUmask:");
  if (line == nullptr) {
    return kUsual;
  }
  const char* digits = line + std::strlen("\nUmask:");
  char* end = nullptr;
  // Base 8, with leading blanks skipped: a line ending in 0027 gives octal 027, which masks group
  // write and everything for others.
  const unsigned long value = std::strtoul(digits, &end, 8);
  // An unmoved end pointer means there were no digits; without this check the 0 from strtoul would
  // pass for an empty mask.
  return end == digits ? kUsual : static_cast<mode_t>(value & 0777);
}

}  // namespace Nolvar::Core::Posix
