// The lock protocol on cached files: read locks, delete-if-unlocked, the lookup's lock and the
// store that never replaces. See CacheProtocol.h.
#include "Filesystem/CacheProtocol.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/interprocess/errors.hpp>
#include <boost/interprocess/exceptions.hpp>

#include "Filesystem/CopyPlatform.h"
#include "Filesystem/FileCopy.h"
#include "Filesystem/FileLockPlatform.h"
#include "Filesystem/FileUtils.h"
#include "RAII/ScopeExit.h"

namespace Nolvar::Core::CacheProtocol {

namespace {

// The exception of every failed lock operation: the system error number, described by the system.
[[noreturn]] void RaiseSystemError(int error) {
  throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(error));
}

// What a descriptor is opened for: the lock it will carry.
enum class LockKind { kShared, kExclusive };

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

// Opens `file` for the lock `kind`; 0 or the open's errno (and then nothing is open).
int OpenForLock(const ioPath& file, LockKind kind, OpenDescriptor& opened) noexcept {
  int fd = -1;
  const int error = kind == LockKind::kShared
                        ? Platform::OpenForSharedLock(file.utf8string(), fd)
                        : Platform::OpenForExclusiveLock(file.utf8string(), fd);
  if (error == 0) {
    opened = OpenDescriptor(fd);
  }
  return error;
}

// True when `file` still names the file open in `opened`; raises on a failed check. The locked
// file's modification time goes to `modificationTime` when it is not null.
bool StillNames(const ioPath& file, const OpenDescriptor& opened,
                std::int64_t* modificationTime = nullptr) {
  bool same = false;
  const int error =
      Platform::NamesSameFile(file.utf8string(), opened.Get(), same, modificationTime);
  if (error != 0) {
    RaiseSystemError(error);
  }
  return same;
}

// Opens `file` read-only and waits for a shared lock on it. Returns the locked descriptor; an
// unopened one when the open fails with ENOENT or ENOTDIR and `missingIsGone`. With
// `refuseDirectory`, a directory raises EISDIR as a read-write open would. Raises on every other
// failure, with nothing left open.
OpenDescriptor OpenSharedLocked(const ioPath& file, bool missingIsGone, bool refuseDirectory) {
  OpenDescriptor opened;
  if (const int error = OpenForLock(file, LockKind::kShared, opened); error != 0) {
    if (missingIsGone && (error == ENOENT || error == ENOTDIR)) {
      return opened;
    }
    RaiseSystemError(error);
  }
  if (refuseDirectory) {
    if (const int error = Platform::RefuseDirectory(opened.Get()); error != 0) {
      RaiseSystemError(error);
    }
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
      return RemoveOutcome::kKept;
    default:
      RaiseSystemError(error);
  }
}

// Rounds of a store that finds its name taken again and again by other stores.
constexpr int kMaxNameRounds = 64;

// The store lock of a key directory, held from construction; released when destroyed or on
// Release().
class DirectoryStoreLock {
 public:
  // Raises interprocess_exception (errno) when the directory cannot be opened or locked.
  explicit DirectoryStoreLock(const ioPath& directory) {
    int fd = -1;
    if (const int error = Platform::LockDirectoryForStore(directory.utf8string(), fd); error != 0) {
      RaiseSystemError(error);
    }
    held_ = OpenDescriptor(fd);
  }
  void Release() noexcept { held_.Close(); }

 private:
  OpenDescriptor held_;
};

// Removes every regular file of `directory` (staging names passed over) through the protocol;
// false at the first that stays.
bool ClearDirectory(const ioPath& directory) {
  boost::system::error_code error;
  for (boost::filesystem::directory_iterator entry(directory.boost_path(), error), end;
       !error && entry != end; entry.increment(error)) {
    const boost::filesystem::path& name = entry->path();
    if (IsStagingName(name.filename().string())) {
      continue;
    }
    if (!ioPath::is_regular_file(ioPath(name))) {
      continue;
    }
    if (DeleteIfUnlocked(ioPath(name), OpenFailure::kAnswer) == RemoveOutcome::kKept) {
      return false;
    }
  }
  if (error) {
    throw boost::filesystem::filesystem_error("boost::filesystem::directory_iterator",
                                              directory.boost_path(), error);
  }
  return true;
}

}  // namespace

