// src/Filesystem/TreePlacement.h: internal, never installed. The target side of a copy: where each
// entry goes and how it appears there. A directory this call makes is filled while nobody else
// can reach it (inside a directory it made, or under a hidden name beside an empty placeholder
// that keeps its name in a directory that was there before) and published by one rename; an
// entry that goes into a directory that was there before is looked at first (Examine) and put in
// place atomically. What one call made is remembered (MadeByThisCall) so that a later item of
// the same call never replaces it. A name taken by what an entry does not merge into is a
// conflict, decided once per entry (Conflict) as CopyTreeExisting says: replaced, failed,
// skipped, kept both under a free numbered name, backed up first, or asked about (Asker).
//
// Every call acts on an open directory of the target (Posix::Directory) and one entry name of
// it; no path is built. Errors are std::error_code: a system error number in
// std::system_category, or a CopyErrc of CopyCategory() (Filesystem/CopyErrors.h).
//
// Threads: a Placement and a MadeByThisCall are used by one thread at a time. Nothing raises
// but std::bad_alloc.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Filesystem/CopyTree.h"
#include "Filesystem/FileCopy.h"
#include "Filesystem/FileIdentityPlatform.h"
#include "Filesystem/posix-common/Directory.h"

namespace Nolvar::Core::TreePlacement {

using Platform::FileIdentity;

// Numbered names tried under kKeepBoth while other processes take each one first, and looks at a
// name that is taken and freed again while an entry is placed.
constexpr int kKeepBothAttempts = 64;
// BackUp's answer where the backup name holds what this call made (not an errno), and the entry's
// error for any answer of BackUp.
constexpr int kMadeEarlier = -1;
std::error_code BackUpError(int error);
constexpr int kPlaceAttempts = 4;

struct IdentityHash {
  std::size_t operator()(const FileIdentity& id) const noexcept {
    return std::hash<std::uint64_t>()(id.inode * 1000003U ^ id.device);
  }
};

// What one call made where a later item of it (or a later pair of CopyFiles) can meet it, by
// device and inode: each entry published in a directory that was there before, and each
// directory made inside one this call made (what is in those is the call's as a whole, so the
// entries in them are not kept one by one). Add raises only std::bad_alloc.
class MadeByThisCall {
 public:
  void Add(const FileIdentity& id) { made_.insert(id); }
  bool Has(const FileIdentity& id) const noexcept { return made_.count(id) != 0; }
  bool Empty() const noexcept { return made_.empty(); }

 private:
  std::unordered_set<FileIdentity, IdentityHash> made_;
};

// An entry this call published in a directory that existed before it.
struct PublishedEntry {
  FileIdentity id;
  std::string name;
  mode_t type = 0;
  off_t size = 0;
  timespec changed{};
};

// One directory of the target, as the placement knows it (its descriptor is the caller's).
struct TargetDirectory {
  FileIdentity id;
  std::string at;            // its name in its parent (empty for a destination the caller named)
  std::string hidden;        // the name it is filled under, when that is not `at`
  FileIdentity placeholder;  // the empty directory that keeps `at` meanwhile
  struct stat placeholderStatus {};  // its status when made (its times tell it apart)
  // Its volume's inode numbers do not name files (CopyPlatform::VolumeTraits::namesNumbered):
  // the placeholder and the hidden copy are then known by their times and names alone.
  bool namesNumbered = false;
  bool fresh = false;  // made by this call, reachable by nobody else: every entry is the call's
  bool made = false;   // made by this call: given its metadata after its content
  bool takesMetadata = false;  // was there before, and takes the source's metadata all the same
  bool madeByCall = false;     // made by an earlier item: every entry in it is the call's
  // Published here by this call (a directory that existed before): an entry at another name with
  // one of these identities is a name the volume folded onto another.
  std::vector<PublishedEntry> published;

