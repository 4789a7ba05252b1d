// Filesystem/CopyTree.cpp: the tree copy engine (src/Filesystem/TreeCopier.h) and CopyTree.
//
// The walk of each item's source (posix-common/TreeWalker.h) drives the copy: every level of the
// walk carries the open target directory that mirrors it (the walker holds, evicts and reopens it
// as the level's mirror) and, as the level's state, what the placement knows of that directory.
// Where each entry goes and how it appears there is TreePlacement's, what it keeps besides its
// content CopyMetadata's, a file's data FileCopy's; this file decides the order and tells the sink.
#include "Filesystem/CopyTree.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Filesystem/CopyErrors.h"
#include "Filesystem/CopyMetadata.h"
#include "Filesystem/CopyPlatform.h"
#include "Filesystem/FileCopy.h"
#include "Filesystem/FileIdentityPlatform.h"
#include "Filesystem/FileJobQueue.h"
#include "Filesystem/TreeCopier.h"
#include "Filesystem/TreeFileJob.h"
#include "Filesystem/TreePlacement.h"
#include "Filesystem/posix-common/Directory.h"
#include "Filesystem/posix-common/PosixSupport.h"
#include "Filesystem/posix-common/TreeWalker.h"

namespace Nolvar::Core {
namespace TreeCopying {
namespace {

namespace CP = CopyPlatform;
using FileCopy::NotSupported;
using Platform::FileIdentity;
using Posix::Directory;
using Posix::TreeAnswer;
using Posix::TreeEvent;
using Posix::TreeEventKind;
using TreePlacement::Placement;
using TreePlacement::SourceEntry;
using TreePlacement::TargetDirectory;

std::error_code System(int error) { return {error, std::system_category()}; }
FileIdentity IdentityOf(const struct stat& status) { return Posix::IdentityOf(status); }
FileIdentity IdentityOf(const CP::FileStatus& status) {
  return {static_cast<std::uint64_t>(status.device), static_cast<std::uint64_t>(status.inode)};
}

struct LevelWork;

// What a level of the walk carries: its target directory as the placement knows it (the
// directory itself is the level's mirror) and the source directory's status; with an executor,
// its share of the files in flight and the duplicates of its source and target directories those
// files use (made at its first file, dropped when the walk goes below it).
struct Level {
  TargetDirectory target;
  struct stat source {};
  std::shared_ptr<LevelWork> work;
  std::shared_ptr<LevelHandles> handles;
};

// A directory the walk left while files of it (or of directories in it) were still in flight:
// what finishing it needs, with descriptors of its own in place of the walk's.
struct PendingDirectory {
  Level level;
  Directory dir;                            // its target
  Directory source;                         // its source, for its extended attributes
  Directory parentDir;                      // its parent's target, to publish it (when hidden)
  TargetDirectory* parentTarget = nullptr;  // the parent's state (see Copier::BeforeEvent)
  std::string path;                         // its path for messages
};

// What the files in flight of one level of the target share with the copier, on the calling
// thread: the level's place (for messages and the table of hard links), what is outstanding in
// it, and what finishing it needs once the walk has left it before its files were done. Each
// knows its own name and its parent's work only, so memory grows with the depth.
struct LevelWork {
  std::string name;    // the level's name ("" for the item's top)
  std::string hidden;  // the name it was filled under in its parent then ("" for its name)
  std::shared_ptr<LevelWork> parent;          // the parent level's (none for the item's top)
  std::size_t outstanding = 0;                // its jobs in flight, its directories waiting
  std::multiset<std::string> inFlight;        // fold keys of its files in flight
  std::unique_ptr<PendingDirectory> pending;  // set once the walk left it with work outstanding

  // The path of its entry `entry` for messages (as TreeEvent::PathForMessages gives it).
  std::string PathOf(const std::string& entry) const {
    std::vector<const LevelWork*> chain;
    for (const LevelWork* at = this; at->parent != nullptr; at = at->parent.get()) {
      chain.push_back(at);
    }
    std::string path;
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
      path += (*at)->name + "/";
    }
    return path + entry;
  }
  // The names of the levels below the item's top down to it, and their hidden names.
  void Names(std::vector<std::string>* names, std::vector<std::string>* hiddenNames) const {
    for (const LevelWork* at = this; at->parent != nullptr; at = at->parent.get()) {
      names->insert(names->begin(), at->name);
      hiddenNames->insert(hiddenNames->begin(), at->hidden);
    }
  }
};

// A file of the source with several names (every file, links followed) whose first name was
// copied: where that copy is.
struct LinkedCopy {
  FileIdentity copy;
  off_t size = 0;                 // of the source when copied: what the copy holds
  FileIdentity directory;         // the target directory that holds it
  std::size_t item = 0;           // the item whose copy holds it
  std::string top;                // that item's top directory of the copy, as the caller named it
  FileIdentity topId;             // and its identity
  std::vector<std::string> path;  // names from the item's top down to the file's name
  // For each directory of `path`, the hidden name it was filled under when the copy was made
  // ("" for none): until it is published it is found under that name.
  std::vector<std::string> hidden;
  nlink_t namesLeft = 0;  // names of the source not met yet (0: kept for the whole call)
};

// What identifies an item, to tell one named twice: its source and where its copy goes.
struct ItemKey {
  FileIdentity source;
  FileIdentity destinationParent;
  std::string leaf;
  bool operator==(const ItemKey& other) const {
    return source == other.source && destinationParent == other.destinationParent &&
           leaf == other.leaf;
  }
};

// Relays one file's data progress to the sink and asks it whether to stop.
class Relay final : public FileCopy::Observer {
 public:
  explicit Relay(Sink& sink) : sink_(sink) {}
  bool DataStarted() noexcept override { return !Asked(); }
  bool DataProgress(std::int64_t done) noexcept override {
    sink_.Progress(done - reported_);
    reported_ = done;
    return !Asked();
  }
  void DataFailed() noexcept override {}
  bool DataFinished() noexcept override { return !Asked(); }
  bool AttributeCopied() noexcept override { return !Asked(); }
  bool Stopped() const noexcept { return stopped_; }
  void Reset() noexcept { reported_ = 0; }

 private:
  bool Asked() noexcept {
    stopped_ = stopped_ || sink_.Stop();
    return stopped_;
  }
  Sink& sink_;
  std::int64_t reported_ = 0;
  bool stopped_ = false;
};

class Copier final : public Posix::ITreeVisitor {
 public:
  Copier(const CopyTreeOptions& options, Sink& sink, ICopyExecutor* executor)
      : options_(options),
        keep_(KeepOf(options)),
        kept_(KeptOf(keep_)),
        sink_(sink),
        relay_(sink),
        executor_(executor),
        placement_(options.existing, TakesMetadata(options, keep_)) {
    fileOptions_.metadata = options.metadata == CopyTreeMetadata::kFull
                                ? FileCopy::Metadata::Full
                                : FileCopy::Metadata::DataAndMode;
    fileOptions_.kept = kept_;
    fileOptions_.clones = options.clones == CopyTreeClones::kAlways  ? FileCopy::Clones::kAlways
                          : options.clones == CopyTreeClones::kNever ? FileCopy::Clones::kNever
                                                                     : FileCopy::Clones::kAuto;
    fileOptions_.holes = options.holes == CopyTreeHoles::kAlways  ? FileCopy::Holes::kAlways
                         : options.holes == CopyTreeHoles::kNever ? FileCopy::Holes::kNever
                                                                  : FileCopy::Holes::kAuto;
    fileOptions_.noData = options.files == CopyTreeFiles::kAttributesOnly;
    fileOptions_.volumeFacts = &facts_;
    fileOptions_.observer = &relay_;
    fileOptions_.notHeld = &notHeld_;
    placement_.UseFacts(&facts_);
  }

