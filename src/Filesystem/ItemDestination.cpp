// Filesystem/ItemDestination.cpp: the two ends of one item of a tree copy
// (src/Filesystem/ItemDestination.h).
#include "Filesystem/ItemDestination.h"

#include <cerrno>
#include <filesystem>
#include <new>

#include "Filesystem/CopyErrors.h"
#include "Filesystem/posix-common/PosixSupport.h"

namespace Nolvar::Core::TreeCopying {
namespace {

namespace CP = CopyPlatform;
using Platform::FileIdentity;
using Posix::Directory;

std::error_code System(int error) { return {error, std::system_category()}; }
FileIdentity IdentityOf(const struct stat& status) { return Posix::IdentityOf(status); }
// Both overloads give the same type, so a status read by path can be compared with one read from
// an open descriptor.
FileIdentity IdentityOf(const CP::FileStatus& status) {
  return {static_cast<std::uint64_t>(status.device), static_cast<std::uint64_t>(status.inode)};
}

}  // namespace

// The destination itself need not exist, as only its parent is looked up. Two spellings of one
// parent directory give equal keys because the parent counts by identity, while the leaf is
// compared as text. `*key` is written only once both lookups have succeeded.
bool KeyOf(const ioPath& source, const ioPath& destination, bool follow, ItemKey* key) {
  CP::FileStatus status;
  CP::FileStatus parent;
  const std::string parentText = destination.parent_path().utf8string();
  if (CP::Status(source.utf8string(), follow, &status) != 0 ||
      CP::Status(parentText.empty() ? "." : parentText, true, &parent) != 0) {
    return false;
  }
  key->source = IdentityOf(status);
  key->destinationParent = IdentityOf(parent);
  key->leaf = destination.filename().utf8string();
  return true;
}

std::error_code OpenDestinationDirectory(const ioPath& destination, Directory* dir,
                                         std::string* text, FileIdentity* id) {
  *text = destination.parent_path().utf8string();
  if (text->empty()) {
    *text = ".";
  }
  int error = Directory::Open(*text, dir);
  struct stat status {};
  // The status comes from the open descriptor, so `*id` names the directory that was opened even
  // if the path is replaced meanwhile.
  if (error == 0) {
    error = dir->Status(&status);
  }
  if (error != 0) {
    return System(error);
  }
  *id = IdentityOf(status);
  return {};
}

std::error_code CheckOutsideSource(const std::string& destination, const FileIdentity& sourceId,
                                   Posix::TreeWalker* walker, bool* exists, CP::FileStatus* there) {
  *exists = CP::Status(destination, true, there) == 0;
  // canonical() needs a path that exists, so for a missing "/a/b/new" the climb starts at "/a/b";
  // if that is missing too, its error is returned.
  std::string existing = *exists ? destination : ioPath(destination).parent_path().utf8string();
  std::error_code error;
  std::filesystem::path real = std::filesystem::canonical(existing.empty() ? "." : existing, error);
  if (error) {
    return System(error.value());
  }
  // From "/a/b" this looks at "/a/b", "/a" and "/". The test for the end comes after the look, so
  // the root is checked as well. Links are already resolved, so each parent_path() is the real
  // parent.
  for (;; real = real.parent_path()) {
    CP::FileStatus holder;
    if (CP::Status(real.string(), true, &holder) == 0) {
      if (IdentityOf(holder) == sourceId) {
        return System(EINVAL);  // into itself: nothing is made
      }
      // Identities added before a match further up stay in `walker` when EINVAL is returned.
      if (!walker->AddCycleIdentity(IdentityOf(holder))) {
        throw std::bad_alloc();
      }
    }
    if (!real.has_relative_path()) {
      break;
    }
  }
  return {};
}

int OpenSourceDirectory(const std::string& text, const FileIdentity& id, Directory* dir,
                        struct stat* status) {
  int error = Directory::Open(text, dir);
  // The comparison uses the opened directory's own status, so a swap after this point cannot
  // change which directory is read.
  if (error == 0 && (error = dir->Status(status)) == 0 && IdentityOf(*status) != id) {
    error = ENOENT;  // replaced between the look and the open
  }
  return error;
}

std::error_code EnterExistingDestination(const std::string& destination,
                                         const TreePlacement::TargetDirectory& parent,
                                         const TreePlacement::Placement& placement,
                                         TreePlacement::TargetDirectory* target, Directory* dir) {
  // Filled as it is: the caller's own name, a link followed, but never one this call made
  // (itself remembered, or in a directory this call made).
  CP::FileStatus named;
  // This look has to come before the open below, which follows links. Only links are refused: a
  // real directory made earlier is entered and marked through madeByCall.
  if (CP::Status(destination, false, &named) == 0 && (named.mode & S_IFMT) == S_IFLNK &&
      (parent.madeByCall || placement.MadeEarlier(IdentityOf(named)))) {
    return make_error_code(CopyErrc::kMadeByThisCall);
  }
  struct stat status {};
  int error = Directory::Open(destination, dir);
  if (error == 0) {
    error = dir->Status(&status);
  }
  if (error != 0) {
    return System(error);
  }
  // After a link this is the identity of the directory it leads to, so madeByCall speaks of that
  // directory, not of the link.
  target->id = IdentityOf(status);
  target->madeByCall = placement.MadeEarlier(target->id);
  return {};
}

}  // namespace Nolvar::Core::TreeCopying