  // The name it has in its parent now.
  const std::string& NameNow() const noexcept { return hidden.empty() ? at : hidden; }
};

// The source entry that is about to be placed, to tell one file under two names.
struct SourceEntry {
  const Posix::Directory* directory = nullptr;  // the source directory holding it
  const std::string* name = nullptr;            // its name there
  FileIdentity id;
  bool isLink = false;
};

// What an entry does at a name taken by something it does not merge into (CopyTreeExisting).
enum class Action {
  kNone,      // not decided: no conflict met yet
  kReplace,   // what is there is replaced (as far as the kinds allow)
  kFail,      // the entry fails with EEXIST
  kSkip,      // what is there stays, the entry is not placed (no error)
  kKeepBoth,  // the entry goes to the first free numbered name
  kBackup,    // what is there is renamed to its backup name first
  kStop,      // the run stops (the placement answers ECANCELED)
};

// One entry's conflict: decided at the first look that finds its name taken and kept for the rest
// of its placing, so that nobody is asked twice. The caller makes one per entry and reads, once
// the placement is done, what became of it.
struct Conflict {
  // In: the source entry's status (kinds, sizes and times for kUpdate and the question; none: a
  // conflict is decided without them, a kUpdate then replacing) and, for the question, where the
  // entry is.
  const struct stat* coming = nullptr;
  std::size_t item = 0;
  const std::string* path = nullptr;
  // Out.
  Action action = Action::kNone;
  bool replaced = false;  // something was there and was replaced
  std::string name;       // kKeepBoth: the name taken; kBackup: the backup's name
};

// Asks the caller what to do with a conflict under CopyTreeExisting::kAsk (the copier, which asks
// its controller and remembers an answer given for all). On the placement's thread.
class Asker {
 public:
  virtual Action Ask(const struct stat& there, const Conflict& conflict) = 0;

 protected:
  ~Asker() = default;
};

class Placement {
 public:
  // `existing`: what a file, link or special file at a taken name meets; `takeMetadata`: whether
  // a directory that was there before is given the source's metadata after its content.
  Placement(CopyTreeExisting existing, bool takeMetadata) noexcept
      : existing_(existing), takeMetadata_(takeMetadata) {}

  // Whether what is published from now on is remembered for later items (not during a call's
  // last item, which no later one meets).
  void Remember(bool remember) noexcept { remember_ = remember; }
  // Whether `id` is something this call published where a later item can meet it.
  bool MadeEarlier(const FileIdentity& id) const noexcept { return made_.Has(id); }
  // Whether anything is remembered so far (nothing: no later item can meet what this call made).
  bool MadeAnything() const noexcept { return !made_.Empty(); }

  // Where what the run learned of its volumes is kept (the copier's), so that a placeholder is
  // told apart by more than its number on a volume whose numbers name names (sshfs, FAT). None:
  // numbers are taken to name files.
  void UseFacts(FileCopy::VolumeFacts* facts) noexcept { facts_ = facts; }

  // Who is asked under CopyTreeExisting::kAsk (none: every conflict fails as under kFail), and
  // how backups are named under kBackup (an empty suffix is "~").
  void UseAsker(Asker* asker) noexcept { asker_ = asker; }
  void UseBackups(CopyTreeBackup backup, std::string suffix) {
    backup_ = backup;
    suffix_ = suffix.empty() ? std::string("~") : std::move(suffix);
  }

  // What is at `name` of `level` (open as `dir`), a directory that was there before, for an
  // entry about to go there (a directory when `forDirectory`; `source` the entry, may be null).
  // No error when the name is free (`*taken` false) or holds what may be replaced or entered
  // (`*taken` true, `*there` its status). Otherwise: kFoldedName (an entry this call published
  // here under another name), kSameFile (the source entry itself, or the file the source link
  // leads to), kMadeByThisCall (a non-directory an earlier item made), EISDIR (a directory where
  // a file goes, to be replaced or backed up), EEXIST (CopyTreeExisting::kFail), ENOTDIR (a file
  // where a directory goes, to be replaced or backed up), ECANCELED (a question answered stop),
  // or the error of the status call. A name taken by what is not merged into is a conflict:
  // `conflict` (may be null: decided afresh) gets its action, decided once (CopyTreeExisting,
  // asking the Asker under kAsk); kSkip and kKeepBoth come back without an error.
  std::error_code Examine(const TargetDirectory& level, const Posix::Directory& dir,
                          const std::string& name, bool forDirectory, const SourceEntry* source,
                          bool* taken, struct stat* there, Conflict* conflict = nullptr) const;

  // What a create at `name` of a fresh directory answered with `error`, as the entry's error:
  // EEXIST there is a name the volume folded onto one this call made (kFoldedName); a name the
  // volume refuses is kNameNotHeld.
  static std::error_code CreateError(int error);
  // A name the volume refuses (ENOENT, EILSEQ, EINVAL from a create) as kNameNotHeld, any other
  // error as itself.
  static std::error_code NameError(int error);

