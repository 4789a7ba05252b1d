// src/Filesystem/CopyMetadata.h: internal, never installed. The one rule for what a copy keeps of
// an entry besides its content, for every kind of entry (a file, a directory, a symbolic link, a
// special file), written once over the system calls of src/Filesystem/CopyPlatform.h:
//
// - Owner and group (Full only), where the process may set them. When the owner is refused the
//   group is still given where allowed, and the set-user-ID and set-group-ID bits go.
// - Extended attributes (Full only) that the process can read, POSIX ACLs included (a
//   directory's default ACL too); a link's own ones where the volume has any. When the access
//   ACL is refused, the group bits of the mode (which are then the ACL's mask) are narrowed to
//   what the ACL's owning-group entry allowed: a copy is never more open than its source.
// - The permission bits: 0777 (DataAndMode), 07777 (Full); a link has none of its own.
// - Access and modification times to the nanosecond (Full only).
//
// What the target volume refuses as such (EPERM, EACCES, EOPNOTSUPP; EINVAL for an owner) is
// left out without failing, noted in FileCopy::NotHeld with its first error number; any other
// error fails the call. Never raises; no state; any thread may call it.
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
  FileCopy::Metadata keep = FileCopy::Metadata::DataAndMode;
  const CopyPlatform::FileStatus* source = nullptr;  // the source's status (required)
  // The target's status when the caller has it: what is already right is not set again.
  const CopyPlatform::FileStatus* made = nullptr;
  FileCopy::NotHeld* notHeld = nullptr;    // what the volume refused; none: not noted
  FileCopy::Observer* observer = nullptr;  // AttributeCopied after each attribute; may stop
};

// Gives `to` the metadata of `from` as the rule at the top of this file says. Returns 0, or the
// error number of the first step that failed for a reason other than a refusal (ECANCELED when
// the observer stopped it, EINVAL for a request without a source status).
int Copy(const Entry& from, const Entry& to, const Request& request) noexcept;

}  // namespace Nolvar::Core::CopyMetadata