  Outcome Run(const std::vector<std::pair<ioPath, ioPath>>& items) {
    if (executor_ != nullptr) {
      queue_ = std::make_unique<FileJobQueue>(*executor_, sink_);
      pendingLimit_ = PendingLimit(queue_->Capacity());
    }
    std::vector<ItemKey> keys;
    for (std::size_t item = 0; item < items.size() && !Ended(); ++item) {
      item_ = item;
      placement_.Remember(item + 1 < items.size());  // the last item's entries meet no later one
      ItemKey key;
      if (KeyOf(items[item].first, items[item].second, &key)) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
          sink_.Warned(item, "", make_error_code(CopyErrc::kNamedTwice));
          continue;
        }
        keys.push_back(std::move(key));
      }
      top_ = Top();
      CopyItem(items[item].first, items[item].second);
      FinishEverything();
    }
    top_ = Top();
    if (queue_ && queue_->Stopped()) {
      stopped_ = true;  // asked while the last files were in flight
    }
    if (failed_) {
      return Outcome::kFailed;
    }
    return stopped_ ? Outcome::kStopped : Outcome::kCompleted;
  }

  TreeAnswer Visit(TreeEvent& event) override {
    const TreeEventKind kind = event.Kind();
    const bool root = event.Depth() == 0;
    if (queue_) {
      BeforeEvent(event);
    }
    if (kind == TreeEventKind::DirectoryAfter) {
      FinishDirectory(event);
      return TreeAnswer::Continue;
    }
    if (root && kind == TreeEventKind::DirectoryBefore) {
      return EnterRoot(event);
    }
    if (winding_) {
      return kind == TreeEventKind::DirectoryBefore ? TreeAnswer::Skip : TreeAnswer::Continue;
    }
    if (AskStop()) {
      winding_ = true;  // what was made is still finished, in the DirectoryAfter events
      return kind == TreeEventKind::DirectoryBefore ? TreeAnswer::Skip : TreeAnswer::Continue;
    }
    TreeAnswer answer = TreeAnswer::Continue;
    if (kind == TreeEventKind::Failed && (root || IsLevelFailure(event))) {
      // A level that cannot be read or held again: what it holds stays where it is.
      Fail(event.PathForMessages(), System(event.Error()),
           root && top_.isDirectory ? Where::kSourceTop : Where::kEntry);
    } else if (Level* parent = root ? &top_.parent : event.ParentState<Level>();
               parent != nullptr) {
      const Directory& dir = root ? top_.parentDir : event.MirrorParent();
      answer = OnEntry(event, parent->target, dir, root ? top_.leaf : event.Name());
    }
    if (failed_ && options_.failures == CopyTreeFailures::kStop) {
      winding_ = true;
    }
    return answer;
  }

 private:
  // The current item's target side.
  struct Top {
    Directory parentDir;  // the directory that holds the destination
    Level parent;         // and its state (for a file item: the level of its entry)
    Directory dir;        // the destination directory, until the walk holds it
    Level level;          // its state, until the walk holds it
    Directory forLinks;   // the destination directory again, to reach earlier copies (hard links)
    std::string source;   // the item's source path, as the caller named it
    dev_t sourceDevice = 0;  // the device of a directory item's source (after a named link)
    std::string text;        // the top the copy's paths start at, as the caller named it
    FileIdentity id;
    std::string leaf;  // the destination's name in its directory
    bool isDirectory = false;
    bool entered = false;  // the walk took over the destination directory
  };

  bool Follow() const { return options_.links == CopyTreeLinks::kFollow; }
  // Whether a link at `depth` of the walk is read through: everywhere, or a named source only.
  bool FollowAt(int depth) const {
    return Follow() || (options_.links == CopyTreeLinks::kFollowNamed && depth == 0);
  }
  // Whether an item's source named through a link is read through.
  bool FollowNamed() const { return FollowAt(0); }

  static CopyTreeKeep KeepOf(const CopyTreeOptions& options) {
    return options.keep ? *options.keep : CopyTreeKeep::Of(options.metadata, options.keepHardLinks);
  }
  static FileCopy::Kept KeptOf(const CopyTreeKeep& keep) {
    FileCopy::Kept kept;
    kept.mode = keep.mode == CopyTreeMode::kAll              ? FileCopy::Kept::Mode::kAll
                : keep.mode == CopyTreeMode::kPermissionBits ? FileCopy::Kept::Mode::kPermissionBits
                : keep.mode == CopyTreeMode::kDefault        ? FileCopy::Kept::Mode::kDefault
                                                             : FileCopy::Kept::Mode::kUmask;
    kept.owner = keep.ownership;
    kept.times = keep.timestamps;
    kept.acls = keep.acls;
    kept.attributes = keep.xattr;
    kept.required = keep.required;
    kept.ownerRequired = keep.required && ::geteuid() == 0;  // others may not give files away
    if (kept.mode == FileCopy::Kept::Mode::kUmask || kept.mode == FileCopy::Kept::Mode::kDefault) {
      kept.umask = Posix::ProcessUmask();
    }
    return kept;
  }
  // Whether a directory that was there before takes the source's metadata: asked, and more than
  // the permission bits kept.
  static bool TakesMetadata(const CopyTreeOptions& options, const CopyTreeKeep& keep) {
    return options.existingDirectories == CopyTreeExistingDirectories::kTakeSource &&
           (keep.mode == CopyTreeMode::kAll || keep.ownership || keep.timestamps || keep.acls ||
            keep.xattr);
  }
  bool Ended() const {
    return stopped_ || (failed_ && options_.failures == CopyTreeFailures::kStop);
  }
  bool AskStop() {
    if (queue_) {
      queue_->FinishReady();  // the progress of the files in flight first, and what is done
    }
    stopped_ = stopped_ || relay_.Stopped() || (queue_ && queue_->Stopped()) || sink_.Stop();
    if (stopped_ && queue_) {
      queue_->Cancel();  // the files in flight end at their next piece
    }
    return stopped_;
  }

  void Fail(const std::string& path, std::error_code error, Where where = Where::kEntry) {
    failed_ = true;
    sink_.Failed(item_, path, error, where);
    if (queue_ && options_.failures == CopyTreeFailures::kStop) {
      queue_->Cancel();
    }
  }
  // An entry's failure; ECANCELED from a stop request is the stop, not a failure.
  void FailEntry(const std::string& path, std::error_code error) {
    if (error == std::errc::operation_canceled && relay_.Stopped()) {
      stopped_ = true;
      return;
    }
    Fail(path, error);
  }

  // Reports the kinds of metadata noted since the last call, each once per run, at `path`.
  void ReportNotHeld(const std::string& path) {
    const std::pair<int FileCopy::NotHeld::*, CopyTreeNotHeld> kinds[] = {
        {&FileCopy::NotHeld::owner, CopyTreeNotHeld::kOwner},
        {&FileCopy::NotHeld::mode, CopyTreeNotHeld::kMode},
        {&FileCopy::NotHeld::times, CopyTreeNotHeld::kTimes},
        {&FileCopy::NotHeld::attributes, CopyTreeNotHeld::kAttributes},
        {&FileCopy::NotHeld::acls, CopyTreeNotHeld::kAcls},
    };
    for (const auto& [field, kind] : kinds) {
      if (const int error = std::exchange(notHeld_.*field, 0); error != 0) {
        NotHeld(kind, path, error);
      }
    }
  }
  void NotHeld(CopyTreeNotHeld kind, const std::string& path, int error) {
    const unsigned bit = 1U << static_cast<unsigned>(kind);
    if ((reported_ & bit) == 0) {
      reported_ |= bit;
      sink_.NotHeld(kind, item_, path, System(error));
    }
  }

