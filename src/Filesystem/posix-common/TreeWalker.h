// src/Filesystem/posix-common/TreeWalker.h: internal, never installed. The one walk of a directory
// tree that every tree operation of the library goes through (removing, copying, trimming a
// cache, clearing a key directory, finding a first file). It goes down open directories
// (Directory.h), every step relative to the directory the walk holds, and never builds a path:
// any depth works under any descriptor limit, and no other process can steer it outside the
// tree by swapping a directory for a symbolic link (what it finds then is that link, or a
// directory whose identity differs from the one recorded, which fails as an entry).
//
// Events, in the order of a depth-first walk (the order within a directory is the listing's):
// - DirectoryBefore: a directory, before its content; the visitor may answer Skip (its content
//   is not listed and no DirectoryAfter follows), and may hand the walker a *mirror* of it (see
//   below), and may give it a state of its own (see Level state below). The root is the first
//   event (depth 0; an empty name and no parent, but for WalkEntry's root, which has both).
// - DirectoryAfter: the same directory after its content, given for every DirectoryBefore that
//   was answered Continue, unless the walk stops first or the directory could no longer be held
//   (a Failed event with ReopenFailed or IdentityChanged names it instead).
// - File (a regular file), Link (a symbolic link), Special (a FIFO, a device, a socket).
// - Failed: an entry that could not be examined or entered, with its error number and what
//   failed (`TreeFailure`). The failure policy says whether the walk goes on. For Status and
//   Open the event names the entry (depth of the entry, Parent the directory holding it); for
//   List, ReopenFailed, IdentityChanged and the Mirror failures it names the directory of that
//   level (its own name and depth; Parent its parent level's directory, which may be not open;
//   Self the level's directory, not open for a reopening that failed). A listing that fails
//   ends that directory's content: its DirectoryAfter follows (under GoOn). A level that cannot
//   be held again gives no more content and no DirectoryAfter. The root that cannot be opened
//   again is a Failed event with Open at depth 0.
// - DirectoryUnentered: a directory at the depth limit (TreeWalkOptions::maxDepth), which the
//   walker neither opens nor lists (a lookup among a directory's own entries).
// - Cycle: a directory whose device and inode are on the current path (a link back to an
//   ancestor, a bind mount of one) or among the caller's extra identities (a copy's target and
//   its ancestors); it is not entered.
// An entry gone between the listing and its status or open (ENOENT) is no event at all: the
// tree changed, and the entry is not part of it any more. Every other error is a Failed event.
//
// Links: Physical (never followed: a link is a Link event and directories are opened with
// O_NOFOLLOW) or Logical (followed: a link is reported as what it leads to; a dangling link,
// whose target is missing, is a Link event, so that a copy may copy it as the link it is; a
// link that cannot be resolved for another reason (ELOOP of a loop of links, EACCES) is a
// Failed event with Status). A walk that writes into or removes from the tree must be Physical.
//
// The type of an entry: the listing's d_type where the file system gives one; DT_UNKNOWN is
// resolved once, by the walker, with one fstatat (not following under Physical, following under
// Logical). A link listed as DT_LNK under Logical is resolved the same way. An entry listed as a
// directory that turns out to be none when opened (ENOTDIR, ELOOP: replaced meanwhile) is
// examined once more with fstatat and reported as what it is now.
//
// The status of an entry (TreeEvent::Status): lazy and cached. A directory event gives the fstat
// of the open directory; any other entry costs at most one fstatat, made only when the walker
// needed it to know the type or the visitor asks for it (a dangling link under Logical costs a
// second one, which tells it from an entry gone). Physical describes the entry itself, Logical
// what a link leads to (a dangling link: the link itself).
//
// Descriptors: at most `maxDescriptors` held by the walker (default 16) whatever the depth.
// Each level holds one descriptor of its directory; listing it takes no further one on the linux
// layer (getdents64 on the level's own descriptor) and one on the posix layer (readdir on a
// duplicate). A held mirror counts one more. The root level is pinned. When the budget is full,
// the oldest held level (the one nearest the root) is evicted: the rest of its listing is read
// into memory (names and types, so no reading position has to survive) and its descriptors
// close. Coming back up to an evicted level, it is reopened from its child with ".."
// (O_DIRECTORY|O_NOFOLLOW), or else by name from the nearest held ancestor, one level at a time;
// every reopened directory is checked by device and inode against what was recorded when it was
// entered. A ".." that leads elsewhere (the child was moved) sends it the way by name; a
// mismatch there too is a Failed event (IdentityChanged): the walk never acts in a directory it
// did not enter. The walker needs the root, the current level and its parent at once, plus
// one while it reopens; a smaller budget is exceeded by what those need (4 descriptors without
// mirrors and 7 with them on the linux layer, 7 and 10 on the posix layer). Memory grows with the
// depth, and with the remainders of the listings of evicted levels, never with the entries of a
// held level.
//
// Mirror: a second tree walked in step (a copy's target). At a DirectoryBefore the visitor may
// hand over, with TreeEvent::HoldMirror, an open directory that belongs to this level (the copy
// of it), with its name in the parent level's mirror. The walker holds it under the same budget,
// evicts it with its level and reopens it like the level itself (".." from the child level's
// mirror, or by the given name from the parent level's mirror, identity checked; a failure is a
// Failed event with MirrorReopenFailed or MirrorIdentityChanged for that level, whose mirror then
// stays not open). It gives it back as MirrorParent() for every entry of that level and as
// Mirror() for the level's DirectoryAfter, where a copy applies the modes and times of
// directories, deepest first, through the open mirror. The mirror's name in its parent's mirror
// must stay as given while its level is on the path (rename it in its own DirectoryAfter at the
// earliest). A level without a mirror gives a Directory that is not open, on which every call
// answers EBADF.
//
// Level state: a level may carry one object of the visitor's own type (TreeEvent::MakeState at
// its DirectoryBefore), owned by the level: made when the visitor asks, kept while the level is
// on the path (eviction and reopening leave it alone: it is memory, and the descriptors that go
// with it are the level's directory and its mirror, which the walker closes and reopens itself),
// and destroyed when the level is left: after its DirectoryAfter, at once when its DirectoryBefore
// is answered Skip, after the Failed event of a level that cannot be held again (ReopenFailed,
// IdentityChanged: no DirectoryAfter follows), and, deepest first, when the walk ends early (a
// stop, a raise). State() gives it for the level's own events, ParentState() for the events of its
// entries, StateAt() for any level on the path, so a visitor needs no stack of its own kept in step
// with the walk. A state's destructor must not raise.
//
// Roots that are no directory: WalkEntry walks the entry `name` of an open directory as the root.
// A directory is walked as by Walk (its events name it, with Parent() the directory given); a
// regular file, a link (Physical; a dangling one under Logical) or a special file is one event of
// its kind at depth 0, with its status known, and the walk ends. The entry is opened as a
// directory first and examined (one fstatat) only when that fails: an entry that cannot be
// examined (ENOENT included: a root that is not there is a failure, not a change of the tree) is
// a Failed event with Status at depth 0, a directory that cannot be opened one with Open and its
// status.
//
// Paths: TreeEvent::PathForMessages() joins the names from below the root to the event's entry
// with '/' ("" for the root). It is for messages only: the walker never opens a path, and a name
// on it may have been renamed meanwhile.
//
// Answers: Continue; Skip (DirectoryBefore only: its content is not listed, no DirectoryAfter;
// elsewhere the same as Continue); Stop (the walk ends at once: no further events, no
// DirectoryAfter for the open levels). Under FailurePolicy::Stop a Failed event ends the walk
// whatever the visitor answers.
//
// What the walker trusts: the listing's type of an entry listed as a regular file, a link
// (Physical) or a special file is reported without a status; an entry replaced meanwhile is then
// found by the visitor's own call (a RemoveFile that answers EISDIR, an open with O_NOFOLLOW
// that answers ELOOP). A directory is always opened (O_NOFOLLOW under Physical) and its identity
// taken from the open descriptor, so a directory event is always of the directory handed over.
//
// Raising: the walker's own calls never raise (its allocation failures end the walk with
// StoppedAtFailure and ENOMEM, without an event). A visitor that raises ends the walk: every
// level is closed and Walk rethrows the visitor's exception; no further event is given.
//
// Threads: a TreeWalker is used by one thread at a time, for one walk at a time (a Walk called
// from within its own visitor returns at once, StoppedAtFailure with EBUSY). The visitor runs on
// the calling thread. Different walkers are independent.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Filesystem/posix-common/Directory.h"
#include "Filesystem/posix-common/FileIdentity.h"

