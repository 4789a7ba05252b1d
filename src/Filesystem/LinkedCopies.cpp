// Filesystem/LinkedCopies.cpp: the tree copy's memory of files with several names
// (src/Filesystem/LinkedCopies.h).
#include "Filesystem/LinkedCopies.h"

#include <cerrno>
#include <utility>

#include "Filesystem/posix-common/PosixSupport.h"

namespace Nolvar::Core::TreeCopying {
namespace {

using Platform::FileIdentity;
using Posix::Directory;
using TreePlacement::Placement;

FileIdentity IdentityOf(const struct stat& status) { return Posix::IdentityOf(status); }

// A link refused because the volume (or the pair of volumes) makes none.
bool NoHardLinks(int error) {
  return error == EPERM || error == EMLINK || error == EXDEV || FileCopy::NotSupported(error);
}

}  // namespace

void LinkedCopies::Remember(const struct stat& source, const FileIdentity& copy,
                            const FileIdentity& directory, const CopyTop& top,
                            std::vector<std::string> path, std::vector<std::string> hidden,
                            off_t size) {
  LinkedCopy entry;
  entry.copy = copy;
  entry.directory = directory;
  entry.item = top.item;
  entry.top = top.text;
  entry.topId = top.id;
  entry.path = std::move(path);
  entry.hidden = std::move(hidden);
  entry.namesLeft = follow_ ? 0 : source.st_nlink - 1;
  entry.size = size;
  links_[IdentityOf(source)] = std::move(entry);
}

// True when `first`, found at the name of an earlier copy in `directory`, is that copy: by
// identity; where the volume's numbers name names (sshfs), a regular file of the copy's size.
bool LinkedCopies::IsEarlierCopy(const Directory& directory, const struct stat& first,
                                 const LinkedCopy& entry) {
  if (IdentityOf(first) == entry.copy) {
    return true;
  }
  return S_ISREG(first.st_mode) && first.st_size == entry.size &&
         facts_.TraitsOf(first.st_dev, directory.Get()).namesNumbered;
}

LinkedCopies::Result LinkedCopies::LinkToEarlierCopy(const struct stat& source,
                                                     const TreePlacement::SourceEntry& sourceEntry,
                                                     TreePlacement::TargetDirectory& target,
                                                     const Directory& dir, const std::string& name,
                                                     const CopyTop& top) {
  const auto found = links_.find(IdentityOf(source));
  if (found == links_.end()) {
    return {};
  }
  LinkedCopy& entry = found->second;
  const Directory* directory = &dir;
  Directory opened;
  if (entry.directory != target.id &&
      (directory = OpenCopyDirectory(entry, top, &opened)) == nullptr) {
    return {};  // moved meanwhile: copied again
  }
  const std::string& leaf = entry.path.back();
  struct stat first {};
  if (directory->StatusOf(leaf, &first) != 0 || !IsEarlierCopy(*directory, first, entry)) {
    return {};  // replaced meanwhile: copied again
  }
  const std::error_code failure =
      placement_.Link(*directory, leaf, target, dir, name, &sourceEntry);
  if (failure && failure.category() == std::system_category() && NoHardLinks(failure.value())) {
    links_.erase(found);  // the volume has none: every name gets its own copy
    return {Answer::kNoLinks, failure};
  }
  if (failure) {
    return {Answer::kFailed, failure.category() == std::system_category()
                                 ? Placement::NameError(failure.value())
                                 : failure};
  }
  if (entry.namesLeft != 0 && --entry.namesLeft == 0) {
    links_.erase(found);  // every name met: no more memory for it
  }
  return {Answer::kLinked, {}};
}

LinkedCopies::Result LinkedCopies::LinkOverCopy(const struct stat& source, const Directory& target,
                                                const FileIdentity& targetId,
                                                const std::string& name, const CopyTop& top) {
  const auto found = links_.find(IdentityOf(source));
  if (found == links_.end()) {
    return {};
  }
  LinkedCopy& entry = found->second;
  Directory opened;
  const Directory* directory =
      entry.directory == targetId ? &target : OpenCopyDirectory(entry, top, &opened);
  struct stat first {};
  if (directory == nullptr || directory->StatusOf(entry.path.back(), &first) != 0 ||
      IdentityOf(first) != entry.copy) {
    return {};  // the earlier copy moved meanwhile: this one is remembered instead
  }
  const std::string hidden = TreePlacement::HiddenName();
  int error = directory->LinkTo(entry.path.back(), target, hidden);
  if (error == 0 && (error = target.RenameTo(hidden, target, name)) != 0) {
    (void)target.RemoveFile(hidden);
  }
  if (NoHardLinks(error)) {
    links_.erase(found);  // the volume has none: the copy made stays a file of its own
    return {Answer::kNoLinks, std::error_code(error, std::system_category())};
  }
  if (error != 0) {
    (void)target.RemoveFile(name);  // made by this call in a fresh directory
    return {Answer::kFailed, Placement::NameError(error)};
  }
  if (entry.namesLeft != 0 && --entry.namesLeft == 0) {
    links_.erase(found);  // every name met: no more memory for it
  }
  return {Answer::kLinked, {}};
}

// The directory that holds the copy of `entry`, opened from its item's top one name at a time,
// never following: another item's top as the caller named it (checked by identity); each
// directory under the hidden name it was filled under, until it is published, then at its
// name. Null when a step fails (moved meanwhile).
const Directory* LinkedCopies::OpenCopyDirectory(const LinkedCopy& entry, const CopyTop& top,
                                                 Directory* opened) const {
  struct stat topStatus {};
  if (entry.item == top.item
          ? top.dir.Duplicate(opened) != 0
          : Directory::Open(entry.top, opened) != 0 || opened->Status(&topStatus) != 0 ||
                IdentityOf(topStatus) != entry.topId) {
    return nullptr;
  }
  for (std::size_t i = 0; i + 1 < entry.path.size(); ++i) {
    Directory next;
    const bool hidden = i < entry.hidden.size() && !entry.hidden[i].empty();
    if ((!hidden || opened->OpenChild(entry.hidden[i], &next) != 0) &&
        opened->OpenChild(entry.path[i], &next) != 0) {
      return nullptr;
    }
    *opened = std::move(next);
  }
  return opened;
}

}  // namespace Nolvar::Core::TreeCopying