  static bool IsLevelFailure(const TreeEvent& event) {
    const Posix::TreeFailure failure = event.Failure();
    return failure == Posix::TreeFailure::List || failure == Posix::TreeFailure::ReopenFailed ||
           failure == Posix::TreeFailure::IdentityChanged ||
           failure == Posix::TreeFailure::MirrorReopenFailed ||
           failure == Posix::TreeFailure::MirrorIdentityChanged;
  }

  // --- One item -------------------------------------------------------------------------------

  // The source (as the walk reads it) and the destination's directory and name of an item; false
  // when either cannot be had (the item then fails on its own).
  bool KeyOf(const ioPath& source, const ioPath& destination, ItemKey* key) const {
    CP::FileStatus status;
    CP::FileStatus parent;
    const std::string parentText = destination.parent_path().utf8string();
    if (CP::Status(source.utf8string(), FollowNamed(), &status) != 0 ||
        CP::Status(parentText.empty() ? "." : parentText, true, &parent) != 0) {
      return false;
    }
    key->source = IdentityOf(status);
    key->destinationParent = IdentityOf(parent);
    key->leaf = destination.filename().utf8string();
    return true;
  }

  void CopyItem(const ioPath& source, const ioPath& destination) {
    const std::string sourceText = source.utf8string();
    top_.source = sourceText;
    CP::FileStatus status;
    if (const int error = CP::Status(sourceText, FollowNamed(), &status); error != 0) {
      Fail("", System(error));
      return;
    }
    // The destination's directory, as the caller names it (links followed).
    std::string parentText = destination.parent_path().utf8string();
    if (parentText.empty()) {
      parentText = ".";
    }
    top_.leaf = destination.filename().utf8string();
    int error = Directory::Open(parentText, &top_.parentDir);
    struct stat parentStatus {};
    if (error == 0) {
      error = top_.parentDir.Status(&parentStatus);
    }
    if (error != 0) {
      Fail("", System(error));
      return;
    }
    top_.parent.target.id = IdentityOf(parentStatus);
    top_.parent.target.madeByCall = placement_.MadeEarlier(top_.parent.target.id);
    Posix::TreeWalkOptions walkOptions;
    // A file item named through a link is its one entry: read through it when named links are.
    walkOptions.links = Follow() || (FollowNamed() && !CP::IsDirectory(status))
                            ? Posix::LinkPolicy::Logical
                            : Posix::LinkPolicy::Physical;
    walkOptions.failures = Posix::FailurePolicy::GoOn;  // the copy decides when to stop
    Posix::TreeWalker walker(walkOptions);
    Posix::WalkResult result;
    winding_ = false;
    if (CP::IsDirectory(status)) {
      top_.isDirectory = true;
      Directory sourceDir;
      if (!PrepareDirectoryItem(sourceText, status, destination.utf8string(), &walker,
                                &sourceDir)) {
        return;
      }
      result = walker.Walk(sourceDir, *this);
      if (!top_.entered && top_.level.target.made) {
        top_.dir = Directory();
        Placement::Abandon(top_.parentDir, top_.level.target);  // never filled
      }
    } else {
      // A file, a link or a special file: one event of the walk, named in its own directory.
      if (!Posix::IsSingleName(top_.leaf)) {
        Fail("", System(EINVAL));  // a file cannot go to '/', '.' or '..'
        return;
      }
      std::string sourceParent = source.parent_path().utf8string();
      Directory sourceDir;
      if ((error = Directory::Open(sourceParent.empty() ? "." : sourceParent, &sourceDir)) != 0) {
        Fail("", System(error));
        return;
      }
      top_.text = parentText;
      top_.id = top_.parent.target.id;
      result = walker.WalkEntry(sourceDir, source.filename().utf8string(), *this);
    }
    if (result.end == Posix::WalkEnd::StoppedAtFailure && result.firstError == ENOMEM) {
      throw std::bad_alloc();
    }
  }

  // The destination of a directory item, made or entered, and the walk's extra cycle
  // identities; false when the item failed.
  bool PrepareDirectoryItem(const std::string& sourceText, const CP::FileStatus& status,
                            const std::string& destinationText, Posix::TreeWalker* walker,
                            Directory* source) {
    // The destination must not be the source or lie inside it: its real ancestors (and itself
    // when it exists) are never entered as a source.
    CP::FileStatus there;
    const bool exists = CP::Status(destinationText, true, &there) == 0;
    std::string existing =
        exists ? destinationText : ioPath(destinationText).parent_path().utf8string();
    std::error_code error;
    std::filesystem::path real =
        std::filesystem::canonical(existing.empty() ? "." : existing, error);
    if (error) {
      Fail("", System(error.value()));
      return false;
    }
    const FileIdentity sourceId = IdentityOf(status);
    for (;; real = real.parent_path()) {
      CP::FileStatus holder;
      if (CP::Status(real.string(), true, &holder) == 0) {
        if (IdentityOf(holder) == sourceId) {
          Fail("", System(EINVAL));  // into itself: nothing is made
          return false;
        }
        if (!walker->AddCycleIdentity(IdentityOf(holder))) {
          throw std::bad_alloc();
        }
      }
      if (!real.has_relative_path()) {
        break;
      }
    }
    struct stat opened {};
    int openError = Directory::Open(sourceText, source);
    if (openError == 0 && (openError = source->Status(&opened)) == 0 &&
        IdentityOf(opened) != sourceId) {
      openError = ENOENT;  // replaced between the look and the open
    }
    if (openError != 0) {
      Fail("", System(openError), Where::kSourceTop);
      return false;
    }
    top_.level.source = opened;
    top_.sourceDevice = opened.st_dev;
    TargetDirectory& target = top_.level.target;
    if (exists && CP::IsDirectory(there)) {
      // Filled as it is: the caller's own name, a link followed, but never one this call made
      // (itself remembered, or in a directory this call made).
      CP::FileStatus named;
      if (CP::Status(destinationText, false, &named) == 0 && (named.mode & S_IFMT) == S_IFLNK &&
          (top_.parent.target.madeByCall || placement_.MadeEarlier(IdentityOf(named)))) {
        Fail("", make_error_code(CopyErrc::kMadeByThisCall));
        return false;
      }
      struct stat targetStatus {};
      if ((openError = Directory::Open(destinationText, &top_.dir)) != 0 ||
          (openError = top_.dir.Status(&targetStatus)) != 0) {
        Fail("", System(openError));
        return false;
      }
      target.id = IdentityOf(targetStatus);
      target.madeByCall = placement_.MadeEarlier(target.id);
      target.takesMetadata = TakesMetadata(options_, keep_);
    } else {
      if (!Posix::IsSingleName(top_.leaf)) {
        Fail("", System(exists ? EEXIST : EINVAL));
        return false;
      }
      if (const std::error_code made = placement_.MakeDirectory(top_.parent.target, top_.parentDir,
                                                                top_.leaf, &target, &top_.dir)) {
        Fail("", made);
        return false;
      }
    }
    (void)top_.dir.Duplicate(&top_.forLinks);  // none: hard links are copied
    top_.text = destinationText;
    top_.id = target.id;
    if (!walker->AddCycleIdentity(target.id)) {  // never read as a source: the copy's top
      throw std::bad_alloc();
    }
    return true;
  }

