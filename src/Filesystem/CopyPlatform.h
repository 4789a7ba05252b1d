// src/Filesystem/CopyPlatform.h: internal, never installed. The two operating-system operations
// the file copier needs, and the numbers its hook speaks in.
//
// The copy of one file calls a hook with events: a kind of item (the file's data, or one
// extended attribute) and a stage. The hook answers continue or quit. The numbers are those of
// the copy facility the copier was first written for, so the logic and its tests read the same
// on every platform.
#pragma once

#include <cstdint>
#include <string>

namespace Nolvar::Core::CopyPlatform {

// Kinds of item an event concerns.
constexpr int kCopyData = 4;   // the file's data
constexpr int kCopyXattr = 5;  // one extended attribute (POSIX ACLs included)

// Stages of an event.
constexpr int kStart = 1;     // data: before the first byte
constexpr int kFinish = 2;    // data: after the last byte; attribute: it has been copied
constexpr int kError = 3;     // data: reading or writing the data failed
constexpr int kProgress = 4;  // data: after each piece written

// The hook's answers.
constexpr int kContinue = 0;
constexpr int kSkip = 1;  // never given by the copier; treated as continue
constexpr int kQuit = 2;

// The state of one file's copy, handed to the hook with each event. Opaque to the hook, which
// reads it with GetCopiedBytes only.
struct CopyState;

// The hook: kind, stage, the copy's state, the source's and the destination's text as passed to
// CopyFileWithHook, and the caller's context. Returns kContinue or kQuit. Must not raise.
using CopyHook = int (*)(int kind, int stage, CopyState* state, const char* source,
                         const char* destination, void* context);

// The number of data bytes of this file written so far, into `*copied`. Returns 0, or non-zero
// (leaving `*copied` alone) when the state cannot tell. Never raises, never logs.
int GetCopiedBytes(const CopyState* state, std::int64_t* copied) noexcept;

// The size in bytes of the item at `utf8Path`, not following a final symbolic link (one
// lstat); 0 when it cannot be queried (missing, access refused). Never raises, never logs.
std::uint64_t SourceSize(const std::string& utf8Path) noexcept;

// Copies the file at `source` (a final symbolic link followed) to `destination`: its data, every
// extended attribute the process can read (POSIX ACLs travel as system.posix_acl_*), the
// ownership where permitted (when it cannot be kept the set-user-ID and set-group-ID bits are
// cleared), the mode, and the access and modification times with nanoseconds. An existing
// destination is replaced; a missing directory is not created. Only regular files are copied
// (a directory gives EISDIR, any other type EINVAL).
//
// The copy is written into a new temporary file in the destination's directory (anonymous with
// O_TMPFILE where the file system supports it, otherwise a hidden unique name made with
// O_EXCL). Only when it is complete does it take the destination's place: linked at the
// destination's name when nothing is there, otherwise given a hidden name and renamed onto the
// destination. So a failed or stopped copy leaves an existing destination as it was and no
// partial or temporary file behind. A destination that is a symbolic link or
// one of several hard links is replaced by the new file; what it pointed at is not touched.
//
// Events, in order: data kStart; where the file system shares extents, one clone and one
// kProgress with the whole size, otherwise a kProgress after each piece written, carrying the
// bytes of this file written so far; data kError when reading or writing the data fails; data
// kFinish; then kCopyXattr kFinish after each extended attribute copied. A kQuit answer ends the
// copy with ECANCELED, except after kError, which ends it with the data error's own number.
//
// Returns 0 on success; otherwise -1 with the error number in errno. Never raises, never logs.
// Blocks for the whole copy. Thread-safe: it keeps no state between calls.
int CopyFileWithHook(const std::string& source, const std::string& destination, CopyHook hook,
                     void* context) noexcept;

}  // namespace Nolvar::Core::CopyPlatform