namespace Nolvar::Core::Posix {

enum class TreeEventKind {
  DirectoryBefore,
  DirectoryAfter,
  File,
  Link,
  Special,
  Failed,
  Cycle,
  DirectoryUnentered  // a directory at TreeWalkOptions::maxDepth: neither opened nor listed
};

// What failed, for a Failed event.
enum class TreeFailure {
  None,
  List,                  // reading the directory's listing (the directory is the entry)
  Status,                // fstatat of the entry (DT_UNKNOWN, a link to resolve)
  Open,                  // opening the directory to enter it (EACCES, EMFILE, ...)
  ReopenFailed,          // an evicted level could not be opened again
  IdentityChanged,       // an evicted level reopened as another directory (error ESTALE)
  MirrorReopenFailed,    // the level's mirror could not be opened again
  MirrorIdentityChanged  // the level's mirror reopened as another directory (error ESTALE)
};

enum class TreeAnswer { Continue, Skip, Stop };

enum class LinkPolicy { Physical, Logical };
enum class FailurePolicy { Stop, GoOn };

struct TreeWalkOptions {
  LinkPolicy links = LinkPolicy::Physical;
  FailurePolicy failures = FailurePolicy::Stop;
  int maxDescriptors = 16;  // a smaller one is exceeded by what a walk needs (see the top)
  // Levels listed below the root: 1 lists the root's entries only (0 is taken as 1). A
  // directory at this depth is a DirectoryUnentered event (no open, no status unless asked, no
  // content; taken as listed, like a file, so one gone meanwhile is still reported). Negative:
  // no limit.
  int maxDepth = -1;
};

enum class WalkEnd {
  Completed,         // every entry was visited (Failed events under GoOn included)
  StoppedByVisitor,  // the visitor answered Stop
  StoppedAtFailure   // a Failed event under FailurePolicy::Stop, or the walker's own ENOMEM/EBUSY
};

struct WalkResult {
  WalkEnd end = WalkEnd::Completed;
  std::size_t failures = 0;  // Failed events given
  int firstError = 0;        // the error number of the first of them (or ENOMEM, EBUSY)
};

class TreeWalker;

namespace TreeWalkerDetail {
// The owner of a level's state, whatever its type.
struct StateBase {
  StateBase() = default;
  StateBase(const StateBase&) = delete;
  StateBase& operator=(const StateBase&) = delete;
  virtual ~StateBase() = default;
};
template <typename T>
struct StateOf final : StateBase {
  template <typename... Args>
  explicit StateOf(Args&&... args) : value(std::forward<Args>(args)...) {}
  T value;
};
}  // namespace TreeWalkerDetail

// One event, valid only during the visitor's call. Everything it refers to belongs to the walker.
class TreeEvent {
 public:
  TreeEvent(const TreeEvent&) = delete;
  TreeEvent& operator=(const TreeEvent&) = delete;