  // The root's DirectoryBefore: the destination becomes the root level's mirror and state.
  TreeAnswer EnterRoot(TreeEvent& event) {
    const std::string& inParent = top_.level.target.NameNow();
    Level* level = event.MakeState<Level>(std::move(top_.level));
    top_.entered = true;
    if (const int error = event.HoldMirror(std::move(top_.dir), inParent); error != 0) {
      Fail("", System(error));
      Placement::Abandon(top_.parentDir, level->target);
      winding_ = true;
      return TreeAnswer::Skip;
    }
    return TreeAnswer::Continue;
  }

  // --- Entries ----------------------------------------------------------------------------------

  // An entry of a level (or a file item's own entry), to go at `name` of `target` (open as `dir`).
  TreeAnswer OnEntry(TreeEvent& event, TargetDirectory& target, const Directory& dir,
                     const std::string& name) {
    switch (event.Kind()) {
      case TreeEventKind::File:
        if (MakesLinks()) {
          MakeLinkInstead(event, target, dir, name);
        } else if (Level* level = event.Depth() > 0 ? event.ParentState<Level>() : nullptr;
                   queue_ && level != nullptr && target.fresh) {
          SubmitFile(event, *level, dir);
        } else {
          CopyFile(event, target, dir, name);
        }
        break;
      case TreeEventKind::Link:
        if (FollowAt(event.Depth())) {
          FailEntry(event.PathForMessages(), System(ENOENT));  // dangling: nothing to read
        } else if (MakesLinks()) {
          MakeLinkInstead(event, target, dir, name);
        } else {
          CopyNode(event, target, dir, name, CopyMetadata::Kind::kLink);
        }
        break;
      case TreeEventKind::Special:
        if (options_.specials == CopyTreeSpecials::kFail) {
          FailEntry(event.PathForMessages(), System(EINVAL));  // never opened, never waited on
        } else if (MakesLinks()) {
          MakeLinkInstead(event, target, dir, name);
        } else {
          CopyNode(event, target, dir, name, CopyMetadata::Kind::kSpecial);
        }
        break;
      case TreeEventKind::Cycle:
        FailEntry(event.PathForMessages(), make_error_code(CopyErrc::kLeadsBack));
        break;
      case TreeEventKind::DirectoryBefore:
        return EnterDirectory(event, target, dir);
      case TreeEventKind::Failed:
        OnFailed(event, target, dir);
        break;
      default:
        break;
    }
    return TreeAnswer::Continue;
  }

  void CopyFile(TreeEvent& event, TargetDirectory& target, const Directory& dir,
                const std::string& name) {
    const std::string path = event.PathForMessages();
    int in = -1;
    const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
    const Directory& sourceDir = event.Parent();
    int error = FollowAt(event.Depth()) ? sourceDir.OpenFileFollowing(event.Name(), flags, &in)
                                        : sourceDir.OpenFile(event.Name(), flags, 0, &in);
    if (error != 0) {
      FailEntry(path, System(error));
      return;
    }
    Posix::Descriptor source(in);
    struct stat status {};
    if ((error = CP::StatusOfOpen(in, &status)) != 0) {
      FailEntry(path, System(error));
      return;
    }
    if (!S_ISREG(status.st_mode)) {
      FailEntry(path, System(S_ISDIR(status.st_mode) ? EISDIR : EINVAL));  // replaced since listed
      return;
    }
    const SourceEntry entry{&sourceDir, &event.Name(), IdentityOf(status), false};
    if (!target.fresh) {
      // What is there decides before any data is copied (and is looked at again to publish).
      bool taken = false;
      struct stat there {};
      if (const std::error_code refused =
              placement_.Examine(target, dir, name, false, &entry, &taken, &there)) {
        Fail(path, refused);
        return;
      }
    }
    // Followed links make one file of a file and every link to it: each file is remembered.
    const bool linked = keep_.links && (status.st_nlink > 1 || Follow());
    if (linked && LinkToEarlierCopy(event, status, entry, target, dir, name)) {
      return;
    }
    relay_.Reset();
    fileOptions_.targetDevice = static_cast<dev_t>(target.id.device);
    FileCopy::StagedCopy staged;
    FileIdentity made;
    std::error_code failure = CopyFileStep(std::move(source), status, dir, name, target.fresh,
                                           fileOptions_, &staged, linked ? &made : nullptr);
    if (!failure && !target.fresh) {
      failure = placement_.PublishStaged(&staged, target, dir, name, &entry);
      if (!failure && !target.published.empty() && target.published.back().name == name) {
        made = target.published.back().id;
      }
    }
    if (failure) {
      FailEntry(path, failure);
      return;
    }
    if (linked) {
      Remember(event, status, made, target, name);
    }
    ReportNotHeld(path);
  }

  bool MakesLinks() const {
    return options_.files == CopyTreeFiles::kHardLink ||
           options_.files == CopyTreeFiles::kSymbolicLink;
  }

  // True when `target` is the process's current directory (by device and inode).
  bool IsCurrentDirectory(const TargetDirectory& target) const {
    CP::FileStatus current;
    return CP::Status(".", true, &current) == 0 && IdentityOf(current) == target.id;
  }

  // A file, link or special file made a hard link of its source entry, or a symbolic link to it,
  // at `name` (CopyTreeFiles::kHardLink, kSymbolicLink), with no data moved: its bytes count as
  // passed.
  void MakeLinkInstead(TreeEvent& event, TargetDirectory& target, const Directory& dir,
                       const std::string& name) {
    const std::string path = event.PathForMessages();
    int error = 0;
    const struct stat* status = event.Status(&error);
    if (status == nullptr) {
      FailEntry(path, System(error));
      return;
    }
    const struct stat source = *status;
    const Directory& sourceDir = event.Parent();
    WaitForFoldingNames(event);
    std::error_code failure;
    if (options_.files == CopyTreeFiles::kHardLink) {
      // What the walk read through (a followed link) is linked, not the link.
      const bool following = FollowAt(event.Depth()) && !S_ISLNK(source.st_mode);
      const SourceEntry entry{&sourceDir, &event.Name(), IdentityOf(source), false};
      failure = placement_.Link(sourceDir, event.Name(), target, dir, name, &entry, following);
      if (failure && failure.category() == std::system_category()) {
        failure = Placement::NameError(failure.value());
      }
    } else {
      // The entry's path as the item names it; cp's rule: a relative one only in the current
      // directory, where it still leads to the source.
      std::string text = top_.source;
      if (!path.empty()) {
        text += (text.empty() || text.back() == '/' ? "" : "/") + path;
      }
      if (text.empty() || (text.front() != '/' && !IsCurrentDirectory(target))) {
        FailEntry(path, System(EINVAL));
        return;
      }
      const CP::FileStatus from = CP::StatusFrom(source);
      CopyMetadata::Request request;
      request.kind = CopyMetadata::Kind::kLink;
      request.keep.times = kept_.times;  // the link is the caller's, with the source's times
      request.keep.required = kept_.required;
      request.source = &from;
      request.notHeld = &notHeld_;
      request.leaveLinkOwnerAndTimes =
          request.keep.times && facts_.TraitsOf(static_cast<dev_t>(target.id.device), dir.Get())
                                    .linkMetadataReachesTarget;
      const SourceEntry entry{&sourceDir, &event.Name(), IdentityOf(source), true};
      failure = placement_.PlaceNode(
          target, dir, name, &entry,
          [&](const Directory& at, const std::string& entryName) {
            return CP::MakeLinkAt(text, at.Get(), entryName);
          },
          [&](const Directory& at, const std::string& entryName) {
            return CopyMetadata::Copy(CopyMetadata::Entry(),
                                      CopyMetadata::Entry::Named(at.Get(), entryName), request);
          });
    }
    if (failure) {
      FailEntry(path, failure);
      return;
    }
    if (S_ISREG(source.st_mode)) {
      sink_.Progress(source.st_size);
    }
    ReportNotHeld(path);
  }

