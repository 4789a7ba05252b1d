// Filesystem/FileCache.h: the sharded file cache. Each entry lives in a directory of its own two
// shard levels below the root and keeps the stored file's own name:
//
//   root/K[0,2)/K[2,4)/K[4,end)/<file name>     (K the key, K[a,b) its characters a to b-1)
//
// so the key 0123456789abcdef0123456789abcdef keeps its file in
// root/01/23/456789abcdef0123456789abcdef/. Stored files carry the caller's time as access and
// modification time. Shard and key directories are made on demand and never removed.
//
// The cache is trimmed against a size limit when it is constructed: when the regular files under
// the root add up to more than the limit, every file that nobody holds is removed. All deletions
// go through the delete-if-unlocked protocol (see AbstractFileCache.h), so a file that a record
// holds, in this or any other process, survives trimming, replacement and removal. Opening and
// trimming also remove the leftover staging files of killed stores anywhere below the root, and
// a store removes those of its key directory (see "Leftovers" in AbstractFileCache.h).
//
// Keys. Keys from MakeCacheKey (32 hexadecimal digits) are always usable. A key shorter than four
// characters makes GetCachedPath raise std::out_of_range, and with it FindRecord and PutRecord
// (after PutRecord's two first checks). A key that could name a place outside its key directory
// is refused: one holding '/' or a NUL byte, or one whose shard parts or key directory name is
// "." or "..". For a refused key FindRecord returns the key alone, PutRecord returns false and
// touches nothing, and GetCachedPath returns the empty path and creates nothing.
//
// Links. The root is taken as the caller names it (a link to it is followed). Below it nothing
// is followed: every level (first shard, second shard, key directory) is opened one at a time
// relative to the one above without following a symbolic link, and every entry is examined,
// opened, locked, checked and removed as an entry of its own open directory. So a link anywhere
// below the root, whether it is there before a call or another process swaps it in while the
// call runs, never makes the cache create, change or delete anything outside the root: a store
// answers false, a lookup finds nothing, trimming passes the link over (it is neither followed,
// counted nor removed).
//
// Errors of the path operations (boost::filesystem::filesystem_error, for example a directory
// that cannot be read) and of the locks (boost::interprocess::interprocess_exception, errno) pass
// through to the caller; nothing is caught except where a member says so.
//
// Threads and processes: the root is fixed at construction; the const members act only on the
// file system and may be called from any thread, and from several processes sharing the root,
// at the same time. CleanupFiles needs no exclusion either (it changes no member).
#pragma once

#include <string>

#include "Filesystem/AbstractFileCache.h"
#include "Filesystem/Export.h"
#include "Filesystem/ioTypes.h"

namespace Nolvar::Core {

class QEL_FILESYSTEM_EXPORT FileCache : public AbstractFileCache {
 public:
  // Uses `root` as the cache's root directory, creating it with its missing parents when it does
  // not exist, and trims the cache against `sizeLimit` bytes (CleanupFiles). On a root whose
  // locks may not reach every user (LocksMayStopAtThisMount) writes one glog WARNING naming the
  // root and the kind of volume.
  // Raises boost::filesystem::filesystem_error when the root cannot be created or walked, and
  // what CleanupFiles raises.
  FileCache(const ioPath& root, unsigned long long sizeLimit);

  // Touches nothing on disk.
  ~FileCache() override;

