// src/Filesystem/FileLockPlatform.h: internal, never installed. The operating-system operations
// behind the caches: the read locks, the delete-if-unlocked protocol, the lock that keeps two
// stores of one key directory apart, and the move that never replaces a file.
//
// Plain operations on descriptors and path texts. Each returns 0 on success or the system error
// number (errno) of the call that failed; none raises, none logs, none keeps state. Any thread may
// call any of them. A descriptor handed out here belongs to the caller, who gives it back through
// CloseDescriptor exactly once. Every descriptor is opened close-on-exec, so a program started
// while a lock is held inherits none of them. Interrupted calls are repeated.
//
// The lock commands and the no-replace move are each layer's own
// (src/Filesystem/<platform>/FileLockPlatform.cpp); the other operations are the same calls on
// every POSIX layer and are defined once, in src/Filesystem/posix-common/PosixSupport.cpp.
//
// File locks are advisory and cover the whole file (start 0, length 0: up to the end however far
// the file grows). What owns a lock differs between the platform layers, and each layer's file
// says which it is:
// - open-file-description locks (the linux layer): two descriptors opened separately conflict
//   with each other even within one thread; closing another descriptor of the file drops
//   nothing; a lock lasts until it is released or the last descriptor of its open file
//   description is closed, in whichever process that is (a child made by fork shares it);
// - process-owned record locks (the posix layer): a process never conflicts with its own locks,
//   closing any descriptor of the file drops all of the process's locks on it, and a child made
//   by fork inherits none of them.
// The lock of a key directory (LockDirectoryForStoreAt, a flock) belongs to its open file
// description on both layers.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "Filesystem/posix-common/Directory.h"