  // A link or a special file: made anew at `name`, with its metadata from the source entry.
  void CopyNode(TreeEvent& event, TargetDirectory& target, const Directory& dir,
                const std::string& name, CopyMetadata::Kind kind) {
    const std::string path = event.PathForMessages();
    // The status before the text: reading a link moves its access time, which the copy keeps.
    int error = 0;
    const struct stat* status = event.Status(&error);
    if (status == nullptr) {
      FailEntry(path, System(error));
      return;
    }
    const bool isLink = kind == CopyMetadata::Kind::kLink;
    if (isLink != S_ISLNK(status->st_mode) || S_ISDIR(status->st_mode) ||
        S_ISREG(status->st_mode)) {
      FailEntry(path, System(EAGAIN));  // changed kind since it was listed
      return;
    }
    const Directory& sourceDir = event.Parent();
    std::string text;
    if (isLink && (error = CP::ReadLinkAt(sourceDir.Get(), event.Name(), &text)) != 0) {
      FailEntry(path, System(error));
      return;
    }
    const CP::FileStatus from = CP::StatusFrom(*status);
    WaitForFoldingNames(event);
    CopyMetadata::Request request;
    request.kind = kind;
    request.keep = kept_;
    request.source = &from;
    request.notHeld = &notHeld_;
    // Where the volume would set a link's owner and times on what it points to (sshfs), they
    // are left alone and said as not held.
    request.leaveLinkOwnerAndTimes =
        isLink && (request.keep.owner || request.keep.times) &&
        facts_.TraitsOf(static_cast<dev_t>(target.id.device), dir.Get()).linkMetadataReachesTarget;
    const SourceEntry entry{&sourceDir, &event.Name(), IdentityOf(*status), isLink};
    const std::error_code failure = placement_.PlaceNode(
        target, dir, name, &entry,
        [&](const Directory& at, const std::string& entryName) {
          return isLink ? CP::MakeLinkAt(text, at.Get(), entryName)
                        : CP::MakeSpecialAt(at.Get(), entryName, (from.mode & S_IFMT) | 0600,
                                            status->st_rdev);
        },
        [&](const Directory& at, const std::string& entryName) {
          return CopyMetadata::Copy(CopyMetadata::Entry::Named(sourceDir.Get(), event.Name()),
                                    CopyMetadata::Entry::Named(at.Get(), entryName), request);
        });
    if (failure) {
      FailEntry(path, failure);
      return;
    }
    ReportNotHeld(path);
  }

  // --- Hard links -----------------------------------------------------------------------------

  void Remember(const TreeEvent& event, const struct stat& source, const FileIdentity& copy,
                const TargetDirectory& target, const std::string& name) {
    LinkedCopy entry;
    entry.copy = copy;
    entry.directory = target.id;
    entry.item = item_;
    entry.top = top_.text;
    entry.topId = top_.id;
    for (int depth = 1; depth < event.Depth(); ++depth) {
      const Level* level = event.StateAt<Level>(depth);
      if (level == nullptr) {
        return;
      }
      entry.path.push_back(level->target.at);
      entry.hidden.push_back(level->target.hidden);
    }
    entry.path.push_back(name);
    entry.namesLeft = Follow() ? 0 : source.st_nlink - 1;
    entry.size = source.st_size;
    links_[IdentityOf(source)] = std::move(entry);
  }

  // True when `first`, found at the name of an earlier copy in `directory`, is that copy: by
  // identity; where the volume's numbers name names (sshfs), a regular file of the copy's size.
  bool IsEarlierCopy(const Directory& directory, const struct stat& first,
                     const LinkedCopy& entry) {
    if (IdentityOf(first) == entry.copy) {
      return true;
    }
    return S_ISREG(first.st_mode) && first.st_size == entry.size &&
           facts_.TraitsOf(first.st_dev, directory.Get()).namesNumbered;
  }

  // Makes `name` a hard link of the copy of an earlier name of the same source file, when there
  // is one: true when done (or failed and reported), false to copy the file.
  bool LinkToEarlierCopy(const TreeEvent& event, const struct stat& source,
                         const SourceEntry& sourceEntry, TargetDirectory& target,
                         const Directory& dir, const std::string& name) {
    const auto found = links_.find(IdentityOf(source));
    if (found == links_.end()) {
      return false;
    }
    LinkedCopy& entry = found->second;
    const Directory* directory = &dir;
    Directory opened;
    if (entry.directory != target.id &&
        (directory = OpenCopyDirectory(entry, &opened)) == nullptr) {
      return false;  // moved meanwhile: copied again
    }
    const std::string& leaf = entry.path.back();
    struct stat first {};
    if (directory->StatusOf(leaf, &first) != 0 || !IsEarlierCopy(*directory, first, entry)) {
      return false;  // replaced meanwhile: copied again
    }
    const std::error_code failure =
        placement_.Link(*directory, leaf, target, dir, name, &sourceEntry);
    if (failure && failure.category() == std::system_category()) {
      const int error = failure.value();
      if (error == EPERM || error == EMLINK || error == EXDEV || NotSupported(error)) {
        NotHeld(CopyTreeNotHeld::kHardLinks, event.PathForMessages(), error);
        links_.erase(found);  // the volume has none: every name gets its own copy
        return false;
      }
    }
    if (failure) {
      Fail(event.PathForMessages(), failure.category() == std::system_category()
                                        ? Placement::NameError(failure.value())
                                        : failure);
      return true;
    }
    sink_.Progress(source.st_size);
    if (entry.namesLeft != 0 && --entry.namesLeft == 0) {
      links_.erase(found);  // every name met: no more memory for it
    }
    return true;
  }

  // --- Files on the executor's workers --------------------------------------------------------
  //
  // The walk hands the files of each fresh level out in jobs of up to kFilesPerJob, so that the
  // workers copy in several directories at once (creates in one directory wait for each other);
  // files of directories that were there before are copied here, as without an executor. A
  // directory that the walk leaves while work of it is outstanding is finished (metadata,
  // publishing) once the last of it is done: its LevelWork counts what is outstanding, a pending
  // directory counting in its parent's. Leaving a directory that was there before, a level the
  // walk loses, and too many pending directories wait for everything in flight.

  static constexpr std::size_t kFilesPerJob = 128;

  // The LevelWork of the level at `depth` on the event's path, made with those above it.
  LevelWork& WorkOf(const TreeEvent& event, int depth) {
    int first = depth;
    while (first > 0 && event.StateAt<Level>(first) != nullptr &&
           !event.StateAt<Level>(first)->work) {
      --first;
    }
    for (int at = std::max(first, 0); at <= depth; ++at) {
      Level* level = event.StateAt<Level>(at);
      if (!level->work) {
        auto work = std::make_shared<LevelWork>();
        if (at > 0) {
          work->name = level->target.at;
          work->hidden = level->target.hidden;
          work->parent = event.StateAt<Level>(at - 1)->work;
        }
        level->work = std::move(work);
      }
    }
    return *event.StateAt<Level>(depth)->work;
  }

