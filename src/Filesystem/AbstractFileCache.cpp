// The cache interface's shared pieces: the key, the read lock (FileReadLock) and the
// delete-if-unlocked protocol that both caches use for every deletion.
#include "Filesystem/AbstractFileCache.h"

#include <cerrno>
#include <utility>

#include <boost/interprocess/errors.hpp>
#include <boost/interprocess/exceptions.hpp>

#include "Filesystem/CacheProtocol.h"
#include "Filesystem/FileLockPlatform.h"
#include "Filesystem/FileUtils.h"
#include "Hash/MD5.h"
#include "RAII/ScopeExit.h"

namespace Nolvar::Core {

namespace {

// The exception of every failed lock operation: the system error number, described by the system.
[[noreturn]] void RaiseSystemError(int error) {
  throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(error));
}

// Owns one open descriptor of a file to be locked and closes it; move-only.
class LockableFile {
 public:
  // Opens `file` for reading and writing; raises interprocess_exception with the open's errno.
  explicit LockableFile(const ioPath& file)
      : LockableFile(file, CacheProtocol::MissingFile::kRaise) {}
  // As above, but under MissingFile::kGone a missing file (ENOENT) leaves the object without a
  // descriptor (IsOpen() false) instead of raising.
  LockableFile(const ioPath& file, CacheProtocol::MissingFile missing) {
    const int error = Platform::OpenForLocking(file.utf8string(), fd_);
    if (error != 0 && !(error == ENOENT && missing == CacheProtocol::MissingFile::kGone)) {
      RaiseSystemError(error);
    }
  }
  LockableFile(LockableFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockableFile& operator=(LockableFile&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  LockableFile(const LockableFile&) = delete;
  LockableFile& operator=(const LockableFile&) = delete;
  ~LockableFile() { Close(); }

  bool IsOpen() const noexcept { return fd_ >= 0; }
  int Descriptor() const noexcept { return fd_; }

 private:
  void Close() noexcept {
    if (fd_ >= 0) {
      Platform::CloseDescriptor(fd_);
      fd_ = -1;
    }
  }

  int fd_ = -1;
};

// True when `file` still names the file open in `lockable`; raises on a failed check.
bool StillNames(const ioPath& file, const LockableFile& lockable) {
  bool same = false;
  const int error = Platform::NamesSameFile(file.utf8string(), lockable.Descriptor(), same);
  if (error != 0) {
    RaiseSystemError(error);
  }
  return same;
}

// Releases the lock that `lockable` holds; a refusal is raised (inside a destructor this ends
// the process through std::terminate, which is the intent).
void ReleaseLock(const LockableFile& lockable) {
  const int error = Platform::Unlock(lockable.Descriptor());
  if (error != 0) {
    RaiseSystemError(error);
  }
}

// The only ICacheReadLock: a copy of the path and the open, shared-locked file.
class FileReadLock final : public ICacheReadLock {
 public:
  FileReadLock(const ioPath& path, LockableFile file) : path_(path), file_(std::move(file)) {}
  FileReadLock(const FileReadLock&) = delete;
  FileReadLock& operator=(const FileReadLock&) = delete;
  // Unlocks without waiting, then closes the file (file_ goes before path_). A refused release
  // escapes the destructor and so ends the process through std::terminate.
  ~FileReadLock() override { ReleaseLock(file_); }  // NOLINT(bugprone-exception-escape)

 private:
  ioPath path_;
  LockableFile file_;
};

// Opens `file` and waits for a shared lock on it; raises on failure with nothing left open.
LockableFile OpenSharedLocked(
    const ioPath& file, CacheProtocol::MissingFile missing = CacheProtocol::MissingFile::kRaise) {
  LockableFile lockable(file, missing);
  if (!lockable.IsOpen()) {
    return lockable;  // gone before it could be opened, and the caller accepts that
  }
  const int error = Platform::LockSharedWaiting(lockable.Descriptor());
  if (error != 0) {
    RaiseSystemError(error);  // lockable closes its descriptor on the way out
  }
  return lockable;
}

}  // namespace

ICacheReadLock::~ICacheReadLock() = default;

std::shared_ptr<ICacheReadLock> ICacheReadLock::CreateInstance(const ioPath& file) {
  LockableFile lockable = OpenSharedLocked(file);
  return std::make_shared<FileReadLock>(file, std::move(lockable));
}

AbstractFileCache::~AbstractFileCache() = default;

std::string AbstractFileCache::MakeCacheKey(const std::string& text) {
  return MD5(text).hexdigest();
}

namespace CacheProtocol {

RemoveOutcome RemoveIfUnlocked(const ioPath& file, MissingFile missing) {
  const LockableFile lockable(file, missing);
  if (!lockable.IsOpen()) {
    return RemoveOutcome::kGone;
  }
  const int error = Platform::TryLockExclusive(lockable.Descriptor());
  if (error == EAGAIN || error == EACCES) {
    return RemoveOutcome::kKept;  // somebody holds a lock on it, normally a reader
  }
  if (error != 0) {
    RaiseSystemError(error);
  }
  // A refused release ends the process through std::terminate (it runs in a destructor).
  const ScopeExitFunctionWrapper unlock([&lockable] { ReleaseLock(lockable); });
  // Between our open and our lock another deleter may have unlinked the file and somebody may
  // have stored a new one under the same name; that one is not ours to remove.
  if (!StillNames(file, lockable)) {
    return RemoveOutcome::kGone;
  }
  return Nolvar::Core::RemoveFile(file) ? RemoveOutcome::kRemoved : RemoveOutcome::kKept;
}

bool RemoveFile(const ioPath& file) {
  return RemoveIfUnlocked(file, MissingFile::kRaise) == RemoveOutcome::kRemoved;
}

bool RemoveOldContent(const ioPath& file) {
  return RemoveIfUnlocked(file, MissingFile::kGone) != RemoveOutcome::kKept;
}

std::shared_ptr<ICacheReadLock> LockForLookup(const ioPath& file) {
  // Another process may remove the file between the lookup's listing and this open: then
  // nothing is stored under the key any more, which is no error.
  LockableFile lockable = OpenSharedLocked(file, MissingFile::kGone);
  if (!lockable.IsOpen()) {
    return nullptr;
  }
  if (!StillNames(file, lockable)) {
    ReleaseLock(lockable);
    return nullptr;  // unlinked (or replaced) while we waited for the lock
  }
  return std::make_shared<FileReadLock>(file, std::move(lockable));
}

void HoldFound(const ioPath& file, AbstractFileCache::CacheRecord* record) {
  std::shared_ptr<ICacheReadLock> lock = LockForLookup(file);
  if (!lock) {
    return;  // gone, or unlinked while we waited for its lock: nothing is stored under the key
  }
  record->path = file;
  record->readLock = std::move(lock);
  record->time = ioPath::last_write_time(file);
}

bool HasNoSeparatorOrNul(const std::string& text) noexcept {
  return text.find('/') == std::string::npos && text.find('\0') == std::string::npos;
}

bool IsDotOrDotDot(const std::string& name) noexcept { return name == "." || name == ".."; }

bool MoveInAndStamp(const ioPath& file, const ioPath& target, long time) {
  if (!ioPath::rename(file, target)) {
    if (!ioPath::copy_file(file, target)) {
      return false;
    }
    (void)ioPath::remove(file);  // the copy is stored; a source left behind is no failure
  }
  return Platform::SetFileTimes(target.utf8string(), time) == 0;
}

}  // namespace CacheProtocol

}  // namespace Nolvar::Core
