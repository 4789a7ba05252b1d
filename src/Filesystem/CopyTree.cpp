// Filesystem/CopyTree.cpp: the tree copy engine (src/Filesystem/TreeCopier.h) and CopyTree.
//
// The walk of each item's source (posix-common/TreeWalker.h) drives the copy: every level of the
// walk carries the open target directory that mirrors it (the walker holds, evicts and reopens it
// as the level's mirror) and, as the level's state, what the placement knows of that directory.
// Where each entry goes and how it appears there is TreePlacement's, what it keeps besides its
// content CopyMetadata's, a file's data FileCopy's; the files on an executor's workers are
// FilesInFlight's, the memory of files with several names LinkedCopies'. This file decides the
// order and tells the sink.
#include "Filesystem/CopyTree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "Filesystem/CopyErrors.h"
#include "Filesystem/CopyMetadata.h"
#include "Filesystem/CopyOutcomes.h"
#include "Filesystem/CopyPlatform.h"
#include "Filesystem/CopySinks.h"
#include "Filesystem/FileCopy.h"
#include "Filesystem/FileIdentityPlatform.h"
#include "Filesystem/FilesInFlight.h"
#include "Filesystem/ItemDestination.h"
#include "Filesystem/LinkedCopies.h"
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
using Platform::FileIdentity;
using Posix::Directory;
using Posix::TreeAnswer;
using Posix::TreeEvent;
using Posix::TreeEventKind;
using TreePlacement::Action;
using TreePlacement::Conflict;
using TreePlacement::Placement;
using TreePlacement::SourceEntry;
using TreePlacement::TargetDirectory;

std::error_code System(int error) { return {error, std::system_category()}; }
FileIdentity IdentityOf(const struct stat& status) { return Posix::IdentityOf(status); }
FileIdentity IdentityOf(const CP::FileStatus& status) {
  return {static_cast<std::uint64_t>(status.device), static_cast<std::uint64_t>(status.inode)};
}

class Copier final : public Posix::ITreeVisitor, public FilesInFlight::Client {
 public:
  Copier(const CopyTreeOptions& options, Sink& sink, ICopyExecutor* executor)
      : options_(options),
        keep_(KeepOf(options)),
        kept_(KeptOf(keep_)),
        sink_(sink),
        relay_(sink),
        outcomes_(sink),
        executor_(executor),
        placement_(options.existing, TakesMetadata(options, keep_)),
        links_(placement_, facts_, options.links == CopyTreeLinks::kFollow) {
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
    placement_.UseAsker(sink.CanAsk() ? &outcomes_ : nullptr);
    placement_.UseBackups(options.backup, options.backupSuffix);
  }