  // Makes directory `name` in `parent` (open as `parentDir`) into `*out`, open as `*outDir`
  // (owner-only): at its name in a fresh parent; in one that was there before, under a hidden
  // name with an empty placeholder at `name`, published by Publish after its content. A directory
  // already at `name` is entered instead (`*out` then not made; madeByCall when an earlier item
  // made it); anything else there is a conflict (Examine): a link replaced, what is there backed
  // up first, the directory made at a free numbered name (`out->at`), or nothing done and no
  // error when skipped (`conflict->action` kSkip, `*outDir` not open). The entry's error otherwise.
  std::error_code MakeDirectory(const TargetDirectory& parent, const Posix::Directory& parentDir,
                                const std::string& name, TargetDirectory* out,
                                Posix::Directory* outDir, Conflict* conflict = nullptr);

  // After its content: renames `level`, filled under its hidden name in `parent` (open as
  // `parentDir`), over its placeholder, and remembers it as published. When the placeholder is
  // no longer the empty directory made for it, the hidden copy is removed with what it holds and
  // the error is EEXIST (or the rename's). No error for a level that has no hidden name.
  std::error_code Publish(TargetDirectory& parent, const Posix::Directory& parentDir,
                          const TargetDirectory& level);

  // Undoes MakeDirectory for a directory that cannot be filled (its descriptor closed by the
  // caller): the empty directory made and its placeholder go. Best effort.
  static void Abandon(const Posix::Directory& parentDir, const TargetDirectory& made);

  // Publishes the staged file `*staged` at `name` of `level` (open as `dir`, where the file was
  // staged), replacing what may be replaced (Examine), never what was taken meanwhile by what
  // may not: the entry's error otherwise. A conflict goes as `conflict` decides: skipped (no
  // error, the file stays staged for the caller to drop), at a free numbered name, or after a
  // backup; a free name is only ever taken with no-replace.
  std::error_code PublishStaged(FileCopy::StagedCopy* staged, TargetDirectory& level,
                                const Posix::Directory& dir, const std::string& name,
                                const SourceEntry* source, Conflict* conflict);

  // Places a link or special file at `name` of `level` (open as `dir`): `make(dir, entryName)`
  // creates it (0 or an errno; EEXIST when the name is taken), `finish(dir, entryName)` gives it
  // its metadata (0 or an errno). At the name itself in a fresh directory or where the name is
  // free; else made under a hidden name and renamed over what Examine lets go. On failure nothing
  // made stays, but for a link (`source` a link) whose metadata failed: the link is what the
  // copy is for, so it is put at its name all the same and the metadata's error returned.
  // A conflict goes as `conflict` decides (as PublishStaged).
  template <typename Make, typename Finish>
  std::error_code PlaceNode(TargetDirectory& level, const Posix::Directory& dir,
                            const std::string& name, const SourceEntry* source, Make&& make,
                            Finish&& finish, Conflict* conflict);

  // Makes `name` of `level` (open as `dir`) a hard link of `from`'s entry `fromName`, the copy
  // of an earlier name of the same source file: at the name when free, else under a hidden name
  // renamed over what Examine lets go. The link's own error (EPERM, EMLINK, EXDEV, EOPNOTSUPP:
  // the volume has none) comes back as a system error for the caller to fall back on; other
  // failures as PlaceNode gives them. A conflict goes as `conflict` decides (as PublishStaged).
  // `following`: a link at `fromName` is read through (what it leads to is linked).
  std::error_code Link(const Posix::Directory& from, const std::string& fromName,
                       TargetDirectory& level, const Posix::Directory& dir, const std::string& name,
                       const SourceEntry* source, Conflict* conflict, bool following = false);

  // Records `name` of `level` (open as `dir`) as published by this call.
  void Published(TargetDirectory& level, const Posix::Directory& dir, const std::string& name);

 private:
  void Note(TargetDirectory& level, const std::string& name, const struct stat& status);
  // The action for a conflict at a name that holds `there` (decided once into `conflict`).
  Action Decide(const struct stat& there, Conflict* conflict) const;
  // Renames `name` of `level` (open as `dir`) to its backup name (into `conflict->name`): 0, an
  // errno, or kMadeEarlier where a simple backup would replace what this call made.
  int BackUp(const TargetDirectory& level, const Posix::Directory& dir, const std::string& name,
             Conflict* conflict) const;
  // Calls `place(candidate)` (0, EEXIST, or an errno) at free numbered names after `name` until
  // it answers other than EEXIST: 0 with the name taken in `conflict->name`, or the errno.
  template <typename Place>
  int KeepBoth(const Posix::Directory& dir, const std::string& name, Conflict* conflict,
               Place&& place) const;

