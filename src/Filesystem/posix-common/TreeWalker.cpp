// The one walk of a directory tree: a stack of levels, each an open directory with its listing,
// of which a bounded number is held open; the others keep the rest of their listings in memory
// and are opened again, identity checked, when the walk comes back to them.
#include "Filesystem/posix-common/TreeWalker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "Filesystem/posix-common/ListingPlatform.h"
#include "Filesystem/posix-common/PosixSupport.h"

namespace Nolvar::Core::Posix {

namespace {

// openat of "." or ".." (which Directory's calls refuse as entry names) as a directory.
int OpenRelative(const Directory& from, const char* name, Directory* out) noexcept {
  if (!from.IsOpen()) {
    return EBADF;
  }
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int opened = -1;
#ifdef O_NOATIME
  // As Directory's opens: reading the level leaves its access time alone where permitted.
  opened = RetryOnInterrupt([&] { return ::openat(from.Get(), name, kFlags | O_NOATIME); });
  if (opened < 0 && errno == EPERM)
#endif
  {
    opened = RetryOnInterrupt([&] { return ::openat(from.Get(), name, kFlags); });
  }
  if (opened < 0) {
    return errno;
  }
  const int kept = KeepAboveStandard(opened);
  if (kept < 0) {
    return errno;
  }
  *out = Directory::Adopt(kept);
  return 0;
}

int IdentityOfOpen(const Directory& dir, FileIdentity* id, struct stat* status = nullptr) noexcept {
  struct stat own {};
  if (const int error = dir.Status(&own); error != 0) {
    return error;
  }
  *id = IdentityOf(own);
  if (status != nullptr) {
    *status = own;
  }
  return 0;
}

bool IsSpecialType(unsigned char type) noexcept {
  return type == DT_FIFO || type == DT_CHR || type == DT_BLK || type == DT_SOCK;
}

// The d_type of a status, for a root that no listing gave.
unsigned char ListedTypeOfMode(mode_t mode) noexcept {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return DT_DIR;
    case S_IFREG:
      return DT_REG;
    case S_IFLNK:
      return DT_LNK;
    case S_IFIFO:
      return DT_FIFO;
    case S_IFCHR:
      return DT_CHR;
    case S_IFBLK:
      return DT_BLK;
    case S_IFSOCK:
      return DT_SOCK;
    default:
      return DT_UNKNOWN;
  }
}

unsigned char TypeOfMode(mode_t mode) noexcept {
  if (S_ISDIR(mode)) {
    return DT_DIR;
  }
  if (S_ISREG(mode)) {
    return DT_REG;
  }
  if (S_ISLNK(mode)) {
    return DT_LNK;
  }
  return DT_FIFO;  // a FIFO, a device, a socket: all one kind of event
}

}  // namespace

// One level of the walk: a directory on the current path.
struct TreeWalker::Level {
  std::string name;  // its entry in the parent level; empty for the root
  FileIdentity id;
  struct stat status {};  // the fstat when entered
  unsigned char listedType = DT_DIR;
  Directory dir;  // not open while evicted
  DirectoryListing listing;
  bool listingEnded = false;
  // Once evicted: the rest of the listing, read before the descriptor closed.
  bool drained = false;
  std::vector<std::pair<std::string, unsigned char>> rest;
  std::size_t restNext = 0;
  int drainError = 0;  // a failed read while draining, reported when the rest is used up
  // The mirror the visitor handed over, if any.
  bool hasMirror = false;
  bool mirrorLost = false;  // could not be reopened: stays not open
  std::string mirrorName;
  FileIdentity mirrorId;
  Directory mirror;
  // The visitor's own state of this level (TreeEvent::MakeState).
  std::unique_ptr<TreeWalkerDetail::StateBase> state;
};

// Where a walk starts: an open directory (taken over when `owned`), or an entry of one.
struct TreeWalker::Start {
  Directory* owned = nullptr;
  const Directory* root = nullptr;
  const Directory* parent = nullptr;  // with `entry`: WalkEntry
  const std::string* entry = nullptr;
};

class TreeWalker::Run {
 public:
  Run(TreeWalker& walker, ITreeVisitor& visitor) noexcept
      : walker_(walker),
        visitor_(visitor),
        follow_(walker.options_.links == LinkPolicy::Logical),
        listingExtra_(DirectoryListing::ExtraDescriptors()) {
    // The root, the current level and its parent, and one being opened.
    const int minimum = 3 * (1 + listingExtra_) + 1;
    budget_ = std::max(walker.options_.maxDescriptors, minimum);
  }

