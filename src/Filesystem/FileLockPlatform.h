// src/Filesystem/FileLockPlatform.h: internal, never installed. The operating-system operations
// behind the caches' read locks and their delete-if-unlocked protocol.
//
// Plain operations on descriptors and path texts. Each returns 0 on success or the system error
// number (errno) of the call that failed; none raises, none logs, none keeps state. Any thread may
// call any of them. A descriptor handed out by OpenForLocking belongs to the caller, who gives it
// back through CloseDescriptor exactly once.
//
// Locks are advisory, cover the whole file (start 0, length 0: up to the end however far the
// file grows) and belong to the open file description, not to the process: two descriptors opened
// separately conflict with each other even within one thread, closing another descriptor of the
// same file drops nothing, and a lock lasts until it is released or the last descriptor of its
// open file description is closed. Where the platform offers only process-owned record locks, its
// implementation says so in its own file.
#pragma once

#include <string>

namespace Nolvar::Core::Platform {

// Opens the existing file at `utf8Path` for reading and writing (never creating it; the
// descriptor is not inherited across exec). On success stores the descriptor in `fd` and returns
// 0; otherwise returns the error number (ENOENT for a missing file, EISDIR for a directory,
// EACCES when the process may not write it, ...) and leaves `fd` unchanged. Does not block beyond
// the open itself; an interrupted call is repeated.
int OpenForLocking(const std::string& utf8Path, int& fd) noexcept;

// Takes a shared lock on the whole file of `fd`, waiting while another open file description
// holds an exclusive lock on it; granted at once when others hold only shared locks. Returns 0
// when held, otherwise the error number (EDEADLK, ENOLCK, EBADF, ...); an interrupted wait is
// resumed.
int LockSharedWaiting(int fd) noexcept;

// Tries an exclusive lock on the whole file of `fd` without waiting. Returns 0 when held; EAGAIN
// or EACCES when another open file description holds a lock of any kind on the file; any other
// error number on failure.
int TryLockExclusive(int fd) noexcept;

// Releases the lock that the open file description of `fd` holds on the whole file, without
// waiting. Returns 0 (also when no lock was held) or the error number.
int Unlock(int fd) noexcept;

// Whether `utf8Path` still names the file that `fd` holds open: compares device and inode of the
// descriptor with those of the path (final symbolic links followed, as when it was opened).
// Returns 0 and sets `same`; a path that names nothing any more (ENOENT, ENOTDIR) gives 0 with
// `same` false. Any other failure returns its error number and leaves `same` unchanged.
int NamesSameFile(const std::string& utf8Path, int fd, bool& same) noexcept;

// Closes `fd`. The descriptor is released even when the system reports an error, so nothing is
// returned.
void CloseDescriptor(int fd) noexcept;

// Sets the access time and the modification time of the file at `utf8Path` both to `time`
// (seconds since the Unix epoch). Returns 0 or the error number.
int SetFileTimes(const std::string& utf8Path, long time) noexcept;

}  // namespace Nolvar::Core::Platform
