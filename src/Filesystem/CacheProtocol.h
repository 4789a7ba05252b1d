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
// - A store never puts a file in by replacing a name: it moves the new file in only where the
//   name is free, under the directory's store lock; a name that is taken is first cleared
//   through the delete-if-unlocked protocol, and a file that somebody holds makes the store give
//   up. Hidden second names (IsHiddenSecondName) are nobody's entry and are never touched.
// - Every check that a name still leads to "the same file" (device and inode) compares it with a
//   file this process holds open at that moment: the deleter's locked descriptor, the lookup's
//   locked descriptor, the store's descriptor of its source (kept from before its move until it
//   is stamped), a staging file's locked descriptor. A file held open cannot be freed, so the
//   file system cannot give its inode number to a file made again under the same name meanwhile,
//   and the numbers tell the two apart on every file system. (A store's source that the process
//   may not read is checked by the numbers that lstat gave; see StoreWithoutReplacing.) A volume
//   that numbers names rather than files (sshfs) keeps the number of a file held open across a
//   rename, which is why stores rename and never link: a link would be a name of another number.
// - Staging files (a name of the copy engine's staging form, IsStagingName) are nobody's entry.
//   A store fills one only while it holds an exclusive flock on it, taken before its first byte
//   (FileCopy::Options::lockStaged); so one that can be locked is a leftover of a store that
//   was killed (or of a machine that stopped) and is removed by RemoveLeftoverAt. flock rather
//   than the record locks of the read locks: it belongs to the open file description on both
//   platform layers, so a cleaner in the storing process itself (another thread) is kept out as
//   well, and the cleaner's closing never drops the store's lock. (On Linux NFS, flock is emulated
//   by record locks, which belong to the process: there a trimming thread of the storing process
//   is not kept out.) Leftovers are removed when a FileCache is opened or trimmed (anywhere
//   below the root), when a store clears a key directory, and when a FlatFileCache is opened (its
//   root); they are never counted toward a size limit and never warned about.
// Nothing here keeps state; any thread may call everything.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string>

#include "Filesystem/AbstractFileCache.h"
#include "Filesystem/ioTypes.h"
#include "Filesystem/posix-common/Directory.h"