  // Walks from where `start` says.
  void Go(const Start& start) {
    Directory top;
    if (start.entry != nullptr) {
      rootParent_ = start.parent;
      rootName_ = *start.entry;
      if (!GoEntry(&top)) {
        return;
      }
    } else if (start.owned != nullptr) {
      top = std::move(*start.owned);
    } else if (const int error = OpenRelative(*start.root, ".", &top); error != 0) {
      EmitRootFailure(TreeFailure::Open, error);
      return;
    }
    Level level;
    if (const int error = IdentityOfOpen(top, &level.id, &level.status); error != 0) {
      EmitRootFailure(TreeFailure::Open, error);
      return;
    }
    level.dir = std::move(top);
    if (IsExtra(level.id)) {
      TreeEvent event;
      Prepare(&event, TreeEventKind::Cycle, rootName_, 0, *rootParent_, level.dir, noMirror_,
              noMirror_, DT_DIR);
      event.statusKnown_ = true;
      event.status_ = level.status;
      Emit(event);
      return;
    }
    level.name = rootName_;
    levels_.push_back(std::move(level));
    Held(1);
    if (!Before(0)) {
      return;
    }
    Loop();
  }

  // Closes every level, deepest first (an ended walk, a stop, a raise).
  void CloseAll() noexcept {
    while (!levels_.empty()) {
      levels_.pop_back();
    }
    held_ = 0;
  }

  WalkResult result;
  std::exception_ptr raised;

  // TreeEvent::HoldMirror for the level of the DirectoryBefore being visited.
  int HoldMirror(Directory mirror, std::string name) noexcept {
    const std::size_t k = levels_.size() - 1;
    Level& level = levels_[k];
    if (level.mirror.IsOpen()) {
      level.mirror = Directory();
      Held(-1);
    }
    // Room made below the parent level, which the event being visited does not refer to.
    MakeRoom(1, k == 0 ? 0 : k - 1);
    level.mirror = std::move(mirror);
    Held(1);
    level.hasMirror = true;
    level.mirrorName = std::move(name);
    return IdentityOfOpen(level.mirror, &level.mirrorId);
  }

  // The state calls of the event being visited, for a level `k` on its path (TreeEvent keeps
  // `k` within the levels that the event has).

  // TreeEvent::MakeState for level `k`.
  void KeepState(std::size_t k, std::unique_ptr<TreeWalkerDetail::StateBase> state) noexcept {
    levels_[k].state = std::move(state);  // the state it had goes first
  }

  TreeWalkerDetail::StateBase* StateAt(std::size_t k) const noexcept {
    return levels_[k].state.get();
  }

  // The names of levels 1 to `k` (the root's own is not part of a path below it), joined.
  std::string PathTo(std::size_t k) const {
    std::string path;
    for (std::size_t i = 1; i <= k; ++i) {
      if (!path.empty()) {
        path += '/';
      }
      path += levels_[i].name;
    }
    return path;
  }

 private:
  // WalkEntry's root, `rootName_` of `*rootParent_`: true with `*top` open when it is a
  // directory to walk; false when its one event (or failure) was given.
  bool GoEntry(Directory* top) {
    if (!IsSingleName(rootName_)) {
      EmitRootFailure(TreeFailure::Status, EINVAL);
      return false;
    }
    // Opened as a directory first: anything else answers ENOTDIR (ELOOP for a link not followed,
    // ENOENT for a dangling one followed), and is then examined and given as what it is.
    const Directory& parent = *rootParent_;
    const int openError =
        follow_ ? parent.OpenChildFollowing(rootName_, top) : parent.OpenChild(rootName_, top);
    if (openError == 0) {
      return true;
    }
    struct stat status {};
    if (const int error = StatusOfRoot(&status); error != 0) {
      EmitRootFailure(TreeFailure::Status, error);  // ENOENT: not there
      return false;
    }
    if (S_ISDIR(status.st_mode)) {
      EmitRootFailure(TreeFailure::Open, openError, &status);  // a directory it cannot enter
      return false;
    }
    const TreeEventKind kind = S_ISREG(status.st_mode)   ? TreeEventKind::File
                               : S_ISLNK(status.st_mode) ? TreeEventKind::Link
                                                         : TreeEventKind::Special;
    TreeEvent event;
    Prepare(&event, kind, rootName_, 0, *rootParent_, noMirror_, noMirror_, noMirror_,
            ListedTypeOfMode(status.st_mode));
    event.statusKnown_ = true;
    event.status_ = status;
    Emit(event);
    return false;
  }

