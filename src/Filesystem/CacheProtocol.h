// src/Filesystem/CacheProtocol.h: internal, never installed. The lock protocol on cached files
// that FileCache and FlatFileCache share, written once: the read lock, the delete-if-unlocked
// protocol, the lookup's lock on a found file, and the store that never replaces a file that
// somebody else may hold. Also the checks of key names that both layouts make.
//
// Rules every piece keeps:
// - A read lock is a shared lock on a read-only descriptor of the file; it is released only by
//   closing that descriptor (never by an explicit unlock, which would also release the copy
//   that a child made by fork shares).
// - A file is deleted only under an exclusive lock taken without waiting, and only after
//   checking, with that lock held, that its path still names the file that was locked.
// - A store never puts a file in by replacing a name: it moves or links the new file in only
//   where the name is free; a name that is taken is first cleared through the delete-if-unlocked
//   protocol, and a file that somebody holds makes the store give up.
// Nothing here keeps state; any thread may call everything.
#pragma once

#include <memory>
#include <string>

#include "Filesystem/AbstractFileCache.h"
#include "Filesystem/ioTypes.h"

namespace Nolvar::Core::CacheProtocol {

// The outcome of one delete-if-unlocked attempt.
enum class RemoveOutcome {
  kRemoved,  // the file was unlinked under the exclusive lock
  kKept,     // somebody holds a lock on it, it cannot be opened for the exclusive lock (OpenFailure
             // kAnswer), or the removal itself failed: the file stays
  kGone,     // nothing to remove: the path names nothing (OpenFailure kAnswer), or no longer
             // names the file that was opened and locked
};

// What a failed open of the file to delete means.
enum class OpenFailure {
  kRaise,   // every failed open raises (the caches' public RemoveFile)
  kAnswer,  // a missing file (ENOENT, ENOTDIR) gives kGone; a file that the process may not
            // open for writing (EACCES, EPERM, EROFS, ETXTBSY) or a directory (EISDIR) gives
            // kKept; any other failure raises
};

// The delete-if-unlocked protocol. Opens `file` for reading and writing, tries an exclusive lock
// on the whole file without waiting, and with the lock held checks that the path still names the
// opened file and removes it through Nolvar::Core::RemoveFile; a scope-exit guard releases the
// lock and the descriptor is closed on every way out.
// Raises boost::interprocess::interprocess_exception (errno) for a failed open as `onOpenFailure`
// says, when the lock attempt fails with an error other than EAGAIN or EACCES, or when the
// identity check fails; lets through what Nolvar::Core::RemoveFile raises (after the lock is
// released and the file closed). Never waits for a lock.
RemoveOutcome DeleteIfUnlocked(const ioPath& file, OpenFailure onOpenFailure);

// The caches' public RemoveFile: DeleteIfUnlocked raising on every failed open; true exactly when
// the file was removed.
bool RemoveFileIfUnlocked(const ioPath& file);

// ICacheReadLock::CreateInstance: opens `file` read-only and waits for a shared lock on it.
// Raises boost::interprocess::interprocess_exception (errno) when the open or the lock fails,
// with nothing left open.
std::shared_ptr<ICacheReadLock> TakeReadLock(const ioPath& file);

// The end of a lookup that found `file`: takes a read lock as TakeReadLock does, then checks that
// the path still names the locked file (a deleter may have unlinked it while the lookup waited)
// and fills the record's path, lock and time (the locked file's modification time, from the same
// query) together. A file that is gone when it is opened (another process removed it after the
// listing), or that was unlinked or replaced meanwhile, leaves the record with its key alone.
// Raises as TakeReadLock for every other failure, and the same exception when the identity
// check fails.
void HoldFoundFile(const ioPath& file, AbstractFileCache::CacheRecord* record);

// True for a name in a key directory that lookups and stores pass over: a file that the copy
// engine is still filling under a hidden name (".qelcopy-..."), which is nobody's entry yet.
bool IsStagingName(const std::string& name) noexcept;

// True when `text` can be used as one or more file names below a cache root without leaving
// it: it holds no '/' and no NUL byte. The callers refuse "." and ".." name by name themselves.
bool HasNoSeparatorOrNul(const std::string& text) noexcept;

// True for "." and "..".
bool IsDotOrDotDot(const std::string& name) noexcept;

// Whether a store keeps other stores of the same directory out while it clears old content and
// puts its file in.
enum class StoreExclusion {
  kNone,           // one entry name per key (the flat cache): the no-replace move decides
  kLockDirectory,  // several names per key directory (the sharded cache): an exclusive lock on
                   // the key directory, held only around clearing and putting in
};

// Stores `source` as `target` (a name in directory `directory`) with access and modification
// time `time`, never replacing a file:
// 1. Under StoreExclusion::kLockDirectory, takes the directory's store lock (waiting only for
//    another store of the same directory to finish its own steps 2 to 3) and removes every
//    regular file of the directory through the delete-if-unlocked protocol (staging names
//    passed over); the first that stays ends the store with false.
// 2. Moves `source` to `target` only where that name is free (same file system), or else copies
//    it through the copy engine into a hidden or anonymous file in `directory` first, filled,
//    synced to stable storage and stamped with `time` before it becomes visible.
// 3. When the name is taken, runs the delete-if-unlocked protocol on what is there and tries
//    again; a file that somebody holds there (or that cannot be removed) ends the store with
//    false, leaving it and `source` as they were. Gives up with false after 64 rounds in which
//    other stores took the name again first.
// 4. Gives the stored file's owner write permission when the process owns it and the owner
//    lacks it (so that the owner can lock and delete it later); after a copy, syncs the
//    directory and removes the source without looking at the answer; after a move, sets the
//    times (utime).
// Returns true when stored and stamped; false as above, when move and copy both fail (nothing is
// left in `directory`, `source` stays), or when the times of a moved file cannot be set (the
// file stays stored). Raises what the protocol raises (interprocess_exception) and, for the
// source's removal, boost::filesystem::filesystem_error.
bool StoreWithoutReplacing(const ioPath& source, const ioPath& directory, const ioPath& target,
                           long time, StoreExclusion exclusion);

}  // namespace Nolvar::Core::CacheProtocol