RemoveOutcome DeleteIfUnlocked(const ioPath& file, OpenFailure onOpenFailure) {
  OpenDescriptor opened;
  if (const int error = OpenForLock(file, LockKind::kExclusive, opened); error != 0) {
    if (onOpenFailure == OpenFailure::kRaise) {
      RaiseSystemError(error);
    }
    return AnswerForOpenFailure(error);
  }
  const int error = Platform::TryLockExclusive(opened.Get());
  if (error == EAGAIN || error == EACCES) {
    return RemoveOutcome::kKept;  // somebody holds a lock on it, normally a reader
  }
  if (error != 0) {
    RaiseSystemError(error);
  }
  // The remover's own lock lives only around the unlink, so it is released at once rather than
  // at the close: a child forked meanwhile by another thread must not keep it.
  // A refused release ends the process through std::terminate (it runs in a destructor).
  const ScopeExitFunctionWrapper unlock([&opened] {
    if (const int released = Platform::Unlock(opened.Get()); released != 0) {
      RaiseSystemError(released);
    }
  });
  // Between our open and our lock another deleter may have unlinked the file and somebody may
  // have stored a new one under the same name; that one is not ours to remove. Once the check
  // has passed, nobody can put another file under this name before our unlink: stores never
  // replace a name, and any other deleter of this file needs the lock we hold.
  if (!StillNames(file, opened)) {
    return RemoveOutcome::kGone;
  }
  return Nolvar::Core::RemoveFile(file) ? RemoveOutcome::kRemoved : RemoveOutcome::kKept;
}

bool RemoveFileIfUnlocked(const ioPath& file) {
  return DeleteIfUnlocked(file, OpenFailure::kRaise) == RemoveOutcome::kRemoved;
}

std::shared_ptr<ICacheReadLock> TakeReadLock(const ioPath& file) {
  // Lookups open only what they found to be a regular file; a caller's path may be anything.
  OpenDescriptor locked = OpenSharedLocked(file, false, true);
  return std::make_shared<FileReadLock>(file, std::move(locked));
}

void HoldFoundFile(const ioPath& file, AbstractFileCache::CacheRecord* record) {
  // Another process may remove the file between the lookup's listing and this open: then
  // nothing is stored under the key any more, which is no error.
  OpenDescriptor locked = OpenSharedLocked(file, true, false);
  if (!locked.IsOpen()) {
    return;
  }
  std::int64_t modificationTime = 0;
  if (!StillNames(file, locked, &modificationTime)) {
    return;  // unlinked (or replaced) while we waited for the lock; closing drops the lock
  }
  record->readLock = std::make_shared<FileReadLock>(file, std::move(locked));
  record->path = file;
  record->time = static_cast<std::time_t>(modificationTime);
}

bool IsStagingName(const std::string& name) noexcept {
  return name.rfind(CopyPlatform::kHiddenNamePrefix, 0) == 0;
}

bool HasNoSeparatorOrNul(const std::string& text) noexcept {
  return text.find('/') == std::string::npos && text.find('\0') == std::string::npos;
}

bool IsDotOrDotDot(const std::string& name) noexcept { return name == "." || name == ".."; }

bool StoreWithoutReplacing(const ioPath& source, const ioPath& directory, const ioPath& target,
                           long time, StoreExclusion exclusion) {
  FileCopy::StagedCopy staged;  // filled only when the source lies on another file system
  bool copying = false;
  for (int round = 0; round < kMaxNameRounds; ++round) {
    std::optional<DirectoryStoreLock> directoryLock;
    if (exclusion == StoreExclusion::kLockDirectory) {
      directoryLock.emplace(directory);
      if (!ClearDirectory(directory)) {
        return false;
      }
    }
    const int error = copying ? staged.PublishNoReplace(target.utf8string())
                              : Platform::MoveNoReplace(source.utf8string(), target.utf8string());
    if (error == EEXIST) {
      // Another store got the name first, or an old entry is there: clear it or give up.
      if (DeleteIfUnlocked(target, OpenFailure::kAnswer) == RemoveOutcome::kKept) {
        return false;
      }
      continue;
    }
    if (error == EXDEV && !copying) {
      directoryLock.reset();  // the copy may take long; other stores of this key go on meanwhile
      FileCopy::Options options;
      options.metadata = FileCopy::Metadata::DataAndMode;
      options.durable = true;  // the source goes once the copy is in: it must survive a power cut
      options.stampTime = static_cast<std::int64_t>(time);
      if (staged.Stage(source.utf8string(), directory.utf8string(), options) != 0) {
        return false;
      }
      copying = true;
      continue;
    }
    if (error != 0) {
      return false;
    }
    // Stored. The owner must stay able to lock it for writing and delete it; should that fail,
    // trimming reports the file and moves past it.
    (void)Platform::GrantOwnerWrite(target.utf8string());
    if (!copying) {
      return Platform::SetFileTimes(target.utf8string(), time) == 0;
    }
    // The copy was stamped before it became visible. Its name must be on stable storage before
    // the source goes, or a power cut could lose both.
    if (Platform::SyncDirectory(directory.utf8string()) != 0) {
      return true;  // stored and stamped; the source stays where it was
    }
    (void)ioPath::remove(source);  // the copy is stored; a source left behind is no failure
    return true;
  }
  return false;
}

}  // namespace Nolvar::Core::CacheProtocol