  TreeEventKind Kind() const noexcept { return kind_; }
  // The entry's name in its parent; empty for the root.
  const std::string& Name() const noexcept { return *name_; }
  // 0 for the root, 1 for its entries, ...
  int Depth() const noexcept { return depth_; }
  // The open directory that holds the entry; not open for the root (and, in a DirectoryAfter or
  // Failed event, when the parent level could not be reopened: a Failed event said so first).
  const Directory& Parent() const noexcept { return *parent_; }
  // The open directory itself for DirectoryBefore, DirectoryAfter and Cycle; not open otherwise.
  const Directory& Self() const noexcept { return *self_; }
  // The parent level's mirror (not open when it has none).
  const Directory& MirrorParent() const noexcept { return *mirrorParent_; }
  // DirectoryAfter (and DirectoryBefore once handed): this level's mirror; not open otherwise.
  const Directory& Mirror() const noexcept { return *mirror_; }
  // The listing's d_type (DT_UNKNOWN where the file system gives none); for the root, DT_DIR, or
  // for WalkEntry's root the type its status gives.
  unsigned char ListedType() const noexcept { return listedType_; }
  // Failed: what failed and its error number; None and 0 otherwise.
  TreeFailure Failure() const noexcept { return failure_; }
  int Error() const noexcept { return error_; }

  // The entry's status (see the top of this file), fetched at most once. nullptr when it cannot
  // be had, with the error number in `*error` (may be null): ENOENT for an entry gone meanwhile,
  // EBADF where there is no open parent to ask.
  const struct stat* Status(int* error = nullptr) noexcept;