  // The root entry's status by the link policy (a dangling link under Logical: the link).
  int StatusOfRoot(struct stat* status) const noexcept {
    const Directory& parent = *rootParent_;
    if (!follow_) {
      return parent.StatusOf(rootName_, status);
    }
    const int error = parent.StatusOfFollowing(rootName_, status);
    return error == ENOENT ? parent.StatusOf(rootName_, status) : error;
  }

  void Loop() {
    while (!stopped_ && !levels_.empty()) {
      const std::size_t k = levels_.size() - 1;
      const char* name = nullptr;
      unsigned char type = DT_UNKNOWN;
      const int error = NextEntry(k, &name, &type);
      if (error != 0) {
        if (!EmitLevelFailure(k, TreeFailure::List, error)) {
          return;
        }
        name = nullptr;  // the listing ends here: the level is done
      }
      if (name == nullptr) {
        if (!Finish(k)) {
          return;
        }
        continue;
      }
      entryName_.assign(name);
      Dispatch(k, type);
    }
  }

  // The next entry of level `k` (held open): 0 with `*name` null at the end.
  int NextEntry(std::size_t k, const char** name, unsigned char* type) {
    Level& level = levels_[k];
    *name = nullptr;
    if (level.drained) {
      if (level.restNext < level.rest.size()) {
        const auto& entry = level.rest[level.restNext++];
        *name = entry.first.c_str();
        *type = entry.second;
        return 0;
      }
      return std::exchange(level.drainError, 0);
    }
    if (level.listingEnded) {
      return 0;
    }
    if (!level.listing.IsStarted()) {
      MakeRoom(listingExtra_, k == 0 ? 0 : k - 1);
      if (const int error = level.listing.Start(level.dir); error != 0) {
        level.listingEnded = true;
        return error;
      }
      Held(listingExtra_);
    }
    const int error = level.listing.Next(name, type);
    if (error != 0 || *name == nullptr) {
      EndListing(level);
    }
    return error;
  }

  void EndListing(Level& level) noexcept {
    level.listingEnded = true;
    if (level.listing.IsStarted()) {
      level.listing.Close();
      Held(-listingExtra_);
    }
  }

  // Level `k`'s listing is done: its DirectoryAfter, then back to its parent. False to stop.
  bool Finish(std::size_t k) {
    if (k == 0) {
      EndListing(levels_[0]);
      if (!After(0)) {
        return false;
      }
      levels_.pop_back();
      return true;
    }
    EndListing(levels_[k]);
    if (!EnsureOpen(k - 1)) {
      return false;
    }
    if (!After(k)) {
      return false;
    }
    Pop();
    // A parent that could not be held again is left: its failure was reported, its content
    // and its DirectoryAfter are not given. The root is never evicted.
    while (!levels_.empty() && !levels_.back().dir.IsOpen()) {
      Pop();
      if (!levels_.empty() && !EnsureOpen(levels_.size() - 1)) {
        return false;
      }
    }
    return true;
  }

  void Pop() noexcept {
    Level& level = levels_.back();
    int count = 0;
    count += level.dir.IsOpen() ? 1 : 0;
    count += level.mirror.IsOpen() ? 1 : 0;
    count += level.listing.IsStarted() ? listingExtra_ : 0;
    levels_.pop_back();
    Held(-count);
    firstHeld_ = std::min(firstHeld_, levels_.size());
  }

  // The entry `entryName_` of level `k`, listed as `type`.
  void Dispatch(std::size_t k, unsigned char type) {
    const int depth = static_cast<int>(k) + 1;
    const bool atLimit = walker_.options_.maxDepth >= 0 && depth >= walker_.options_.maxDepth;
    if (type == DT_DIR) {
      if (atLimit) {
        EmitEntry(k, TreeEventKind::DirectoryUnentered, type, nullptr);
        return;
      }
      Enter(k, type, nullptr);
      return;
    }
    if (type == DT_REG) {
      EmitEntry(k, TreeEventKind::File, type, nullptr);
      return;
    }
    if (IsSpecialType(type)) {
      EmitEntry(k, TreeEventKind::Special, type, nullptr);
      return;
    }
    if (type == DT_LNK && !follow_) {
      EmitEntry(k, TreeEventKind::Link, type, nullptr);
      return;
    }
    // DT_UNKNOWN (or a type this walker does not know), or a link to resolve.
    struct stat status {};
    const int error = StatusOfEntry(k, &status);
    if (error == ENOENT) {
      return;  // gone since the listing
    }
    if (error != 0) {
      EmitEntryFailure(k, TreeFailure::Status, error, type);
      return;
    }
    DispatchStatus(k, type, status, atLimit);
  }

