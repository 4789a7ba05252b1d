// Filesystem/CopyTree.cpp: the tree copy engine (src/Filesystem/TreeCopier.h) and CopyTree.
//
// Every step names one entry of an open directory (Posix::Directory): the source is read through
// open directories, the copy is made in open directories of the target, so no path is built to
// act on. A directory the copy makes is filled while nobody else can reach it (under a hidden
// name in the first directory that existed before, or inside such a directory), so its entries
// are made by a plain create at their names; a directory that was there before gets each file
// through the staged copy of FileCopy.h, which never writes through what is at the name.
#include "Filesystem/CopyTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Filesystem/CopyErrors.h"
#include "Filesystem/CopyPlatform.h"
#include "Filesystem/FileCopy.h"
#include "Filesystem/FileIdentityPlatform.h"
#include "Filesystem/FileJobQueue.h"
#include "Filesystem/ICopyFileObserver.h"
#include "Filesystem/TreeCopier.h"
#include "Filesystem/TreeFileJob.h"
#include "Filesystem/posix-common/Directory.h"
#include "Filesystem/posix-common/PosixSupport.h"
#include "Filesystem/posix-common/TreeWalker.h"

namespace Nolvar::Core {
namespace TreeCopying {
namespace {

namespace CP = CopyPlatform;
using FileCopy::CannotKeep;
using FileCopy::NotSupported;
using Platform::FileIdentity;
using Posix::Directory;

std::error_code System(int error) { return {error, std::system_category()}; }

// What a create at a name answers where the volume refuses the name itself (FUSE exFAT: ENOENT
// for a character it cannot hold, EILSEQ for bytes that are no valid UTF-8; vfat: EINVAL).
bool NameRefused(int error) { return error == ENOENT || error == EILSEQ || error == EINVAL; }

struct IdentityHash {
  std::size_t operator()(const FileIdentity& id) const noexcept {
    return std::hash<std::uint64_t>()(id.inode * 1000003U ^ id.device);
  }
};

FileIdentity IdentityOf(const struct stat& status) { return Posix::IdentityOf(status); }

int StatusOfDescriptor(int fd, struct stat* out) { return Posix::ErrorOf(::fstat(fd, out)); }

// The text of the symbolic link `name` of `directory`.
int ReadLink(const Directory& directory, const std::string& name, std::string* text) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t got = ::readlinkat(directory.Get(), name.c_str(), buffer.data(), buffer.size());
    if (got < 0) {
      return errno;
    }
    if (static_cast<std::size_t>(got) < buffer.size()) {
      text->assign(buffer.data(), static_cast<std::size_t>(got));
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// An entry this call published in a directory that existed before it.
struct PublishedEntry {
  FileIdentity id;
  std::string name;
  mode_t type = 0;
  off_t size = 0;
  timespec changed{};
};

// True when `left` and `right` are one name to a volume that does not tell ASCII case apart.
bool FoldEqual(const std::string& left, const std::string& right) {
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

struct LevelWork;

// The open directory `directory` in one level of the target, and what the copy knows of it.
struct Level {
  // The open target directory: its own, or one the walk holds (valid during one event).
  Directory owned;
  const Directory* borrowed = nullptr;
  const Directory& Target() const { return borrowed != nullptr ? *borrowed : owned; }
  FileIdentity targetId;
  FileIdentity sourceId;
  struct stat source {};  // the source directory's status (for its metadata)
  std::string name;       // the source entry's name ("" for an item's top)
  std::string at;         // its name in its parent level (the destination's own for the top)
  // The name it has in its parent while it is being filled, when that is not `name`; its parent
  // level publishes it at `name` (where `placeholder` reserves the name) after the content.
  std::string hidden;
  FileIdentity placeholder;
  // Made by this call and reachable by nobody else: every entry in it was made by this call.
  bool fresh = false;
  bool made = false;  // made by this call: its metadata is applied after its content
  // Identities this call published in it (a directory that existed before): an entry found at a
  // name that is one of them is a name the volume folded onto another.
  std::vector<PublishedEntry> published;
  // With an executor: the level's share of the files in flight and the duplicates of its source
  // and target directories those files use (made at its first file, dropped when the walk goes
  // below it).
  std::shared_ptr<LevelWork> work;
  std::shared_ptr<LevelHandles> handles;

  // True when `there`, found at `name`, is an entry this call published here under another
  // name. By identity; where the volume gives one file other inode numbers under other names
  // (FUSE exFAT numbers each name it is asked for), by a published name that folds onto `name`
  // whose entry has the same kind, size and change time to the nanosecond.
  bool IsPublished(const std::string& entryName, const struct stat& there) const {
    for (const PublishedEntry& entry : published) {
      if (entry.id == Posix::IdentityOf(there)) {
        return true;
      }
    }
    for (const PublishedEntry& entry : published) {
      if (entry.name != entryName && FoldEqual(entry.name, entryName) &&
          entry.type == (there.st_mode & S_IFMT) && entry.size == there.st_size &&
          entry.changed.tv_sec == there.st_ctim.tv_sec &&
          entry.changed.tv_nsec == there.st_ctim.tv_nsec) {
        return true;
      }
    }
    return false;
  }
  void Publish(const std::string& entryName, const struct stat& status) {
    published.push_back({Posix::IdentityOf(status), entryName, status.st_mode & S_IFMT,
                         status.st_size, status.st_ctim});
  }
};

// A directory the walk left while files of it (or of directories in it) were still in flight:
// what finishing it needs, its own descriptors in place of the walk's.
struct PendingDirectory {
  Level level;                  // its target in `level.owned`
  Directory source;             // its source, for its extended attributes (kFull)
  Directory parentTarget;       // its parent's target, to publish it (filled under a hidden name)
  std::string relative;         // its path below the item's source
  bool parentIsTop = false;     // its parent is the directory that holds the item's top
  std::size_t parentIndex = 0;  // else the parent's place in the walk's levels
};

// A file of the source with several hard links whose first name was copied: where that copy is.
struct LinkedCopy {
  FileIdentity copy;
  std::vector<std::string> path;  // names from the item's top level down to the file's name
  // For each directory of `path`, the hidden name it was being filled under when the copy was
  // made ("" when none): such a directory is found under that name until it is published.
  std::vector<std::string> hidden;
  nlink_t namesLeft = 0;  // names of the source not met yet
};

// What the files in flight of one level of the target share with the copier, on the calling
// thread: the level's place for messages and for the table of hard links, what is outstanding
// in it, and what finishing it needs once the walk has left it before its files were done.
struct LevelWork {
  std::string name;    // the level's name ("" for the item's top)
  std::string hidden;  // the hidden name it had in its parent when this was made ("" for none)
  std::shared_ptr<LevelWork> parent;          // the parent level's (none for the item's top)
  std::size_t outstanding = 0;                // its jobs in flight and its directories not finished
  std::multiset<std::string> inFlight;        // fold keys of its files in flight (a fresh level)
  std::unique_ptr<PendingDirectory> pending;  // set once the walk left it with work outstanding

  // The path of its entry `entry` below the item's source (names as RelativePath gives them).
  std::string PathOf(const std::string& entry) const {
    std::vector<const LevelWork*> chain;
    for (const LevelWork* at = this; at->parent != nullptr; at = at->parent.get()) {
      chain.push_back(at);
    }
    std::string path;
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
      if (!(*at)->name.empty()) {
        path += (*at)->name + "/";
      }
    }
    path += entry;
    if (!path.empty() && path.back() == '/') {
      path.pop_back();
    }
    return path;
  }
  // The names of the levels from the item's top down to it, and their hidden names.
  void Names(std::vector<std::string>* names, std::vector<std::string>* hiddenNames) const {
    for (const LevelWork* at = this; at->parent != nullptr; at = at->parent.get()) {
      names->insert(names->begin(), at->name);
      hiddenNames->insert(hiddenNames->begin(), at->hidden);
    }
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

class Copier {
 public:
  Copier(const CopyTreeOptions& options, Sink& sink, ICopyExecutor* executor)
      : options_(options), sink_(sink), relay_(sink), executor_(executor) {
    fileOptions_.metadata = options.metadata == CopyTreeMetadata::kFull
                                ? FileCopy::Metadata::Full
                                : FileCopy::Metadata::DataAndMode;
    fileOptions_.volumeFacts = &facts_;
    fileOptions_.observer = &relay_;
    fileOptions_.notHeld = &notHeld_;
  }

  Outcome Run(const std::vector<std::pair<ioPath, ioPath>>& items) {
    if (executor_ != nullptr) {
      queue_ = std::make_unique<FileJobQueue>(*executor_, sink_);
    }
    for (std::size_t item = 0; item < items.size() && !Ended(); ++item) {
      item_ = item;
      CopyItem(items[item].first, items[item].second);
      FinishEverything();
      levels_.clear();
      links_.clear();
      holders_.clear();
      topTarget_ = Directory();
      topParent_ = Level();
    }
    if (failed_) {
      return Outcome::kFailed;
    }
    return stopped_ ? Outcome::kStopped : Outcome::kCompleted;
  }

 private:
  bool Follow() const { return options_.links == CopyTreeLinks::kFollow; }
  bool Full() const { return options_.metadata == CopyTreeMetadata::kFull; }
  bool Ended() const {
    return stopped_ || (failed_ && options_.failures == CopyTreeFailures::kStop);
  }

  bool AskStop() {
    stopped_ = stopped_ || relay_.Stopped() || (queue_ && queue_->Stopped()) || sink_.Stop();
    if (stopped_ && queue_) {
      queue_->Cancel();  // the files in flight end at their next piece
    }
    return stopped_;
  }

  // The entry `name` of the current level, as a path below the item's source.
  // (The item's top level has no name: paths are below it.)
  std::string RelativePath(const std::string& name) const {
    std::string path;
    for (std::size_t i = 1; i < levels_.size(); ++i) {
      if (!levels_[i].name.empty()) {
        path += levels_[i].name;
        path += '/';
      }
    }
    path += name;
    if (!path.empty() && path.back() == '/') {
      path.pop_back();
    }
    return path;
  }

  void Fail(const std::string& relativePath, std::error_code error, Where where = Where::kEntry) {
    failed_ = true;
    sink_.Failed(item_, relativePath, error, where);
    if (queue_ && options_.failures == CopyTreeFailures::kStop) {
      queue_->Cancel();
    }
  }
  // An entry's failure with `error`; ECANCELED from a stop request is the stop, not a failure.
  void FailEntry(const std::string& name, int error) {
    if (error == ECANCELED && relay_.Stopped()) {
      stopped_ = true;
      return;
    }
    Fail(RelativePath(name), System(error));
  }

  // Reports the kinds of metadata noted since the last call, each once per run, at entry `name`
  // of the current level.
  void ReportNotHeld(const std::string& name) {
    if (notHeld_.owner != 0 || notHeld_.mode != 0 || notHeld_.times != 0 ||
        notHeld_.attributes != 0 || notHeld_.acls != 0) {
      ReportNotHeldAt(RelativePath(name));
    }
  }
  void ReportNotHeldAt(const std::string& relative) {
    const std::pair<int FileCopy::NotHeld::*, CopyTreeNotHeld> kinds[] = {
        {&FileCopy::NotHeld::owner, CopyTreeNotHeld::kOwner},
        {&FileCopy::NotHeld::mode, CopyTreeNotHeld::kMode},
        {&FileCopy::NotHeld::times, CopyTreeNotHeld::kTimes},
        {&FileCopy::NotHeld::attributes, CopyTreeNotHeld::kAttributes},
        {&FileCopy::NotHeld::acls, CopyTreeNotHeld::kAcls},
    };
    for (const auto& [field, kind] : kinds) {
      const int error = notHeld_.*field;
      if (error == 0) {
        continue;
      }
      notHeld_.*field = 0;
      const unsigned bit = 1U << static_cast<unsigned>(kind);
      if ((reported_ & bit) == 0) {
        reported_ |= bit;
        sink_.NotHeld(kind, item_, relative, System(error));
      }
    }
  }
  void NoteHardLinksNotHeld(const std::string& name, int error) {
    NoteHardLinksNotHeldAt(RelativePath(name), error);
  }
  void NoteHardLinksNotHeldAt(const std::string& relative, int error) {
    const unsigned bit = 1U << static_cast<unsigned>(CopyTreeNotHeld::kHardLinks);
    if ((reported_ & bit) == 0) {
      reported_ |= bit;
      sink_.NotHeld(CopyTreeNotHeld::kHardLinks, item_, relative, System(error));
    }
  }
  static void Note(int* field, int error) {
    if (*field == 0) {
      *field = error;
    }
  }

  // --- One item -------------------------------------------------------------------------------

  void CopyItem(const ioPath& source, const ioPath& destination) {
    const std::string sourceText = source.utf8string();
    const std::string destinationText = destination.utf8string();
    struct stat status {};
    const int statError = Posix::ErrorOf(Follow() ? ::stat(sourceText.c_str(), &status)
                                                  : ::lstat(sourceText.c_str(), &status));
    if (statError != 0) {
      Fail("", System(statError));
      return;
    }
    // The destination's directory, as the caller names it (links followed).
    std::string parentText = destination.parent_path().utf8string();
    std::string leaf = destination.filename().utf8string();
    if (parentText.empty()) {
      parentText = ".";
    }
    Level top;
    int error = Directory::Open(parentText, &top.owned);
    struct stat parentStatus {};
    if (error == 0) {
      error = top.owned.Status(&parentStatus);
    }
    if (error != 0) {
      Fail("", System(error));
      return;
    }
    top.targetId = IdentityOf(parentStatus);
    if (S_ISDIR(status.st_mode)) {
      CopyDirectoryItem(sourceText, status, destinationText, std::move(top), leaf);
      return;
    }
    if (!Posix::IsSingleName(leaf)) {
      Fail("", System(EINVAL));  // a file cannot go to '/', '.' or '..'
      return;
    }
    levels_.push_back(std::move(top));
    // A file, a link or a special file: named in its own directory.
    std::string sourceParent = source.parent_path().utf8string();
    const std::string sourceLeaf = source.filename().utf8string();
    if (sourceParent.empty()) {
      sourceParent = ".";
    }
    Directory sourceDir;
    if ((error = Directory::Open(sourceParent, &sourceDir)) != 0) {
      Fail("", System(error));
      return;
    }
    unsigned char type = S_ISREG(status.st_mode)   ? DT_REG
                         : S_ISLNK(status.st_mode) ? DT_LNK
                                                   : DT_FIFO;
    CopyEntryAs(sourceDir, sourceLeaf, type, leaf, &status);
  }

  void CopyDirectoryItem(const std::string& sourceText, const struct stat& status,
                         const std::string& destinationText, Level top, const std::string& leaf) {
    // The destination must not be the source or lie inside it: its real ancestors (and itself
    // when it exists) are held and never entered as a source.
    struct stat there {};
    const bool exists = ::stat(destinationText.c_str(), &there) == 0;
    std::string real;
    {
      const std::string existing =
          exists ? destinationText : ioPath(destinationText).parent_path().utf8string();
      char* resolved = ::realpath(existing.empty() ? "." : existing.c_str(), nullptr);
      if (resolved == nullptr) {
        Fail("", System(errno));
        return;
      }
      real = resolved;
      std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
    }
    for (ioPath at(real);; at = at.parent_path()) {
      struct stat holder {};
      if (::stat(at.utf8string().c_str(), &holder) == 0) {
        holders_.push_back(IdentityOf(holder));
      }
      if (at.parent_path().empty() || at.parent_path() == at) {
        break;
      }
    }
    const FileIdentity sourceId = IdentityOf(status);
    if (std::find(holders_.begin(), holders_.end(), sourceId) != holders_.end()) {
      Fail("", System(EINVAL));  // into itself: nothing is made
      return;
    }
    Directory source;
    int error = Directory::Open(sourceText, &source);
    struct stat opened {};
    if (error == 0 && (error = source.Status(&opened)) == 0 && IdentityOf(opened) != sourceId) {
      error = ENOENT;  // replaced between the look and the open
    }
    if (error != 0) {
      Fail("", System(error), Where::kSourceTop);
      return;
    }
    Level level;
    level.sourceId = sourceId;
    level.source = status;
    if (exists && S_ISDIR(there.st_mode)) {
      // Filled as it is: the caller's own name, a link followed.
      if ((error = Directory::Open(destinationText, &level.owned)) != 0) {
        Fail("", System(error));
        return;
      }
      struct stat targetStatus {};
      (void)level.owned.Status(&targetStatus);
      level.targetId = IdentityOf(targetStatus);
      levels_.push_back(std::move(level));
    } else {
      if (!Posix::IsSingleName(leaf)) {
        Fail("", System(exists ? EEXIST : EINVAL));
        return;
      }
      topParent_ = std::move(top);
      if (!MakeDirectory(topParent_, leaf, &level)) {
        return;
      }
      level.name.clear();  // paths of messages are below the item's top
      levels_.push_back(std::move(level));
    }
    (void)levels_.front().Target().Duplicate(&topTarget_);  // none: hard links are copied
    Posix::TreeWalkOptions walkOptions;
    walkOptions.links = Follow() ? Posix::LinkPolicy::Logical : Posix::LinkPolicy::Physical;
    walkOptions.failures = Posix::FailurePolicy::GoOn;  // the copy decides when to stop
    Posix::TreeWalker walker(walkOptions);
    // Never read as a source: the destination, what holds it, and the copy's top.
    for (const FileIdentity& holder : holders_) {
      if (!walker.AddCycleIdentity(holder)) {
        throw std::bad_alloc();
      }
    }
    if (!walker.AddCycleIdentity(levels_.front().targetId)) {
      throw std::bad_alloc();
    }
    winding_ = false;
    const Posix::WalkResult result =
        walker.Walk(source, [this](Posix::TreeEvent& event) { return OnEvent(event); });
    FinishEverything();
    if (result.end == Posix::WalkEnd::StoppedAtFailure && result.firstError == ENOMEM) {
      throw std::bad_alloc();
    }
    // Levels the walk could not finish (their directories lost): what they hold stays where it
    // is, reported.
    while (!levels_.empty()) {
      Level& lost = levels_.back();
      if (!lost.hidden.empty()) {
        failed_ = true;
        sink_.Failed(item_, RelativePath(""), System(ESTALE), Where::kEntry);
      }
      levels_.pop_back();
    }
  }

  // --- The walk's events ----------------------------------------------------------------------

  // One event of the walk of an item's source; the copy's levels follow the walk's depth.
  Posix::TreeAnswer OnEvent(Posix::TreeEvent& event) {
    using Kind = Posix::TreeEventKind;
    const std::size_t depth = static_cast<std::size_t>(event.Depth());
    const Kind kind = event.Kind();
    // Directories the walk can no longer finish are left as they are (see CopyDirectoryItem).
    const std::size_t levelsNow =
        kind == Kind::DirectoryAfter || (kind == Kind::Failed && IsLevelFailure(event)) ? depth + 1
                                                                                        : depth;
    if (queue_) {
      BeforeEvent(kind, depth, levelsNow);
    }
    if (depth > 0 || kind != Kind::DirectoryBefore) {
      while (levels_.size() > levelsNow && levels_.size() > 1) {
        levels_.pop_back();
      }
    }
    if (kind == Kind::DirectoryAfter) {
      if (depth >= levels_.size()) {
        return Posix::TreeAnswer::Continue;
      }
      Borrow(depth, event.Mirror());
      if (depth > 0) {
        Borrow(depth - 1, event.MirrorParent());
      }
      FinishDirectory(event.Self(), event.Name());
      ReturnBorrowed();
      return Posix::TreeAnswer::Continue;
    }
    if (winding_) {
      return kind == Kind::DirectoryBefore ? Posix::TreeAnswer::Skip : Posix::TreeAnswer::Continue;
    }
    if (AskStop()) {
      winding_ = true;  // what was made is still finished, in the DirectoryAfter events
      return kind == Kind::DirectoryBefore && depth > 0 ? Posix::TreeAnswer::Skip
                                                        : Posix::TreeAnswer::Continue;
    }
    if (depth == 0 && kind == Kind::DirectoryBefore) {
      Level& top = levels_.front();
      const std::string none;
      if (event.HoldMirror(std::move(top.owned), none) != 0) {
        Fail("", System(EBADF));
        winding_ = true;
        return Posix::TreeAnswer::Skip;
      }
      return Posix::TreeAnswer::Continue;
    }
    if (depth == 0 || depth > levels_.size()) {
      // The root's own failure (its listing, its opening) and events of levels not copied.
      if (kind == Kind::Failed) {
        Fail("", System(event.Error()), Where::kSourceTop);
        StopIfAsked();
      }
      return Posix::TreeAnswer::Continue;
    }
    Borrow(depth - 1, event.MirrorParent());
    Posix::TreeAnswer answer = Posix::TreeAnswer::Continue;
    try {
      answer = OnEntry(event);
    } catch (...) {
      ReturnBorrowed();
      throw;
    }
    ReturnBorrowed();
    StopIfAsked();
    return answer;
  }

  static bool IsLevelFailure(Posix::TreeEvent& event) {
    const Posix::TreeFailure failure = event.Failure();
    return failure == Posix::TreeFailure::List || failure == Posix::TreeFailure::ReopenFailed ||
           failure == Posix::TreeFailure::IdentityChanged ||
           failure == Posix::TreeFailure::MirrorReopenFailed ||
           failure == Posix::TreeFailure::MirrorIdentityChanged;
  }

  void StopIfAsked() {
    if (failed_ && options_.failures == CopyTreeFailures::kStop) {
      winding_ = true;
    }
  }

  void Borrow(std::size_t depth, const Directory& directory) {
    if (depth < levels_.size()) {
      levels_[depth].borrowed = &directory;
    }
  }
  // The walk's directories are valid during one event only.
  void ReturnBorrowed() {
    for (Level& level : levels_) {
      level.borrowed = nullptr;
    }
  }

  // An event of an entry of the current level (depth >= 1).
  Posix::TreeAnswer OnEntry(Posix::TreeEvent& event) {
    using Kind = Posix::TreeEventKind;
    const std::string& name = event.Name();
    switch (event.Kind()) {
      case Kind::File:
        if (queue_) {
          SubmitFile(event.Parent(), name);
        } else {
          CopyFile(event.Parent(), name, name);
        }
        return Posix::TreeAnswer::Continue;
      case Kind::Link:
        if (Follow()) {
          FailEntry(name, ENOENT);  // a dangling link: nothing to read through it
        } else {
          CopyLink(event.Parent(), name, name);
        }
        return Posix::TreeAnswer::Continue;
      case Kind::Special:
        CopySpecial(event.Parent(), name, name, event.Status());
        return Posix::TreeAnswer::Continue;
      case Kind::Cycle:
        FailEntry(name, ELOOP);
        return Posix::TreeAnswer::Continue;
      case Kind::DirectoryBefore:
        return EnterDirectory(event);
      case Kind::Failed:
        OnFailed(event);
        return Posix::TreeAnswer::Continue;
      default:
        return Posix::TreeAnswer::Continue;
    }
  }

  void OnFailed(Posix::TreeEvent& event) {
    const std::string& name = event.Name();
    if (IsLevelFailure(event)) {
      // The directory itself (depth of its level): its path is that of the level.
      failed_ = true;
      const std::size_t depth = static_cast<std::size_t>(event.Depth());
      std::string path;
      for (std::size_t i = 1; i <= depth && i < levels_.size(); ++i) {
        path += (path.empty() ? "" : "/") + levels_[i].name;
      }
      sink_.Failed(item_, path, System(event.Error()), Where::kEntry);
      return;
    }
    if (event.Failure() == Posix::TreeFailure::Open) {
      // A directory that cannot be read is still made (nothing is undone), with the mode of its
      // source where that is known.
      Level level;
      const struct stat* status = event.Status();
      WaitForFoldingNamesHere(name);
      if (status != nullptr && S_ISDIR(status->st_mode) &&
          MakeDirectory(levels_.back(), name, &level)) {
        level.name = name;
        level.source = *status;
        levels_.push_back(std::move(level));
        const Directory none;
        FinishDirectory(none, name);
      }
    }
    FailEntry(name, event.Error());
  }

  Posix::TreeAnswer EnterDirectory(Posix::TreeEvent& event) {
    const std::string& name = event.Name();
    const struct stat* status = event.Status();
    if (status == nullptr) {
      FailEntry(name, EBADF);
      return Posix::TreeAnswer::Skip;
    }
    const FileIdentity id = IdentityOf(*status);
    for (const Level& level : levels_) {
      if (level.targetId == id) {
        FailEntry(name, ELOOP);  // a link into the copy being made
        return Posix::TreeAnswer::Skip;
      }
    }
    Level level;
    level.sourceId = id;
    level.source = *status;
    WaitForFoldingNamesHere(name);
    if (!MakeDirectory(levels_.back(), name, &level)) {
      return Posix::TreeAnswer::Skip;
    }
    level.name = name;
    const std::string& inParent = level.hidden.empty() ? level.at : level.hidden;
    if (const int error = event.HoldMirror(std::move(level.owned), inParent); error != 0) {
      FailEntry(name, error);
      Abandon(levels_.back(), &level);
      return Posix::TreeAnswer::Skip;
    }
    levels_.push_back(std::move(level));
    return Posix::TreeAnswer::Continue;
  }

  // --- Entries ----------------------------------------------------------------------------------

  // Copies entry `name` of `sourceDir` (listed as `type`, or described by `known`) into the
  // current level as `targetName`: an item that is no directory.
  void CopyEntryAs(const Directory& sourceDir, const std::string& name, unsigned char type,
                   const std::string& targetName, const struct stat* known) {
    struct stat status {};
    bool haveStatus = false;
    if (known != nullptr) {
      status = *known;
      haveStatus = true;
    }
    if (type == DT_UNKNOWN || (type == DT_LNK && Follow())) {
      const int error =
          Follow() ? sourceDir.StatusOfFollowing(name, &status) : sourceDir.StatusOf(name, &status);
      if (error != 0) {
        FailEntry(name, error);  // gone, or (followed) a dangling link
        return;
      }
      haveStatus = true;
    }
    if (haveStatus) {
      type = S_ISDIR(status.st_mode)   ? DT_DIR
             : S_ISREG(status.st_mode) ? DT_REG
             : S_ISLNK(status.st_mode) ? DT_LNK
                                       : DT_FIFO;
    }
    switch (type) {
      case DT_DIR:
        FailEntry(name, EISDIR);  // a directory item goes through the walk
        return;
      case DT_REG:
        CopyFile(sourceDir, name, targetName);
        return;
      case DT_LNK:
        CopyLink(sourceDir, name, targetName);
        return;
      default:
        CopySpecial(sourceDir, name, targetName, haveStatus ? &status : nullptr);
        return;
    }
  }

  // What is at `name` of a level that existed before, for an entry about to go there: 0 when the
  // name is free (`*taken` false) or holds what may be replaced (`*taken` true, `*there` its
  // status); otherwise the entry's error.
  int Examine(const Level& level, const std::string& name, bool forDirectory, bool* taken,
              struct stat* there) const {
    *taken = false;
    const int error = level.Target().StatusOf(name, there);
    if (error == ENOENT) {
      return 0;
    }
    if (error != 0) {
      return error;
    }
    if (level.IsPublished(name, *there)) {
      return static_cast<int>(CopyErrc::kFoldedName) | kCopyErrcFlag;
    }
    *taken = true;
    if (S_ISDIR(there->st_mode)) {
      return forDirectory ? 0 : EISDIR;
    }
    if (options_.existing == CopyTreeExisting::kFail) {
      return EEXIST;
    }
    if (forDirectory && !S_ISLNK(there->st_mode)) {
      return ENOTDIR;  // a file where a directory goes stays
    }
    return 0;
  }

  // Errors of Examine and of the creates may be a CopyErrc: flagged above the errno range.
  static constexpr int kCopyErrcFlag = 1 << 20;
  std::error_code CodeOf(int error) const {
    if ((error & kCopyErrcFlag) != 0) {
      return make_error_code(static_cast<CopyErrc>(error & ~kCopyErrcFlag));
    }
    return System(error);
  }
  void FailCode(const std::string& name, int error) {
    if ((error & kCopyErrcFlag) != 0) {
      Fail(RelativePath(name), CodeOf(error));
      return;
    }
    FailEntry(name, error);
  }
  // A create at a name of a fresh level answered `error`: EEXIST there is a name the volume
  // folded onto one this call made; a refused name is said as such.
  static int CreateError(int error) {
    if (error == EEXIST) {
      return static_cast<int>(CopyErrc::kFoldedName) | kCopyErrcFlag;
    }
    return NameError(error);
  }
  static int NameError(int error) {
    return NameRefused(error) ? (static_cast<int>(CopyErrc::kNameNotHeld) | kCopyErrcFlag) : error;
  }

  void Published(Level& level, const std::string& name) {
    if (level.fresh) {
      return;
    }
    struct stat status {};
    if (level.Target().StatusOf(name, &status) == 0) {
      level.Publish(name, status);
    }
  }

  // --- Files ----------------------------------------------------------------------------------

  void CopyFile(const Directory& sourceDir, const std::string& name,
                const std::string& targetName) {
    int in = -1;
    const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
    int error = Follow() ? sourceDir.OpenFileFollowing(name, flags, &in)
                         : sourceDir.OpenFile(name, flags, 0, &in);
    if (error != 0) {
      FailEntry(name, error);
      return;
    }
    Posix::Descriptor source(in);
    struct stat status {};
    if ((error = StatusOfDescriptor(in, &status)) != 0) {
      FailEntry(name, error);
      return;
    }
    if (!S_ISREG(status.st_mode)) {
      FailEntry(name, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);  // replaced since listed
      return;
    }
    CopyOpenedFile(std::move(source), status, name, targetName);
  }

  // Copies the regular file open as `source` (its status `status`), entry `name` of the source,
  // to `targetName` of the current level, on this thread.
  void CopyOpenedFile(Posix::Descriptor source, const struct stat& status, const std::string& name,
                      const std::string& targetName) {
    Level& level = levels_.back();
    const int in = source.Get();
    int error = 0;
    const bool linked = options_.keepHardLinks && status.st_nlink > 1;
    if (linked && LinkToEarlierCopy(status, targetName)) {
      return;
    }
    relay_.Reset();
    fileOptions_.targetDevice = static_cast<dev_t>(level.targetId.device);
    if (level.fresh) {
      int out = -1;
      // Made with the source's permission bits (less the umask; the filling sets them exactly):
      // nobody else can reach the directory yet.
      error = level.Target().OpenFile(targetName, O_WRONLY | O_CREAT | O_EXCL,
                                      status.st_mode & 0777, &out);
      if (error != 0) {
        FailCode(name, CreateError(error));
        return;
      }
      error = FileCopy::FillFile(in, status, out, fileOptions_);
      struct stat made {};
      if (error == 0 && linked) {
        error = StatusOfDescriptor(out, &made);
      }
      if (::close(out) != 0 && error == 0) {
        error = errno;  // a write that the file system reports only now
      }
      if (error != 0) {
        (void)level.Target().RemoveFile(targetName);  // made by this call in a fresh directory
        FailEntry(name, error);
        return;
      }
      if (linked) {
        Remember(status, IdentityOf(made), targetName);
      }
    } else {
      FileCopy::StagedCopy staged;
      error = staged.StageOpenedSource(source.Release(), level.Target(), fileOptions_);
      if (error != 0) {
        FailEntry(name, error);
        return;
      }
      if ((error = PublishStaged(&staged, level, targetName)) != 0) {
        FailCode(name, error);
        return;
      }
      Published(level, targetName);
      if (linked && !level.published.empty()) {
        Remember(status, level.published.back().id, targetName);
      }
    }
    ReportNotHeld(name);
  }

  // --- Files on the executor's workers --------------------------------------------------------
  //
  // The walk hands each fresh level's files out in jobs of a few (one per job in a level that
  // existed before, whose files are published here), so that workers copy in several
  // directories at once. A directory that the walk leaves while files of it are in flight is
  // finished (metadata, publishing) when the last of them is done: its LevelWork counts what is
  // outstanding, a pending directory counting in its parent's. Files staged for a level that
  // existed before are published here while the walk is still in it: leaving such a level, and
  // too many pending directories, wait for everything in flight.

  static constexpr std::size_t kFilesPerJob = 128;

  // The LevelWork of levels_[index] (on the current path), made with those of the levels above
  // it at the first use.
  LevelWork& WorkOf(std::size_t index) {
    std::size_t first = index;
    while (first > 0 && !levels_[first].work) {
      --first;
    }
    for (std::size_t i = first; i <= index; ++i) {
      if (!levels_[i].work) {
        auto work = std::make_shared<LevelWork>();
        if (i > 0) {
          work->name = levels_[i].name;
          work->hidden = levels_[i].hidden;
          work->parent = levels_[i - 1].work;
        }
        levels_[i].work = std::move(work);
      }
    }
    return *levels_[index].work;
  }

  // Hands file `name` of `sourceDir` (the current level's source) to the job being filled for
  // the current level, which goes to a worker when full or when the walk moves on.
  void SubmitFile(const Directory& sourceDir, const std::string& name) {
    Level& level = levels_.back();
    if (!level.handles) {
      auto handles = std::make_shared<LevelHandles>();
      if (sourceDir.Duplicate(&handles->source) != 0 ||
          level.Target().Duplicate(&handles->target) != 0) {
        CopyFile(sourceDir, name, name);  // no descriptor to spare: copied here
        return;
      }
      handles->targetDevice = static_cast<dev_t>(level.targetId.device);
      handles->fresh = level.fresh;
      level.handles = std::move(handles);
    }
    LevelWork& work = WorkOf(levels_.size() - 1);
    if (level.fresh) {
      WaitForFoldingNames(work, name);
    }
    if (open_ && &open_->Level() != level.handles.get()) {
      SubmitOpen();
    }
    if (!open_) {
      TreeFileJob::Settings settings;
      settings.follow = Follow();
      settings.keepHardLinks = options_.keepHardLinks;
      settings.leaveLinked = !level.fresh;
      settings.metadata = fileOptions_.metadata;
      std::shared_ptr<LevelWork> shared = level.work;
      open_ = std::make_unique<TreeFileJob>(
          level.handles, settings, facts_,
          [this, shared](TreeFileJob& done) { FinishJob(done, shared); });
      openWork_ = std::move(shared);
    }
    open_->Add(name);
    if (level.fresh) {
      work.inFlight.insert(FoldKey(name));
    }
    if (open_->Size() >= (level.fresh ? kFilesPerJob : 1)) {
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
    if (!job->Level().fresh) {
      ++staging_;
    }
    queue_->Submit(std::move(job));
  }

  // Every job done and finished, every pending directory finished.
  void FinishEverything() {
    if (queue_) {
      SubmitOpen();
      queue_->FinishAll();
    }
  }

  // What the walk does with the files in flight before event `kind` at `depth` (`levelsNow`:
  // the levels the event leaves on the current path).
  void BeforeEvent(Posix::TreeEventKind kind, std::size_t depth, std::size_t levelsNow) {
    using Kind = Posix::TreeEventKind;
    if (kind == Kind::File || kind == Kind::Link || kind == Kind::Special || kind == Kind::Cycle) {
      if (levels_.size() > levelsNow) {
        FinishEverything();  // levels lost below: nothing of theirs may still be in flight
      }
      return;
    }
    SubmitOpen();
    const bool leavingExisting =
        kind == Kind::DirectoryAfter && depth < levels_.size() && !levels_[depth].fresh;
    if (staging_ > 0 || leavingExisting || levels_.size() > levelsNow ||
        (kind == Kind::DirectoryAfter && pendingDirectories_ >= queue_->Capacity())) {
      FinishEverything();
    }
    if (kind == Kind::DirectoryBefore && !levels_.empty() && depth > 0) {
      levels_.back().handles.reset();  // its jobs keep their own; the walk goes below it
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
  void WaitForFoldingNamesHere(const std::string& name) {
    if (queue_ && levels_.back().fresh && levels_.back().work) {
      WaitForFoldingNames(*levels_.back().work, name);
    }
  }

  // On this thread, in the order the jobs were handed out: what became of `job`'s files, told
  // and recorded as CopyFile does; then its level's count, which may finish pending directories.
  void FinishJob(TreeFileJob& job, const std::shared_ptr<LevelWork>& work) {
    LearnFrom(job);
    const bool fresh = job.Level().fresh;
    for (TreeFileJob::File& file : job.Files()) {
      if (fresh) {
        const auto found = work->inFlight.find(FoldKey(file.name));
        if (found != work->inFlight.end()) {
          work->inFlight.erase(found);
        }
      }
      if (failed_ && options_.failures == CopyTreeFailures::kStop) {
        continue;  // in flight when the run ended on a failure: whole where done, not told
      }
      if (fresh) {
        FinishFresh(job, file, *work);
      } else {
        FinishStaged(job, file);
      }
    }
    if (!fresh) {
      --staging_;
    }
    --work->outstanding;
    if (work->pending && work->outstanding == 0) {
      FinishPending(work);
    }
  }

  // A file of a fresh level: made by the worker (or failed there).
  void FinishFresh(TreeFileJob& job, TreeFileJob::File& file, const LevelWork& work) {
    if (file.error != 0) {
      const std::string relative = work.PathOf(file.name);
      if (file.error == ECANCELED && queue_->StopAsked()) {
        stopped_ = stopped_ || queue_->Stopped();  // a stop, or the end of a run that failed
        return;
      }
      const int error = file.atCreate ? CreateError(file.error) : file.error;
      Fail(relative, CodeOf(error));
      return;
    }
    if (file.linked) {
      LinkOrRemember(job, file, work);
    }
    if (notHeld_.owner != 0 || notHeld_.mode != 0 || notHeld_.times != 0 ||
        notHeld_.attributes != 0 || notHeld_.acls != 0) {
      ReportNotHeldAt(work.PathOf(file.name));
    }
  }

  // A file of a level that existed before, which is the current level (see BeforeEvent): left
  // to this thread, or staged by the worker and published here.
  void FinishStaged(TreeFileJob& job, TreeFileJob::File& file) {
    Level& level = levels_.back();
    const Directory* const borrowed = level.borrowed;
    level.borrowed = &job.Level().target;  // the job's own handle of this level's target
    try {
      if (file.deferred) {
        CopyOpenedFile(std::move(file.source), file.status, file.name, file.name);
      } else if (file.error == ECANCELED && queue_->StopAsked()) {
        stopped_ = stopped_ || queue_->Stopped();
      } else if (file.error != 0) {
        FailEntry(file.name, file.error);
      } else if (!queue_->StopAsked()) {  // after a stop, a staged file is discarded
        if (const int error = PublishStaged(&file.staged, level, file.name); error != 0) {
          FailCode(file.name, error);
        } else {
          Published(level, file.name);
          ReportNotHeld(file.name);
        }
      }
    } catch (...) {
      level.borrowed = borrowed;
      throw;
    }
    level.borrowed = borrowed;
  }

  // A file with several names that a worker copied into a fresh level: the first name met is
  // remembered; a later one becomes a hard link of that copy in place of its own.
  void LinkOrRemember(TreeFileJob& job, TreeFileJob::File& file, const LevelWork& work) {
    const auto found = links_.find(IdentityOf(file.status));
    const Directory& target = job.Level().target;
    if (found != links_.end()) {
      LinkedCopy& entry = found->second;
      Directory opened;
      const Directory* directory = OpenCopyDirectory(entry, &opened);
      struct stat first {};
      if (directory != nullptr && directory->StatusOf(entry.path.back(), &first) == 0 &&
          IdentityOf(first) == entry.copy) {
        const std::string hidden = CP::HiddenEntryName();
        int error = directory->LinkTo(entry.path.back(), target, hidden);
        if (error == 0 && (error = target.RenameTo(hidden, target, file.name)) != 0) {
          (void)target.RemoveFile(hidden);
        }
        if (error == EPERM || error == EMLINK || error == EXDEV || NotSupported(error)) {
          NoteHardLinksNotHeldAt(work.PathOf(file.name), error);
          links_.erase(found);  // the volume has none: the copy made stays a file of its own
          return;
        }
        if (error != 0) {
          (void)target.RemoveFile(file.name);  // made by this call in a fresh directory
          Fail(work.PathOf(file.name), CodeOf(NameError(error)));
          return;
        }
        if (--entry.namesLeft == 0) {
          links_.erase(found);  // every name met: no more memory for it
        }
        return;
      }
      // The earlier copy moved meanwhile: this one is remembered instead.
    }
    LinkedCopy entry;
    entry.copy = file.made;
    work.Names(&entry.path, &entry.hidden);
    entry.path.push_back(file.name);
    entry.namesLeft = file.status.st_nlink - 1;
    links_[IdentityOf(file.status)] = std::move(entry);
  }

  // What the job learned of the volumes and of what they cannot hold, into the run's own.
  void LearnFrom(TreeFileJob& job) {
    const FileCopy::NotHeld& held = job.NotHeld();
    Note(&notHeld_.owner, held.owner);
    Note(&notHeld_.mode, held.mode);
    Note(&notHeld_.times, held.times);
    Note(&notHeld_.attributes, held.attributes);
    Note(&notHeld_.acls, held.acls);
    const dev_t target = job.Level().targetDevice;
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

  // The walk left `level` (popped, with `relative` its path and `source` the walk's handle of its
  // source) while work of it is outstanding: it waits, with handles of its own.
  bool Defer(Level& level, const Directory& source, const Level& parent,
             const std::string& relative) {
    auto pending = std::make_unique<PendingDirectory>();
    if (level.Target().Duplicate(&pending->level.owned) != 0 ||
        (Full() && source.IsOpen() && source.Duplicate(&pending->source) != 0) ||
        (!level.hidden.empty() && parent.Target().Duplicate(&pending->parentTarget) != 0)) {
      return false;  // no descriptor to spare: finished now, after everything in flight
    }
    const std::shared_ptr<LevelWork> work = std::move(level.work);
    level.handles.reset();
    Directory own = std::move(pending->level.owned);
    pending->level = std::move(level);
    pending->level.owned = std::move(own);
    pending->level.borrowed = nullptr;
    pending->relative = relative;
    pending->parentIsTop = levels_.empty();
    if (!levels_.empty()) {
      pending->parentIndex = levels_.size() - 1;
      ++work->parent->outstanding;  // made with it (WorkOf)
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
    const std::shared_ptr<LevelWork> parentWork = pending->parentIsTop ? nullptr : work->parent;
    Level proxy;  // a fresh parent: only its target is used
    Level* parent = &proxy;
    if (pending->parentIsTop) {
      parent = &topParent_;
    } else if (!levels_[pending->parentIndex].fresh) {
      parent = &levels_[pending->parentIndex];  // still on the walk's path (see BeforeEvent)
    }
    const Directory* const borrowed = parent->borrowed;
    parent->borrowed = &pending->parentTarget;
    try {
      FinishDirectoryWith(pending->level, pending->source, *parent, pending->relative);
    } catch (...) {
      parent->borrowed = borrowed;
      throw;
    }
    parent->borrowed = borrowed;
    if (parentWork) {
      --parentWork->outstanding;
      if (parentWork->pending && parentWork->outstanding == 0) {
        FinishPending(parentWork);
      }
    }
  }

  // The directory that holds the copy of `entry`, opened from the item's top one name at a time,
  // never following: each directory under the hidden name it was filled under, until it is
  // published, then at its name. Null when a step fails (moved meanwhile).
  const Directory* OpenCopyDirectory(const LinkedCopy& entry, Directory* opened) const {
    if (!topTarget_.IsOpen()) {
      return nullptr;
    }
    const Directory* directory = &topTarget_;
    for (std::size_t i = 0; i + 1 < entry.path.size(); ++i) {
      Directory next;
      const bool hidden = i < entry.hidden.size() && !entry.hidden[i].empty();
      if ((!hidden || directory->OpenChild(entry.hidden[i], &next) != 0) &&
          directory->OpenChild(entry.path[i], &next) != 0) {
        return nullptr;
      }
      *opened = std::move(next);
      directory = opened;
    }
    return directory;
  }

  int PublishStaged(FileCopy::StagedCopy* staged, const Level& level, const std::string& name) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      bool taken = false;
      struct stat there {};
      if (const int error = Examine(level, name, false, &taken, &there); error != 0) {
        return error;
      }
      const int error = taken ? staged->PublishReplacing(name) : staged->PublishNoReplace(name);
      if (error != EEXIST) {
        return NameError(error);
      }
      // Taken meanwhile: examined again.
    }
    return EEXIST;
  }

  // --- Hard links -----------------------------------------------------------------------------

  void Remember(const struct stat& source, const FileIdentity& copy, const std::string& name) {
    LinkedCopy entry;
    entry.copy = copy;
    for (std::size_t i = 1; i < levels_.size(); ++i) {
      entry.path.push_back(levels_[i].name);
      entry.hidden.push_back(levels_[i].hidden);
    }
    entry.path.push_back(name);
    entry.namesLeft = source.st_nlink - 1;
    links_[IdentityOf(source)] = std::move(entry);
  }

  // Makes `targetName` a hard link of the copy of an earlier name of the same source file, when
  // there is one: true when done (or failed and reported), false to copy the file.
  bool LinkToEarlierCopy(const struct stat& source, const std::string& targetName) {
    const auto found = links_.find(IdentityOf(source));
    if (found == links_.end()) {
      return false;
    }
    LinkedCopy& entry = found->second;
    // The copy's directory: where it is the current one, that; otherwise opened from the item's
    // top one name at a time (OpenCopyDirectory).
    std::size_t shared = 0;
    while (shared + 1 < entry.path.size() && shared + 1 < levels_.size() &&
           levels_[shared + 1].name == entry.path[shared]) {
      ++shared;
    }
    const Directory* directory = &levels_.back().Target();
    Directory opened;
    if (!(shared + 1 == levels_.size() && shared + 1 == entry.path.size()) &&
        (directory = OpenCopyDirectory(entry, &opened)) == nullptr) {
      return false;  // moved meanwhile: copied again
    }
    const std::string& leaf = entry.path.back();
    struct stat first {};
    if (directory->StatusOf(leaf, &first) != 0 || IdentityOf(first) != entry.copy) {
      return false;
    }
    Level& level = levels_.back();
    int error = directory->LinkTo(leaf, level.Target(), targetName);
    if (error == EEXIST) {
      if (level.fresh) {
        FailCode(targetName, CreateError(error));
        return true;
      }
      bool taken = false;
      struct stat there {};
      if ((error = Examine(level, targetName, false, &taken, &there)) != 0) {
        FailCode(targetName, error);
        return true;
      }
      // Linked under a hidden name, then renamed over what is there.
      const std::string hidden = CP::HiddenEntryName();
      error = directory->LinkTo(leaf, level.Target(), hidden);
      if (error == 0 &&
          (error = level.Target().RenameTo(hidden, level.Target(), targetName)) != 0) {
        (void)level.Target().RemoveFile(hidden);
      }
    }
    if (error == EPERM || error == EMLINK || error == EXDEV || NotSupported(error)) {
      NoteHardLinksNotHeld(targetName, error);
      links_.erase(found);  // the volume has none: every name gets its own copy
      return false;
    }
    if (error != 0) {
      FailCode(targetName, NameError(error));
      return true;
    }
    Published(level, targetName);
    sink_.Progress(source.st_size);
    if (--entry.namesLeft == 0) {
      links_.erase(found);  // every name met: no more memory for it
    }
    return true;
  }

  // --- Links and special files ----------------------------------------------------------------

  void CopyLink(const Directory& sourceDir, const std::string& name,
                const std::string& targetName) {
    // The status before the text: reading a link moves its access time, which the copy keeps
    // as it was.
    struct stat status {};
    if (Full()) {
      if (const int error = sourceDir.StatusOf(name, &status); error != 0) {
        FailEntry(name, error);
        return;
      }
    }
    std::string text;
    if (const int error = ReadLink(sourceDir, name, &text); error != 0) {
      FailEntry(name, error);
      return;
    }
    MakeNode(
        name, targetName,
        [&](const Directory& at, const std::string& entry) {
          return Posix::ErrorOf(::symlinkat(text.c_str(), at.Get(), entry.c_str()));
        },
        Full() ? &status : nullptr, true);
  }

  void CopySpecial(const Directory& sourceDir, const std::string& name,
                   const std::string& targetName, const struct stat* known) {
    if (options_.specials == CopyTreeSpecials::kFail) {
      FailEntry(name, EINVAL);  // never opened, never waited on
      return;
    }
    struct stat status {};
    if (known != nullptr) {
      status = *known;
    } else if (const int error = sourceDir.StatusOf(name, &status); error != 0) {
      FailEntry(name, error);
      return;
    }
    if (S_ISDIR(status.st_mode) || S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) {
      FailEntry(name, EAGAIN);  // changed kind since it was listed
      return;
    }
    MakeNode(
        name, targetName,
        [&](const Directory& at, const std::string& entry) {
          return Posix::ErrorOf(
              ::mknodat(at.Get(), entry.c_str(), (status.st_mode & S_IFMT) | 0600, status.st_rdev));
        },
        &status, false);
  }

  // Makes a link or special file with `make` at `targetName` of the current level: at the name
  // in a fresh level; elsewhere at the name when free, else under a hidden name renamed over
  // what is there. `status` (may be null): the source's, for its metadata.
  template <typename Make>
  void MakeNode(const std::string& name, const std::string& targetName, Make&& make,
                const struct stat* status, bool isLink) {
    Level& level = levels_.back();
    WaitForFoldingNamesHere(targetName);
    int error = make(level.Target(), targetName);
    if (error == 0) {
      if ((error = NodeMetadata(level.Target(), targetName, status, isLink)) != 0) {
        (void)level.Target().RemoveFile(targetName);
        FailEntry(name, error);
        return;
      }
      Published(level, targetName);
      ReportNotHeld(name);
      return;
    }
    if (level.fresh || error != EEXIST) {
      FailCode(name, CreateError(error));
      return;
    }
    bool taken = false;
    struct stat there {};
    if ((error = Examine(level, targetName, false, &taken, &there)) != 0) {
      FailCode(name, error);
      return;
    }
    const std::string hidden = CP::HiddenEntryName();
    if ((error = make(level.Target(), hidden)) == 0 &&
        (error = NodeMetadata(level.Target(), hidden, status, isLink)) == 0) {
      error = level.Target().RenameTo(hidden, level.Target(), targetName);
    }
    if (error != 0) {
      (void)level.Target().RemoveFile(hidden);
      FailCode(name, NameError(error));
      return;
    }
    Published(level, targetName);
    ReportNotHeld(name);
  }

  // Owner, mode and times of a link or special file made at `entry` (by name: they have no
  // descriptor to hold; `entry` is in a directory being filled by this call).
  int NodeMetadata(const Directory& at, const std::string& entry, const struct stat* status,
                   bool isLink) {
    if (status == nullptr) {
      return 0;
    }
    mode_t mode = status->st_mode & 07777;
    if (Full()) {
      if (::fchownat(at.Get(), entry.c_str(), status->st_uid, status->st_gid,
                     AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (!CannotKeep(error) && error != EINVAL) {
          return error;
        }
        Note(&notHeld_.owner, error);
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
      }
    }
    if (!isLink && ::fchmodat(at.Get(), entry.c_str(), Full() ? mode : (mode & 0777), 0) != 0) {
      const int error = errno;
      if (!CannotKeep(error)) {
        return error;
      }
      Note(&notHeld_.mode, error);
    }
    if (Full()) {
      const timespec times[2] = {status->st_atim, status->st_mtim};
      if (::utimensat(at.Get(), entry.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (!CannotKeep(error)) {
          return error;
        }
        Note(&notHeld_.times, error);
      }
    }
    return 0;
  }

  // --- Directories ----------------------------------------------------------------------------

  // Makes directory `name` in the current level, owner-only, into `*out`: at its name in a
  // fresh level; elsewhere under a hidden name (the name reserved by an empty placeholder made
  // first, which also proves the volume takes the name), published after its content. An
  // existing directory there is entered instead (`*out` then not fresh). False when reported.
  bool MakeDirectory(Level& parent, const std::string& name, Level* out) {
    out->at = name;
    if (parent.fresh) {
      int error = parent.Target().MakeChild(name, 0700);
      if (error == 0) {
        error = parent.Target().OpenChild(name, &out->owned);
      }
      if (error != 0) {
        FailCode(name, CreateError(error));
        return false;
      }
      out->fresh = out->made = true;
    } else {
      int error = 0;
      for (int look = 0; look < 8; ++look) {
        bool taken = false;
        struct stat there {};
        if ((error = Examine(parent, name, true, &taken, &there)) != 0) {
          break;
        }
        if (taken && S_ISDIR(there.st_mode)) {
          error = parent.Target().OpenChild(name, &out->owned);
          if (error == ELOOP || error == ENOTDIR || error == ENOENT) {
            continue;  // changed since examined: look again
          }
          break;
        }
        if (taken && (error = parent.Target().RemoveFile(name)) != 0 && error != ENOENT) {
          if (error == EISDIR || error == EPERM) {
            continue;  // a directory is back in the link's place: look again
          }
          break;  // the link in the way could not go
        }
        // The placeholder: reserves the name and finds out whether the volume holds it.
        error = parent.Target().MakeChild(name, 0700);
        if (error == EEXIST) {
          continue;
        }
        if (error != 0) {
          error = NameError(error);
          break;
        }
        struct stat placeholder {};
        if ((error = parent.Target().StatusOf(name, &placeholder)) != 0) {
          break;
        }
        out->placeholder = IdentityOf(placeholder);
        if (queue_) {
          // Its publishing may wait for its files: until then the placeholder is what a name
          // folded onto this one finds, and it is this call's.
          parent.Publish(name, placeholder);
        }
        std::string hidden;
        for (int attempt = 0; attempt < 100; ++attempt) {
          hidden = CP::HiddenEntryName();
          if ((error = parent.Target().MakeChild(hidden, 0700)) != EEXIST) {
            break;
          }
        }
        if (error == 0 && (error = parent.Target().OpenChild(hidden, &out->owned)) != 0) {
          (void)parent.Target().RemoveChildDirectory(hidden);
        }
        if (error != 0) {
          (void)parent.Target().RemoveChildDirectory(name);  // the empty placeholder
          break;
        }
        out->hidden = std::move(hidden);
        out->fresh = out->made = true;
        break;
      }
      if (error != 0 || !out->owned.IsOpen()) {
        FailCode(name, error != 0 ? error : EAGAIN);
        return false;
      }
    }
    struct stat made {};
    if (const int error = out->owned.Status(&made); error != 0) {
      FailEntry(name, error);
      Abandon(parent, out);
      return false;
    }
    out->targetId = IdentityOf(made);
    return true;
  }

  // After the content of the current level: its metadata (when made by this call), then its
  // publishing at its name (when it was filled under a hidden name). Pops the level.
  void FinishDirectory(const Directory& source, const std::string& name) {
    Level level = std::move(levels_.back());
    levels_.pop_back();
    const std::string relative = RelativePath(name);
    Level& parent = levels_.empty() ? topParent_ : levels_.back();
    if (queue_ && level.work && level.work->outstanding > 0 && level.fresh) {
      if (Defer(level, source, parent, relative)) {
        return;
      }
      FinishEverything();
    }
    FinishDirectoryWith(level, source, parent, relative);
  }

  // FinishDirectory's work for `level`, in `parent`, with `relative` its path.
  void FinishDirectoryWith(Level& level, const Directory& source, Level& parent,
                           const std::string& relative) {
    if (level.made && level.Target().IsOpen()) {
      if (const int error = DirectoryMetadata(source, level); error != 0) {
        failed_ = true;
        sink_.Failed(item_, relative, System(error), Where::kEntry);
      }
      ReportNotHeldAt(relative);
    }
    if (level.hidden.empty()) {
      return;
    }
    const std::string& target = level.at;
    // The placeholder is replaced by the filled directory in one rename, if it is still the
    // empty directory made for it; anything else there stays.
    struct stat there {};
    int error = parent.Target().StatusOf(target, &there);
    if (error == 0 && IdentityOf(there) != level.placeholder) {
      error = EEXIST;
    }
    if (error == 0) {
      error = parent.Target().RenameTo(level.hidden, parent.Target(), target);
    }
    if (error == 0) {
      struct stat now {};
      if (parent.Target().StatusOf(target, &now) == 0) {
        parent.Publish(target, now);
      }
      return;
    }
    // Something else took the name: the partial copy goes (it was never visible), and the
    // placeholder too when it is still the empty one made for it.
    failed_ = true;
    sink_.Failed(item_, relative, System(error == ENOTEMPTY ? EEXIST : error), Where::kEntry);
    level.owned = Directory();
    RemoveMadeTree(parent.Target(), level.hidden, level.targetId);
    if (parent.Target().StatusOf(target, &there) == 0 && IdentityOf(there) == level.placeholder) {
      (void)parent.Target().RemoveChildDirectory(target);
    }
  }

  // Undoes MakeDirectory for a directory that cannot be filled: the empty directory made (under
  // its hidden name, or at its name in a directory this call made) and the placeholder go.
  static void Abandon(const Level& parent, Level* made) {
    made->owned = Directory();
    if (!made->hidden.empty()) {
      (void)parent.Target().RemoveChildDirectory(made->hidden);
      struct stat there {};
      if (parent.Target().StatusOf(made->at, &there) == 0 &&
          IdentityOf(there) == made->placeholder) {
        (void)parent.Target().RemoveChildDirectory(made->at);
      }
    } else if (made->made) {
      (void)parent.Target().RemoveChildDirectory(made->at);
    }
  }

  // Removes the directory `name` of `parent` that this call made (identity `id`), with what is
  // in it, through open directories, never following a link. Best effort: what cannot be
  // removed stays.
  static void RemoveMadeTree(const Directory& parent, const std::string& name,
                             const FileIdentity& id) {
    Directory directory;
    struct stat status {};
    if (parent.OpenChild(name, &directory) != 0 || directory.Status(&status) != 0 ||
        IdentityOf(status) != id) {
      return;
    }
    (void)Posix::RemoveContentOf(std::move(directory));
    (void)parent.RemoveChildDirectory(name);
  }

  // Owner, extended attributes (a default ACL included), mode and times of a directory this
  // call made, from its source, through the open directories.
  int DirectoryMetadata(const Directory& source, const Level& level) {
    const int fd = level.Target().Get();
    mode_t mode = level.source.st_mode & (Full() ? 07777 : 0777);
    if (Full()) {
      if (::fchown(fd, level.source.st_uid, level.source.st_gid) != 0) {
        const int error = errno;
        if (!CannotKeep(error) && error != EINVAL) {
          return error;
        }
        Note(&notHeld_.owner, error);
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
      }
      std::vector<std::string> names;
      int error = source.IsOpen() ? CP::ListAttributes(source.Get(), &names) : 0;
      if (error != 0 && !CannotKeep(error)) {
        return error;
      }
      std::vector<char> value;
      for (const std::string& attribute : names) {
        if ((error = CP::GetAttribute(source.Get(), attribute, &value)) != 0) {
          if (error == ENODATA || CannotKeep(error)) {
            continue;
          }
          return error;
        }
        if ((error = CP::SetAttribute(fd, attribute, value)) != 0) {
          if (!CannotKeep(error)) {
            return error;
          }
          Note(attribute.rfind("system.posix_acl_", 0) == 0 ? &notHeld_.acls : &notHeld_.attributes,
               error);
        }
      }
    }
    if (::fchmod(fd, mode) != 0) {
      const int error = errno;
      if (!CannotKeep(error)) {
        return error;
      }
      Note(&notHeld_.mode, error);
    }
    if (Full()) {
      const timespec times[2] = {level.source.st_atim, level.source.st_mtim};
      if (::futimens(fd, times) != 0) {
        const int error = errno;
        if (!CannotKeep(error)) {
          return error;
        }
        Note(&notHeld_.times, error);
      }
    }
    return 0;
  }

  const CopyTreeOptions& options_;
  Sink& sink_;
  Relay relay_;
  FileCopy::VolumeFacts facts_;
  FileCopy::NotHeld notHeld_;
  FileCopy::Options fileOptions_;
  std::size_t item_ = 0;
  std::vector<Level> levels_;  // [0]: the directory that holds the item's top, or the top itself
  std::unordered_map<FileIdentity, LinkedCopy, IdentityHash> links_;
  std::vector<FileIdentity> holders_;  // the destination and its real ancestors
  Directory topTarget_;                // the item's top directory of the copy (hard links)
  Level topParent_;        // the directory that holds the item's top when this call makes it
  unsigned reported_ = 0;  // bits of the kinds of metadata already reported
  bool failed_ = false;
  bool stopped_ = false;
  bool winding_ = false;  // stopping: the walk only finishes the directories already made
  ICopyExecutor* executor_ = nullptr;    // the caller's workers, or none: files copied here
  std::unique_ptr<FileJobQueue> queue_;  // the jobs in flight on them
  std::unique_ptr<TreeFileJob> open_;    // the job being filled for the current level
  std::shared_ptr<LevelWork> openWork_;  // its level's work
  std::size_t staging_ = 0;              // jobs in flight for levels that existed before
  std::size_t pendingDirectories_ = 0;   // directories left with work outstanding
};

// The first pass: the bytes of the regular files the sources hold, by the same walk as the copy.
class Counter {
 public:
  Counter(const CopyTreeOptions& options, Sink& sink) : options_(options), sink_(sink) {}

  std::int64_t Count(const std::vector<std::pair<ioPath, ioPath>>& items) {
    const bool follow = options_.links == CopyTreeLinks::kFollow;
    for (const auto& item : items) {
      const std::string text = item.first.utf8string();
      struct stat status {};
      if ((follow ? ::stat(text.c_str(), &status) : ::lstat(text.c_str(), &status)) != 0) {
        continue;
      }
      if (S_ISREG(status.st_mode)) {
        total_ += status.st_size;
        continue;
      }
      Directory directory;
      if (!S_ISDIR(status.st_mode) || Directory::Open(text, &directory) != 0) {
        continue;
      }
      Posix::TreeWalkOptions walkOptions;
      walkOptions.links = follow ? Posix::LinkPolicy::Logical : Posix::LinkPolicy::Physical;
      walkOptions.failures = Posix::FailurePolicy::GoOn;
      Posix::TreeWalker walker(walkOptions);
      const Posix::WalkResult result = walker.Walk(directory, [this](Posix::TreeEvent& event) {
        if (sink_.Stop()) {
          return Posix::TreeAnswer::Stop;
        }
        if (event.Kind() == Posix::TreeEventKind::File) {
          if (const struct stat* file = event.Status(); file != nullptr) {
            total_ += file->st_size;
          }
        }
        return Posix::TreeAnswer::Continue;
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
        observer_(controller == nullptr ? nullptr : dynamic_cast<ICopyTreeObserver*>(controller)) {}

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
  bool Stop() noexcept override { return controller_ != nullptr && controller_->CheckForStop(); }
  void Progress(std::int64_t bytes) noexcept override {
    if (controller_ != nullptr && bytes != 0) {
      controller_->IncProgress(bytes);
    }
  }

 private:
  IProgressController* controller_;
  ICopyTreeObserver* observer_;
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