  // Hands the file of `event` (an entry of `level`, a fresh level open as `dir`) to the job being
  // filled for that level, which goes to a worker when full or when the walk moves on.
  void SubmitFile(TreeEvent& event, Level& level, const Directory& dir) {
    if (!level.handles) {
      auto handles = std::make_shared<LevelHandles>();
      if (event.Parent().Duplicate(&handles->source) != 0 || dir.Duplicate(&handles->target) != 0) {
        CopyFile(event, level.target, dir, event.Name());  // no descriptor to spare: here
        return;
      }
      handles->targetId = level.target.id;
      level.handles = std::move(handles);
    }
    LevelWork& work = WorkOf(event, event.Depth() - 1);
    WaitForFoldingNames(work, event.Name());
    if (open_ && &open_->Level() != level.handles.get()) {
      SubmitOpen();
    }
    if (!open_) {
      TreeFileJob::Settings settings;
      settings.follow = Follow();
      settings.keepHardLinks = keep_.links;
      settings.everyFile = Follow();  // followed links make one file of a file and its links
      settings.metadata = fileOptions_.metadata;
      settings.file = fileOptions_;
      std::shared_ptr<LevelWork> shared = level.work;
      open_ = std::make_unique<TreeFileJob>(
          level.handles, settings, facts_,
          [this, shared](TreeFileJob& done) { FinishJob(done, shared); });
      openWork_ = std::move(shared);
    }
    open_->Add(event.Name());
    work.inFlight.insert(FoldKey(event.Name()));
    if (open_->Size() >= kFilesPerJob) {
      SubmitOpen();
    }
  }

  // The job being filled goes to a worker.
  void SubmitOpen() {
    if (!open_) {
      return;
    }
    std::unique_ptr<TreeFileJob> job = std::move(open_);
    const std::shared_ptr<LevelWork> work = std::move(openWork_);
    ++work->outstanding;
    queue_->Submit(std::move(job));
  }