  // An entry whose status is known: its event by what the status says.
  void DispatchStatus(std::size_t k, unsigned char listed, const struct stat& status,
                      bool atLimit) {
    switch (TypeOfMode(status.st_mode)) {
      case DT_DIR:
        if (atLimit) {
          EmitEntry(k, TreeEventKind::DirectoryUnentered, listed, &status);
        } else {
          Enter(k, listed, &status);
        }
        return;
      case DT_REG:
        EmitEntry(k, TreeEventKind::File, listed, &status);
        return;
      case DT_LNK:
        EmitEntry(k, TreeEventKind::Link, listed, &status);
        return;
      default:
        EmitEntry(k, TreeEventKind::Special, listed, &status);
        return;
    }
  }

  // fstatat of `entryName_` in level `k` by the link policy; under Logical a dangling link is
  // described as the link. ENOENT for an entry gone.
  int StatusOfEntry(std::size_t k, struct stat* status) const noexcept {
    const Directory& dir = levels_[k].dir;
    if (!follow_) {
      return dir.StatusOf(entryName_, status);
    }
    const int error = dir.StatusOfFollowing(entryName_, status);
    if (error != ENOENT) {
      return error;
    }
    return dir.StatusOf(entryName_, status);  // a dangling link, or the entry gone
  }

  // Opens the directory `entryName_` of level `k` and gives its DirectoryBefore.
  void Enter(std::size_t k, unsigned char listed, const struct stat* known) {
    MakeRoom(1, k == 0 ? 0 : k - 1);
    const Directory& parent = levels_[k].dir;
    Directory child;
    int error = follow_ ? parent.OpenChildFollowing(entryName_, &child)
                        : parent.OpenChild(entryName_, &child);
    if (error == ENOENT) {
      return;
    }
    if (error == ENOTDIR || (error == ELOOP && !follow_)) {
      // No directory (any more): report what is there now.
      struct stat now {};
      const int statError = StatusOfEntry(k, &now);
      if (statError == ENOENT) {
        return;
      }
      if (statError != 0) {
        EmitEntryFailure(k, TreeFailure::Status, statError, listed);
        return;
      }
      if (!S_ISDIR(now.st_mode)) {
        DispatchStatus(k, listed, now, false);
        return;
      }
      // A directory again: it cannot be entered now.
    }
    if (error != 0) {
      EmitEntryFailure(k, TreeFailure::Open, error, listed, known);
      return;
    }
    Level level;
    level.listedType = listed;
    if (const int statError = IdentityOfOpen(child, &level.id, &level.status); statError != 0) {
      EmitEntryFailure(k, TreeFailure::Status, statError, listed, known);
      return;
    }
    if (OnPath(level.id) || IsExtra(level.id)) {
      TreeEvent event;
      Prepare(&event, TreeEventKind::Cycle, entryName_, static_cast<int>(k) + 1, levels_[k].dir,
              child, levels_[k].mirror, noMirror_, listed);
      event.statusKnown_ = true;
      event.status_ = level.status;
      Emit(event);
      return;
    }
    level.name = entryName_;
    level.dir = std::move(child);
    levels_.push_back(std::move(level));
    Held(1);
    if (!Before(k + 1)) {
      return;
    }
  }

  // The DirectoryBefore of level `k`, the top; pops it when answered Skip. False to stop.
  bool Before(std::size_t k) {
    Level& level = levels_[k];
    const Directory& parent = k == 0 ? *rootParent_ : levels_[k - 1].dir;
    const Directory& mirrorParent = k == 0 ? noMirror_ : levels_[k - 1].mirror;
    TreeEvent event;
    Prepare(&event, TreeEventKind::DirectoryBefore, level.name, static_cast<int>(k), parent,
            level.dir, mirrorParent, level.mirror, level.listedType, true);
    event.statusKnown_ = true;
    event.status_ = level.status;
    const TreeAnswer answer = Emit(event);
    if (stopped_) {
      return false;
    }
    if (answer == TreeAnswer::Skip) {
      Pop();
      return true;
    }
    MakeRoom(0, k == 0 ? 0 : k - 1);  // a mirror handed over may have filled the budget
    return true;
  }

