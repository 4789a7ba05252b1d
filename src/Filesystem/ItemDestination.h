// src/Filesystem/ItemDestination.h: internal, never installed. The two ends of one item of a tree
// copy, before its walk: what identifies the item (to tell one named twice), the directory its
// copy goes in as the caller names it, the check that a directory's copy does not go into the
// source itself, the source directory opened as it was looked at, and an existing destination
// directory entered as it is. Paths are the caller's, read as given (links followed where said).
//
// Errors are std::error_code: a system error number in std::system_category, or a CopyErrc of
// CopyCategory() (Filesystem/CopyErrors.h). Threads: any; what they share is the caller's.
// Nothing raises but std::bad_alloc.
#pragma once

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "Filesystem/CopyPlatform.h"
#include "Filesystem/FileIdentityPlatform.h"
#include "Filesystem/TreePlacement.h"
#include "Filesystem/ioTypes.h"
#include "Filesystem/posix-common/Directory.h"
#include "Filesystem/posix-common/TreeWalker.h"

namespace Nolvar::Core::TreeCopying {

// What identifies an item, to tell one named twice: its source and where its copy goes.
struct ItemKey {
  Platform::FileIdentity source;
  Platform::FileIdentity destinationParent;
  std::string leaf;
  bool operator==(const ItemKey& other) const {
    return source == other.source && destinationParent == other.destinationParent &&
           leaf == other.leaf;
  }
};

// The key of the item from `source` (read through a final link when `follow`, as the walk reads
// it) to `destination`; false when either end cannot be had (the item then fails on its own).
bool KeyOf(const ioPath& source, const ioPath& destination, bool follow, ItemKey* key);

// The directory that holds `destination`, as the caller names it (links followed): opened into
// `*dir`, its path ("." for none) into `*text` and its identity into `*id`.
std::error_code OpenDestinationDirectory(const ioPath& destination, Posix::Directory* dir,
                                         std::string* text, Platform::FileIdentity* id);

// For a directory item whose source is `sourceId`, before anything is made: EINVAL when
// `destination` (where it exists, else its directory) is the source or lies inside it; else every
// real ancestor of it (and itself where it exists) is added to `walker`'s cycle identities, never
// to be entered as a source. `*exists` and `*there`: whether the destination exists and its
// status, links followed.
std::error_code CheckOutsideSource(const std::string& destination,
                                   const Platform::FileIdentity& sourceId,
                                   Posix::TreeWalker* walker, bool* exists,
                                   CopyPlatform::FileStatus* there);

// Opens the source directory `text` into `*dir` (its status into `*status`); ENOENT when it is no
// longer `id`, the directory looked at before (replaced meanwhile).
int OpenSourceDirectory(const std::string& text, const Platform::FileIdentity& id,
                        Posix::Directory* dir, struct stat* status);

// Enters the existing directory `destination` as the caller names it, a link followed, into
// `*dir`, its identity into `target->id` and whether an earlier item made it into
// `target->madeByCall`. A link there that this call made (`placement` remembers it, or its
// directory, `parent`, is one this call made) is not followed: kMadeByThisCall.
std::error_code EnterExistingDestination(const std::string& destination,
                                         const TreePlacement::TargetDirectory& parent,
                                         const TreePlacement::Placement& placement,
                                         TreePlacement::TargetDirectory* target,
                                         Posix::Directory* dir);

}  // namespace Nolvar::Core::TreeCopying
