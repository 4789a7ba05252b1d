// Filesystem/CopyErrors.h: the reasons a copy gives for an entry that it refused for a cause of
// its own, beside the system's error numbers. The copy calls (CopyFiles, CopyDir and the tree
// copy) report these through the same std::error_code as a system error, so an observer prints
// error.message() either way.
#pragma once

#include <string>
#include <system_error>
#include <type_traits>

#include "Filesystem/Export.h"

namespace Nolvar::Core {

// The codes of CopyCategory(). Their values are part of the interface and never change.
enum class CopyErrc {
  // The destination name leads to an entry that this same call has created under another name:
  // the volume folds the two names onto one (it does not tell case apart, as FAT, exFAT, NTFS
  // and macOS volumes by default do not). The first entry is kept; this one is not copied.
  kFoldedName = 1,
  // The volume refused the name itself (a character it cannot hold, such as ':' or '?' on
  // exFAT, or bytes that are no valid UTF-8 where the volume wants it), whatever error number
  // it answered with.
  kNameNotHeld = 2,
  // The source and the destination are one file (a hard link of it, the file a source link leads
  // to, or one entry reached by two paths): nothing is changed.
  kSameFile = 3,
  // The destination is an entry that an earlier item of the same call made: it is kept, neither
  // replaced nor entered.
  kMadeByThisCall = 4,
  // Not a failure: an item repeats an earlier item of the same call and is not copied again.
  kNamedTwice = 5,
  // A followed link leads back to a directory being copied above it (a cycle): the link's entry
  // is not copied. A link that only loops on itself fails with the system's ELOOP instead.
  kLeadsBack = 6,
};

// The category of CopyErrc. name() is "qel-copy". message(code) is, for kFoldedName, "already
// created by this copy under another name: the volume does not tell case apart"; for
// kNameNotHeld, "the volume cannot hold this name"; for kSameFile, "are the same file"; for
// kMadeByThisCall, "will not overwrite what this copy has just created"; for kNamedTwice,
// "named more than once: copied once"; for kLeadsBack, "leads back to a directory being
// copied"; for any other value, "unknown copy error".
// The category is one constant object without state: comparing two codes compares the object's
// address, as the standard categories do. Never raises; any thread may call it.
QEL_FILESYSTEM_EXPORT const std::error_category& CopyCategory() noexcept;

// A std::error_code of CopyCategory() with `code`; also what an implicit conversion of a
// CopyErrc gives. Never raises; any thread may call it.
QEL_FILESYSTEM_EXPORT std::error_code make_error_code(CopyErrc code) noexcept;

}  // namespace Nolvar::Core

template <>
struct std::is_error_code_enum<Nolvar::Core::CopyErrc> : std::true_type {};