  // The DirectoryAfter of level `k`, the top (its parent held, or reported lost). False to stop.
  bool After(std::size_t k) {
    Level& level = levels_[k];
    const Directory& parent = k == 0 ? *rootParent_ : levels_[k - 1].dir;
    const Directory& mirrorParent = k == 0 ? noMirror_ : levels_[k - 1].mirror;
    TreeEvent event;
    Prepare(&event, TreeEventKind::DirectoryAfter, level.name, static_cast<int>(k), parent,
            level.dir, mirrorParent, level.mirror, level.listedType, true);
    event.statusKnown_ = true;
    event.status_ = level.status;
    Emit(event);
    return !stopped_;
  }

  // An event of entry `entryName_` of level `k` that is no directory entered.
  void EmitEntry(std::size_t k, TreeEventKind kind, unsigned char listed,
                 const struct stat* known) {
    TreeEvent event;
    Prepare(&event, kind, entryName_, static_cast<int>(k) + 1, levels_[k].dir, noMirror_,
            levels_[k].mirror, noMirror_, listed);
    if (known != nullptr) {
      event.statusKnown_ = true;
      event.status_ = *known;
    }
    Emit(event);
  }

  void EmitEntryFailure(std::size_t k, TreeFailure failure, int error, unsigned char listed,
                        const struct stat* known = nullptr) {
    TreeEvent event;
    Prepare(&event, TreeEventKind::Failed, entryName_, static_cast<int>(k) + 1, levels_[k].dir,
            noMirror_, levels_[k].mirror, noMirror_, listed);
    event.failure_ = failure;
    event.error_ = error;
    if (known != nullptr) {
      event.statusKnown_ = true;
      event.status_ = *known;
    }
    Emit(event);
  }

  // A failure of level `k` itself (its listing, its reopening). False to stop.
  bool EmitLevelFailure(std::size_t k, TreeFailure failure, int error) {
    Level& level = levels_[k];
    const Directory& parent = k == 0 ? *rootParent_ : levels_[k - 1].dir;
    const Directory& mirrorParent = k == 0 ? noMirror_ : levels_[k - 1].mirror;
    TreeEvent event;
    Prepare(&event, TreeEventKind::Failed, level.name, static_cast<int>(k), parent, level.dir,
            mirrorParent, level.mirror, level.listedType, true);
    event.failure_ = failure;
    event.error_ = error;
    event.statusKnown_ = true;
    event.status_ = level.status;
    Emit(event);
    return !stopped_;
  }

  // The root's failure, before it is a level; `known` its status where one was had.
  void EmitRootFailure(TreeFailure failure, int error, const struct stat* known = nullptr) {
    TreeEvent event;
    Prepare(
        &event, TreeEventKind::Failed, rootName_, 0, *rootParent_, noMirror_, noMirror_, noMirror_,
        known != nullptr ? ListedTypeOfMode(known->st_mode) : static_cast<unsigned char>(DT_DIR));
    event.failure_ = failure;
    event.error_ = error;
    event.statusKnown_ = true;
    if (known != nullptr) {
      event.status_ = *known;
    } else {
      event.statusError_ = error;
    }
    Emit(event);
  }

  // Fills `event`. A level's own events (its DirectoryBefore and DirectoryAfter, its failures)
  // are of the level at `depth`; every other event of depth > 0 is of an entry of the level above.
  void Prepare(TreeEvent* event, TreeEventKind kind, const std::string& name, int depth,
               const Directory& parent, const Directory& self, const Directory& mirrorParent,
               const Directory& mirror, unsigned char listed, bool ofLevel = false) noexcept {
    event->walker_ = &walker_;
    event->ownLevel_ = ofLevel ? depth : -1;
    event->parentLevel_ = depth - 1;
    event->follow_ = follow_;
    event->kind_ = kind;
    event->name_ = &name;
    event->depth_ = depth;
    event->parent_ = &parent;
    event->self_ = &self;
    event->mirrorParent_ = &mirrorParent;
    event->mirror_ = &mirror;
    event->listedType_ = listed;
  }

