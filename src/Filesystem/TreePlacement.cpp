// src/Filesystem/TreePlacement.cpp: where each entry of a copy goes and how it appears there (see
// TreePlacement.h).
#include "Filesystem/TreePlacement.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "Filesystem/CopyErrors.h"
#include "Filesystem/CopyPlatform.h"
#include "Filesystem/FreeName.h"
#include "Filesystem/posix-common/ListingPlatform.h"
#include "Filesystem/posix-common/PosixSupport.h"
#include "Filesystem/posix-common/TreeWalker.h"

namespace Nolvar::Core::TreePlacement {
namespace {

using Posix::Directory;

std::error_code System(int error) { return {error, std::system_category()}; }

// Attempts at a free hidden name, and looks at a name that changes while a directory is placed.
constexpr int kNameAttempts = 100;
constexpr int kLooks = 8;
constexpr int kPublishAttempts = 4;

// What a create at a name answers where the volume refuses the name itself (FUSE exFAT: ENOENT
// for a character it cannot hold, EILSEQ for bytes that are no valid UTF-8; vfat: EINVAL).
bool NameRefused(int error) { return error == ENOENT || error == EILSEQ || error == EINVAL; }

// True when `there`, found at `name` of `level`, is an entry this call published there under
// another name. By identity; where the volume gives one file other inode numbers under other
// names (FUSE exFAT numbers each name it is asked for), by a published name that folds onto
// `name` whose entry has the same kind, size and change time to the nanosecond.
bool IsPublished(const TargetDirectory& level, const std::string& name, const struct stat& there) {
  const FileIdentity id = Posix::IdentityOf(there);
  for (const PublishedEntry& entry : level.published) {
    if (entry.id == id) {
      return true;
    }
  }
  for (const PublishedEntry& entry : level.published) {
    if (entry.name != name && FoldEqual(entry.name, name) &&
        entry.type == (there.st_mode & S_IFMT) && entry.size == there.st_size &&
        entry.changed.tv_sec == there.st_ctim.tv_sec &&
        entry.changed.tv_nsec == there.st_ctim.tv_nsec) {
      return true;
    }
  }
  return false;
}

// True when `there` is the source entry itself, or the file the source link leads to (a link
// there is never followed: it is replaced by the copy).
bool IsSource(const SourceEntry* source, const struct stat& there) {
  if (source == nullptr) {
    return false;
  }
  if (Posix::IdentityOf(there) == source->id) {
    return true;
  }
  struct stat target {};
  return source->isLink && !S_ISLNK(there.st_mode) &&
         source->directory->StatusOfFollowing(*source->name, &target) == 0 &&
         Posix::IdentityOf(target) == Posix::IdentityOf(there);
}

// `number` + 1 in decimal ("" counts as 0): "9" gives "10", "" gives "1".
std::string NextNumber(std::string number) {
  for (auto digit = number.rbegin(); digit != number.rend(); ++digit) {
    if (*digit != '9') {
      ++*digit;
      return number;
    }
    *digit = '0';
  }
  return "1" + number;
}

// Into `*highest` the highest N of the entries "name.~N~" of `dir` ("" for none), N as decimal
// text without a leading zero, compared as numbers of any length: 0 or an errno.
int HighestBackupNumber(const Directory& dir, const std::string& name, std::string* highest) {
  // A listing of its own: a new open of the directory, so that no reading position is shared.
  const int fd = Posix::KeepAboveStandard(Posix::RetryOnInterrupt(
      [&] { return ::openat(dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (fd < 0) {
    return errno;
  }
  const Directory own = Directory::Adopt(fd);
  Posix::DirectoryListing listing;
  int error = listing.Start(own);
  const std::string prefix = name + ".~";
  const char* entry = nullptr;
  unsigned char type = 0;
  while (error == 0 && (error = listing.Next(&entry, &type)) == 0 && entry != nullptr) {
    const std::string text(entry);
    if (text.size() <= prefix.size() + 1 || text.compare(0, prefix.size(), prefix) != 0 ||
        text.back() != '~') {
      continue;
    }
    const std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    if (digits[0] == '0' || digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (digits.size() > highest->size() ||
        (digits.size() == highest->size() && digits > *highest)) {
      *highest = digits;
    }
  }
  return error;
}

}  // namespace

std::string HiddenName() { return CopyPlatform::HiddenEntryName(); }

std::error_code BackUpError(int error) {
  return error == kMadeEarlier ? make_error_code(CopyErrc::kMadeByThisCall) : System(error);
}

bool FoldEqual(const std::string& left, const std::string& right) noexcept {
  if (left.size() != right.size()) {
    return false;
  }
  for (std::size_t i = 0; i < left.size(); ++i) {
    const auto a = static_cast<unsigned char>(left[i]);
    const auto b = static_cast<unsigned char>(right[i]);
    if (a != b && !(a < 0x80 && b < 0x80 && std::tolower(a) == std::tolower(b))) {
      return false;
    }
  }
  return true;
}

std::error_code Placement::CreateError(int error) {
  if (error == EEXIST) {
    return make_error_code(CopyErrc::kFoldedName);
  }
  return NameError(error);
}

std::error_code Placement::NameError(int error) {
  return NameRefused(error) ? make_error_code(CopyErrc::kNameNotHeld) : System(error);
}

std::error_code Placement::Examine(const TargetDirectory& level, const Directory& dir,
                                   const std::string& name, bool forDirectory,
                                   const SourceEntry* source, bool* taken, struct stat* there,
                                   Conflict* conflict) const {
  *taken = false;
  const int error = dir.StatusOf(name, there);
  if (error == ENOENT) {
    return {};
  }
  if (error != 0) {
    return System(error);
  }
  if (IsPublished(level, name, *there)) {
    return make_error_code(CopyErrc::kFoldedName);
  }
  if (!forDirectory && IsSource(source, *there)) {
    return make_error_code(CopyErrc::kSameFile);
  }
  if ((level.madeByCall || made_.Has(Posix::IdentityOf(*there))) && !S_ISDIR(there->st_mode)) {
    return make_error_code(CopyErrc::kMadeByThisCall);
  }
  *taken = true;
  const bool directoryThere = S_ISDIR(there->st_mode);
  if (directoryThere && forDirectory) {
    return {};  // merged into, whatever the choice
  }
  Conflict decided;
  switch (Decide(*there, conflict != nullptr ? conflict : &decided)) {
    case Action::kFail:
      return System(directoryThere ? EISDIR : EEXIST);
    case Action::kStop:
      return System(ECANCELED);
    case Action::kSkip:
    case Action::kKeepBoth:
      return {};
    default:
      break;  // replaced or backed up, where the kinds allow
  }
  if (directoryThere) {
    return System(EISDIR);
  }
  if (forDirectory && !S_ISLNK(there->st_mode)) {
    return System(ENOTDIR);  // a file where a directory goes stays
  }
  return {};
}

Action Placement::Decide(const struct stat& there, Conflict* conflict) const {
  if (conflict->action != Action::kNone) {
    return conflict->action;  // decided at an earlier look
  }
  Action action = Action::kReplace;
  switch (existing_) {
    case CopyTreeExisting::kReplace:
      break;
    case CopyTreeExisting::kFail:
      action = Action::kFail;
      break;
    case CopyTreeExisting::kSkip:
      action = Action::kSkip;
      break;
    case CopyTreeExisting::kUpdate:
      if (conflict->coming != nullptr) {
        const timespec& mine = conflict->coming->st_mtim;
        const timespec& theirs = there.st_mtim;
        const bool newer = mine.tv_sec != theirs.tv_sec ? mine.tv_sec > theirs.tv_sec
                                                        : mine.tv_nsec > theirs.tv_nsec;
        action = newer ? Action::kReplace : Action::kSkip;
      }
      break;
    case CopyTreeExisting::kKeepBoth:
      action = Action::kKeepBoth;
      break;
    case CopyTreeExisting::kBackup:
      action = Action::kBackup;
      break;
    case CopyTreeExisting::kAsk:
      action = asker_ != nullptr ? asker_->Ask(there, *conflict) : Action::kFail;
      break;
  }
  conflict->action = action;
  return action;
}

std::string FreeNameIn(const Directory& dir, const std::string& name,
                       const std::vector<std::string>& tried) {
  try {
    return FreeName::Next(name, [&](const std::string& candidate) {
      if (std::find(tried.begin(), tried.end(), candidate) != tried.end()) {
        return true;
      }
      struct stat there {};
      // Only a missing entry is free; a name the status cannot be had for is taken as free, so
      // that its create says why it fails.
      return dir.StatusOf(candidate, &there) != ENOENT;
    });
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return {};  // a name that cannot be numbered (spaces only, or too long to shorten)
  }
}

int Placement::BackUp(const TargetDirectory& level, const Directory& dir, const std::string& name,
                      Conflict* conflict) const {
  if (suffix_.find('/') != std::string::npos) {
    return EINVAL;
  }
  int error = 0;
  // The highest N of the numbered backups "name.~N~" there, as decimal text ("" for none):
  // numbers of any length, as cp counts them; a number with a leading zero is not one.
  std::string number;
  if (backup_ != CopyTreeBackup::kSimple &&
      (error = HighestBackupNumber(dir, name, &number)) != 0) {
    return error;
  }
  if (backup_ == CopyTreeBackup::kSimple ||
      (backup_ == CopyTreeBackup::kExisting && number.empty())) {
    conflict->name = name + suffix_;
    // An older backup of that name is replaced, but never what this call put there.
    struct stat older {};
    if ((error = dir.StatusOf(conflict->name, &older)) == 0 &&
        (level.madeByCall || made_.Has(Posix::IdentityOf(older)) ||
         IsPublished(level, conflict->name, older))) {
      return kMadeEarlier;
    }
    return dir.RenameTo(name, dir, conflict->name);
  }
  for (int attempt = 0; attempt < kKeepBothAttempts; ++attempt) {
    number = NextNumber(number);
    conflict->name = name;
    conflict->name.append(".~").append(number).append("~");
    error = CopyPlatform::RenameNoReplaceAt(dir.Get(), name, conflict->name);
    if (error == EINVAL || error == ENOSYS) {
      // No rename that refuses to replace here: checked, then renamed.
      struct stat there {};
      error = dir.StatusOf(conflict->name, &there) == ENOENT
                  ? dir.RenameTo(name, dir, conflict->name)
                  : EEXIST;
    }
    if (error != EEXIST) {
      return error;
    }
  }
  return EEXIST;
}

std::error_code Placement::MakeDirectory(const TargetDirectory& parent, const Directory& parentDir,
                                         const std::string& name, TargetDirectory* out,
                                         Directory* outDir, Conflict* conflict) {
  Conflict decided;
  if (conflict == nullptr) {
    conflict = &decided;
  }
  out->at = name;
  if (parent.fresh) {
    int error = parentDir.MakeChild(name, 0700);
    if (error == 0) {
      error = parentDir.OpenChild(name, outDir);
    }
    if (error != 0) {
      return CreateError(error);
    }
    out->fresh = out->made = true;
  } else {
    std::error_code failure;
    for (int look = 0; look < kLooks; ++look) {
      bool taken = false;
      struct stat there {};
      if ((failure = Examine(parent, parentDir, name, true, nullptr, &taken, &there, conflict))) {
        break;
      }
      if (taken && S_ISDIR(there.st_mode)) {
        out->madeByCall = parent.madeByCall || made_.Has(Posix::IdentityOf(there));
        out->takesMetadata = takeMetadata_;
        const int error = parentDir.OpenChild(name, outDir);
        if (error == ELOOP || error == ENOTDIR || error == ENOENT) {
          continue;  // changed since examined: look again
        }
        failure = error != 0 ? System(error) : std::error_code();
        break;
      }
      const Action action = taken ? conflict->action : Action::kNone;
      if (action == Action::kSkip) {
        return {};  // what is there stays; nothing made
      }
      if (action == Action::kBackup) {
        if (const int error = BackUp(parent, parentDir, name, conflict); error != 0) {
          failure = BackUpError(error);
          break;
        }
      } else if (taken && action != Action::kKeepBoth) {
        const int error = parentDir.RemoveFile(name);
        if (error == EISDIR || error == EPERM) {
          continue;  // a directory is back in the link's place: look again
        }
        if (error != 0 && error != ENOENT) {
          failure = System(error);  // the link in the way could not go
          break;
        }
        conflict->replaced = true;
      }
      // The placeholder: reserves the name (a free numbered one to keep both) and finds out
      // whether the volume holds it.
      const auto reserve = [&](const std::string& at) { return parentDir.MakeChild(at, 0700); };
      int error = action == Action::kKeepBoth ? KeepBoth(parentDir, name, conflict, reserve)
                                              : reserve(name);
      if (error == EEXIST && action != Action::kBackup) {
        continue;
      }
      if (error != 0) {
        failure = NameError(error);  // after a backup, EEXIST: somebody else's, kept
        break;
      }
      if (action == Action::kKeepBoth) {
        out->at = conflict->name;
      }
      struct stat placeholder {};
      if ((error = parentDir.StatusOf(out->at, &placeholder)) != 0) {
        failure = System(error);
        break;
      }
      out->placeholder = Posix::IdentityOf(placeholder);
      out->placeholderStatus = placeholder;
      out->namesNumbered =
          facts_ != nullptr && facts_->TraitsOf(placeholder.st_dev, parentDir.Get()).namesNumbered;
      std::string hidden;
      for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        hidden = HiddenName();
        if ((error = parentDir.MakeChild(hidden, 0700)) != EEXIST) {
          break;
        }
      }
      if (error == 0 && (error = parentDir.OpenChild(hidden, outDir)) != 0) {
        (void)parentDir.RemoveChildDirectory(hidden);  // made just now, empty
      }
      if (error != 0) {
        (void)parentDir.RemoveChildDirectory(out->at);  // the empty placeholder
        failure = System(error);
        break;
      }
      out->hidden = std::move(hidden);
      out->fresh = out->made = true;
      break;
    }
    if (failure || !outDir->IsOpen()) {
      return failure ? failure : System(EAGAIN);
    }
  }
  struct stat made {};
  if (const int error = outDir->Status(&made); error != 0) {
    *outDir = Directory();
    Abandon(parentDir, *out);
    return System(error);
  }
  out->id = Posix::IdentityOf(made);
  if (remember_ && parent.fresh) {
    // Never published by a rename, so never noted: a later item that reaches it from below
    // (its destination inside this tree) knows it by this.
    made_.Add(out->id);
  }
  return {};
}

std::error_code Placement::Publish(TargetDirectory& parent, const Directory& parentDir,
                                   const TargetDirectory& level) {
  if (level.hidden.empty()) {
    return {};
  }
  // The placeholder is replaced by the filled directory in one rename, if it is still the empty
  // directory made for it; anything else there stays.
  struct stat there {};
  int error = parentDir.StatusOf(level.at, &there);
  if (error == 0 && !IsPlaceholder(level, there)) {
    error = EEXIST;
  }
  if (error == 0 && (error = parentDir.RenameTo(level.hidden, parentDir, level.at)) == 0) {
    struct stat now {};
    if (parentDir.StatusOf(level.at, &now) == 0) {
      Note(parent, level.at, now);
    }
    return {};
  }
  // Something else took the name: the partial copy goes (it was never visible), and the
  // placeholder too when it is still the empty one made for it.
  RemoveMadeTree(parentDir, level.hidden, level.id, level.namesNumbered);
  if (parentDir.StatusOf(level.at, &there) == 0 && IsPlaceholder(level, there)) {
    (void)parentDir.RemoveChildDirectory(level.at);
  }
  return System(error == ENOTEMPTY ? EEXIST : error);
}

void Placement::Abandon(const Directory& parentDir, const TargetDirectory& made) {
  if (!made.hidden.empty()) {
    (void)parentDir.RemoveChildDirectory(made.hidden);
    struct stat there {};
    if (parentDir.StatusOf(made.at, &there) == 0 && IsPlaceholder(made, there)) {
      (void)parentDir.RemoveChildDirectory(made.at);
    }
  } else if (made.made) {
    (void)parentDir.RemoveChildDirectory(made.at);
  }
}

std::error_code Placement::PublishStaged(FileCopy::StagedCopy* staged, TargetDirectory& level,
                                         const Directory& dir, const std::string& name,
                                         const SourceEntry* source, Conflict* conflict) {
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    bool taken = false;
    struct stat there {};
    if (const std::error_code refused =
            Examine(level, dir, name, false, source, &taken, &there, conflict)) {
      return refused;
    }
    const Action action = taken ? conflict->action : Action::kNone;
    std::string at = name;
    int error = 0;
    switch (action) {
      case Action::kSkip:
        return {};  // the staged file goes with its owner
      case Action::kKeepBoth:
        error = KeepBoth(dir, name, conflict,
                         [&](const std::string& free) { return staged->PublishNoReplace(free); });
        at = conflict->name;
        break;
      case Action::kBackup:
        if ((error = BackUp(level, dir, name, conflict)) != 0) {
          return BackUpError(error);
        }
        if ((error = staged->PublishNoReplace(name)) == EEXIST) {
          return System(EEXIST);  // taken meanwhile by somebody else, who keeps it
        }
        break;
      case Action::kNone:
        error = staged->PublishNoReplace(name);
        break;
      default:
        error = staged->PublishReplacing(name);
        conflict->replaced = error == 0;
        break;
    }
    if (error == 0) {
      Published(level, dir, at);
      return {};
    }
    if (error != EEXIST) {
      return NameError(error);
    }
    // Taken meanwhile: examined again.
  }
  return System(EEXIST);
}

std::error_code Placement::Link(const Directory& from, const std::string& fromName,
                                TargetDirectory& level, const Directory& dir,
                                const std::string& name, const SourceEntry* source,
                                Conflict* conflict, bool following) {
  // Placed as any entry: at the name, at a free one or under a hidden name renamed over what is
  // there. A hard link has no metadata of its own to finish.
  return PlaceNode(
      level, dir, name, source,
      [&](const Directory& into, const std::string& at) {
        return from.LinkTo(fromName, into, at, following);
      },
      [](const Directory& /*into*/, const std::string& /*at*/) { return 0; }, conflict);
}

void Placement::Published(TargetDirectory& level, const Directory& dir, const std::string& name) {
  if (level.fresh) {
    return;  // nobody else reaches it, and no later item finds it but through its top
  }
  struct stat status {};
  if (dir.StatusOf(name, &status) == 0) {
    Note(level, name, status);
  }
}

void Placement::Note(TargetDirectory& level, const std::string& name, const struct stat& status) {
  level.published.push_back(
      {Posix::IdentityOf(status), name, status.st_mode & S_IFMT, status.st_size, status.st_ctim});
  if (remember_) {
    made_.Add(Posix::IdentityOf(status));
  }
}

void RemoveMadeTree(const Directory& parent, const std::string& name, const FileIdentity& id,
                    bool namesNumbered) noexcept {
  Directory directory;
  struct stat status {};
  if (parent.OpenChild(name, &directory) != 0 || directory.Status(&status) != 0 ||
      (Posix::IdentityOf(status) != id && !namesNumbered)) {
    return;
  }
  (void)Posix::RemoveContentOf(std::move(directory));
  (void)parent.RemoveChildDirectory(name);
}

bool IsPlaceholder(const TargetDirectory& made, const struct stat& there) noexcept {
  const struct stat& mine = made.placeholderStatus;
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (!S_ISDIR(there.st_mode) || !same(there.st_mtim, mine.st_mtim) ||
      !same(there.st_ctim, mine.st_ctim)) {
    return false;
  }
  return made.namesNumbered || Posix::IdentityOf(there) == made.placeholder;
}

}  // namespace Nolvar::Core::TreePlacement
