// The lock protocol on cached files: read locks, delete-if-unlocked, the lookup's lock and the
// store that never replaces. See CacheProtocol.h.
#include "Filesystem/CacheProtocol.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/interprocess/errors.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/system/error_code.hpp>

#include "Filesystem/CopyPlatform.h"
#include "Filesystem/FileCopy.h"
#include "Filesystem/FileLockPlatform.h"
#include "Filesystem/posix-common/ListingPlatform.h"
#include "Filesystem/posix-common/TreeWalker.h"
#include "RAII/ScopeExit.h"
#include "Support/Log.h"

namespace Nolvar::Core::CacheProtocol {

namespace {

// The exception of every failed lock operation: the system error number, described by the system.
[[noreturn]] void RaiseSystemError(int error) {
  throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(error));
}

// Owns one open descriptor (of a file to lock, or of a key directory) and closes it; move-only.
// Closing is what releases a lock the descriptor carries.
class OpenDescriptor {
 public:
  OpenDescriptor() = default;
  explicit OpenDescriptor(int fd) noexcept : fd_(fd) {}
  OpenDescriptor(OpenDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenDescriptor& operator=(OpenDescriptor&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OpenDescriptor(const OpenDescriptor&) = delete;
  OpenDescriptor& operator=(const OpenDescriptor&) = delete;
  ~OpenDescriptor() { Close(); }

  bool IsOpen() const noexcept { return fd_ >= 0; }
  int Get() const noexcept { return fd_; }
  void Close() noexcept {
    if (fd_ >= 0) {
      Platform::CloseDescriptor(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

// Opens `file` read-only for a shared lock; 0 or the open's errno (and then nothing is open).
int OpenForSharedLock(const ioPath& file, OpenDescriptor& opened) noexcept {
  int fd = -1;
  const int error = Platform::OpenForSharedLock(file.utf8string(), fd);
  if (error == 0) {
    opened = OpenDescriptor(fd);
  }
  return error;
}

// Opens `file` read-only and waits for a shared lock on it; a directory raises EISDIR as a
// read-write open would. Returns the locked descriptor. Raises on every failure, with nothing
// left open.
OpenDescriptor OpenSharedLocked(const ioPath& file) {
  OpenDescriptor opened;
  if (const int error = OpenForSharedLock(file, opened); error != 0) {
    RaiseSystemError(error);
  }
  if (const int error = Platform::RefuseDirectory(opened.Get()); error != 0) {
    RaiseSystemError(error);
  }
  if (const int error = Platform::LockSharedWaiting(opened.Get()); error != 0) {
    RaiseSystemError(error);  // `opened` closes its descriptor on the way out
  }
  return opened;
}

// The only ICacheReadLock: a copy of the path and the open, shared-locked, read-only file.
class FileReadLock final : public ICacheReadLock {
 public:
  FileReadLock(const ioPath& path, OpenDescriptor file) : path_(path), file_(std::move(file)) {}
  FileReadLock(const FileReadLock&) = delete;
  FileReadLock& operator=(const FileReadLock&) = delete;
  // Closing the descriptor (file_ goes before path_) is the release: an explicit unlock would
  // also drop the lock of a child made by fork, or of the parent when the child drops its copy.
  ~FileReadLock() override = default;

 private:
  ioPath path_;
  OpenDescriptor file_;
};

// Whether an open that failed with `error` is an answer under OpenFailure::kAnswer.
RemoveOutcome AnswerForOpenFailure(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return RemoveOutcome::kGone;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EISDIR:
    case ELOOP:  // a symbolic link where a file was listed: never a cache file, never followed
      return RemoveOutcome::kKept;
    default:
      RaiseSystemError(error);
  }
}

// Rounds of a store that finds its name taken again and again by other stores.
constexpr int kMaxNameRounds = 64;

// How long a deleter that meets another deleter's exclusive lock on a file waits for that one's
// unlink before it counts the file as staying. The other holds its lock only around one status
// query and one unlink; the bound is there for a program that holds a classic write lock.
constexpr auto kOtherDeleterWait = std::chrono::milliseconds(500);

// What the exclusive lock attempt of a deletion found.
enum class LockAttempt {
  kLocked,  // held: the deletion goes on
  kKept,    // a reader holds the file (or an exclusive holder kept it past the bound)
  kGone,    // another deleter removed it meanwhile
};

// The exclusive lock of a deletion on `fd`, entry `name` of `dir`, never waiting for a reader.
// A refused attempt is told apart by the lock that refused it: a shared lock is a reader's, and
// the file stays; an exclusive one is another deleter's around its unlink (or a program's that
// writes under a classic lock), so the name is watched until it no longer names the file (gone:
// that deleter removed it) or the lock is free again (tried once more), for at most
// kOtherDeleterWait. Raises interprocess_exception for a failed lock call (other than the
// refusal) or identity check.
LockAttempt LockForDeletion(const Posix::Directory& dir, const std::string& name, int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kOtherDeleterWait;
  for (int round = 0;; ++round) {
    const int error = Platform::TryLockExclusive(fd);
    if (error == 0) {
      return LockAttempt::kLocked;
    }
    if (error != EAGAIN && error != EACCES) {
      RaiseSystemError(error);
    }
    short type = F_UNLCK;
    if (Platform::BlockingLockOf(fd, type) != 0 || type == F_RDLCK) {
      return LockAttempt::kKept;  // somebody holds a record of it (or nobody can tell)
    }
    if (type == F_WRLCK) {
      bool same = false;
      if (const int checkError = Platform::NamesSameFileAt(dir, name, fd, same, nullptr);
          checkError != 0) {
        RaiseSystemError(checkError);
      }
      if (!same) {
        return LockAttempt::kGone;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return LockAttempt::kKept;
    }
    if (round < 16) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// The store lock of an open directory: none until Take, released on Release or when destroyed.
class DirectoryStoreLock {
 public:
  // Takes the lock, waiting for another store that holds it. Raises interprocess_exception
  // (errno) when the directory cannot be opened again or locked.
  void Take(const Posix::Directory& directory) {
    int fd = -1;
    if (const int error = Platform::LockDirectoryForStoreAt(directory, fd); error != 0) {
      RaiseSystemError(error);
    }
    held_ = Posix::Directory::Adopt(fd);
  }
  bool IsHeld() const noexcept { return held_.IsOpen(); }
  void Release() noexcept { held_ = Posix::Directory(); }
  // The lock's own open file description of the directory, for one listing of it.
  const Posix::Directory& Held() const noexcept { return held_; }

 private:
  Posix::Directory held_;
};

// Whether the file open in `fd`, entry of `dir`, may be younger than `minimumAge` seconds (by
// this machine's clock): its status change time or its directory's modification time lies
// within that age. (A store stamps its file with the caller's time, which moves the status change
// time on a volume that keeps one; sshfs reports the modification time in its place, and there
// the directory's time, which moves when a name is made in it and which no store sets, tells of
// a store.) False when `minimumAge` is 0. A file that cannot be examined counts as young.
bool IsYoungerThan(const Posix::Directory& dir, int fd, std::time_t minimumAge) noexcept {
  if (minimumAge <= 0) {
    return false;
  }
  struct stat status {};
  struct stat directory {};
  if (::fstat(fd, &status) != 0 || dir.Status(&directory) != 0) {
    return true;
  }
  const std::time_t since = std::time(nullptr) - minimumAge;
  return status.st_ctime > since || directory.st_mtime > since;
}

// Whether a status describes the file whose status is `other` (device and inode).
bool SameFile(const struct stat& one, const struct stat& other) noexcept {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Removes every regular file of `directory` (the file `keep` passed over, leftover staging files
// removed as RemoveLeftoverAt does, hidden second names left alone) through the protocol; false
// at the first that stays, a symbolic link included. Entries of other kinds stay. Lists the
// directory's own entries through `listed`, the store lock's own open file description of it
// (which nothing else reads), and acts on each as an entry of `directory`. Raises
// filesystem_error (naming the listing call and `path`) when the directory cannot be listed,
// interprocess_exception when an entry's type cannot be had, and what the protocol raises.
bool ClearDirectory(const Posix::Directory& directory, const Posix::Directory& listed,
                    const ioPath& path, const struct stat& keep) {
  Posix::DirectoryListing listing;
  int listError = listing.Start(listed);
  for (;;) {
    const char* entry = nullptr;
    unsigned char type = DT_UNKNOWN;
    if (listError != 0 || (listError = listing.Next(&entry, &type)) != 0 || entry == nullptr) {
      break;
    }
    if (type == DT_LNK) {
      return false;  // a link is refused, never followed and never removed
    }
    if (type != DT_REG && type != DT_UNKNOWN) {
      continue;  // a subdirectory, FIFO, socket or device is nobody's entry
    }
    const std::string name = entry;
    if (IsHiddenSecondName(name)) {
      continue;  // an unlinked file still open somewhere: it goes by itself
    }
    struct stat status {};
    if (const int statusError = directory.StatusOf(name, &status); statusError != 0) {
      if (statusError == ENOENT) {
        continue;  // removed meanwhile
      }
      RaiseSystemError(statusError);
    }
    if (S_ISLNK(status.st_mode)) {
      return false;
    }
    if (!S_ISREG(status.st_mode) || SameFile(status, keep)) {
      continue;
    }
    if (IsStagingName(name)) {
      // A running store's (its own too) stays; where another mount's store cannot be seen by
      // its lock, a young one stays as well. Asked only here: leftovers are rare.
      (void)RemoveLeftoverAt(directory, name, MinimumRemovalAge(LockReachOf(directory)));
      continue;
    }
    if (DeleteIfUnlockedAt(directory, name, OpenFailure::kAnswer) == RemoveOutcome::kKept) {
      return false;
    }
  }
  if (listError != 0) {
    throw boost::filesystem::filesystem_error(
        Posix::DirectoryListing::CallName(), path.boost_path(),
        boost::system::error_code(listError, boost::system::system_category()));
  }
  return true;
}

// Gives entry `target` of `directory`, when it still is the file `expected` (or any regular file
// when `expected` is null), owner write permission as GrantOwnerWriteOf gives it and, with
// `setTimes`, the times `time`: both through one descriptor opened without following a link.
// True when done.
bool StampStored(const Posix::Directory& directory, const std::string& target,
                 const struct stat* expected, long time, bool setTimes) noexcept {
  int fd = -1;
  if (Platform::OpenForSharedLockAt(directory, target, fd) != 0) {
    return false;  // gone, or a link by now: nothing is stamped through a name
  }
  const OpenDescriptor stored(fd);
  struct stat status {};
  if (::fstat(stored.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  if (expected != nullptr && !SameFile(status, *expected)) {
    return false;
  }
  // The owner must stay able to lock it for writing and delete it; should that fail, trimming
  // reports the file and moves past it.
  (void)Platform::GrantOwnerWriteOf(stored.Get(), status);
  return !setTimes || Platform::SetFileTimesOf(stored.Get(), time) == 0;
}

// StampStored for a store that holds the moved file open in `pinned` (whose status from before
// the move is `held`): entry `target` of `directory` must still name it, and owner write
// permission and the times `time` go through `pinned` itself, without opening the entry again.
// (A volume that numbers names, sshfs, keeps the number of a file held open across a rename: its
// number goes with the name that the rename moves.) True when done.
bool StampPinned(const Posix::Directory& directory, const std::string& target, int pinned,
                 const struct stat& held, long time) noexcept {
  struct stat named {};
  if (directory.StatusOf(target, &named) != 0 || !S_ISREG(named.st_mode)) {
    return false;  // gone, or a link by now
  }
  if (!SameFile(named, held)) {
    return false;
  }
  (void)Platform::GrantOwnerWriteOf(pinned, held);  // see StampStored
  return Platform::SetFileTimesOf(pinned, time) == 0;
}

// Whether `source` is another name than entry `target` of `directory`.
bool IsOtherName(const ioPath& source, const Posix::Directory& directory,
                 const std::string& target) noexcept {
  try {
    if (source.filename().utf8string() != target) {
      return true;
    }
    const ioPath parent = source.has_parent_path() ? source.parent_path() : ioPath(".");
    struct stat parentStatus {};
    struct stat directoryStatus {};
    if (::stat(parent.utf8string().c_str(), &parentStatus) != 0 ||
        directory.Status(&directoryStatus) != 0) {
      return false;  // in doubt the name stays
    }
    return !SameFile(parentStatus, directoryStatus);
  } catch (...) {
    return false;
  }
}

}  // namespace

RemoveOutcome DeleteIfUnlockedAt(const Posix::Directory& dir, const std::string& name,
                                 OpenFailure onOpenFailure, std::time_t minimumAge) {
  OpenDescriptor opened;
  {
    int fd = -1;
    if (const int error = Platform::OpenForExclusiveLockAt(dir, name, fd); error != 0) {
      if (onOpenFailure == OpenFailure::kRaise) {
        RaiseSystemError(error);
      }
      return AnswerForOpenFailure(error);
    }
    opened = OpenDescriptor(fd);
  }
  switch (LockForDeletion(dir, name, opened.Get())) {
    case LockAttempt::kLocked:
      break;
    case LockAttempt::kKept:
      return RemoveOutcome::kKept;  // somebody holds a lock on it, normally a reader
    case LockAttempt::kGone:
      return RemoveOutcome::kGone;  // another deleter's, removed meanwhile
  }
  // The remover's own lock lives only around the unlink, so it is released at once rather than
  // at the close: a child forked meanwhile by another thread must not keep it. A release that
  // fails (ENOLCK, as NFS may answer) is no failure of the removal: closing the descriptor,
  // which follows at once, releases the lock anyway. So the release never raises.
  const ScopeExitFunctionWrapper unlock([&opened] { (void)Platform::Unlock(opened.Get()); });
  // Between our open and our lock another deleter may have unlinked the file and somebody may
  // have stored a new one under the same name; that one is not ours to remove. Once the check
  // has passed, nobody can put another file under this name before our unlink: stores never
  // replace a name, and any other deleter of this file needs the lock we hold. Both the check
  // and the unlink name the entry of the same open directory, never a path.
  bool same = false;
  if (const int checkError = Platform::NamesSameFileAt(dir, name, opened.Get(), same, nullptr);
      checkError != 0) {
    RaiseSystemError(checkError);
  }
  if (!same) {
    return RemoveOutcome::kGone;
  }
  if (IsYoungerThan(dir, opened.Get(), minimumAge)) {
    return RemoveOutcome::kYoung;
  }
  const int removeError = Platform::RemoveEntryAt(dir, name);
  if (removeError == 0) {
    return RemoveOutcome::kRemoved;
  }
  return removeError == ENOENT ? RemoveOutcome::kGone : RemoveOutcome::kKept;
}

RemoveOutcome DeleteIfUnlocked(const ioPath& file, OpenFailure onOpenFailure) {
  const std::string name = file.has_filename() ? file.filename().utf8string() : std::string();
  Posix::Directory parent;
  int error = Posix::IsSingleName(name) ? 0 : EINVAL;
  if (error == 0) {
    error = Posix::Directory::Open(
        file.has_parent_path() ? file.parent_path().utf8string() : std::string("."), &parent);
  }
  if (error != 0) {
    if (onOpenFailure == OpenFailure::kRaise) {
      RaiseSystemError(error);
    }
    return AnswerForOpenFailure(error);
  }
  return DeleteIfUnlockedAt(parent, name, onOpenFailure);
}

bool RemoveFileIfUnlocked(const ioPath& file) {
  return DeleteIfUnlocked(file, OpenFailure::kRaise) == RemoveOutcome::kRemoved;
}

std::shared_ptr<ICacheReadLock> TakeReadLock(const ioPath& file) {
  // Lookups open only what they found to be a regular file; a caller's path may be anything.
  OpenDescriptor locked = OpenSharedLocked(file);
  return std::make_shared<FileReadLock>(file, std::move(locked));
}

void HoldFoundFile(const Posix::Directory& dir, const std::string& name, const ioPath& path,
                   AbstractFileCache::CacheRecord* record) {
  OpenDescriptor locked;
  {
    int fd = -1;
    if (const int error = Platform::OpenForSharedLockAt(dir, name, fd); error != 0) {
      // Another process may remove the file between the lookup's listing and this open: then
      // nothing is stored under the key any more, which is no error. Nor is a link or a
      // directory put there meanwhile: it is no entry.
      if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
        return;
      }
      RaiseSystemError(error);
    }
    locked = OpenDescriptor(fd);
  }
  // A directory put under the name meanwhile is refused by the identity check below.
  if (const int error = Platform::LockSharedWaiting(locked.Get()); error != 0) {
    RaiseSystemError(error);  // `locked` closes its descriptor on the way out
  }
  std::int64_t modificationTime = 0;
  bool same = false;
  if (const int error = Platform::NamesSameFileAt(dir, name, locked.Get(), same, &modificationTime);
      error != 0) {
    RaiseSystemError(error);
  }
  if (!same) {
    return;  // unlinked (or replaced) while we waited for the lock; closing drops the lock
  }
  record->readLock = std::make_shared<FileReadLock>(path, std::move(locked));
  record->path = path;
  record->time = static_cast<std::time_t>(modificationTime);
}

RemoveOutcome RemoveLeftoverAt(const Posix::Directory& dir, const std::string& name,
                               std::time_t minimumAge) noexcept {
  if (!IsStagingName(name)) {
    return RemoveOutcome::kKept;
  }
  OpenDescriptor opened;
  {
    int fd = -1;
    // Read-only is enough for a flock, and the open neither follows a link nor waits for a FIFO.
    if (const int error = Platform::OpenForSharedLockAt(dir, name, fd); error != 0) {
      return error == ENOENT || error == ENOTDIR ? RemoveOutcome::kGone : RemoveOutcome::kKept;
    }
    opened = OpenDescriptor(fd);
  }
  struct stat status {};
  if (::fstat(opened.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return RemoveOutcome::kKept;  // only a regular file can be a staged copy
  }
  if (Platform::TryLockStagedExclusive(opened.Get()) != 0) {
    return RemoveOutcome::kKept;  // a store is filling it (or no flock can be had here)
  }
  // With the lock held no store can be filling it: a store locks its staging file before it
  // writes a byte, and gives up a name that a cleaner locked first. The name must still lead to
  // the file locked (the descriptor keeps its inode from being reused).
  bool same = false;
  if (Platform::NamesSameFileAt(dir, name, opened.Get(), same, nullptr) != 0) {
    return RemoveOutcome::kKept;
  }
  if (!same) {
    return RemoveOutcome::kGone;
  }
  if (IsYoungerThan(dir, opened.Get(), minimumAge)) {
    return RemoveOutcome::kYoung;  // perhaps a store through another mount, whose lock is unseen
  }
  const int error = Platform::RemoveEntryAt(dir, name);
  if (error == 0) {
    return RemoveOutcome::kRemoved;
  }
  return error == ENOENT ? RemoveOutcome::kGone : RemoveOutcome::kKept;
}

void RemoveLeftoversIn(const Posix::Directory& dir, std::time_t minimumAge) noexcept {
  Posix::TreeWalkOptions options;
  options.maxDepth = 1;
  options.failures = Posix::FailurePolicy::GoOn;
  Posix::TreeWalker walker(options);
  (void)walker.Walk(dir, [&dir, minimumAge](Posix::TreeEvent& event) noexcept {
    if (event.Kind() == Posix::TreeEventKind::File && IsStagingName(event.Name())) {
      (void)RemoveLeftoverAt(dir, event.Name(), minimumAge);
    }
    return Posix::TreeAnswer::Continue;  // what cannot be read waits for the next open
  });
}

bool IsStagingName(const std::string& name) noexcept {
  constexpr std::size_t kPrefix = sizeof CopyPlatform::kHiddenNamePrefix - 1;
  if (name.compare(0, kPrefix, CopyPlatform::kHiddenNamePrefix) != 0) {
    return false;
  }
  const std::size_t rest = name.size() - kPrefix;
  if (rest == 16) {  // the copy engine's own random names: 8 bytes in lower-case hexadecimal
    return std::all_of(name.begin() + kPrefix, name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  if (rest == 6) {  // mkstemp's six letters and digits
    return std::all_of(name.begin() + kPrefix, name.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
  }
  return false;
}

bool IsHiddenSecondName(const std::string& name) noexcept {
  constexpr char kPrefix[] = ".fuse_hidden";
  constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  return name.size() == kPrefixLength + 16 && name.compare(0, kPrefixLength, kPrefix) == 0 &&
         std::all_of(name.begin() + kPrefixLength, name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool IsNobodysEntry(const std::string& name) noexcept {
  return IsStagingName(name) || IsHiddenSecondName(name);
}

LockReach LockReachOf(const Posix::Directory& dir) noexcept {
  LockReach reach;
  bool everyUser = true;
  std::string reason;
  if (Platform::VolumeLockReach(dir, everyUser, reason) == 0 && !everyUser) {
    reach.everyUser = false;
    reach.reason = std::move(reason);
  }
  return reach;
}

void WarnWhereLocksStopAtThisMount(const ioPath& root, const LockReach& reach) {
  if (reach.everyUser) {
    return;
  }
  QEL_LOG(WARNING) << "Cache root " << root.utf8string() << " is on " << reach.reason
                   << ": its locks may not reach processes that use it through another mount or "
                      "from another machine, so a held entry or a running store is protected only "
                      "from users of this mount; files changed within the last "
                   << kUnreachedLockAge / 60
                   << " minutes are never trimmed or removed as leftovers";
}

bool HasNoSeparatorOrNul(const std::string& text) noexcept {
  return text.find('/') == std::string::npos && text.find('\0') == std::string::npos;
}

bool IsDotOrDotDot(const std::string& name) noexcept { return name == "." || name == ".."; }

bool IsStorableSource(const ioPath& source, struct stat* status) noexcept {
  try {
    const std::string text = source.utf8string();
    return !text.empty() && Platform::LinkStatus(text, status) == 0 && S_ISREG(status->st_mode);
  } catch (...) {
    return false;  // the text could not be made
  }
}

bool StoreWithoutReplacing(const ioPath& source, const struct stat& sourceStatus,
                           const Posix::Directory& directory, const ioPath& directoryPath,
                           const std::string& target, long time, StoreExclusion exclusion) {
  FileCopy::StagedCopy staged;  // filled only when the source lies on another file system
  bool copying = false;
  const std::string sourceText = source.utf8string();
  // The source held open until it is stamped in its new place. While a descriptor of it lives,
  // its inode cannot be freed and given to another file, so the device-and-inode checks below
  // (is the entry there the source itself; is what the move put in still the moved file when it
  // is stamped) cannot take a file that was removed and made again under the same name for it,
  // whatever inode numbers the file system hands out again. A source this process may not read
  // is checked by its numbers alone: see the header.
  OpenDescriptor pinned;
  struct stat held {};  // the pinned file's status
  {
    int fd = -1;
    if (Platform::OpenForSharedLock(sourceText, fd) == 0) {
      pinned = OpenDescriptor(fd);
      if (::fstat(pinned.Get(), &held) != 0 || !SameFile(held, sourceStatus)) {
        return false;  // the name leads to another file than the one examined: changed meanwhile
      }
    }
  }
  FileCopy::VolumeFacts facts;  // what the copy learns of the key directory's volume
  for (int round = 0; round < kMaxNameRounds; ++round) {
    // Every store puts its file in under the directory's store lock, and keeps it until the file
    // is stamped: where the volume has no rename that refuses to replace, the name is checked
    // and the file renamed, which is sound only while no other store can make a name there; and
    // the stamp can then trust the move that just succeeded (see StampStored).
    DirectoryStoreLock directoryLock;
    directoryLock.Take(directory);
    if (exclusion == StoreExclusion::kLockDirectory &&
        !ClearDirectory(directory, directoryLock.Held(), directoryPath, sourceStatus)) {
      return false;
    }
    int error = 0;
    if (copying) {
      error = staged.PublishNoReplace(target);
    } else {
      error = Platform::MoveNoReplaceAt(sourceText, directory, target);
    }
    if (error == EEXIST && !copying) {
      // The caller may store the very file that already is the entry, to give it a new time.
      struct stat there {};
      if (directory.StatusOf(target, &there) == 0 && SameFile(there, sourceStatus)) {
        if (!StampStored(directory, target, &sourceStatus, time, true)) {
          return false;
        }
        if (IsOtherName(source, directory, target)) {
          (void)ioPath::remove(source);  // a second name of the stored file; the move ends it
        }
        return true;
      }
    }
    if (error == EEXIST) {
      // Another store got the name first, or an old entry is there: clear it or give up.
      if (DeleteIfUnlockedAt(directory, target, OpenFailure::kAnswer) == RemoveOutcome::kKept) {
        return false;
      }
      continue;
    }
    if (error == EXDEV && !copying) {
      directoryLock.Release();  // the copy may take long; other stores of this key go on meanwhile
      pinned.Close();  // on another file system it can be no entry here; the copy reads it itself
      FileCopy::Options options;
      options.metadata = FileCopy::Metadata::DataAndMode;
      options.durable = true;  // the source goes once the copy is in: it must survive a power cut
      options.stampTime = static_cast<std::int64_t>(time);
      options.lockStaged = true;  // a leftover cleaner (RemoveLeftoverAt) never takes it
      options.volumeFacts = &facts;
      // Staged and published relative to the key directory held, never through its path.
      if (staged.Stage(sourceText, directory, options) != 0) {
        return false;
      }
      // A copy staged under a hidden name is never published by a hard link and an unlink of
      // that name: another process may have it open (a cleaner of leftovers testing its lock),
      // and a FUSE file system then keeps it as a hidden second name of the new entry. Where
      // the rename that refuses to replace is missing, the engine checks the name and renames,
      // under the store lock taken above. (An anonymous file is linked in: it has no old name.)
      struct stat volume {};
      if (directory.Status(&volume) == 0) {
        try {
          facts.Learn(volume.st_dev, FileCopy::VolumeFacts::kNoHardLinks);
        } catch (const std::bad_alloc&) {
          return false;  // nothing published: the staged copy goes with `staged`
        }
      }
      copying = true;
      continue;
    }
    if (error != 0) {
      return false;
    }
    // Stored. Mode and times go through a descriptor of what now is the entry, never through a
    // name that somebody may have turned into a link meanwhile.
    if (!copying) {
      return pinned.IsOpen() ? StampPinned(directory, target, pinned.Get(), held, time)
                             : StampStored(directory, target, &sourceStatus, time, true);
    }
    directoryLock.Release();
    (void)StampStored(directory, target, nullptr, time, false);
    // The copy was stamped before it became visible. Its name must be on stable storage before
    // the source goes, or a power cut could lose both.
    if (directory.Sync() != 0) {
      return true;  // stored and stamped; the source stays where it was
    }
    (void)ioPath::remove(source);  // the copy is stored; a source left behind is no failure
    return true;
  }
  return false;
}

}  // namespace Nolvar::Core::CacheProtocol