namespace Nolvar::Core::CacheProtocol {

// The outcome of one delete-if-unlocked attempt.
enum class RemoveOutcome {
  kRemoved,  // the file was unlinked under the exclusive lock
  kKept,     // somebody holds a lock on it, it cannot be opened for the exclusive lock (OpenFailure
             // kAnswer: also a symbolic link or a directory at the name), or the removal itself
             // failed: the file stays
  kGone,     // nothing to remove: the name names nothing (OpenFailure kAnswer), or no longer
             // names the file that was opened and locked
  kYoung,    // unlocked, but it or its directory changed less than the minimum age ago, on a
             // volume whose locks may not reach every user: the file stays, and is not reported
};

// What a failed open of the file to delete means.
enum class OpenFailure {
  kRaise,   // every failed open raises (the caches' public RemoveFile)
  kAnswer,  // a missing file (ENOENT, ENOTDIR) gives kGone; a file that the process may not
            // open for writing (EACCES, EPERM, EROFS, ETXTBSY), a directory (EISDIR) or a
            // symbolic link (ELOOP) gives kKept; any other failure raises
};

// The delete-if-unlocked protocol on entry `name` of the open directory `dir`. Opens the entry
// for reading and writing without following a link there (a link is never a cache file: ELOOP),
// tries an exclusive lock on the whole file without waiting, and with the lock held checks that
// `name` in `dir` still names the opened file (fstatat, no link followed) before it unlinks
// `name` in `dir`. The lock is released before the descriptor is closed; a failed release is
// ignored (closing the descriptor releases the lock anyway), so no way out raises for it.
// A refused lock attempt is told apart by the lock that refused it: a shared lock (a reader's)
// gives kKept at once; an exclusive lock (another deleter's around its unlink) is watched until
// the name no longer names the opened file (kGone: removed by that deleter, so trimming does not
// report it) or the lock is free again (tried again), for at most half a second, then kKept.
// Raises boost::interprocess::interprocess_exception (errno) for a failed open as
// `onOpenFailure` says, when the lock attempt fails with an error other than EAGAIN or EACCES,
// or when the identity check fails. A failed unlink gives kKept (kGone for ENOENT). Never waits
// for a reader's lock; blocks only for the system calls and the bounded watch above.
// With `minimumAge` above 0 (seconds), a file whose status, or whose directory, changed less than
// that long ago, by this machine's clock, is left as it is once locked: kYoung.
RemoveOutcome DeleteIfUnlockedAt(const Posix::Directory& dir, const std::string& name,
                                 OpenFailure onOpenFailure, std::time_t minimumAge = 0);

// DeleteIfUnlockedAt for a path: the directory above `file` is opened as the path names it
// (links in it followed, as the caller's own path), then its entry is handled as above, so a
// link at the final name is never followed. A path without a final name (empty, "/", ending in
// "." or "..") fails the open with EINVAL; a directory above it that cannot be opened fails the
// open with that errno.
RemoveOutcome DeleteIfUnlocked(const ioPath& file, OpenFailure onOpenFailure);

// The caches' public RemoveFile: DeleteIfUnlocked raising on every failed open; true exactly when
// the file was removed.
bool RemoveFileIfUnlocked(const ioPath& file);

// ICacheReadLock::CreateInstance: opens `file` read-only and waits for a shared lock on it.
// Raises boost::interprocess::interprocess_exception (errno) when the open or the lock fails,
// with nothing left open.
std::shared_ptr<ICacheReadLock> TakeReadLock(const ioPath& file);

// The end of a lookup that found entry `name` of the open directory `dir`, whose path is
// `path`: opens the entry read-only without following a link there, waits for a shared lock on
// it, then checks that `name` in `dir` still names the locked file (a deleter may have unlinked
// it while the lookup waited) and fills the record's path, lock and time (the locked file's
// modification time, from the same query) together. An entry that is gone when it is opened
// (another process removed it after the listing), that is a link or a directory by then, or
// that was unlinked or replaced meanwhile, leaves the record with its key alone. Raises as
// TakeReadLock for every other failure, and the same exception when the identity check fails.
void HoldFoundFile(const Posix::Directory& dir, const std::string& name, const ioPath& path,
                   AbstractFileCache::CacheRecord* record);

// Removes entry `name` of `dir` when it is a leftover staging file: a name of the staging form
// (anything else gives kKept and is not touched), a regular file (opened read-only without
// following a link; a link, directory, FIFO or device stays), on which an exclusive flock can be
// had without waiting (a store filling it holds one), and which `name` still names once that
// lock is held. Then unlinks it: kRemoved. kGone when nothing is there (any more); kKept when a
// store holds it or any step fails; with `minimumAge` above 0, kYoung for one whose status
// changed less than that many seconds ago (a store through another mount, whose lock this one
// cannot see, may be filling it). Never raises, never waits for a lock, logs nothing.
RemoveOutcome RemoveLeftoverAt(const Posix::Directory& dir, const std::string& name,
                               std::time_t minimumAge = 0) noexcept;

// RemoveLeftoverAt for every regular file directly in `dir` whose name has the staging form,
// listed with the tree walker (through a new open file description of `dir`). A directory that
// cannot be read leaves its leftovers for the next time. Never raises.
void RemoveLeftoversIn(const Posix::Directory& dir, std::time_t minimumAge = 0) noexcept;

// True for the second name under which a FUSE file system (ntfs-3g, exfat-fuse and others of
// the same library) keeps a file that was unlinked while some process still had it open, until
// its last close: exactly ".fuse_hidden" followed by 16 hexadecimal digits. Such a name is
// nobody's entry: lookups, clearing and trimming pass over it (never returned, counted, reported
// or removed: it goes by itself at the last close), and a store refuses a source of that name.
bool IsHiddenSecondName(const std::string& name) noexcept;

// True for a name that can be no entry: a staging name or a hidden second name (above).
bool IsNobodysEntry(const std::string& name) noexcept;

// How far the locks on files of one volume reach: whether every process that can reach the
// same files goes through this kernel's view of this one mount.
struct LockReach {
  bool everyUser = true;  // a local file system, or a FUSE one that owns its device (fuseblk)
  std::string reason;     // when not: the kind of volume ("sshfs", "NFS", ...), for messages
};

// What the platform layer can tell about the volume of the open directory `dir` (see
// Platform::VolumeLockReach). Where it cannot tell, every user is assumed reached. Never raises.
LockReach LockReachOf(const Posix::Directory& dir) noexcept;

// The age (seconds since a file's status last changed) below which nothing is removed as a
// leftover or by trimming on a volume whose locks may not reach every user: an hour. A running
// store changes its staging file's status with every write, its stamp and its sync; one that
// makes no progress for an hour is taken for dead. A cache that several machines share also
// needs their clocks to agree to well within that hour.
constexpr std::time_t kUnreachedLockAge = 3600;

// kUnreachedLockAge where `reach` says the locks may not reach every user, 0 otherwise.
inline std::time_t MinimumRemovalAge(const LockReach& reach) noexcept {
  return reach.everyUser ? 0 : kUnreachedLockAge;
}

// The warning a cache writes once, when it is made, for a root whose locks may not reach every
// user (a glog WARNING naming the root and the reason; nothing where they reach).
void WarnWhereLocksStopAtThisMount(const ioPath& root, const LockReach& reach);

// True for a name in a key directory that lookups and stores pass over: a name of exactly the
// form under which the copy engine fills a file that is nobody's entry yet (".qelcopy-"
// followed by 16 lower-case hexadecimal digits, or by the 6 letters and digits of mkstemp).
// Any other name that merely begins with ".qelcopy-" is an ordinary name.
bool IsStagingName(const std::string& name) noexcept;

// True when `text` can be used as one or more file names below a cache root without leaving
// it: it holds no '/' and no NUL byte. The callers refuse "." and ".." name by name themselves.
bool HasNoSeparatorOrNul(const std::string& text) noexcept;

// True for "." and "..".
bool IsDotOrDotDot(const std::string& name) noexcept;

// What a store clears before it puts its file in (every store takes the directory's store lock).
enum class StoreExclusion {
  kNone,           // one entry name per key (the flat cache): nothing is cleared first; only
                   // the target name is cleared when taken
  kLockDirectory,  // several names per key directory (the sharded cache): every regular file of
                   // the key directory is cleared under the store lock before the file goes in
};

// Whether `source` can be stored: true when the caller's path names a regular file itself
// (lstat: a symbolic link, a directory, a FIFO, a socket or a device is no such file); its status
// goes to `*status`. False for a path that names nothing or cannot be examined.
bool IsStorableSource(const ioPath& source, struct stat* status) noexcept;

// Stores `source` (a regular file, `sourceStatus` its lstat from IsStorableSource) as entry
// `target` of the open directory `directory` (whose path is `directoryPath`), with access and
// modification time `time`, never replacing a file. Every step names an entry of `directory`
// itself, so renaming the directory's path to a link meanwhile cannot steer any of them
// elsewhere.
// 0. Opens `source` read-only and keeps it open until step 5, so that no device-and-inode check
//    below can mistake another file for it (see the rules at the top); false, touching nothing,
//    when it is no longer the file `sourceStatus` describes. A source that cannot be opened so
//    (this process may not read it) is compared by the numbers of `sourceStatus` alone: a file
//    made under the target's name between the move and the stamp that receives the moved file's
//    freed inode number is then taken for it and stamped (the window of one status query).
// 1. Takes the directory's store lock (waiting only for another store of the same directory to
//    finish its own steps 1 to 5) and, under StoreExclusion::kLockDirectory, removes every
//    regular file of the directory through the delete-if-unlocked protocol (the source itself
//    passed over, leftover staging files removed as RemoveLeftoverAt does, hidden second names
//    left alone); the first that stays (a symbolic link there counts as staying) ends the store
//    with false.
// 2. When `target` already is the source (the same device and inode: the caller stores the
//    entry it found again, to give it a new time), keeps it, stamps it and answers true; a
//    second name of that file elsewhere (the caller's path) goes as a move would remove it.
// 3. Moves `source` to `target` only where that name is free (same file system): by a rename that
//    refuses to replace, or where there is none (Platform::MoveNoReplaceAt answers EOPNOTSUPP) by
//    a check that the name is free and a rename, sound under the store lock that every store
//    into the directory holds while it puts a file in. Or else copies it through the copy engine
//    into a hidden or anonymous file in `directory` first (with the store lock let go meanwhile),
//    filled, synced to stable storage and stamped with `time` before it becomes visible, under
//    the staging lock from its creation on (so no cleaner of leftovers removes it), and publishes
//    it under the store lock taken again: an anonymous file by a link, a hidden name by a rename
//    that refuses to replace or a checked rename, never by a link and an unlink of the hidden
//    name (which would leave a FUSE file system's hidden second name while another process has
//    the staging file open).
// 4. When the name is taken, runs the delete-if-unlocked protocol on what is there and tries
//    again; a file that somebody holds there (or that cannot be removed, or a link) ends the
//    store with false, leaving it and `source` as they were. Gives up with false after 64 rounds
//    in which the name was taken again first.
// 5. When `target` is still the file that was moved (same device and inode as the descriptor
//    held since step 0; without one, as `sourceStatus`, through a descriptor of `target` opened
//    without following a link) or the copy, gives it owner write permission when the process
//    owns it and the owner lacks it and (after a move) sets its times, both through a
//    descriptor, before the store lock goes; after a copy, syncs the directory and removes the
//    source without looking at the answer.
// Returns true when stored and stamped; false as above, when move and copy both fail (nothing is
// left in `directory`, `source` stays), or when the moved file cannot be opened again or its
// times cannot be set (it stays stored). Raises what the protocol raises (interprocess_exception)
// and boost::filesystem::filesystem_error when the directory cannot be listed for clearing.
bool StoreWithoutReplacing(const ioPath& source, const struct stat& sourceStatus,
                           const Posix::Directory& directory, const ioPath& directoryPath,
                           const std::string& target, long time, StoreExclusion exclusion);

}  // namespace Nolvar::Core::CacheProtocol