  CopyTreeExisting existing_;
  bool takeMetadata_;
  bool remember_ = false;
  MadeByThisCall made_;
  FileCopy::VolumeFacts* facts_ = nullptr;
  Asker* asker_ = nullptr;
  CopyTreeBackup backup_ = CopyTreeBackup::kExisting;
  std::string suffix_ = "~";
};

// The first free numbered name after `name` of `dir` by UpdateFilePathIfExist's rules, a name in
// `tried` counting as taken (FreeName.h): the name, or "" when none can be made from `name`.
std::string FreeNameIn(const Posix::Directory& dir, const std::string& name,
                       const std::vector<std::string>& tried);

template <typename Place>
int Placement::KeepBoth(const Posix::Directory& dir, const std::string& name, Conflict* conflict,
                        Place&& place) const {
  std::vector<std::string> tried;
  for (int attempt = 0; attempt < kKeepBothAttempts; ++attempt) {
    std::string candidate = FreeNameIn(dir, name, tried);
    if (candidate.empty()) {
      return ENAMETOOLONG;  // no numbered name can be made of it
    }
    const int error = place(candidate);
    if (error != EEXIST) {
      if (error == 0) {
        conflict->name = std::move(candidate);
      }
      return error;
    }
    tried.push_back(std::move(candidate));  // taken meanwhile by somebody else: the next one
  }
  return EEXIST;
}

// Removes the directory `name` of `parent` that this call made (identity `id`; any directory at
// that name, a hidden one of this call's, when `namesNumbered`), with what is in it, through
// open directories, never following a link. Best effort.
void RemoveMadeTree(const Posix::Directory& parent, const std::string& name, const FileIdentity& id,
                    bool namesNumbered = false) noexcept;

// True when `there`, found at `made.at`, is still the empty placeholder made for `made`: a
// directory with the placeholder's modification and change times, and its identity unless
// `made.namesNumbered`. A directory put there meanwhile shows other times, even one that got
// the freed inode number again; on a volume that numbers names the number tells nothing.
bool IsPlaceholder(const TargetDirectory& made, const struct stat& there) noexcept;

// A fresh hidden entry name (see CopyPlatform.h).
std::string HiddenName();

// True when `left` and `right` are one name to a volume that does not tell ASCII case apart
// ("Report.txt" and "report.txt"; bytes from 0x80 up are compared as they are).
bool FoldEqual(const std::string& left, const std::string& right) noexcept;

template <typename Make, typename Finish>
std::error_code Placement::PlaceNode(TargetDirectory& level, const Posix::Directory& dir,
                                     const std::string& name, const SourceEntry* source,
                                     Make&& make, Finish&& finish, Conflict* conflict) {
  const bool isLink = source != nullptr && source->isLink;
  // Made at `at` just now: given its metadata.
  const auto finishAt = [&](const std::string& at) -> std::error_code {
    if (const int error = finish(dir, at); error != 0) {
      if (isLink) {
        Published(level, dir, at);  // a link stays, whatever its metadata did
      } else {
        (void)dir.RemoveFile(at);  // made by this call, just now
      }
      return {error, std::system_category()};
    }
    Published(level, dir, at);
    return {};
  };
  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    int error = make(dir, name);
    if (error == 0) {
      return finishAt(name);
    }
    if (level.fresh || error != EEXIST) {
      return CreateError(error);
    }
    bool taken = false;
    struct stat there {};
    if (const std::error_code refused =
            Examine(level, dir, name, false, source, &taken, &there, conflict)) {
      return refused;
    }
    if (!taken) {
      continue;  // gone again: made at the name
    }
    switch (conflict->action) {
      case Action::kSkip:
        return {};
      case Action::kKeepBoth:
        if ((error = KeepBoth(dir, name, conflict,
                              [&](const std::string& at) { return make(dir, at); })) != 0) {
          return NameError(error);
        }
        return finishAt(conflict->name);
      case Action::kBackup:
        if ((error = BackUp(level, dir, name, conflict)) != 0) {
          return BackUpError(error);
        }
        if ((error = make(dir, name)) != 0) {
          return NameError(error);  // EEXIST: taken meanwhile by somebody else, who keeps it
        }
        return finishAt(name);
      default:
        break;
    }
    const std::string hidden = HiddenName();
    int finished = 0;
    if ((error = make(dir, hidden)) == 0) {
      finished = finish(dir, hidden);
      error = finished != 0 && !isLink ? finished : dir.RenameTo(hidden, dir, name);
    }
    if (error != 0) {
      (void)dir.RemoveFile(hidden);  // ours, if it was made
      return NameError(error);
    }
    conflict->replaced = true;
    Published(level, dir, name);
    if (finished != 0) {
      return {finished, std::system_category()};  // a link, kept
    }
    return {};
  }
  return {EEXIST, std::system_category()};
}

}  // namespace Nolvar::Core::TreePlacement