  // Calls the visitor and applies its answer and the failure policy; sets `stopped_`.
  TreeAnswer Emit(TreeEvent& event) {
    const bool failed = event.kind_ == TreeEventKind::Failed;
    if (failed) {
      if (result.failures++ == 0) {
        result.firstError = event.error_;
      }
    }
    TreeAnswer answer = TreeAnswer::Stop;
    try {
      answer = visitor_.Visit(event);
    } catch (...) {
      raised = std::current_exception();
      stopped_ = true;
      return TreeAnswer::Stop;
    }
    if (answer == TreeAnswer::Stop) {
      result.end = WalkEnd::StoppedByVisitor;
      stopped_ = true;
    } else if (failed && walker_.options_.failures == FailurePolicy::Stop) {
      result.end = WalkEnd::StoppedAtFailure;
      stopped_ = true;
    }
    return answer;
  }

  bool OnPath(const FileIdentity& id) const noexcept {
    return std::any_of(levels_.begin(), levels_.end(),
                       [&](const Level& level) { return level.id == id; });
  }

  bool IsExtra(const FileIdentity& id) const noexcept {
    return std::find(walker_.extra_.begin(), walker_.extra_.end(), id) != walker_.extra_.end();
  }

  void Held(int change) noexcept {
    held_ += change;
    walker_.peak_ = std::max(walker_.peak_, held_);
  }

  // Evicts levels nearest the root (never the root, never level `keepFrom` or deeper) until
  // `more` descriptors fit in the budget, or nothing is left to evict.
  void MakeRoom(int more, std::size_t keepFrom) noexcept {
    while (held_ + more > budget_) {
      std::size_t i = std::max<std::size_t>(firstHeld_, 1);
      while (i < keepFrom && i < levels_.size() && !levels_[i].dir.IsOpen() &&
             !levels_[i].mirror.IsOpen()) {
        ++i;
      }
      if (i >= keepFrom || i >= levels_.size()) {
        return;  // the levels the walk needs at once: held beyond the budget
      }
      Evict(levels_[i]);
      firstHeld_ = i + 1;
    }
  }

  // Closes a level's descriptors, its listing's rest read into memory first.
  void Evict(Level& level) noexcept {
    if (level.listing.IsStarted()) {
      for (;;) {
        const char* name = nullptr;
        unsigned char type = DT_UNKNOWN;
        const int error = level.listing.Next(&name, &type);
        if (error != 0) {
          level.drainError = error;
          break;
        }
        if (name == nullptr) {
          break;
        }
        try {
          level.rest.emplace_back(name, type);
        } catch (const std::bad_alloc&) {
          level.drainError = ENOMEM;  // the entries not kept are reported as a failed listing
          break;
        }
      }
      level.listing.Close();
      Held(-listingExtra_);
      level.drained = true;
    } else if (level.listingEnded) {
      level.drained = true;  // nothing left to list
    }
    // Otherwise the rest is in memory already, or the level was never listed: its reopened
    // descriptor is a new open file description, listed from its start.
    if (level.dir.IsOpen()) {
      level.dir = Directory();
      Held(-1);
    }
    if (level.mirror.IsOpen()) {
      level.mirror = Directory();
      Held(-1);
    }
  }

  // Level `j` held open again (its mirror too, when it has one), identity checked; false when
  // the walk stops. A level that cannot be held is reported and stays not open.
  bool EnsureOpen(std::size_t j) {
    Level& level = levels_[j];
    if (!level.dir.IsOpen()) {
      MakeRoom(1, j);
      Directory reopened;
      TreeFailure failure = TreeFailure::None;
      const int error = Reopen(j, false, &reopened, &failure);
      if (error != 0) {
        return EmitLevelFailure(j, failure, error);
      }
      levels_[j].dir = std::move(reopened);
      Held(1);
      firstHeld_ = std::min(firstHeld_, j);
    }
    Level& held = levels_[j];
    if (held.hasMirror && !held.mirror.IsOpen() && !held.mirrorLost) {
      MakeRoom(1, j);
      Directory reopened;
      TreeFailure failure = TreeFailure::None;
      const int error = Reopen(j, true, &reopened, &failure);
      if (error != 0) {
        levels_[j].mirrorLost = true;
        return EmitLevelFailure(j, failure, error);
      }
      levels_[j].mirror = std::move(reopened);
      Held(1);
    }
    return true;
  }