  // How many directories may wait for their files at once: four per job in flight, fewer where
  // the descriptor limit leaves no room for their three descriptors each beside what the jobs
  // (two while working, two shared per directory) and the walk hold.
  static std::size_t PendingLimit(std::size_t jobs) {
    std::size_t limit = 4 * jobs;
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
      const auto soft = static_cast<std::size_t>(descriptors.rlim_cur);
      const std::size_t used = 4 * jobs + 64;
      limit = std::min(limit, soft > used ? (soft - used) / 3 : 0);
    }
    return std::max<std::size_t>(limit, 1);
  }

  // Every job done and finished, and with them every pending directory.
  void FinishEverything() {
    if (queue_) {
      SubmitOpen();
      queue_->FinishAll();
    }
  }

  // What the files in flight need before `event`.
  void BeforeEvent(const TreeEvent& event) {
    const TreeEventKind kind = event.Kind();
    if (kind == TreeEventKind::File || kind == TreeEventKind::Link ||
        kind == TreeEventKind::Special || kind == TreeEventKind::Cycle) {
      return;  // an entry of the level whose job is being filled
    }
    SubmitOpen();
    if (kind == TreeEventKind::DirectoryAfter) {
      // A pending directory publishes itself into its parent's state, which must still be there:
      // a directory that was there before is left only when nothing is pending.
      const Level* level = event.State<Level>();
      if ((level != nullptr && !level->target.fresh) || pendingDirectories_ >= pendingLimit_) {
        FinishEverything();
      }
    } else if (kind == TreeEventKind::Failed && (event.Depth() == 0 || IsLevelFailure(event))) {
      FinishEverything();  // a level the walk loses, with its state
    } else if (kind == TreeEventKind::DirectoryBefore && event.Depth() > 0) {
      if (Level* parent = event.ParentState<Level>(); parent != nullptr) {
        parent->handles.reset();  // its jobs keep their own; the walk goes below it
      }
    }
  }

  // A volume that folds names makes the first of two names that fold together and refuses the
  // second: in a fresh level, an entry whose name may fold onto a file in flight waits for it,
  // so the first in the listing is the one kept. ASCII names are compared folded; a name with
  // other bytes (which a volume may fold by rules of its own) waits for everything in flight,
  // and everything waits for it.
  static std::string FoldKey(const std::string& name) {
    std::string key = name;
    for (char& c : key) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80) {
        return {};  // "": not ASCII
      }
      c = static_cast<char>(std::tolower(byte));
    }
    return key;
  }
  void WaitForFoldingNames(const LevelWork& work, const std::string& name) {
    const std::string key = FoldKey(name);
    if (!work.inFlight.empty() &&
        (key.empty() || work.inFlight.count(key) != 0 || work.inFlight.count("") != 0)) {
      FinishEverything();
    }
  }
  // The same for an entry of the event's level made on this thread.
  void WaitForFoldingNames(const TreeEvent& event) {
    const Level* level = event.Depth() > 0 ? event.ParentState<Level>() : nullptr;
    if (queue_ && level != nullptr && level->work) {
      WaitForFoldingNames(*level->work, event.Name());
    }
  }

  // On this thread, in the order the jobs went out: what became of `job`'s files, told and
  // recorded as CopyFile does; then its level's count, which may finish pending directories.
  void FinishJob(TreeFileJob& job, const std::shared_ptr<LevelWork>& work) {
    LearnFrom(job);
    for (TreeFileJob::File& file : job.Files()) {
      const auto found = work->inFlight.find(FoldKey(file.name));
      if (found != work->inFlight.end()) {
        work->inFlight.erase(found);
      }
      if (failed_ && options_.failures == CopyTreeFailures::kStop) {
        continue;  // in flight when the run ended on a failure: whole where done, not told
      }
      FinishFile(job, file, *work);
    }
    --work->outstanding;
    if (work->pending && work->outstanding == 0) {
      FinishPending(work);
    }
  }

  void FinishFile(TreeFileJob& job, TreeFileJob::File& file, const LevelWork& work) {
    if (file.error) {
      if (file.error == std::errc::operation_canceled && queue_->StopAsked()) {
        stopped_ = stopped_ || queue_->Stopped();  // a stop, or the end of a run that failed
        return;
      }
      Fail(work.PathOf(file.name), file.error);
      return;
    }
    if (file.linked) {
      LinkOrRemember(job, file, work);
    }
    if (notHeld_.owner != 0 || notHeld_.mode != 0 || notHeld_.times != 0 ||
        notHeld_.attributes != 0 || notHeld_.acls != 0) {
      ReportNotHeld(work.PathOf(file.name));
    }
  }

  // A file with several names (or any file, links followed) that a worker copied: the first
  // name met is remembered; a later one becomes a hard link of that copy in place of its own.
  void LinkOrRemember(TreeFileJob& job, TreeFileJob::File& file, const LevelWork& work) {
    const auto found = links_.find(IdentityOf(file.status));
    const Directory& target = job.Level().target;
    if (found != links_.end()) {
      LinkedCopy& entry = found->second;
      Directory opened;
      const Directory* directory =
          entry.directory == job.Level().targetId ? &target : OpenCopyDirectory(entry, &opened);
      struct stat first {};
      if (directory != nullptr && directory->StatusOf(entry.path.back(), &first) == 0 &&
          IdentityOf(first) == entry.copy) {
        const std::string hidden = TreePlacement::HiddenName();
        int error = directory->LinkTo(entry.path.back(), target, hidden);
        if (error == 0 && (error = target.RenameTo(hidden, target, file.name)) != 0) {
          (void)target.RemoveFile(hidden);
        }
        if (error == EPERM || error == EMLINK || error == EXDEV || NotSupported(error)) {
          NotHeld(CopyTreeNotHeld::kHardLinks, work.PathOf(file.name), error);
          links_.erase(found);  // the volume has none: the copy made stays a file of its own
          return;
        }
        if (error != 0) {
          (void)target.RemoveFile(file.name);  // made by this call in a fresh directory
          Fail(work.PathOf(file.name), Placement::NameError(error));
          return;
        }
        if (entry.namesLeft != 0 && --entry.namesLeft == 0) {
          links_.erase(found);  // every name met: no more memory for it
        }
        return;
      }
      // The earlier copy moved meanwhile: this one is remembered instead.
    }
    LinkedCopy entry;
    entry.copy = file.made;
    entry.directory = job.Level().targetId;
    entry.item = item_;
    entry.top = top_.text;
    entry.topId = top_.id;
    work.Names(&entry.path, &entry.hidden);
    entry.path.push_back(file.name);
    entry.namesLeft = Follow() ? 0 : file.status.st_nlink - 1;
    links_[IdentityOf(file.status)] = std::move(entry);
  }

  // What the job learned of the volumes and of what they cannot hold, into the run's own.
  void LearnFrom(TreeFileJob& job) {
    const FileCopy::NotHeld& held = job.NotHeld();
    for (const auto field :
         {&FileCopy::NotHeld::owner, &FileCopy::NotHeld::mode, &FileCopy::NotHeld::times,
          &FileCopy::NotHeld::attributes, &FileCopy::NotHeld::acls}) {
      if (notHeld_.*field == 0) {
        notHeld_.*field = held.*field;
      }
    }
    const auto target = static_cast<dev_t>(job.Level().targetId.device);
    try {
      for (const TreeFileJob::File& file : job.Files()) {
        const dev_t source = file.status.st_dev;
        if (job.Facts().Refused(source, target) && !facts_.Refused(source, target)) {
          facts_.Remember(source, target);
        }
      }
      for (const FileCopy::VolumeFacts::Lack lack :
           {FileCopy::VolumeFacts::kNoAnonymousFiles, FileCopy::VolumeFacts::kNoNoReplaceRename,
            FileCopy::VolumeFacts::kNoHardLinks}) {
        if (job.Facts().Lacks(target, lack) && !facts_.Lacks(target, lack)) {
          facts_.Learn(target, lack);
        }
      }
    } catch (const std::bad_alloc&) {  // the fact is merely not remembered
    }
  }

  // The walk leaves `level` (the event's, in `parent`, open as `parentDir`) while work of it is
  // outstanding: it waits, with its state and descriptors of its own. False when a descriptor
  // cannot be had.
  bool Defer(const TreeEvent& event, Level* level, Level* parent, const Directory& parentDir) {
    auto pending = std::make_unique<PendingDirectory>();
    const bool hidden = !level->target.hidden.empty();
    if (event.Mirror().Duplicate(&pending->dir) != 0 ||
        (event.Self().IsOpen() && event.Self().Duplicate(&pending->source) != 0) ||
        (hidden && parentDir.Duplicate(&pending->parentDir) != 0)) {
      return false;
    }
    const std::shared_ptr<LevelWork> work = std::move(level->work);
    pending->level = std::move(*level);
    pending->level.handles.reset();
    pending->parentTarget = &parent->target;
    pending->path = event.PathForMessages();
    if (work->parent) {
      ++work->parent->outstanding;
    }
    work->pending = std::move(pending);
    ++pendingDirectories_;
    return true;
  }

  // The last work of a pending directory is done: it is finished, and its parent's count goes
  // down (which may finish that one too).
  void FinishPending(const std::shared_ptr<LevelWork>& work) {
    const std::unique_ptr<PendingDirectory> pending = std::move(work->pending);
    --pendingDirectories_;
    Finish(pending->path, pending->level, pending->source, pending->dir, *pending->parentTarget,
           pending->parentDir);
    if (const std::shared_ptr<LevelWork> parent = work->parent; parent) {
      --parent->outstanding;
      if (parent->pending && parent->outstanding == 0) {
        FinishPending(parent);
      }
    }
  }

  // The directory that holds the copy of `entry`, opened from its item's top one name at a time,
  // never following: another item's top as the caller named it (checked by identity); each
  // directory under the hidden name it was filled under, until it is published, then at its
  // name. Null when a step fails (moved meanwhile).
  const Directory* OpenCopyDirectory(const LinkedCopy& entry, Directory* opened) const {
    struct stat topStatus {};
    if (entry.item == item_
            ? top_.forLinks.Duplicate(opened) != 0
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

  // --- Directories ----------------------------------------------------------------------------

  TreeAnswer EnterDirectory(TreeEvent& event, TargetDirectory& parent, const Directory& parentDir) {
    const std::string path = event.PathForMessages();
    const struct stat* status = event.Status();
    if (status == nullptr) {
      FailEntry(path, System(EBADF));
      return TreeAnswer::Skip;
    }
    const FileIdentity id = IdentityOf(*status);
    for (int depth = 0; depth < event.Depth(); ++depth) {
      const Level* level = event.StateAt<Level>(depth);
      if (level != nullptr && level->target.id == id) {
        FailEntry(path, make_error_code(CopyErrc::kLeadsBack));  // into the copy being made
        return TreeAnswer::Skip;
      }
    }
    Level made;
    made.source = *status;
    Directory dir;
    WaitForFoldingNames(event);
    if (const std::error_code failure =
            placement_.MakeDirectory(parent, parentDir, event.Name(), &made.target, &dir)) {
      Fail(path, failure);
      return TreeAnswer::Skip;
    }
    if (queue_ && !made.target.hidden.empty()) {
      // Its publishing may wait for its files: until then its placeholder is what a name that
      // folds onto its own finds there, and it is this call's.
      placement_.Published(parent, parentDir, event.Name());
    }
    if (options_.oneFileSystem && status->st_dev != top_.sourceDevice) {
      // Another file system: the directory is made, with its metadata, and not entered.
      Finish(path, made, event.Self(), dir, parent, parentDir);
      return TreeAnswer::Skip;
    }
    const std::string inParent = made.target.NameNow();
    Level* level = event.MakeState<Level>(std::move(made));
    if (const int error = event.HoldMirror(std::move(dir), inParent); error != 0) {
      FailEntry(path, System(error));
      Placement::Abandon(parentDir, level->target);
      return TreeAnswer::Skip;
    }
    return TreeAnswer::Continue;
  }

  void OnFailed(TreeEvent& event, TargetDirectory& parent, const Directory& parentDir) {
    const std::string path = event.PathForMessages();
    const struct stat* status = event.Status();
    if (event.Failure() == Posix::TreeFailure::Open && status != nullptr &&
        S_ISDIR(status->st_mode)) {
      // A directory that cannot be read is still made (nothing is undone), with the metadata of
      // its source where that is known.
      Level made;
      made.source = *status;
      Directory dir;
      WaitForFoldingNames(event);
      if (!placement_.MakeDirectory(parent, parentDir, event.Name(), &made.target, &dir)) {
        Finish(path, made, Directory(), dir, parent, parentDir);
      }
    }
    FailEntry(path, System(event.Error()));
  }

  // After the content of a level: its metadata (when it takes any), then its publishing at its
  // name (when it was filled under a hidden name).
  void FinishDirectory(TreeEvent& event) {
    Level* level = event.State<Level>();
    if (level == nullptr) {
      return;
    }
    const bool root = event.Depth() == 0;
    Level* parent = root ? &top_.parent : event.ParentState<Level>();
    if (parent == nullptr) {
      return;
    }
    const Directory& parentDir = root ? top_.parentDir : event.MirrorParent();
    if (queue_ && level->work && level->work->outstanding > 0 && level->target.fresh) {
      if (Defer(event, level, parent, parentDir)) {
        return;
      }
      FinishEverything();  // no descriptor to spare: finished now, after everything in flight
    }
    Finish(event.PathForMessages(), *level, event.Self(), event.Mirror(), parent->target,
           parentDir);
  }

  void Finish(const std::string& path, const Level& level, const Directory& source,
              const Directory& dir, TargetDirectory& parent, const Directory& parentDir) {
    const TargetDirectory& target = level.target;
    if ((target.made || target.takesMetadata) && dir.IsOpen()) {
      const CP::FileStatus from = CP::StatusFrom(level.source);
      CopyMetadata::Request request;
      request.kind = CopyMetadata::Kind::kDirectory;
      request.keep = kept_;
      request.source = &from;
      request.notHeld = &notHeld_;
      if (const int error = CopyMetadata::Copy(
              source.IsOpen() ? CopyMetadata::Entry::Opened(source.Get()) : CopyMetadata::Entry(),
              CopyMetadata::Entry::Opened(dir.Get()), request);
          error != 0) {
        Fail(path, System(error));
      }
      ReportNotHeld(path);
    }
    if (const std::error_code failure = placement_.Publish(parent, parentDir, target)) {
      Fail(path, failure);
    }
  }

  const CopyTreeOptions& options_;
  const CopyTreeKeep keep_;    // what is kept, as the options say it
  const FileCopy::Kept kept_;  // and as the engine takes it
  Sink& sink_;
  Relay relay_;
  ICopyExecutor* executor_;              // the caller's workers, or none: files copied here
  std::unique_ptr<FileJobQueue> queue_;  // the jobs in flight on them
  std::unique_ptr<TreeFileJob> open_;    // the job being filled for the current level
  std::shared_ptr<LevelWork> openWork_;  // its level's work
  std::size_t pendingDirectories_ = 0;   // directories left with work outstanding
  std::size_t pendingLimit_ = 1;         // how many may be (PendingLimit)
  Placement placement_;
  FileCopy::VolumeFacts facts_;
  FileCopy::NotHeld notHeld_;
  FileCopy::Options fileOptions_;
  std::size_t item_ = 0;
  Top top_;
  // Files with several names (every file, links followed) copied so far in the call.
  std::unordered_map<FileIdentity, LinkedCopy, TreePlacement::IdentityHash> links_;
  unsigned reported_ = 0;  // bits of the kinds of metadata already reported
  bool failed_ = false;
  bool stopped_ = false;
  bool winding_ = false;  // stopping: the walk only finishes the directories already made
};

// The first pass: the bytes of the regular files the sources hold, by the same walk as the copy.
class Counter {
 public:
  Counter(const CopyTreeOptions& options, Sink& sink) : options_(options), sink_(sink) {}

  std::int64_t Count(const std::vector<std::pair<ioPath, ioPath>>& items) {
    const bool follow = options_.links == CopyTreeLinks::kFollow;
    const bool followNamed = follow || options_.links == CopyTreeLinks::kFollowNamed;
    for (const auto& item : items) {
      const std::string text = item.first.utf8string();
      CP::FileStatus status;
      if (CP::Status(text, followNamed, &status) != 0) {
        continue;
      }
      if (CP::IsRegular(status)) {
        total_ += status.size;
        continue;
      }
      Directory directory;
      if (!CP::IsDirectory(status) || Directory::Open(text, &directory) != 0) {
        continue;
      }
      Posix::TreeWalkOptions walkOptions;
      walkOptions.links = follow ? Posix::LinkPolicy::Logical : Posix::LinkPolicy::Physical;
      walkOptions.failures = Posix::FailurePolicy::GoOn;
      Posix::TreeWalker walker(walkOptions);
      const Posix::WalkResult result =
          walker.WalkOwned(std::move(directory), [this, &status](TreeEvent& event) {
            if (sink_.Stop()) {
              return TreeAnswer::Stop;
            }
            if (options_.oneFileSystem && event.Kind() == TreeEventKind::DirectoryBefore &&
                event.Depth() > 0) {
              const struct stat* entered = event.Status();
              if (entered != nullptr && entered->st_dev != status.device) {
                return TreeAnswer::Skip;  // made empty by the copy
              }
            }
            if (event.Kind() == TreeEventKind::File) {
              if (const struct stat* file = event.Status(); file != nullptr) {
                total_ += file->st_size;
              }
            }
            return TreeAnswer::Continue;
          });
      if (result.end == Posix::WalkEnd::StoppedByVisitor) {
        break;
      }
    }
    return total_;
  }

 private:
  const CopyTreeOptions& options_;
  Sink& sink_;
  std::int64_t total_ = 0;
};

}  // namespace

