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
// holds, in this or any other process, survives trimming, replacement and removal.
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
  // not exist, and trims the cache against `sizeLimit` bytes (CleanupFiles).
  // Raises boost::filesystem::filesystem_error when the root cannot be created or walked, and
  // what CleanupFiles raises.
  FileCache(const ioPath& root, unsigned long long sizeLimit);

  // Touches nothing on disk.
  ~FileCache() override;

  // Trimming. Walks the tree below the root and adds up the sizes of its regular files (links
  // are not followed: a link is no file of the cache), stopping as soon as the total is greater
  // than `sizeLimit` (strictly); then walks it again and hands every regular file it meets to
  // the delete-if-unlocked protocol. Keeps no list: the memory it needs does not grow with the
  // number of files. A file that stays is logged as a glog WARNING
  // "Failed to remove: <path>" and the walk goes on: one that somebody holds, one whose removal
  // failed, and one that this process cannot open for the exclusive lock (it may not write it,
  // the mount is read-only: EACCES, EPERM, EROFS, ETXTBSY). A file that another process removed
  // after the walk is skipped silently. Directories always stay.
  // Raises boost::filesystem::filesystem_error when the tree cannot be walked (a directory that
  // cannot be read) and boost::interprocess::interprocess_exception when opening a listed file
  // or its lock attempt fails with any other error. Never waits for a lock.
  void CleanupFiles(unsigned long long sizeLimit);

  // The key directory root/K[0,2)/K[2,4)/K[4,end); a four-character key gives root/K[0,2)/K[2,4).
  // With `create` true, makes it with its missing parents when it does not exist (each level
  // below the root made and opened without following a link).
  // Raises std::out_of_range for a key shorter than four characters, and
  // boost::filesystem::filesystem_error when the directories cannot be made (ELOOP or ENOTDIR
  // for a link or a file where a level belongs). For a refused key
  // (see the top of this header) returns the empty path and creates nothing.
  ioPath GetCachedPath(const std::string& key, bool create) const;

  // The first regular file of the key directory (a link is no regular file here), in the order
  // the file system lists it (other entries, and files the copy engine is still filling under
  // its hidden staging names, are skipped), with a shared lock on it and its modification time; the
  // key alone when the key directory is missing or a link (any level of it), holds no regular file,
  // or its file was removed before it could be opened or unlinked while the lookup waited for the
  // lock. Creates nothing. May wait while a deleter holds the file's exclusive lock. Raises as the
  // top of this header says (std::out_of_range for a short key; interprocess_exception when the
  // found file cannot be read or locked; filesystem_error when the key directory cannot be listed).
  CacheRecord FindRecord(const std::string& key) const override;

  // Stores `file` under `key` with its own file name. Only a regular file is stored: `file` is
  // examined itself (lstat), so a directory, a FIFO, a socket, a device or a symbolic link
  // answers false and nothing is stored or changed. Storing the file that already is the entry
  // (the same device and inode: a caller gives a found entry a new time) keeps it and gives it
  // `time`. A file name of exactly the copy engine's staging form (".qelcopy-" and 16 hexadecimal
  // digits or 6 letters and digits) answers false, since no lookup would return it; any other
  // name, one merely beginning with ".qelcopy-" included, is stored and found as it is.
  // Makes the key directory when missing and,
  // holding the key directory's store lock (so that stores of one key follow one another),
  // removes every regular file in it through the delete-if-unlocked protocol and moves `file`
  // in where its name is free, never renaming over a file. From another file system the file
  // is copied instead, into a hidden file that no lookup returns, synced to stable storage and
  // given `time` before it is linked in; only then is the source removed. After a rename the
  // access and modification time are set to `time`. The stored file gets owner write permission
  // when this process owns it and the owner lacks it. Mode and times are set through a
  // descriptor of the stored file itself, never through its name. On a volume that has neither
  // a no-replace rename nor hard links (FAT, exFAT), the file is renamed in, with the name
  // checked free first, while the key directory's store lock is held, which every store of the
  // key takes there: the rename still lands only on a free name. (A copy from another file
  // system onto such a volume is refused with false until the copy engine can publish there.) So
  // concurrent stores of one key, with the same or different names, leave exactly one regular file:
  // the last successful store's. Returns false, touching nothing, for `time` 0, a `file` that is no
  // regular file (or is missing), a refused key or a staging-form name; false, touching nothing
  // outside the root, when a link (or a file) stands where a shard or the key directory belongs, or
  // the key directory holds a link; false, storing nothing, at the first old file that stays
  // (somebody holds it, or it cannot be opened for writing; files removed before it stay removed);
  // false when both move and copy fail (nothing is left, the source stays); false when the times of
  // a renamed file cannot be set (the file stays stored); true otherwise. Raises as the top of this
  // header says. Never waits for a file lock; waits while another store of the same key holds the
  // key directory's store lock, which lasts only for that store's removals and its move (a copy is
  // made before the lock is taken).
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