  static const Directory& Side(const Level& level, bool mirror) noexcept {
    return mirror ? level.mirror : level.dir;
  }

  static bool Same(const Level& level, bool mirror, const FileIdentity& id) noexcept {
    return (mirror ? level.mirrorId : level.id) == id;
  }

  // Opens level `j`'s directory (or its mirror) again: ".." from the child level, else by name
  // from the nearest held ancestor, each directory checked against the identity recorded.
  int Reopen(std::size_t j, bool mirror, Directory* out, TreeFailure* failure) noexcept {
    *failure = mirror ? TreeFailure::MirrorReopenFailed : TreeFailure::ReopenFailed;
    const TreeFailure changed =
        mirror ? TreeFailure::MirrorIdentityChanged : TreeFailure::IdentityChanged;
    int error = EBADF;
    if (j + 1 < levels_.size() && Side(levels_[j + 1], mirror).IsOpen()) {
      Directory up;
      error = OpenRelative(Side(levels_[j + 1], mirror), "..", &up);
      if (error == 0) {
        FileIdentity id;
        error = IdentityOfOpen(up, &id);
        if (error == 0 && Same(levels_[j], mirror, id)) {
          *out = std::move(up);
          return 0;
        }
        if (error == 0) {
          *failure = changed;
          error = ESTALE;
        }
      }
    }
    // By name from the nearest ancestor held open.
    std::size_t a = j;
    while (a > 0) {
      --a;
      const Level& ancestor = levels_[a];
      if (mirror && (!levels_[a + 1].hasMirror || levels_[a + 1].mirrorName.empty())) {
        return error;  // a level on the way has no mirror named in its parent's
      }
      if (Side(ancestor, mirror).IsOpen()) {
        break;
      }
      if (a == 0) {
        return error;
      }
    }
    if (!Side(levels_[a], mirror).IsOpen()) {
      return error;
    }
    Directory current;
    const Directory* from = &Side(levels_[a], mirror);
    for (std::size_t i = a + 1; i <= j; ++i) {
      const Level& level = levels_[i];
      const std::string& name = mirror ? level.mirrorName : level.name;
      Directory next;
      // The source of a Logical walk may have been entered through a link; the identity check
      // tells whether it leads to the same directory.
      const int openError = (follow_ && !mirror) ? from->OpenChildFollowing(name, &next)
                                                 : from->OpenChild(name, &next);
      if (openError != 0) {
        *failure = mirror ? TreeFailure::MirrorReopenFailed : TreeFailure::ReopenFailed;
        return openError;
      }
      FileIdentity id;
      if (const int statError = IdentityOfOpen(next, &id); statError != 0) {
        *failure = mirror ? TreeFailure::MirrorReopenFailed : TreeFailure::ReopenFailed;
        return statError;
      }
      if (!Same(level, mirror, id)) {
        *failure = changed;
        return ESTALE;
      }
      current = std::move(next);  // the previous intermediate closes here
      from = &current;
    }
    *out = std::move(current);
    return 0;
  }

  TreeWalker& walker_;
  ITreeVisitor& visitor_;
  const bool follow_;
  const int listingExtra_;
  int budget_ = 0;
  int held_ = 0;
  std::size_t firstHeld_ = 1;  // no level below this one but the root is held
  bool stopped_ = false;
  std::vector<Level> levels_;
  std::string entryName_;  // the entry being dispatched
  const Directory noMirror_;
  const Directory* rootParent_ = &noMirror_;  // WalkEntry's directory, else none open
  std::string rootName_;                      // WalkEntry's name, else empty
};

const struct stat* TreeEvent::Status(int* error) noexcept {
  if (!statusKnown_) {
    statusKnown_ = true;
    if (name_->empty() || !parent_->IsOpen()) {
      statusError_ = EBADF;
    } else {
      statusError_ = follow_ ? parent_->StatusOfFollowing(*name_, &status_)
                             : parent_->StatusOf(*name_, &status_);
      if (follow_ && statusError_ == ENOENT) {
        statusError_ = parent_->StatusOf(*name_, &status_);  // a dangling link: the link
      }
    }
  }
  if (error != nullptr) {
    *error = statusError_;
  }
  return statusError_ == 0 ? &status_ : nullptr;
}

// An event exists only while the walk that made it calls its visitor: its walker's run is there.

