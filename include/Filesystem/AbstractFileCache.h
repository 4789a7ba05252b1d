// Filesystem/AbstractFileCache.h: what the two on-disk file caches share: the cache interface,
// the record a lookup returns, the key made from a caller's string, and the read lock a lookup
// holds on the file it returns.
//
// The caches keep all their state on disk, and several processes (and several threads of one
// process) may share one cache directory. They coordinate through advisory locks on the cached
// files themselves, one per open file description: a record keeps a shared lock on its file for
// as long as any copy of its `readLock` lives, and a file is deleted only when its deleter gets an
// exclusive lock without waiting, that is when nobody else holds a lock on it. Processes that use
// classic process-owned fcntl record locks on the same files are excluded as well. The locks are
// advisory: programs that do not take them can still delete or change cached files. (A library
// built with the portable posix platform layer has process-owned locks only: there, readers and
// deleters of one process do not exclude each other, and closing any descriptor of a held file
// in the holding process, one opened to read it included, releases the lock; see its
// FileLockPlatform.cpp.)
//
// A stored file is never put in place by replacing a name: a store moves or links its file in
// only where the name is free, and clears a taken name through the same delete-if-unlocked rule
// first, so a file that somebody holds survives every store of every other process as well.
//
// Permissions. A read lock needs only read access to the file (it is taken on a read-only
// descriptor); deleting needs write access (the exclusive lock is taken on a descriptor open for
// writing) besides write access to the directory. Stores give the stored file owner write
// permission when the cache's user owns it and the owner lacks it, so the cache's own user can
// always lock and delete what it stored. A file that the process cannot open for writing is
// treated by the caches' own deletions (trimming, the old content of a store) like a held file:
// it stays. The public RemoveFile of each cache raises for it instead.
//
// Forks and programs. A child made by fork shares the locks of the records it inherits; dropping
// its copies (or ending) never releases the parent's lock, because a lock is released only by
// closing its descriptor. Every descriptor of the caches is close-on-exec: a program started
// while a record is held inherits none.
//
// Errors of the locks are raised as boost::interprocess::interprocess_exception carrying the
// system error number (get_native_error()); its what() is the system's description of it.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "Filesystem/Export.h"
#include "Filesystem/ioTypes.h"

namespace Nolvar::Core {

// A held shared lock on one cached file. Destroying the instance releases the lock; there is no
// other way to release it. Hand it around as std::shared_ptr: the lock lasts as long as the last
// owner. Thread-safe: any thread may destroy the last owner.
class QEL_FILESYSTEM_EXPORT ICacheReadLock {
 public:
  // Releases the lock by closing the file (never waits, never fails). A child made by fork that
  // still has its copy of the descriptor keeps the lock until it closes that copy or ends.
  virtual ~ICacheReadLock();

  // Opens the existing file `file` for reading only (close-on-exec) and takes a shared lock on
  // the whole file. Waits while another holder, in this or another process, keeps an exclusive
  // lock on it (a deleter about to unlink it); other shared locks do not delay it.
  //
  // Returns the held lock; never an empty pointer.
  // Raises boost::interprocess::interprocess_exception with the errno of the failed call when the
  // file cannot be opened (missing: ENOENT; a directory: EISDIR; not readable by this process:
  // EACCES) or the lock cannot be taken; nothing stays open then. A file that the process may
  // read but not write can be read-locked. Any thread may call it.
  static std::shared_ptr<ICacheReadLock> CreateInstance(const ioPath& file);
};

// The interface both caches implement (FileCache, FlatFileCache). Implementations keep no state
// besides their root directory and act only on the file system: thread-safe, any thread and any
// process sharing the root may call the const operations at the same time.
class QEL_FILESYSTEM_EXPORT AbstractFileCache {
 public:
  // What a lookup returns. A record starts with every field empty or 0. Copies share one lock;
  // keep the record (or a copy of readLock) while using the file and drop it afterwards.
  struct CacheRecord {
    std::string key;                           // the key passed to FindRecord; always set
    ioPath path;                               // the cached file found; empty when none
    std::time_t time = 0;                      // its modification time; 0 when none was found
    std::shared_ptr<ICacheReadLock> readLock;  // the shared lock on `path`; empty when none
  };

  // Touches nothing on disk.
  virtual ~AbstractFileCache();

  // Looks `key` up. When the cache holds a file for it, the record names the file, holds a
  // shared lock on it and carries its modification time; otherwise it carries the key alone
  // (empty path, time 0, no lock). A file that was unlinked while the lookup waited for its lock
  // is not returned. Creates and changes nothing on disk. May block while a deleter holds the
  // file's exclusive lock (only around one unlink).
  virtual CacheRecord FindRecord(const std::string& key) const = 0;

  // Moves `file` into the cache under `key`, replacing what the key held, and sets the stored
  // file's access and modification time to `time` (seconds since the Unix epoch).
  // Only a regular file is stored (`file` itself, a final link not followed); storing the file
  // that already is the entry keeps it and gives it the new time.
  // Returns false, touching nothing, when `time` is 0 or `file` is no regular file (a directory,
  // FIFO, device or symbolic link) or does not exist; false when the old
  // content cannot be removed (somebody holds it) or the file can be neither moved nor copied in;
  // false when the times cannot be set (the file then stays stored); true when stored and
  // stamped. Never replaces a file by renaming over it. Never waits for a file lock; a store of
  // the sharded cache may wait for another store of the same key to put its file in.
  virtual bool PutRecord(const std::string& key, const ioPath& file, long time) const = 0;

  // Deletes `record.path` unless somebody else holds a lock on it. Returns false when the file
  // was removed and true when it is still there (held, or the removal failed): note the
  // inversion. Never blocks on a lock.
  virtual bool RemoveRecord(const CacheRecord& record) const = 0;

  // The cache key for `text`: the MD5 digest of its bytes, exactly as passed, as 32 lower-case
  // hexadecimal digits. Raises std::runtime_error when the digest cannot be computed (no MD5 in
  // the crypto provider). Thread-safe.
  static std::string MakeCacheKey(const std::string& text);
};

}  // namespace Nolvar::Core
