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
#include <utility>
#include <vector>

#include "Filesystem/CopyErrors.h"
#include "Filesystem/CopyMetadata.h"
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
        sink_(sink),
        relay_(sink),
        executor_(executor),
        placement_(options.existing,
                   options.metadata == CopyTreeMetadata::kFull &&
                       options.existingDirectories == CopyTreeExistingDirectories::kTakeSource),
        links_(placement_, facts_, options.links == CopyTreeLinks::kFollow) {
    fileOptions_.metadata = options.metadata == CopyTreeMetadata::kFull
                                ? FileCopy::Metadata::Full
                                : FileCopy::Metadata::DataAndMode;
    fileOptions_.volumeFacts = &facts_;
    fileOptions_.observer = &relay_;
    fileOptions_.notHeld = &notHeld_;
    placement_.UseFacts(&facts_);
  }

  Outcome Run(const std::vector<std::pair<ioPath, ioPath>>& items) {
    if (executor_ != nullptr) {
      TreeFileJob::Settings settings;
      settings.follow = Follow();
      settings.keepHardLinks = options_.keepHardLinks;
      settings.everyFile = Follow();  // followed links make one file of a file and its links
      settings.metadata = fileOptions_.metadata;
      inFlight_ =
          std::make_unique<FilesInFlight>(*executor_, sink_, *this, settings, facts_, notHeld_);
    }
    std::vector<ItemKey> keys;
    for (std::size_t item = 0; item < items.size() && !Ended(); ++item) {
      item_ = item;
      placement_.Remember(item + 1 < items.size());  // the last item's entries meet no later one
      ItemKey key;
      if (KeyOf(items[item].first, items[item].second, Follow(), &key)) {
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
    Directory parentDir;  // the directory that holds the destination
    Level parent;         // and its state (for a file item: the level of its entry)
    Directory dir;        // the destination directory, until the walk holds it
    Level level;          // its state, until the walk holds it
    CopyTop links;        // the top the copy's paths start at, to reach earlier copies
    std::string leaf;     // the destination's name in its directory
    bool isDirectory = false;
    bool entered = false;  // the walk took over the destination directory
  };

  bool Follow() const { return options_.links == CopyTreeLinks::kFollow; }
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
    CP::FileStatus status;
    if (const int error = CP::Status(sourceText, Follow(), &status); error != 0) {
      Fail("", System(error));
      return;
    }
    top_.leaf = destination.filename().utf8string();
    std::string parentText;
    if (const std::error_code failure = OpenDestinationDirectory(
            destination, &top_.parentDir, &parentText, &top_.parent.target.id)) {
      Fail("", failure);
      return;
    }
    top_.parent.target.madeByCall = placement_.MadeEarlier(top_.parent.target.id);
    Posix::TreeWalkOptions walkOptions;
    walkOptions.links = Follow() ? Posix::LinkPolicy::Logical : Posix::LinkPolicy::Physical;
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
      if (const int error = Directory::Open(sourceParent.empty() ? "." : sourceParent, &sourceDir);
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
    TargetDirectory& target = top_.level.target;
    if (exists && CP::IsDirectory(there)) {
      if (const std::error_code failure = EnterExistingDestination(
              destinationText, top_.parent.target, placement_, &target, &top_.dir)) {
        Fail("", failure);
        return false;
      }
      target.takesMetadata =
          options_.metadata == CopyTreeMetadata::kFull &&
          options_.existingDirectories == CopyTreeExistingDirectories::kTakeSource;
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
    (void)top_.dir.Duplicate(&top_.links.dir);  // none: hard links are copied
    top_.links.text = destinationText;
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
        if (Level* level = event.Depth() > 0 ? event.ParentState<Level>() : nullptr;
            inFlight_ && level != nullptr && target.fresh) {
          inFlight_->SubmitFile(event, *level, dir);
        } else {
          CopyFile(event, target, dir, name);
        }
        break;
      case TreeEventKind::Link:
        if (Follow()) {
          FailEntry(event.PathForMessages(), System(ENOENT));  // dangling: nothing to read
        } else {
          CopyNode(event, target, dir, name, CopyMetadata::Kind::kLink);
        }
        break;
      case TreeEventKind::Special:
        if (options_.specials == CopyTreeSpecials::kFail) {
          FailEntry(event.PathForMessages(), System(EINVAL));  // never opened, never waited on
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
    int error = Follow() ? sourceDir.OpenFileFollowing(event.Name(), flags, &in)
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
    const bool linked = options_.keepHardLinks && (status.st_nlink > 1 || Follow());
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
    request.keep = fileOptions_.metadata;
    request.source = &from;
    request.notHeld = &notHeld_;
    // Where the volume would set a link's owner and times on what it points to (sshfs), they
    // are left alone and said as not held.
    request.leaveLinkOwnerAndTimes =
        isLink && request.keep == FileCopy::Metadata::Full &&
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
                         const Directory& dir, const std::string& name) {
    const LinkedCopies::Result linked =
        links_.LinkToEarlierCopy(source, sourceEntry, target, dir, name, top_.links);
    switch (linked.answer) {
      case LinkedCopies::Answer::kNone:
        return false;
      case LinkedCopies::Answer::kNoLinks:
        NotHeld(CopyTreeNotHeld::kHardLinks, event.PathForMessages(), linked.error.value());
        return false;
      case LinkedCopies::Answer::kFailed:
        Fail(event.PathForMessages(), linked.error);
        return true;
      case LinkedCopies::Answer::kLinked:
        sink_.Progress(source.st_size);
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
    const LinkedCopies::Result linked = links_.LinkOverCopy(
        file.status, job.Level().target, job.Level().targetId, file.name, top_.links);
    if (linked.answer == LinkedCopies::Answer::kNoLinks) {
      NotHeld(CopyTreeNotHeld::kHardLinks, work.PathOf(file.name), linked.error.value());
    } else if (linked.answer == LinkedCopies::Answer::kFailed) {
      Fail(work.PathOf(file.name), linked.error);
    } else if (linked.answer == LinkedCopies::Answer::kNone) {
      std::vector<std::string> path;
      std::vector<std::string> hidden;
      work.Names(&path, &hidden);
      path.push_back(file.name);
      // What a worker copied is found again by its identity only.
      links_.Remember(file.status, file.made, job.Level().targetId, top_.links, std::move(path),
                      std::move(hidden), 0);
    }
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
    if (inFlight_ && !made.target.hidden.empty()) {
      // Its publishing may wait for its files: until then its placeholder is what a name that
      // folds onto its own finds there, and it is this call's.
      placement_.Published(parent, parentDir, event.Name());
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
      request.keep = fileOptions_.metadata;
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
  Sink& sink_;
  Relay relay_;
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