void TreeEvent::KeepState(std::unique_ptr<TreeWalkerDetail::StateBase> state) noexcept {
  walker_->run_->KeepState(static_cast<std::size_t>(ownLevel_), std::move(state));
}

TreeWalkerDetail::StateBase* TreeEvent::StateOfLevel(int depth) const noexcept {
  const int deepest = ownLevel_ >= 0 ? ownLevel_ : parentLevel_;
  if (depth < 0 || depth > deepest) {
    return nullptr;
  }
  return walker_->run_->StateAt(static_cast<std::size_t>(depth));
}

std::string TreeEvent::PathForMessages() const {
  if (depth_ == 0) {
    return std::string();
  }
  if (ownLevel_ >= 0) {
    return walker_->run_->PathTo(static_cast<std::size_t>(ownLevel_));
  }
  std::string path = walker_->run_->PathTo(static_cast<std::size_t>(parentLevel_));
  if (!path.empty()) {
    path += '/';
  }
  path += *name_;
  return path;
}

int TreeEvent::HoldMirror(Directory mirror, std::string nameInMirrorParent) noexcept {
  if (kind_ != TreeEventKind::DirectoryBefore || !mirror.IsOpen() || walker_ == nullptr ||
      walker_->run_ == nullptr) {
    return EINVAL;
  }
  return walker_->run_->HoldMirror(std::move(mirror), std::move(nameInMirrorParent));
}

TreeWalker::TreeWalker(TreeWalkOptions options) noexcept : options_(options) {}

TreeWalker::~TreeWalker() = default;

bool TreeWalker::AddCycleIdentity(const FileIdentity& identity) noexcept {
  try {
    extra_.push_back(identity);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

WalkResult TreeWalker::Walk(const Directory& root, ITreeVisitor& visitor) {
  Start start;
  start.root = &root;
  return WalkWith(start, visitor);
}

WalkResult TreeWalker::WalkOwned(Directory root, ITreeVisitor& visitor) {
  Start start;
  start.owned = &root;
  return WalkWith(start, visitor);
}

WalkResult TreeWalker::WalkEntry(const Directory& parent, const std::string& name,
                                 ITreeVisitor& visitor) {
  Start start;
  start.parent = &parent;
  start.entry = &name;
  return WalkWith(start, visitor);
}

WalkResult TreeWalker::WalkWith(const Start& start, ITreeVisitor& visitor) {
  if (run_ != nullptr) {
    return WalkResult{WalkEnd::StoppedAtFailure, 0, EBUSY};
  }
  Run run(*this, visitor);
  run_ = &run;
  try {
    run.Go(start);
  } catch (const std::bad_alloc&) {
    run.result.end = WalkEnd::StoppedAtFailure;
    if (run.result.firstError == 0) {
      run.result.firstError = ENOMEM;
    }
  }
  run.CloseAll();
  run_ = nullptr;
  if (run.raised) {
    std::rethrow_exception(run.raised);
  }
  return run.result;
}

bool RemoveContentOf(Directory top) noexcept {
  TreeWalkOptions options;
  options.failures = FailurePolicy::GoOn;
  TreeWalker walker(options);
  bool removed = true;
  const auto remove = [&](TreeEvent& event) noexcept {
    int error = 0;
    switch (event.Kind()) {
      case TreeEventKind::DirectoryBefore:
      case TreeEventKind::DirectoryUnentered:
        return TreeAnswer::Continue;
      case TreeEventKind::DirectoryAfter:
        if (event.Depth() > 0) {
          error = event.Parent().RemoveChildDirectory(event.Name());
        }
        break;
      case TreeEventKind::File:
      case TreeEventKind::Link:
      case TreeEventKind::Special:
        error = event.Parent().RemoveFile(event.Name());
        break;
      case TreeEventKind::Failed:
        // An empty directory that cannot be read still goes, as rmdir takes it.
        error = event.Failure() == TreeFailure::Open
                    ? event.Parent().RemoveChildDirectory(event.Name())
                    : event.Error();
        break;
      case TreeEventKind::Cycle:
        error = ELOOP;  // a mount of an ancestor below it: never entered twice
        break;
    }
    if (error != 0 && error != ENOENT) {
      removed = false;
    }
    return TreeAnswer::Continue;
  };
  const WalkResult result = walker.WalkOwned(std::move(top), remove);
  return result.end == WalkEnd::Completed && removed;
}

}  // namespace Nolvar::Core::Posix