namespace Nolvar::Core::Platform {

// Opens the existing file at `utf8Path` for reading only, for a shared lock (never creating it,
// never waiting for a FIFO's writer, never becoming a controlling terminal). On success stores
// the descriptor in `fd` and returns 0; otherwise returns the error number (ENOENT for a missing
// file, EACCES when the process may not read it, ...) and leaves `fd` unchanged.
int OpenForSharedLock(const std::string& utf8Path, int& fd) noexcept;

// EISDIR when `fd` holds a directory open, 0 for any other file; the error number when the
// query fails. A read-only open succeeds on a directory, so a read lock asks this first.
int RefuseDirectory(int fd) noexcept;

// Takes a shared lock on the whole file of `fd`, waiting while another owner holds an exclusive
// lock on it; granted at once when others hold only shared locks. Returns 0 when held, otherwise
// the error number (EDEADLK, ENOLCK, EBADF, ...).
int LockSharedWaiting(int fd) noexcept;

// Tries an exclusive lock on the whole file of `fd` (opened for writing) without waiting.
// Returns 0 when held; EAGAIN or EACCES when another owner holds a lock of any kind on the file;
// any other error number on failure.
int TryLockExclusive(int fd) noexcept;

// Releases the lock that `fd`'s owner holds on the whole file, without waiting. Returns 0 (also
// when no lock was held) or the error number.
int Unlock(int fd) noexcept;

// Whether `utf8Path` still names the file that `fd` holds open (the same file by device and
// inode; final symbolic links followed, as when it was opened). Returns 0 and sets `same`; a
// path that names nothing any more (ENOENT, ENOTDIR) gives 0 with `same` false. When
// `modificationTime` is not null it receives the open file's modification time (seconds since
// the Unix epoch) from the same query. Any other failure returns its error number and leaves
// the outputs unchanged.
int NamesSameFile(const std::string& utf8Path, int fd, bool& same,
                  std::int64_t* modificationTime) noexcept;

// Closes `fd`. The descriptor is released even when the system reports an error, so nothing is
// returned. Closing is the only release of a read lock: see the top of this file for what it
// drops on each layer.
void CloseDescriptor(int fd) noexcept;

// Sets the access time and the modification time of the file at `utf8Path` both to `time`
// (seconds since the Unix epoch). Returns 0 or the error number.
int SetFileTimes(const std::string& utf8Path, long time) noexcept;

// The forms relative to an open directory. `name` is one entry of `dir` (see Directory.h: any
// other name gives EINVAL), and no call follows a symbolic link found at `name`: what is
// checked and what is acted on is the same entry of the same directory, whatever another
// process renames meanwhile.

// As OpenForSharedLock, for entry `name` of `dir`, never following a link there (ELOOP for a
// link); the exclusive form opens for reading and writing, as an exclusive lock needs (EISDIR
// for a directory, EACCES when the process may not write the file).
int OpenForSharedLockAt(const Posix::Directory& dir, const std::string& name, int& fd) noexcept;
int OpenForExclusiveLockAt(const Posix::Directory& dir, const std::string& name, int& fd) noexcept;

// As NamesSameFile, for entry `name` of `dir` (fstatat without following a link: a link there
// is never the same file, nor is a directory that `fd` holds open).
int NamesSameFileAt(const Posix::Directory& dir, const std::string& name, int fd, bool& same,
                    std::int64_t* modificationTime) noexcept;

// Removes entry `name` of `dir` (unlinkat, no flags): a file or a link, never a link's target.
int RemoveEntryAt(const Posix::Directory& dir, const std::string& name) noexcept;

// lstat of `utf8Path`: a final link is described as the link. 0 or the error number.
int LinkStatus(const std::string& utf8Path, struct stat* out) noexcept;

// futimens: the access and modification time of the file open in `fd` both to `time`.
int SetFileTimesOf(int fd, long time) noexcept;

// When the file open in `fd` (whose status, fstat, the caller has in `status`) belongs to this
// process's effective user and its owner may not write it, adds the owner's write permission
// with fchmod (so that the owner can take exclusive locks on it and delete it through the
// protocol); changes nothing otherwise. Returns 0 or the error number.
int GrantOwnerWriteOf(int fd, const struct stat& status) noexcept;

// Moves the file at `from` (a path the caller named; a final link is moved as the link) to
// entry `toName` of `to` in one step when that name is free; never replaces what is there.
// 0 when moved; EEXIST when the name is taken (nothing changed); EXDEV when the two lie on
// different file systems; EOPNOTSUPP when they lie on one file system that can do neither a
// no-replace rename nor a hard link (FAT, exFAT): then only MoveIfFreeAt, under a lock that
// every store of that directory takes, can move it; any other error number on failure. Each
// layer's own (src/Filesystem/<platform>/FileLockPlatform.cpp).
int MoveNoReplaceAt(const std::string& from, const Posix::Directory& to,
                    const std::string& toName) noexcept;

// Moves `from` to entry `toName` of `to` with a plain rename when that name is free at the
// moment of the check (EEXIST otherwise, nothing changed). The rename would replace a file that
// appeared between the check and the rename, so this is sound only while the caller holds the
// lock that every other store into `to` takes before it creates a name there.
int MoveIfFreeAt(const std::string& from, const Posix::Directory& to,
                 const std::string& toName) noexcept;

// The first entry of the open directory `dir`, in the order the file system lists it, that is a
// regular file and that `accept` takes (it receives the entry's name; nullptr takes every name).
// The entry's type is its own (DT_REG from the listing, fstatat without following where the
// listing gives no type): a symbolic link is no regular file here. Returns 0 and sets `name`
// (empty when no entry qualifies), or the error number when the directory cannot be listed. One
// listing, never more than the entries before the first hit.
int FirstRegularFileAt(const Posix::Directory& dir, bool (*accept)(const char* name),
                       std::string& name) noexcept;

// Takes an exclusive flock on the open directory `dir`, waiting while another open file
// description holds it (another store of the same key directory, in this or another process).
// The lock is taken on a descriptor of its own (a new open file description of the same
// directory), which goes to `fd`; closing it releases the lock. Returns 0, or the error number
// with nothing left open.
int LockDirectoryForStoreAt(const Posix::Directory& dir, int& fd) noexcept;

// Tries an exclusive flock on the file open in `fd` without waiting. flock locks belong to the
// open file description on both layers, so two descriptors opened separately conflict even
// within one thread, and closing another descriptor of the file drops nothing. The caches'
// staging files carry one from their creation to their publication (see CacheProtocol.h).
// Returns 0 when held (released by closing `fd`), EWOULDBLOCK when another open file
// description holds a flock on the file, any other error number on failure.
int TryLockStagedExclusive(int fd) noexcept;

// The type of a lock that another owner holds on the file of `fd` and that keeps `fd`'s owner
// from an exclusive lock on the whole file: F_RDLCK (a reader), F_WRLCK (a deleter between its
// lock and its unlink, or a program writing under a classic lock), F_UNLCK when none does now.
// 0 and `type` set, or the error number. Each layer's own query (F_OFD_GETLK, F_GETLK).
int BlockingLockOf(int fd, short& type) noexcept;

// The name of the system call through which this layer reads a directory ("getdents64",
// "readdir"; see posix-common/ListingPlatform.h), for the messages of a failed listing.
const char* ListingCall() noexcept;

// Opens the directory `names[0]/names[1]/...` below the open directory `root`, following no
// symbolic link at any level: ELOOP or ENOTDIR when a link or a file stands where a directory
// belongs, ENOENT when a level is missing, EINVAL for a name that is no single entry name (see
// Directory.h) or for no names at all. `*out` is replaced only on success. Each layer's own: the
// linux layer resolves the whole path in one call (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, one openat per level where the kernel lacks it), the posix layer opens
// one level at a time. On failure `*failedCall`, when given, names the system call that failed
// ("openat2", "openat"), for messages.
int OpenDirectoryBeneath(const Posix::Directory& root, const std::string* names, int count,
                         Posix::Directory* out, const char** failedCall = nullptr) noexcept;

// Opens the directory at `utf8Path` only when no symbolic link is met anywhere on the path:
// 0 then; ELOOP when a link is met, ENOENT, ENOTDIR, ... otherwise; ENOSYS where the layer
// cannot tell (the posix layer, a kernel without openat2): the caller then opens the parts it
// takes as named and goes on with OpenDirectoryBeneath. `*out` is replaced only on success.
int OpenDirectoryWithoutLinks(const std::string& utf8Path, Posix::Directory* out) noexcept;

}  // namespace Nolvar::Core::Platform
