// src/Filesystem/LinkedCopies.h: internal, never installed. The tree copy's memory of files with
// several names (or of every file, links followed): where the copy of the first name met went, so
// that a later name of the same source file, in the same item or a later one of the call, becomes
// a hard link of that copy instead of a copy of its own. An earlier copy is found again from its
// item's top one name at a time and checked before it is linked: one that moved or was replaced
// meanwhile is copied again, and a volume without hard links gives every name its own copy.
//
// Threads: one run's thread (the caller's) only. Nothing raises but std::bad_alloc.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "Filesystem/FileCopy.h"
#include "Filesystem/FileIdentityPlatform.h"
#include "Filesystem/TreePlacement.h"
#include "Filesystem/posix-common/Directory.h"

namespace Nolvar::Core::TreeCopying {

// The current item's copy, as earlier copies are found from it.
struct CopyTop {
  std::size_t item = 0;
  std::string text;  // the top the copy's paths start at, as the caller named it
  Platform::FileIdentity id;
  Posix::Directory dir;  // the destination directory again (closed: hard links are copied)
};

// A file of the source with several names (every file, links followed) whose first name was
// copied: where that copy is.
struct LinkedCopy {
  Platform::FileIdentity copy;
  off_t size = 0;                    // of the source when copied: what the copy holds
  Platform::FileIdentity directory;  // the target directory that holds it
  std::size_t item = 0;              // the item whose copy holds it
  std::string top;                   // that item's top directory of the copy, as named
  Platform::FileIdentity topId;      // and its identity
  std::vector<std::string> path;     // names from the item's top down to the file's name
  // For each directory of `path`, the hidden name it was filled under when the copy was made
  // ("" for none): until it is published it is found under that name.
  std::vector<std::string> hidden;
  nlink_t namesLeft = 0;  // names of the source not met yet (0: kept for the whole call)
};

class LinkedCopies {
 public:
  // What became of a later name of a remembered file.
  enum class Answer {
    kNone,     // no earlier copy to link to (none, moved or replaced meanwhile): the file is copied
    kLinked,   // it is a hard link of the earlier copy now
    kNoLinks,  // the volume makes no hard links (`error` says why): every name gets its own copy
    kFailed,   // the link failed with `error`, the reason to tell
  };
  struct Result {
    Answer answer = Answer::kNone;
    std::error_code error;
  };

  // Links through `placement`; `facts` tells which volumes' numbers name names. `follow`: links
  // are followed, so every file is remembered for the whole call (not until its last name).
  LinkedCopies(TreePlacement::Placement& placement, FileCopy::VolumeFacts& facts, bool follow)
      : placement_(placement), facts_(facts), follow_(follow) {}

  // Remembers `copy`, the copy of `source` (copied with `size` bytes, 0 for none told) made in
  // the target directory `directory` of `top`'s item, at `path` from that item's top (each
  // directory's hidden name in `hidden`).
  void Remember(const struct stat& source, const Platform::FileIdentity& copy,
                const Platform::FileIdentity& directory, const CopyTop& top,
                std::vector<std::string> path, std::vector<std::string> hidden, off_t size);

  // Makes `name` of `target` (open as `dir`) a hard link of the earlier copy of `source`, through
  // the placement (what is at `name` decides as for a copy of `sourceEntry`).
  Result LinkToEarlierCopy(const struct stat& source, const TreePlacement::SourceEntry& sourceEntry,
                           TreePlacement::TargetDirectory& target, const Posix::Directory& dir,
                           const std::string& name, const CopyTop& top);

  // The same for a file that a worker already copied at `name` of the fresh directory `target`
  // (identity `targetId`): the copy is replaced by a hard link of the earlier one. kNone: the copy
  // stays (remember it); kNoLinks: it stays; kFailed: it is removed.
  Result LinkOverCopy(const struct stat& source, const Posix::Directory& target,
                      const Platform::FileIdentity& targetId, const std::string& name,
                      const CopyTop& top);

 private:
  // The directory that holds the copy of `entry`, from its item's top; null when a step fails.
  const Posix::Directory* OpenCopyDirectory(const LinkedCopy& entry, const CopyTop& top,
                                            Posix::Directory* opened) const;
  bool IsEarlierCopy(const Posix::Directory& directory, const struct stat& first,
                     const LinkedCopy& entry);

  TreePlacement::Placement& placement_;
  FileCopy::VolumeFacts& facts_;
  const bool follow_;
  std::unordered_map<Platform::FileIdentity, LinkedCopy, TreePlacement::IdentityHash> links_;
};

}  // namespace Nolvar::Core::TreeCopying