  // Trimming. Walks the tree below the root and adds up the sizes of its regular files (links
  // are not followed: a link is no file of the cache; leftover staging files are removed and not
  // counted), stopping as soon as the total is greater than `sizeLimit` (strictly); then walks
  // it again and hands every regular file it meets to the delete-if-unlocked protocol (and every
  // leftover to its removal). Keeps no list, and holds at most 16 descriptors whatever the depth:
  // the memory it needs grows with neither the number of files nor the depth of the tree. A file
  // that stays is logged as a glog WARNING "Failed to remove: <path>" and the walk goes on: one
  // that somebody holds, one whose removal failed, and one that this process cannot open for the
  // exclusive lock (it may not write it, the mount is read-only: EACCES, EPERM, EROFS, ETXTBSY).
  // A file that another process removed meanwhile (after the walk listed it, or while this one
  // waited for that deleter's unlink) went, as trimming wanted, and is not reported; nor is a
  // leftover, removed or not (a running store's stays). Hidden second names (see "Hidden second
  // names" in AbstractFileCache.h) are neither counted, removed nor reported. On a root whose
  // locks may not reach every user, a file that (or whose directory) changed within the last hour
  // is neither removed nor reported (see "Where the locks reach" there). Several processes may
  // trim at once. Directories always stay.
  // Raises boost::filesystem::filesystem_error, naming the failed call and its path, when the
  // tree cannot be walked (a directory that cannot be opened or read, an entry whose type cannot
  // be had) and boost::interprocess::interprocess_exception when opening a listed file or its
  // lock attempt fails with any other error. Never waits for a reader's lock; waits at most half
  // a second per file for another deleter's unlink (see "Deleting" in AbstractFileCache.h).
  void CleanupFiles(unsigned long long sizeLimit);

  // The key directory root/K[0,2)/K[2,4)/K[4,end); a four-character key gives root/K[0,2)/K[2,4).
  // With `create` true, makes it with its missing parents when it does not exist (each level
  // below the root made and opened without following a link).
  // Raises std::out_of_range for a key shorter than four characters, and
  // boost::filesystem::filesystem_error, naming the failed call (open, openat2, openat, mkdirat)
  // and the level it was made on, when the directories cannot be made (ELOOP or ENOTDIR for a
  // link or a file where a level belongs). For a refused key
  // (see the top of this header) returns the empty path and creates nothing.
  ioPath GetCachedPath(const std::string& key, bool create) const;

  // The first regular file of the key directory (a link is no regular file here), in the order
  // the file system lists it (other entries, and files the copy engine is still filling under
  // its hidden staging names, and hidden second names, are skipped) that can be held, with a
  // shared lock on it and its modification time: a file removed before it could be opened, or
  // unlinked while the lookup waited for its lock, gives way to the next one listed. The key alone
  // when the key directory is missing or a link (any level of it), or none of its regular files
  // can be held. Creates nothing. May wait while a deleter holds the file's exclusive lock. Raises
  // as the top of this header says (std::out_of_range for a short key; interprocess_exception when
  // the found file cannot be read or locked; filesystem_error when the key directory cannot be
  // listed).
  CacheRecord FindRecord(const std::string& key) const override;

  // Stores `file` under `key` with its own file name, as "Storing" in AbstractFileCache.h says.
  // What this layout adds: makes the key directory when missing and, holding the key directory's
  // store lock (an exclusive flock, so that stores of one key follow one another), removes every
  // regular file in it through the delete-if-unlocked protocol (and its leftover staging files)
  // before it moves `file` in, and keeps the lock until the file is stamped. A copy from another
  // file system is made before the lock is taken. So concurrent stores of one key, with the same or
  // different names, leave exactly one regular file in the key directory: the last successful
  // store's. A file name of exactly the staging form (see "Leftovers" in AbstractFileCache.h) or of
  // a hidden second name answers false, since no lookup would return it; any other name, one merely
  // beginning with ".qelcopy-" included, is stored and found as it is. Returns false, touching
  // nothing, for `time` 0, a `file` that is no regular file (or is missing), a refused key or a
  // staging-form name; false, touching nothing outside the root, when a link (or a file) stands
  // where a shard or the key directory belongs, or the key directory holds a link; false, storing
  // nothing, at the first old file that stays (somebody holds it, or it cannot be opened for
  // writing; files removed before it stay removed); false when both move and copy fail (nothing is
  // left, the source stays); false when the times of a moved file cannot be set, or the moved file
  // was removed by somebody else before they were (it is then not stamped); true otherwise. Raises
  // as the top of this header says. Never waits for a reader's lock; waits while another store of
  // the same key holds the key directory's store lock, which lasts only for that store's removals,
  // its move and its stamp.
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
