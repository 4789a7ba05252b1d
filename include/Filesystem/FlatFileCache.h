// Filesystem/FlatFileCache.h: the flat file cache. Every entry is one regular file directly in
// the root, named by the key itself (root/K); the stored file's own name is not kept. It has no
// size limit and never trims itself. Stored files carry the caller's time as access and
// modification time. Deletions go through the delete-if-unlocked protocol (see
// AbstractFileCache.h), so a file that a record holds, in this or any other process, survives
// replacement and removal.
//
// Keys. Keys from MakeCacheKey (32 hexadecimal digits) are always usable. A key that could name
// a place outside the root is refused: one holding '/' or a NUL byte, and the keys "." and "..".
// For a refused key FindRecord returns the key alone and PutRecord returns false and touches
// nothing.
//
// Links. The root is taken as the caller names it (a link to it is followed); the entry root/K
// is examined, opened, locked, checked and removed as an entry of the open root, never
// following a link there. A link at root/K is no entry: a lookup finds nothing, and a store
// answers false and leaves it (and what it names) alone, also when another process swaps it in
// while the store runs.
//
// Errors of the path operations (boost::filesystem::filesystem_error) and of the locks
// (boost::interprocess::interprocess_exception, errno) pass through to the caller; nothing is
// caught and nothing is logged.
//
// Threads and processes: the root is fixed at construction; every member acts only on the file
// system and may be called from any thread, and from several processes sharing the root, at the
// same time.
#pragma once

#include <string>

#include "Filesystem/AbstractFileCache.h"
#include "Filesystem/Export.h"
#include "Filesystem/ioTypes.h"

namespace Nolvar::Core {

class QEL_FILESYSTEM_EXPORT FlatFileCache : public AbstractFileCache {
 public:
  // Uses `root` as the cache's root directory, creating it with its missing parents; what it
  // already holds stays. Raises boost::filesystem::filesystem_error when it cannot be created.
  explicit FlatFileCache(const ioPath& root);

  // Touches nothing on disk.
  ~FlatFileCache() override;

  // root/K with a shared lock on it and its modification time, when the root exists and root/K
  // is a regular file itself (a link is none) that was not removed before it could be opened or
  // unlinked while the lookup waited for its lock; otherwise the key alone (empty path, time 0,
  // no lock). Creates nothing. May wait while a deleter holds the file's exclusive lock. Raises
  // interprocess_exception when root/K cannot be read or locked, filesystem_error when its
  // status cannot be read.
  CacheRecord FindRecord(const std::string& key) const override;

  // Stores `file` as root/K, never renaming over a file. Only a regular file is stored: `file`
  // is examined itself (lstat), so a directory, a FIFO, a socket, a device or a symbolic link
  // answers false and nothing is stored or changed. Storing the file that already is root/K (the
  // same device and inode) keeps it and gives it `time`. The store moves `file` there only while
  // the name is free; when root/K is taken, removes it through the delete-if-unlocked protocol and
  // tries again. From another file system the file is copied instead, into a hidden file in the
  // root that no lookup returns, synced to stable storage and given `time` before it is linked in;
  // only then is the source removed. After a rename the access and modification time are set
  // to `time`. The stored file gets owner write permission when this process owns it and the
  // owner lacks it; mode and times are set through a descriptor of the stored file, never
  // through its name. On a volume that has neither a no-replace rename nor hard links (FAT,
  // exFAT) the file is renamed in, with the name checked free first, under an exclusive flock
  // lock on the root directory that every store takes there (and around every publication of a
  // copy): the rename still lands only on a free name. (A copy from another file system onto
  // such a volume is refused with false until the copy engine can publish there.) Concurrent stores
  // of one key thus leave exactly one file, the last successful store's. Creates no directory.
  // Returns false, touching nothing, for `time` 0, a `file` that is no regular file (or is missing)
  // or a refused key; false, leaving the old entry and `file` where they are, when the old entry
  // stays (somebody holds it, it cannot be opened for writing, or it is a directory or a link);
  // false when both move and copy fail (the root has gone, for instance; nothing is left); false
  // when the times of a renamed file cannot be set (the file stays stored); false when other stores
  // take the name first again and again (64 rounds); true otherwise. Never waits for a file lock;
  // waits for the root's store lock only while another store publishes a copy or renames on a
  // volume without hard links (each holds it for that one step).
  bool PutRecord(const std::string& key, const ioPath& file, long time) const override;

  // RemoveFile(record.path), negated: false when the file was removed, true when it stays.
  // Raises what RemoveFile raises.
  bool RemoveRecord(const CacheRecord& record) const override;

  // The delete-if-unlocked protocol on `file`: true when it was removed; false when somebody
  // else holds a lock on it or the removal failed. The directory above `file` is opened as the
  // path names it; `file` itself is opened, checked and unlinked as an entry of that open
  // directory, never following a link there. Raises
  // boost::interprocess::interprocess_exception (errno) when the file cannot be opened for
  // reading and writing (missing, a directory, not writable, a symbolic link: ELOOP; EINVAL for
  // a path without a final name) or the lock attempt fails with an error other than EAGAIN or
  // EACCES. A failed release of its own lock raises nothing (closing the descriptor releases
  // it). Never waits for a lock.
  bool RemoveFile(const ioPath& file) const;

 private:
  ioPath root;
};

}  // namespace Nolvar::Core
