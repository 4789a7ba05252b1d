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
// advisory: programs that do not take them can still delete or change cached files.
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
  // Releases the lock without waiting and closes the file. If the system refuses the release,
  // the process ends through std::terminate (a destructor cannot report it).
  virtual ~ICacheReadLock();

  // Opens the existing file `file` for reading and writing and takes a shared lock on the whole
  // file. Waits while another holder, in this or another process, keeps an exclusive lock on it
  // (a deleter about to unlink it); other shared locks do not delay it.
  //
  // Returns the held lock; never an empty pointer.
  // Raises boost::interprocess::interprocess_exception with the errno of the failed call when the
  // file cannot be opened (missing, a directory, or not writable by this process: a file it may
  // only read cannot be read-locked) or the lock cannot be taken; nothing stays open then.
  // Any thread may call it.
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
  // Returns false, touching nothing, when `time` is 0 or `file` does not exist; false when the old
  // content cannot be removed (somebody holds it) or the file can be neither moved nor copied in;
  // false when the times cannot be set (the file then stays stored); true when stored and
  // stamped. Never blocks on a lock.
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