std::int64_t CountBytes(const std::vector<std::pair<ioPath, ioPath>>& items,
                        const CopyTreeOptions& options, Sink& sink) {
  return Counter(options, sink).Count(items);
}

Outcome Run(const std::vector<std::pair<ioPath, ioPath>>& items, const CopyTreeOptions& options,
            Sink& sink, ICopyExecutor* executor) {
  Copier copier(options, sink, executor);
  return copier.Run(items);
}

}  // namespace TreeCopying

namespace {

// The controller's side of a CopyTree run.
class ControllerSink final : public TreeCopying::Sink {
 public:
  explicit ControllerSink(IProgressController* controller)
      : controller_(controller),
        observer_(controller == nullptr ? nullptr : dynamic_cast<ICopyTreeObserver*>(controller)),
        warnings_(controller == nullptr ? nullptr : dynamic_cast<ICopyTreeWarnings*>(controller)) {}

  void Failed(std::size_t item, const std::string& relativePath, std::error_code error,
              TreeCopying::Where /*where*/) noexcept override {
    if (observer_ != nullptr) {
      observer_->EntryFailed(item, relativePath, error);
    }
  }
  void NotHeld(CopyTreeNotHeld kind, std::size_t item, const std::string& relativePath,
               std::error_code error) noexcept override {
    if (observer_ != nullptr) {
      observer_->CannotHold(kind, item, relativePath, error);
    }
  }
  void Warned(std::size_t item, const std::string& relativePath,
              std::error_code what) noexcept override {
    if (warnings_ != nullptr) {
      warnings_->Warning(item, relativePath, what);
    }
  }
  bool Stop() noexcept override { return controller_ != nullptr && controller_->CheckForStop(); }
  void Progress(std::int64_t bytes) noexcept override {
    if (controller_ != nullptr && bytes != 0) {
      controller_->IncProgress(bytes);
    }
  }

 private:
  IProgressController* controller_;
  ICopyTreeObserver* observer_;
  ICopyTreeWarnings* warnings_;
};

}  // namespace

bool CopyTree(const std::vector<std::pair<ioPath, ioPath>>& items, const CopyTreeOptions& options,
              const boost::intrusive_ptr<IProgressController>& controller) {
  return CopyTree(items, options, controller, nullptr);
}

bool CopyTree(const std::vector<std::pair<ioPath, ioPath>>& items, const CopyTreeOptions& options,
              const boost::intrusive_ptr<IProgressController>& controller,
              ICopyExecutor* executor) {
  // The caller's reference keeps the controller alive for the whole (synchronous) call.
  const boost::intrusive_ptr<IProgressController>& held = controller;
  ControllerSink sink(held.get());
  if (held) {
    held->Notify(IProgressController::Started);
  }
  // Nobody to tell the total: no counting pass.
  const std::int64_t maximum =
      held && options.countFirst ? TreeCopying::CountBytes(items, options, sink) : 0;
  if (held) {
    held->SetMaximum(maximum);
  }
  const TreeCopying::Outcome outcome = TreeCopying::Run(items, options, sink, executor);
  if (held) {
    held->Notify(outcome == TreeCopying::Outcome::kCompleted ? IProgressController::Completed
                 : outcome == TreeCopying::Outcome::kStopped ? IProgressController::Stopped
                                                             : IProgressController::Failed);
  }
  return outcome == TreeCopying::Outcome::kCompleted;
}

}  // namespace Nolvar::Core