  // DirectoryBefore only: the walker holds `mirror` (an open directory) as this level's mirror,
  // whose entry in the parent level's mirror is `nameInMirrorParent` (empty: reopened only by
  // ".." from a child level's mirror). Returns 0; EINVAL for another event or a mirror that is
  // not open; the error of its fstat (the identity recorded for reopening). The mirror is taken
  // over either way.
  int HoldMirror(Directory mirror, std::string nameInMirrorParent) noexcept;

  // DirectoryBefore only: makes this level's state, a `T` built from `args`, in place of any state
  // it had (see the top of this file), and returns it (valid while the level is on the path).
  // nullptr, making nothing, for another event. Raises what T's constructor raises, or
  // std::bad_alloc; the level then has no state.
  template <typename T, typename... Args>
  T* MakeState(Args&&... args) {
    if (kind_ != TreeEventKind::DirectoryBefore || ownLevel_ < 0) {
      return nullptr;
    }
    auto made = std::make_unique<TreeWalkerDetail::StateOf<T>>(std::forward<Args>(args)...);
    T* value = &made->value;
    KeepState(std::move(made));
    return value;
  }

  // The state of type `T` of the level at `depth` on the path to this event's entry (0 the root,
  // up to Depth() for the events of a level (DirectoryBefore, DirectoryAfter, the Failed event of a
  // level), up to Depth() - 1 for the events of entries); nullptr for a depth beyond those, a level
  // without a state, or a state of another type.
  template <typename T>
  T* StateAt(int depth) const noexcept {
    auto* held = dynamic_cast<TreeWalkerDetail::StateOf<T>*>(StateOfLevel(depth));
    return held != nullptr ? &held->value : nullptr;
  }
  // The state of the event's own level (a directory's events, a level's failure); nullptr for
  // the events of entries (a Cycle and a directory that failed as an entry included).
  template <typename T>
  T* State() const noexcept {
    return ownLevel_ < 0 ? nullptr : StateAt<T>(ownLevel_);
  }
  // The state of the level that holds the event's entry (the parent level); nullptr at depth 0.
  template <typename T>
  T* ParentState() const noexcept {
    return parentLevel_ < 0 ? nullptr : StateAt<T>(parentLevel_);
  }

  // The entry's path below the walk's root, its names joined by '/' ("" at depth 0), for
  // messages only (see the top of this file). Raises std::bad_alloc.
  std::string PathForMessages() const;

 private:
  friend class TreeWalker;
  TreeEvent() noexcept = default;

  void KeepState(std::unique_ptr<TreeWalkerDetail::StateBase> state) noexcept;
  TreeWalkerDetail::StateBase* StateOfLevel(int depth) const noexcept;

  TreeWalker* walker_ = nullptr;
  int ownLevel_ = -1;     // the level this event is of (its depth), or -1
  int parentLevel_ = -1;  // the level holding the entry (its depth), or -1
  bool follow_ = false;   // Logical: a lazy status follows a link
  TreeEventKind kind_ = TreeEventKind::File;
  const std::string* name_ = nullptr;
  int depth_ = 0;
  const Directory* parent_ = nullptr;
  const Directory* self_ = nullptr;
  const Directory* mirrorParent_ = nullptr;
  const Directory* mirror_ = nullptr;
  unsigned char listedType_ = 0;
  TreeFailure failure_ = TreeFailure::None;
  int error_ = 0;
  bool statusKnown_ = false;
  int statusError_ = 0;
  struct stat status_ {};
};

// The visitor: one call per event, answering what the walk does next. May raise (see the top).
class ITreeVisitor {
 public:
  virtual ~ITreeVisitor() = default;
  virtual TreeAnswer Visit(TreeEvent& event) = 0;
};

class TreeWalker {
 public:
  explicit TreeWalker(TreeWalkOptions options = {}) noexcept;
  ~TreeWalker();
  TreeWalker(const TreeWalker&) = delete;
  TreeWalker& operator=(const TreeWalker&) = delete;

  // Adds an identity that counts as a cycle wherever a directory of the walk has it (beside those
  // on the current path, which the walker keeps itself). Kept for every later walk of this object.
  // False, adding nothing, when memory runs out. Not during a walk.
  bool AddCycleIdentity(const FileIdentity& identity) noexcept;

