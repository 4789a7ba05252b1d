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
// Deleting (the delete-if-unlocked protocol; each cache's RemoveFile, and every deletion the
// caches make). The file's directory is opened as the path names it; the file itself is opened
// for reading and writing as an entry of that open directory, never following a link there, and
// an exclusive lock is tried without waiting. A refusal by a shared lock (a reader) keeps the
// file at once; a refusal by an exclusive lock (another deleter around its unlink) is watched for
// at most half a second until that deleter has removed the file (then it is gone, and trimming
// does not report it) or let it go (then the lock is tried again). With the lock held, the name
// must still lead to the file opened (device and inode; see Identity below) before it is
// unlinked, so a file that somebody stored under the name meanwhile is never removed. RemoveFile
// answers true when it removed the file; false when somebody holds it, another deleter removed it
// meanwhile, or the unlink failed. It raises boost::interprocess::interprocess_exception (errno)
// when the file cannot be opened for reading and writing (missing, a directory, not writable, a
// symbolic link: ELOOP; EINVAL for a path without a final name) or the lock attempt fails with an
// error other than EAGAIN or EACCES. A failed release of its own lock raises nothing (closing the
// descriptor releases it). Never waits for a reader's lock.
//
// Storing. A stored file is never put in place by replacing a name: a store moves its file in
// only where the name is free, and clears a taken name through the delete-if-unlocked protocol
// first, so a file that somebody holds survives every store of every other process as well. Only a
// regular file is stored: the caller's path is examined itself (lstat), so a directory, a FIFO, a
// socket, a device or a symbolic link answers false and nothing changes. Storing the file that
// already is the entry (the same device and inode: a caller gives a found entry a new time) keeps
// it and gives it the new time. From another file system the file is copied instead, into a staging
// file beside the entry that no lookup returns, synced to stable storage and given its time before
// it is published; only then is the source removed. After a move the access and modification times
// are set. The stored file gets owner write permission when this process owns it and the owner
// lacks it; mode and times are set through a descriptor of the stored file itself, never through
// its name. Every store puts its file in under an exclusive flock of the directory it goes into
// (the store lock), held until the file is stamped. A file is put in by a rename that refuses to
// replace where the volume has one; on a volume without it (FAT, exFAT, FUSE file systems such as
// ntfs-3g and sshfs, and everywhere on the posix layer) its name is checked free and the file
// renamed, which the store lock makes sound: no other store can make the name meanwhile. A file is
// never put in by a hard link and an unlink of its old name (an anonymous staging file, which has
// no old name, is linked in). Concurrent stores of one key thus leave exactly one entry, the last
// successful store's.
//
// Hidden second names. A FUSE file system (ntfs-3g, exfat-fuse and others built on the same
// library) that is asked to unlink a file which some process still has open keeps it under a
// hidden name in the same directory until its last close: ".fuse_hidden" followed by 16
// hexadecimal digits. Names of exactly that form are never entries: lookups pass them over,
// a store's clearing and trimming neither count, remove nor report them (they vanish at their
// last close), the flat cache refuses such a key, and PutRecord refuses a source of such a name
// (false, touching nothing). The caches avoid making such names where they can: a store never
// unlinks an old name of its file (see Storing). A deleter unlinks a file it holds open, so a
// removal on such a volume leaves a hidden name for the moment until it closes it; a lookup that
// lists a file which is gone before it can be held (removed, or unlinked while the lookup waited
// for its lock) goes on to the next file of the key directory, and returns the key alone only
// when none can be held.
//
// Identity. Every check that a name still leads to "the same file" by device and inode compares
// it with a file that the process holds open at that moment (the deleter's locked descriptor,
// the lookup's, the store's descriptor of its source, kept from before its move until it is
// stamped). A file held open cannot be freed, so no file system can give its inode number to a
// file that somebody deletes and makes again under the same name meanwhile (ext4 and XFS reuse
// numbers at once), and the check tells the two apart everywhere. The one exception: a source
// that this process may not read cannot be held so, and is compared by the numbers its lstat
// gave; should the moved file be removed and another made under its name in the moment between
// the move and the stamp and receive its number, that file gets the store's time and owner
// write permission (and the store answers true). Some volumes number names rather than files
// (sshfs: two hard links of one file show two inode numbers). There a file keeps its number
// across a rename while it is held open, but a hard link is a name of another number; so stores
// put their files in by renames only (see Storing), and a store on such a volume that moved its
// file in answers true.
//
// Leftovers. A store fills its staging file (".qelcopy-" and 16 hexadecimal digits, or 6 letters
// and digits; where the volume has anonymous files, as on the linux layer on ext4, XFS, btrfs or
// tmpfs, it has no name at all until it is linked in) only while it holds an exclusive flock on
// it, taken before the first byte. A store that is killed, or a machine that stops, leaves the
// staging file behind without that lock. Such a leftover never outlives the next open of its
// cache (a FileCache removes those anywhere below its root, a FlatFileCache those in its root),
// the next trimming, or the next store into its key directory (the sharded cache): each removes
// every name of the staging form that it can lock, after checking that the name still leads to
// the file it locked. A running store's staging file is never removed (in this or any other
// process that its locks reach; see "Where the locks reach" below, and CacheProtocol.h for NFS).
// Leftovers never count toward a size limit and are never reported. Only regular files of exactly
// the staging form are removed: a directory or a link of that name, and any other name beginning
// with ".qelcopy-", stay as they are.
//
// Where the locks reach. Every guarantee above that a held file survives, and that a running
// store's staging file is never removed, rests on locks, and locks reach the processes that take
// them through one kernel's view of one file system: a local file system, or a FUSE file system
// that serves a device or an image file of this machine (ntfs-3g, exfat-fuse). They do not reach
// across two mounts of the same folder (two sshfs mounts, a bindfs view and the folder beneath it)
// nor across several machines sharing one folder (NFS, SMB, sshfs): a process there neither sees
// the others' locks nor is kept out by them. Where the linux layer can tell that a root lies on
// such a volume (NFS, SMB, 9p, Ceph, AFS, and FUSE file systems other than those that serve a
// device or an image file: sshfs, bindfs, ...), opening the cache writes one glog WARNING naming
// the root and the kind of volume, LocksMayStopAtThisMount() answers true, and the damage is
// bounded by age: on such a root a leftover staging file is removed, and trimming removes a file,
// only when its status change time (which sshfs reports as the modification time) and its
// directory's modification time both lie at least an hour back (by this machine's clock), which
// no running store's file does (a store changes its file or its directory as it goes). So an entry
// stored or replaced within the hour survives a trimming through another mount, and a store that
// stalls for more than an hour, or an entry held for longer, is not protected from other mounts.
// Clocks of machines sharing a cache must agree to well within the hour. (The posix layer cannot
// tell the kind of volume and gives no warning.)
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
  // is not returned, nor is a hidden second name (see the top of this header). Creates and changes
  // nothing on disk. May block while a deleter holds the file's exclusive lock (only around one
  // unlink).
  virtual CacheRecord FindRecord(const std::string& key) const = 0;

  // Moves `file` into the cache under `key`, replacing what the key held, and sets the stored
  // file's access and modification time to `time` (seconds since the Unix epoch), as "Storing"
  // at the top of this header says; each cache's header adds what its layout does.
  // Returns false, touching nothing, when `time` is 0 or `file` is no regular file (a directory,
  // FIFO, device or symbolic link), does not exist or has the name of a hidden second name;
  // false when the old content cannot be removed (somebody holds it) or the file can be neither
  // moved nor copied in; false when the times cannot be set (the file then stays stored); true
  // when stored and stamped. Never replaces a file by renaming over it. Never waits for a
  // reader's lock (an old file that another deleter is removing is waited for as "Deleting"
  // says); a store may wait for another store into the same directory to put its file in.
  virtual bool PutRecord(const std::string& key, const ioPath& file, long time) const = 0;

  // Deletes `record.path` unless somebody else holds a lock on it ("Deleting" above). Returns
  // false when this call removed the file, true otherwise (held, the removal failed, or another
  // deleter removed it first): note the inversion. Never waits for a reader's lock.
  virtual bool RemoveRecord(const CacheRecord& record) const = 0;

  // The cache key for `text`: the MD5 digest of its bytes, exactly as passed, as 32 lower-case
  // hexadecimal digits. Raises std::runtime_error when the digest cannot be computed (no MD5 in
  // the crypto provider, or libcrypto, which the first key loads, is not installed).
  // Thread-safe.
  static std::string MakeCacheKey(const std::string& text);
};

}  // namespace Nolvar::Core