  Outcome Run(const std::vector<std::pair<ioPath, ioPath>>& items) {
    if (executor_ != nullptr) {
      TreeFileJob::Settings settings;
      settings.follow = Follow();
      settings.keepHardLinks = keep_.links;
      settings.everyFile = Follow();  // followed links make one file of a file and its links
      settings.metadata = fileOptions_.metadata;
      settings.file = fileOptions_;
      inFlight_ =
          std::make_unique<FilesInFlight>(*executor_, sink_, *this, settings, facts_, notHeld_);
    }
    std::vector<ItemKey> keys;
    for (std::size_t item = 0; item < items.size() && !Ended(); ++item) {
      item_ = item;
      placement_.Remember(item + 1 < items.size());  // the last item's entries meet no later one
      ItemKey key;
      if (KeyOf(items[item].first, items[item].second, FollowNamed(), &key)) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
          sink_.Warned(item, "", make_error_code(CopyErrc::kNamedTwice));
          continue;
        }
        keys.push_back(std::move(key));
      }
      top_ = Top();
      top_.links.item = item;
      CopyItem(items[item].first, items[item].second);
      FinishEverything();
    }
    top_ = Top();
    if (inFlight_ && inFlight_->Queue().Stopped()) {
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
    if (inFlight_) {
      inFlight_->BeforeEvent(event);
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
    Directory parentDir;     // the directory that holds the destination
    Level parent;            // and its state (for a file item: the level of its entry)
    Directory dir;           // the destination directory, until the walk holds it
    Level level;             // its state, until the walk holds it
    CopyTop links;           // the top the copy's paths start at, to reach earlier copies
    std::string leaf;        // the destination's name in its directory
    std::string source;      // the item's source path, as the caller named it
    dev_t sourceDevice = 0;  // the device of a directory item's source (after a named link)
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

  bool Ended() const {
    return stopped_ || (failed_ && options_.failures == CopyTreeFailures::kStop);
  }
  bool AskStop() {
    if (inFlight_) {
      inFlight_->Queue().FinishReady();  // the progress of the files in flight first, what is done
    }
    stopped_ =
        stopped_ || relay_.Stopped() || (inFlight_ && inFlight_->Queue().Stopped()) || sink_.Stop();
    if (stopped_ && inFlight_) {
      inFlight_->Queue().Cancel();  // the files in flight end at their next piece
    }
    return stopped_;
  }

  void Fail(const std::string& path, std::error_code error, Where where = Where::kEntry) {
    failed_ = true;
    sink_.Failed(item_, path, error, where);
    if (inFlight_ && options_.failures == CopyTreeFailures::kStop) {
      inFlight_->Queue().Cancel();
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

  // --- Taken names -----------------------------------------------------------------------------

  // After an entry at `name` (`path` for messages) was placed, with `failure`: a stop answered
  // ends the run, a failure is told, and what became of a taken name is told (Outcomes::Tell).
  // True when the entry is now at its place (not skipped, not failed); a skipped entry counts
  // `skippedBytes`.
  bool Placed(const std::string& path, const std::string& name, const Conflict& conflict,
              std::error_code failure, std::optional<CopyTreeMade> made,
              std::int64_t skippedBytes = 0) {
    if (conflict.action == Action::kStop) {
      stopped_ = winding_ = true;  // as a stop request: nothing later is touched
      if (inFlight_) {
        inFlight_->Queue().Cancel();
      }
      return false;
    }
    if (failure) {
      FailEntry(path, failure);
      return false;
    }
    return outcomes_.Tell(item_, path, name, conflict, made, skippedBytes);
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

  // --- One item -------------------------------------------------------------------------------

  void CopyItem(const ioPath& source, const ioPath& destination) {
    const std::string sourceText = source.utf8string();
    top_.source = sourceText;
    CP::FileStatus status;
    if (const int error = CP::Status(sourceText, FollowNamed(), &status); error != 0) {
      Fail("", System(error));
      return;
    }
    top_.leaf = destination.filename().utf8string();
    std::string parentText;
    if (const std::error_code failure = OpenDestinationDirectory(
            destination, placement_, &top_.parentDir, &parentText, &top_.parent.target.id)) {
      Fail("", failure);
      return;
    }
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
      // Only the entry is looked up in its directory: searching it is enough, as for cp.
      Directory sourceDir;
      if (const int error =
              Directory::OpenToSearch(sourceParent.empty() ? "." : sourceParent, &sourceDir);
          error != 0) {
        Fail("", System(error));
        return;
      }
      top_.links.text = parentText;
      top_.links.id = top_.parent.target.id;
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
    // The destination must not be the source or lie inside it.
    const FileIdentity sourceId = IdentityOf(status);
    bool exists = false;
    CP::FileStatus there;
    if (const std::error_code inside =
            CheckOutsideSource(destinationText, sourceId, walker, &exists, &there)) {
      Fail("", inside);
      return false;
    }
    if (const int error = OpenSourceDirectory(sourceText, sourceId, source, &top_.level.source);
        error != 0) {
      Fail("", System(error), Where::kSourceTop);
      return false;
    }
    top_.sourceDevice = top_.level.source.st_dev;
    TargetDirectory& target = top_.level.target;
    if (exists && CP::IsDirectory(there)) {
      if (const std::error_code failure = EnterExistingDestination(
              destinationText, top_.parent.target, placement_, &target, &top_.dir)) {
        Fail("", failure);
        return false;
      }
      target.takesMetadata = TakesMetadata(options_, keep_);
    } else {
      if (!Posix::IsSingleName(top_.leaf)) {
        Fail("", System(exists ? EEXIST : EINVAL));
        return false;
      }
      const std::string path;
      Conflict conflict = Outcomes::ConflictFor(top_.level.source, item_, path);
      const std::error_code failure = placement_.MakeDirectory(
          top_.parent.target, top_.parentDir, top_.leaf, &target, &top_.dir, &conflict);
      if (!Placed(path, top_.leaf, conflict, failure, Outcomes::MadeDirectory(target))) {
        return false;
      }
    }
    (void)top_.dir.Duplicate(&top_.links.dir);  // none: hard links are copied
    // A top made here is at its name in the destination's directory: the one the caller named,
    // or the free one it was kept under beside what has that name.
    top_.links.text =
        target.at.empty()
            ? destinationText
            : (ioPath(destinationText).parent_path() / ioPath(target.at)).utf8string();
    top_.links.id = target.id;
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
                   inFlight_ && level != nullptr && target.fresh) {
          inFlight_->SubmitFile(event, *level, dir);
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
    Conflict conflict = Outcomes::ConflictFor(status, item_, path);
    if (!target.fresh) {
      // What is there decides before any data is copied (and is looked at again to publish).
      bool taken = false;
      struct stat there {};
      const std::error_code refused =
          placement_.Examine(target, dir, name, false, &entry, &taken, &there, &conflict);
      if (refused || (taken && conflict.action == Action::kSkip)) {
        (void)Placed(path, name, conflict, refused, std::nullopt, status.st_size);
        return;
      }
    }
    // Followed links make one file of a file and every link to it: each file is remembered.
    const bool linked = keep_.links && (status.st_nlink > 1 || Follow());
    if (linked && LinkToEarlierCopy(event, status, entry, target, dir, name, &conflict)) {
      return;
    }
    relay_.Reset();
    fileOptions_.targetDevice = static_cast<dev_t>(target.id.device);
    FileCopy::StagedCopy staged;
    FileIdentity made;
    std::error_code failure = CopyFileStep(std::move(source), status, dir, name, target.fresh,
                                           fileOptions_, &staged, linked ? &made : nullptr);
    if (!failure && !target.fresh) {
      failure = placement_.PublishStaged(&staged, target, dir, name, &entry, &conflict);
      if (!failure && !target.published.empty() &&
          target.published.back().name == Outcomes::PlacedName(name, conflict)) {
        made = target.published.back().id;
      }
    }
    if (!Placed(path, name, conflict, failure, CopyTreeMade::kFile, status.st_size)) {
      return;
    }
    if (linked) {
      Remember(event, status, made, target, Outcomes::PlacedName(name, conflict));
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
    Conflict conflict = Outcomes::ConflictFor(source, item_, path);
    if (options_.files == CopyTreeFiles::kHardLink) {
      // What the walk read through (a followed link) is linked, not the link.
      const bool following = FollowAt(event.Depth()) && !S_ISLNK(source.st_mode);
      const SourceEntry entry{&sourceDir, &event.Name(), IdentityOf(source), false};
      failure =
          placement_.Link(sourceDir, event.Name(), target, dir, name, &entry, &conflict, following);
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
          },
          &conflict);
    }
    const std::int64_t bytes = S_ISREG(source.st_mode) ? source.st_size : 0;
    const CopyTreeMade made = options_.files == CopyTreeFiles::kHardLink
                                  ? CopyTreeMade::kHardLink
                                  : CopyTreeMade::kSymbolicLink;
    if (!Placed(path, name, conflict, failure, made, bytes)) {
      return;
    }
    sink_.Progress(bytes);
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
    Conflict conflict = Outcomes::ConflictFor(*status, item_, path);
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
        },
        &conflict);
    if (!Placed(path, name, conflict, failure,
                isLink ? CopyTreeMade::kLink : CopyTreeMade::kSpecial)) {
      return;
    }
    ReportNotHeld(path);
  }

  // --- Hard links -----------------------------------------------------------------------------

  void Remember(const TreeEvent& event, const struct stat& source, const FileIdentity& copy,
                const TargetDirectory& target, const std::string& name) {
    std::vector<std::string> path;
    std::vector<std::string> hidden;
    for (int depth = 1; depth < event.Depth(); ++depth) {
      const Level* level = event.StateAt<Level>(depth);
      if (level == nullptr) {
        return;
      }
      path.push_back(level->target.at);
      hidden.push_back(level->target.hidden);
    }
    path.push_back(name);
    links_.Remember(source, copy, target.id, top_.links, std::move(path), std::move(hidden),
                    source.st_size);
  }

  // Makes `name` a hard link of the copy of an earlier name of the same source file, when there
  // is one: true when done (or failed and reported), false to copy the file.
  bool LinkToEarlierCopy(const TreeEvent& event, const struct stat& source,
                         const SourceEntry& sourceEntry, TargetDirectory& target,
                         const Directory& dir, const std::string& name, Conflict* conflict) {
    const LinkedCopies::Result linked =
        links_.LinkToEarlierCopy(source, sourceEntry, target, dir, name, top_.links, conflict);
    switch (linked.answer) {
      case LinkedCopies::Answer::kNone:
        return false;
      case LinkedCopies::Answer::kNoLinks:
        if (keep_.required) {
          Fail(event.PathForMessages(), linked.error);  // hard links must be held: no copy
          return true;
        }
        NotHeld(CopyTreeNotHeld::kHardLinks, event.PathForMessages(), linked.error.value());
        return false;
      case LinkedCopies::Answer::kFailed:
        (void)Placed(event.PathForMessages(), name, *conflict, linked.error, std::nullopt);
        return true;
      case LinkedCopies::Answer::kLinked:
        if (Placed(event.PathForMessages(), name, *conflict, {}, CopyTreeMade::kHardLink,
                   source.st_size)) {
          sink_.Progress(source.st_size);  // (a skipped name counted its bytes already)
        }
        return true;
    }
    return true;
  }

  // --- Files on the executor's workers (FilesInFlight's client) --------------------------------

  void FinishEverything() {
    if (inFlight_) {
      inFlight_->FinishEverything();
    }
  }
  void WaitForFoldingNames(const TreeEvent& event) {
    if (inFlight_) {
      inFlight_->WaitForFoldingNames(event);
    }
  }

  void CopyHere(TreeEvent& event, Level& level, const Directory& dir) override {
    CopyFile(event, level.target, dir, event.Name());
  }

  void DirectoryDone(PendingDirectory& pending) override {
    Finish(pending.path, pending.level, pending.source, pending.dir, *pending.parentTarget,
           pending.parentDir);
  }

  // What became of a file a worker copied, told and recorded as CopyFile does.
  void FileDone(TreeFileJob& job, TreeFileJob::File& file, const LevelWork& work) override {
    if (failed_ && options_.failures == CopyTreeFailures::kStop) {
      return;  // in flight when the run ended on a failure: whole where done, not told
    }
    if (file.error) {
      if (file.error == std::errc::operation_canceled && inFlight_->Queue().StopAsked()) {
        stopped_ = stopped_ || inFlight_->Queue().Stopped();  // a stop, or a run that failed
        return;
      }
      Fail(work.PathOf(file.name), file.error);
      return;
    }
    CopyTreeMade made = CopyTreeMade::kFile;
    if (file.linked && !LinkOrRemember(job, file, work, &made)) {
      return;  // failed, and told
    }
    sink_.Made(item_, work.PathOf(file.name), made);  // in a directory this call made: at a free
                                                      // name
    if (notHeld_.owner != 0 || notHeld_.mode != 0 || notHeld_.times != 0 ||
        notHeld_.attributes != 0 || notHeld_.acls != 0) {
      ReportNotHeld(work.PathOf(file.name));
    }
  }

  // A file with several names (or any file, links followed) that a worker copied: the first
  // name met is remembered; a later one becomes a hard link of that copy in place of its own
  // (`*made` then kHardLink). False when that failed (told).
  bool LinkOrRemember(TreeFileJob& job, TreeFileJob::File& file, const LevelWork& work,
                      CopyTreeMade* made) {
    const LinkedCopies::Result linked = links_.LinkOverCopy(
        file.status, job.Level().target, job.Level().targetId, file.name, top_.links);
    if (linked.answer == LinkedCopies::Answer::kNoLinks && keep_.required) {
      // Hard links must be held: the copy the worker made at its name, in a directory this call
      // made, goes again.
      (void)job.Level().target.RemoveFile(file.name);
      Fail(work.PathOf(file.name), linked.error);
      return false;
    } else if (linked.answer == LinkedCopies::Answer::kNoLinks) {
      NotHeld(CopyTreeNotHeld::kHardLinks, work.PathOf(file.name), linked.error.value());
    } else if (linked.answer == LinkedCopies::Answer::kFailed) {
      Fail(work.PathOf(file.name), linked.error);
      return false;
    } else if (linked.answer == LinkedCopies::Answer::kLinked) {
      *made = CopyTreeMade::kHardLink;
    } else if (linked.answer == LinkedCopies::Answer::kNone) {
      std::vector<std::string> path;
      std::vector<std::string> hidden;
      work.Names(&path, &hidden);
      path.push_back(file.name);
      // What a worker copied is found again by its identity only.
      links_.Remember(file.status, file.made, job.Level().targetId, top_.links, std::move(path),
                      std::move(hidden), 0);
    }
    return true;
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
    Conflict conflict = Outcomes::ConflictFor(*status, item_, path);
    const std::error_code failure =
        placement_.MakeDirectory(parent, parentDir, event.Name(), &made.target, &dir, &conflict);
    if (!Placed(path, event.Name(), conflict, failure, Outcomes::MadeDirectory(made.target))) {
      return TreeAnswer::Skip;
    }
    if (inFlight_ && !made.target.hidden.empty()) {
      // Its publishing may wait for its files: until then its placeholder is what a name that
      // folds onto its own finds there, and it is this call's.
      placement_.Published(parent, parentDir, made.target.at);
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
      Conflict conflict = Outcomes::ConflictFor(*status, item_, path);
      const std::error_code failure =
          placement_.MakeDirectory(parent, parentDir, event.Name(), &made.target, &dir, &conflict);
      if (!failure && dir.IsOpen()) {
        Finish(path, made, Directory(), dir, parent, parentDir);
      }
      if ((!failure || conflict.action == Action::kStop) &&
          !Placed(path, event.Name(), conflict, {}, Outcomes::MadeDirectory(made.target))) {
        return;  // skipped (nothing of it is copied, nothing fails), or stopped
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
    if (inFlight_ && FilesInFlight::Outstanding(*level) && level->target.fresh) {
      if (inFlight_->Defer(event, level, parent, parentDir)) {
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
      request.ownModeUnlessKept = !target.made;  // one that was there keeps a mode not kept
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
  Outcomes outcomes_;                        // the conflicts asked about, the entries told
  ICopyExecutor* executor_;                  // the caller's workers, or none: files copied here
  std::unique_ptr<FilesInFlight> inFlight_;  // the files in flight on them
  Placement placement_;
  FileCopy::VolumeFacts facts_;
  FileCopy::NotHeld notHeld_;
  FileCopy::Options fileOptions_;
  std::size_t item_ = 0;
  Top top_;
  // Files with several names (every file, links followed) copied so far in the call.
  LinkedCopies links_;
  unsigned reported_ = 0;  // bits of the kinds of metadata already reported
  bool failed_ = false;
  bool stopped_ = false;
  bool winding_ = false;  // stopping: the walk only finishes the directories already made
};

}  // namespace

Outcome Run(const std::vector<std::pair<ioPath, ioPath>>& items, const CopyTreeOptions& options,
            Sink& sink, ICopyExecutor* executor) {
  Copier copier(options, sink, executor);
  return copier.Run(items);
}

}  // namespace TreeCopying

bool CopyTree(const std::vector<std::pair<ioPath, ioPath>>& items, const CopyTreeOptions& options,
              const boost::intrusive_ptr<IProgressController>& controller) {
  return CopyTree(items, options, controller, nullptr);
}

bool CopyTree(const std::vector<std::pair<ioPath, ioPath>>& items, const CopyTreeOptions& options,
              const boost::intrusive_ptr<IProgressController>& controller,
              ICopyExecutor* executor) {
  // The caller's reference keeps the controller alive for the whole (synchronous) call.
  const boost::intrusive_ptr<IProgressController>& held = controller;
  TreeCopying::ControllerSink sink(held.get());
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