  // Walks the tree of the open directory `root` (read through a new open file description of it,
  // so `root`'s own descriptor and reading position stay as they are). The root's DirectoryBefore
  // comes first (a Failed event with Open instead when it cannot be opened again, a Cycle when it
  // is among the extra identities). Raises only what `visitor` raises, after closing every level.
  WalkResult Walk(const Directory& root, ITreeVisitor& visitor);

  // Walk, taking over `root` as the root level's own descriptor instead of opening a new one:
  // `root` must not have been listed (its reading position at the start), and is closed when the
  // walk ends. Saves one open for a directory the caller opened for this walk alone.
  WalkResult WalkOwned(Directory root, ITreeVisitor& visitor);

  // Walk with any callable `visit(TreeEvent&) -> TreeAnswer`.
  template <typename Fn, typename = std::enable_if_t<
                             !std::is_base_of_v<ITreeVisitor, std::remove_reference_t<Fn>>>>
  WalkResult Walk(const Directory& root, Fn&& visit) {
    struct Adapter final : ITreeVisitor {
      explicit Adapter(std::remove_reference_t<Fn>& fn) : call(fn) {}
      TreeAnswer Visit(TreeEvent& event) override { return call(event); }
      std::remove_reference_t<Fn>& call;
    } adapter(visit);
    return Walk(root, static_cast<ITreeVisitor&>(adapter));
  }

  // WalkOwned with any callable `visit(TreeEvent&) -> TreeAnswer`.
  template <typename Fn, typename = std::enable_if_t<
                             !std::is_base_of_v<ITreeVisitor, std::remove_reference_t<Fn>>>>
  WalkResult WalkOwned(Directory root, Fn&& visit) {
    struct Adapter final : ITreeVisitor {
      explicit Adapter(std::remove_reference_t<Fn>& fn) : call(fn) {}
      TreeAnswer Visit(TreeEvent& event) override { return call(event); }
      std::remove_reference_t<Fn>& call;
    } adapter(visit);
    return WalkOwned(std::move(root), static_cast<ITreeVisitor&>(adapter));
  }

  // Walks the entry `name` of the open directory `parent` as the root: a directory as Walk does
  // (its events carry `name` and `parent`, which must stay open during the walk), anything else
  // as one event of its kind at depth 0 (see the top of this file). `name` is one entry name (not
  // "." or ".."; a Failed event with Status and EINVAL otherwise). Raises only what `visitor`
  // raises.
  WalkResult WalkEntry(const Directory& parent, const std::string& name, ITreeVisitor& visitor);

  // WalkEntry with any callable `visit(TreeEvent&) -> TreeAnswer`.
  template <typename Fn, typename = std::enable_if_t<
                             !std::is_base_of_v<ITreeVisitor, std::remove_reference_t<Fn>>>>
  WalkResult WalkEntry(const Directory& parent, const std::string& name, Fn&& visit) {
    struct Adapter final : ITreeVisitor {
      explicit Adapter(std::remove_reference_t<Fn>& fn) : call(fn) {}
      TreeAnswer Visit(TreeEvent& event) override { return call(event); }
      std::remove_reference_t<Fn>& call;
    } adapter(visit);
    return WalkEntry(parent, name, static_cast<ITreeVisitor&>(adapter));
  }

  // The most descriptors this walker held at once during its walks (for tests and benchmarks).
  int PeakDescriptors() const noexcept { return peak_; }

 private:
  friend class TreeEvent;
  struct Level;
  class Run;
  struct Start;
  WalkResult WalkWith(const Start& start, ITreeVisitor& visitor);

  TreeWalkOptions options_;
  Run* run_ = nullptr;  // the walk under way
  std::vector<FileIdentity> extra_;
  int peak_ = 0;
};

// Removes everything below the open directory `top` (not `top` itself), bottom-up, as `rm -rf`
// does, on one Physical walk that goes on past failures: each entry is removed by name from the
// open directory that holds it, a link as the link (never followed), a directory swapped for a
// link meanwhile is met as that link, an empty directory that cannot be read still goes (as rmdir
// takes it), and a directory whose identity changes is not entered. Any depth, within the
// walker's descriptor budget. Returns true when everything below `top` went (an entry already
// gone counts as removed); false when something stays or the walk could not go on (ENOMEM).
// Never raises; one thread, as for a TreeWalker.
bool RemoveContentOf(Directory top) noexcept;

}  // namespace Nolvar::Core::Posix
