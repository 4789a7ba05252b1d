// src/Filesystem/CopyMetadata.h: internal, never installed. The one rule for what a copy keeps of
// an entry besides its content, for every kind of entry (a file, a directory, a symbolic link, a
// special file), written once over the system calls of src/Filesystem/CopyPlatform.h:
//
// - Owner and group (Kept::owner; Full), where the process may set them. When the owner is
//   refused the group is still given where allowed, and the set-user-ID and set-group-ID bits go.
// - Extended attributes that the process can read (Kept::attributes; Full) and POSIX ACLs
//   (Kept::acls; Full), a directory's default ACL too; a link's own ones where the volume has
//   any. When the access ACL is refused, or is not kept while the mode is (the source's group
//   bits are then its mask), the group bits of the mode are narrowed to what the ACL's
//   owning-group entry allowed: a copy is never more open than its source.
// - The permission bits (Kept::mode): 0777 (DataAndMode), 07777 (Full), or the source's less the
//   umask (0777, and a directory's sticky bit); a link has none of its own.
// - Access and modification times to the nanosecond (Kept::times; Full).
//
// What the target volume refuses as such (EPERM, EACCES, EOPNOTSUPP; EINVAL for an owner; for
// a link also ENOENT and ELOOP, a volume that applies the call to a missing or looping target)
// is left out without failing, noted in FileCopy::NotHeld with its first error number (with
// Kept::required the call then fails with that number, once the rest is given); any other error
// fails the call. Never raises; no state; any thread may call it.
#pragma once

#include <string>

#include "Filesystem/CopyPlatform.h"
#include "Filesystem/FileCopy.h"

namespace Nolvar::Core::CopyMetadata {

enum class Kind { kFile, kDirectory, kLink, kSpecial };

// One end of a metadata copy: an open descriptor of the entry itself (a file, a directory), or,
// for an entry that is not opened (a link, a special file), the open directory that holds it and
// its name there. An end with neither (a source directory that could not be opened) has no
// attributes to give.
struct Entry {
  int fd = -1;
  int directory = -1;
  const std::string* name = nullptr;  // must outlive the call

  static Entry Opened(int fd) noexcept {
    Entry entry;
    entry.fd = fd;
    return entry;
  }
  static Entry Named(int directory, const std::string& name) noexcept {
    Entry entry;
    entry.directory = directory;
    entry.name = &name;
    return entry;
  }
};

struct Request {
  Kind kind = Kind::kFile;
  FileCopy::Kept keep = FileCopy::Metadata::DataAndMode;
  const CopyPlatform::FileStatus* source = nullptr;  // the source's status (required)
  // The target's status when the caller has it: what is already right is not set again.
  const CopyPlatform::FileStatus* made = nullptr;
  FileCopy::NotHeld* notHeld = nullptr;  // what the volume refused; none: not noted
  // A link (kLink) whose volume would set its owner and times on what it points to (see
  // CopyPlatform::VolumeTraits): they are not set, and noted as not held (EOPNOTSUPP).
  bool leaveLinkOwnerAndTimes = false;
  FileCopy::Observer* observer = nullptr;  // AttributeCopied after each attribute; may stop
  // An entry that was there before (a directory entered): a mode that is not kept (Kept::kUmask,
  // kDefault) is not made up for it; it keeps its own.
  bool ownModeUnlessKept = false;
};

// Gives `to` the metadata of `from` as the rule at the top of this file says. Returns 0, or the
// error number of the first step that failed for a reason other than a refusal (ECANCELED when
// the observer stopped it, EINVAL for a request without a source status).
int Copy(const Entry& from, const Entry& to, const Request& request) noexcept;

}  // namespace Nolvar::Core::CopyMetadata
