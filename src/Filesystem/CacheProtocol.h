// src/Filesystem/CacheProtocol.h: internal, never installed. The pieces that FileCache and
// FlatFileCache share beyond the public interface: the delete-if-unlocked protocol, the lookup's
// read lock that refuses unlinked files, the key check and the final move of a stored file.
// All of them keep no state; any thread may call them.
#pragma once

#include <memory>
#include <string>

#include "Filesystem/AbstractFileCache.h"
#include "Filesystem/ioTypes.h"

namespace Nolvar::Core::CacheProtocol {

// The outcome of one delete-if-unlocked attempt.
enum class RemoveOutcome {
  kRemoved,  // the file was unlinked under the exclusive lock
  kKept,     // somebody holds a lock on it, or the removal itself failed: the file stays
  kGone,     // nothing to remove: the path no longer names the file that was opened and locked
             // (or, under MissingFile::kGone, names nothing at all when it is opened)
};

// What an open that finds no file (ENOENT) means to the caller.
enum class MissingFile {
  kRaise,  // an error: raise as any other failed open
  kGone,   // fine, it is gone: report kGone
};

// The delete-if-unlocked protocol. Opens `file` for reading and writing, tries an exclusive lock
// on the whole file without waiting, and with the lock held checks that the path still names the
// opened file and removes it through Nolvar::Core::RemoveFile; a scope-exit guard releases the
// lock and the descriptor is closed on every way out.
// Raises boost::interprocess::interprocess_exception (errno) when the open fails (except ENOENT
// under MissingFile::kGone), when the lock attempt fails with an error other than EAGAIN or
// EACCES, or when the identity check fails; lets through what Nolvar::Core::RemoveFile raises
// (after the lock is released and the file closed). Never waits for a lock.
RemoveOutcome RemoveIfUnlocked(const ioPath& file, MissingFile missing);

// The caches' RemoveFile: the protocol with a missing file raising; true exactly when the file
// was removed.
bool RemoveFile(const ioPath& file);

// Removal of the old content before a store: the protocol with a missing file accepted. True
// when the file is gone (removed now, or removed by somebody else after it was listed); false
// when it stays (held, or its removal failed).
bool RemoveOldContent(const ioPath& file);

// The read lock of a lookup: as ICacheReadLock::CreateInstance, but a file that is gone when it
// is opened (ENOENT: another process removed it after the listing) gives an empty result, and
// once the shared lock is granted the path must still name the file that was opened (a deleter
// may have unlinked it while the lookup waited); otherwise the lock is dropped and the result is
// empty. Raises as CreateInstance does for every other failure, and the same exception when the
// identity check fails.
std::shared_ptr<ICacheReadLock> LockForLookup(const ioPath& file);

// The end of a lookup that found `file`: takes its lock through LockForLookup and, when that
// gives one, fills the record's path, lock and modification time together. Otherwise (the file
// is gone) the record is left with its key alone. Raises as LockForLookup does.
void HoldFound(const ioPath& file, AbstractFileCache::CacheRecord* record);

// True when `text` can be used as one or more file names below a cache root without leaving
// it: it holds no '/' and no NUL byte. The callers refuse "." and ".." name by name themselves.
bool HasNoSeparatorOrNul(const std::string& text) noexcept;

// True for "." and "..".
bool IsDotOrDotDot(const std::string& name) noexcept;

// The last steps of storing: renames `file` to `target`, or when that fails copies it there
// (replacing what is there) and then removes the source without looking at the answer; then sets
// the target's access and modification time to `time`. Returns false when both move and copy
// fail or the times cannot be set (the file then stays stored), true otherwise.
// Lets through what removing the source raises (boost::filesystem::filesystem_error).
bool MoveInAndStamp(const ioPath& file, const ioPath& target, long time);

}  // namespace Nolvar::Core::CacheProtocol
