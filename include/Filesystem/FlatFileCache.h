// Filesystem/FlatFileCache.h: the flat file cache. Every entry is one regular file directly in
// the root, named by the key itself (root/K); the stored file's own name is not kept. It has no
// size limit and never trims itself; opening it removes the leftover staging files of killed
// stores in its root (see "Leftovers" in AbstractFileCache.h). Stored files carry the caller's
// time as access and modification time. Deletions go through the delete-if-unlocked protocol
// (see AbstractFileCache.h), so a file that a record holds, in this or any other process,
// survives replacement and removal.
//
// Keys. Keys from MakeCacheKey (32 hexadecimal digits) are always usable. A key that could name
// a place outside the root is refused: one holding '/' or a NUL byte, and the keys "." and "..";
// so is a key of exactly the staging form, which would name what opening the cache removes, and
// one of exactly the form of a hidden second name (".fuse_hidden" and 16 hexadecimal digits).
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
// caught, and nothing is logged but the one warning of the constructor on a volume whose locks
// may not reach every user.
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
  // already holds stays, but for the leftover staging files of killed stores in it, which are
  // removed (a running store's stays; a root that cannot be read keeps them for the next open).
  // On a root whose locks may not reach every user (LocksMayStopAtThisMount) writes one glog
  // WARNING naming the root and the kind of volume, and removes only leftovers old enough (see
  // "Where the locks reach" in AbstractFileCache.h).
  // Raises boost::filesystem::filesystem_error when it cannot be created.
  explicit FlatFileCache(const ioPath& root);

  // Touches nothing on disk.
  ~FlatFileCache() override;

  // root/K with a shared lock on it and its modification time, when the root exists and root/K
  // is a regular file itself (a link is none) that was not removed before it could be opened or
  // unlinked while the lookup waited for its lock; otherwise the key alone (empty path, time 0,
  // no lock). Creates nothing. May wait while a deleter holds the file's exclusive lock. Raises
  // interprocess_exception when root/K cannot be read or locked, filesystem_error (naming the
  // failed call, open or fstatat, and its path) when the root cannot be opened or the status of
  // root/K cannot be read.
  CacheRecord FindRecord(const std::string& key) const override;

  // Stores `file` as root/K, as "Storing" in AbstractFileCache.h says. What this layout adds:
  // the file is moved in only while the name is free; when root/K is taken, it is removed
  // through the delete-if-unlocked protocol and the store tries again. The root's store lock is
  // taken around each attempt to put the file in and its stamp (not around a copy's filling).
  // Creates no directory.
  // Returns false, touching nothing, for `time` 0, a `file` that is no regular file (or is missing)
  // or a refused key; false, leaving the old entry and `file` where they are, when the old entry
  // stays (somebody holds it, it cannot be opened for writing, or it is a directory or a link);
  // false when both move and copy fail (the root has gone, for instance; nothing is left); false
  // when the times of a moved file cannot be set, or the moved file was removed by somebody else
  // before they were; false when other stores take the name first again and again (64 rounds);
  // true otherwise. Never waits for a reader's lock; waits for the root's store lock only while
  // another store holds it for its one step.
  bool PutRecord(const std::string& key, const ioPath& file, long time) const override;

  // RemoveFile(record.path), negated: false when this call removed the file, true otherwise.
  // Raises what RemoveFile raises.
  bool RemoveRecord(const CacheRecord& record) const override;

  // The delete-if-unlocked protocol on `file` ("Deleting" in AbstractFileCache.h): true when it
  // removed the file, false when the file stays or another deleter removed it; raises
  // boost::interprocess::interprocess_exception as described there. Never waits for a reader.
  bool RemoveFile(const ioPath& file) const;

  // Whether the root lies on a volume whose locks may not reach every process that uses it
  // ("Where the locks reach" in AbstractFileCache.h: sshfs, bindfs and other FUSE file systems
  // that serve no device of this machine, NFS, SMB, ...), as opening the cache warned. True,
  // with the kind of volume in `*reason` when given; false where they reach, where the platform
  // layer cannot tell, and when the root cannot be opened. Asks the system each time (one
  // fstatfs; FUSE also reads /proc/self/mountinfo). Never raises (a `reason` that cannot be
  // filled stays as it was); any thread.
  bool LocksMayStopAtThisMount(std::string* reason = nullptr) const;

 private:
  ioPath root;
};

}  // namespace Nolvar::Core
