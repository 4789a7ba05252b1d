// Filesystem/CopyTree.h: copying whole trees (a directory with everything below it, a file, or a
// symbolic link) to new names, with progress reports to a progress controller, a way to stop,
// per-entry outcomes and a choice of what is kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Filesystem/Export.h"
#include "Filesystem/ICopyExecutor.h"
#include "Filesystem/ioTypes.h"
#include "Progress/IProgressController.h"

namespace Nolvar::Core {

// What CopyTree does with a symbolic link met in a source tree.
enum class CopyTreeLinks {
  // A link is made anew in the copy with the same target text, never followed (what `cp -a`
  // does); a dangling link is copied as well.
  kAsLinks = 0,
  // A link is read through: a link to a file is copied as the file, a link to a directory as a
  // real directory with the linked content; a dangling link fails its entry (what CopyDir does).
  // A link that leads back to a directory being copied above it fails its entry (a cycle).
  kFollow = 1,
  // Only a source named in the items is read through when it is a link (what `cp -H` does): a
  // named link to a file is copied as the file, a named link to a directory as a real directory
  // with the linked content; a named link that dangles fails its item with ENOENT. Every link met
  // below a named source is copied as a link, as under kAsLinks.
  kFollowNamed = 2,
};

// What is kept of each file, directory, link and special file besides its content.
enum class CopyTreeMetadata {
  // The permission bits (0777) only; the copy belongs to the caller and has the times of its
  // making (what CopyDir keeps).
  kDataAndMode = 0,
  // What `cp -a` keeps: owner and group where the process may set them, the permission bits
  // with set-user-ID, set-group-ID and sticky bits (the set-ID bits only where the owner was
  // kept), access and modification times to the nanosecond, extended attributes with POSIX
  // ACLs (a directory's default ACL included). Holes stay holes under either setting.
  kFull = 1,
};

// What CopyTree gives each entry it makes as its mode (CopyTreeKeep::mode).
enum class CopyTreeMode {
  // Not kept, as `cp -r` gives it: the source's permission bits less the
  // process's umask, as a program that makes the entry afresh gives it; no set-ID bits, and the
  // sticky bit only on a directory (what `cp -r` gives). A link has no mode of its own.
  kNotKept = 0,
  // The permission bits 0777 exactly, the umask not applied, no set-ID or sticky bits (what
  // CopyDir keeps; CopyTreeMetadata::kDataAndMode).
  kPermissionBits = 1,
  // The permission bits with set-user-ID, set-group-ID and sticky bits (07777; the set-ID bits
  // go where `ownership` is kept and the owner was refused): `cp --preserve=mode`.
  kAll = 2,
  // Not kept, as `cp --no-preserve=mode` gives it: the default mode of a new entry less the
  // process's umask, whatever the source's (0666 for a file or special file, 0777 for a
  // directory, which keeps the source's sticky bit).
  kDefault = 3,
};

// Which metadata of each entry CopyTree keeps, member by member (what `cp --preserve=LIST` and
// `--no-preserve=LIST` name). CopyTreeOptions::keep holds one; where it holds none, the set is
// CopyTreeKeep::Of(options.metadata, options.keepHardLinks), the shorthand of the older settings.
// The default is everything (what `cp -a` keeps). A directory that was there before and is
// entered takes only what CopyTreeExistingDirectories gives it.
struct CopyTreeKeep {
  CopyTreeMode mode = CopyTreeMode::kAll;
  // Owner and group, where the process may set them (root; otherwise the group, among the
  // caller's own). Not kept: the copy belongs to the caller.
  bool ownership = true;
  // Access and modification times to the nanosecond of every kind of entry (a link's own, a
  // directory's after its content). Not kept: the times of the copy's making.
  bool timestamps = true;
  // Names of one source file stay names of one file in the copy (hard links, as the text of
  // CopyTreeOptions::keepHardLinks says for true). Not kept: every name becomes a file of its own.
  bool links = true;
  // POSIX ACLs: the access ACL of every entry and a directory's default ACL
  // (system.posix_acl_*). `cp --preserve=mode` carries these with the mode bits.
  bool acls = true;
  // Every other extended attribute the process can read (user.*, security.*, trusted.* as root),
  // a link's own where the volume has any (`cp --preserve=xattr`).
  bool xattr = true;
  // What is kept must be held. False: metadata the target volume or the process's rights refuse
  // (CopyTreeNotHeld) is left out, said once per kind through ICopyTreeObserver::CannotHold, and
  // the entry counts as copied (what `cp -a` does). True: an entry whose kept metadata is
  // refused fails with the system's answer (EPERM, EOPNOTSUPP, ...) through EntryFailed (what
  // `cp --preserve=LIST` does), and CannotHold is not told for it (but for an owner refused to a
  // process that is not root, which may give files to nobody else: that is left out and told,
  // as cp's explicit --preserve=ownership goes on then): a file is then not put in
  // place (in a directory that was there before, what was at its name stays); a directory or a
  // link stays, with its content, and fails as an entry; a later name of a hard-link group that
  // the volume cannot link fails instead of becoming a file of its own.
  bool required = false;

  // Everything (what `cp -a` keeps, `--preserve=all`).
  static constexpr CopyTreeKeep All() { return CopyTreeKeep{}; }
  // Nothing: the data, with the permission bits less the umask (what `cp -r` keeps).
  static constexpr CopyTreeKeep Nothing() {
    CopyTreeKeep keep;
    keep.mode = CopyTreeMode::kNotKept;
    keep.ownership = false;
    keep.timestamps = false;
    keep.links = false;
    keep.acls = false;
    keep.xattr = false;
    return keep;
  }
  // The sets the older settings stand for: kFull is everything, `links` being `keepHardLinks`;
  // kDataAndMode is the mode kPermissionBits and `links`. `required` false.
  static constexpr CopyTreeKeep Of(CopyTreeMetadata metadata, bool keepHardLinks) {
    CopyTreeKeep keep;
    keep.links = keepHardLinks;
    if (metadata == CopyTreeMetadata::kDataAndMode) {
      keep.mode = CopyTreeMode::kPermissionBits;
      keep.ownership = false;
      keep.timestamps = false;
      keep.acls = false;
      keep.xattr = false;
    }
    return keep;
  }
};

// How CopyTree moves a regular file's data where the two file systems could share it
// (reflinks on XFS, btrfs; what `cp --reflink=WHEN` chooses).
enum class CopyTreeClones {
  kAuto = 0,    // shared where the two file systems allow, copied elsewhere (cp's default)
  kAlways = 1,  // shared, or the file fails with the system's answer (EXDEV, EOPNOTSUPP, ...)
  kNever = 2,   // always copied: the copy takes room of its own
};

// What CopyTree makes of holes and runs of zeros in a regular file (what `cp --sparse=WHEN`
// chooses). Under any setting the copy has the source's size and bytes.
enum class CopyTreeHoles {
  kAuto = 0,  // the source's holes stay holes; its written zeros are written (cp's default)
  // Holes stay holes, and every aligned 4 KiB block of the source's data that holds only zeros
  // becomes a hole too (where the target's blocks are larger, only runs that cover them take no
  // room). No file is shared (cloned).
  kAlways = 1,
  kNever = 2,  // every byte is written, holes as zeros: the copy takes room for its whole size
};

// What CopyTree makes of each regular file of the sources (directories are made under every
// setting, with what CopyTreeKeep keeps; CopyTreeOptions::links and specials still decide what
// a link or special file is).
enum class CopyTreeFiles {
  kCopy = 0,  // a copy with its data
  // A hard link of the source entry (what `cp -l` does): of a link and a special file too (their
  // own entries; under CopyTreeLinks::kFollow, of what a link leads to). No data is moved and no
  // metadata is set (the file is the source's). The volume must be the source's: elsewhere the
  // entry fails with EXDEV.
  kHardLink = 1,
  // A symbolic link to the source entry (what `cp -s` does), for files, links and special files,
  // whose text is the entry's source path as the item names it (the item's source path, '/', its
  // path below it). That path must be absolute, except for entries that go into the current
  // directory (by device and inode): any other entry fails with EINVAL, as cp refuses to make
  // relative links elsewhere. The link belongs to the caller, with the source's times where
  // CopyTreeKeep keeps them (what `cp -as` gives); each name of a hard-link group gets a link to
  // its own name.
  kSymbolicLink = 2,
  // An empty file with the metadata of the source (what `cp --attributes-only` does); a file
  // already at its name is replaced as CopyTreeExisting says (its data is not kept).
  kAttributesOnly = 3,
};

// What CopyTree does with a FIFO, a character or block device or a socket in a source tree.
enum class CopyTreeSpecials {
  kFail = 0,  // the entry fails with EINVAL; it is never opened, never waited on
  kMake = 1,  // a new one of the same kind is made (mknod/mkfifo), as `cp -a` does
};

// What CopyTree does where an entry of the copy is to go and the target already has one (a
// conflict). Whatever the choice, a directory where a directory goes is never a conflict: it is
// entered and filled, its other content kept (CopyTreeExistingDirectories says whether it takes
// the source's metadata), and each entry met inside it meets the same choice, as cp merges. A
// symbolic link there counts as the link (never followed), whether it leads to a directory,
// dangles or loops. Entries that go into directories this call made meet nothing.
enum class CopyTreeExisting {
  // A file, link or special file there is replaced atomically (a link there is replaced, never
  // written through); a symbolic link where a directory goes is replaced by a real directory;
  // anything else where a directory goes (a file) stays, and the entry fails with ENOTDIR. A
  // directory where a file goes fails the entry with EISDIR. (CopyDir.)
  kReplace = 0,
  // Anything there stays and the entry fails with EEXIST (a directory where a file goes: EISDIR).
  kFail = 1,
  // What is there stays and the entry is not copied (a directory: not made, nothing in it
  // visited), whatever the two kinds are: told as CopyTreeResolved::kSkipped, never a failure; a
  // skipped file's bytes count as passed in IncProgress (a skipped directory's content is not
  // visited, so its bytes are not told). Atomic: a name that was free when looked at and is
  // taken when the copy is put in place keeps what took it (the copy is published only where the
  // name is free) and the entry is skipped. (`cp -n`, which fails a directory where a file goes
  // and the reverse; here they are skipped too.)
  kSkip = 2,
  // Replaced as under kReplace when the source entry was modified later than what is there
  // (modification times to the nanosecond; a link compared by its own time, a followed link by
  // what it leads to), otherwise skipped as under kSkip. (`cp -u`.)
  kUpdate = 3,
  // The copy takes the first free name by UpdateFilePathIfExist's rules (Filesystem/FileUtils.h):
  // " (N)" between stem and last extension, N from 1 up ("report.txt" taken: "report (1).txt",
  // and "report (2).txt" when that is taken too; "photos" for a directory: "photos (1)"; a name
  // with no stem, ".profile": "(1).profile"), told as CopyTreeResolved::kKeptBoth with that name.
  // Atomic: each candidate is taken only where it is free (no-replace), so a name that another
  // process creates meanwhile stays its own and the next number is tried (64 such names in a
  // row fail the entry with EEXIST). A name that UpdateFilePathIfExist cannot number fails the
  // entry with ENAMETOOLONG; one too long for the volume once numbered, with the volume's error.
  kKeepBoth = 4,
  // What is there is first renamed to a backup name (CopyTreeOptions::backup and backupSuffix),
  // then the copy takes the name, told as CopyTreeResolved::kBackedUp with the backup's name. A
  // directory where a file goes, or a file or special file where a directory goes, fails as
  // under kReplace (as `cp --backup` does). When another process creates the name between the
  // rename and the publishing, its file stays, the backup stays, and the entry fails with EEXIST.
  // A simple backup name that holds what this call made (an earlier item copied "report.txt~")
  // is never replaced: the entry fails with CopyErrc::kMadeByThisCall and both stay.
  // (`cp --backup`, `cp -b`, `-S`.)
  kBackup = 5,
  // The controller's ICopyTreeConflicts (below) is asked, per conflict, on the calling thread,
  // and the call waits while it decides: it answers replace (as kReplace), skip (as kSkip), keep
  // both (as kKeepBoth) or stop, optionally for every later conflict of the call. A controller
  // without that interface (or no controller) makes every conflict fail as under kFail. Stop
  // ends the run as a stop request does (Stopped, or Failed after a failure).
  kAsk = 6,
};

// Backup names under CopyTreeExisting::kBackup, as `cp --backup=CONTROL` makes them.
enum class CopyTreeBackup {
  // `name` + CopyTreeOptions::backupSuffix ("report.txt~"); an older backup of that name is
  // replaced. (simple, never)
  kSimple = 0,
  // `name` + ".~N~", N one more than the highest such backup of the name already there, from 1
  // ("report.txt.~1~"); never replaces one. (numbered, t)
  kNumbered = 1,
  // Numbered when a numbered backup of the name is already there, simple otherwise. (existing,
  // nil: cp's default)
  kExisting = 2,
};

// What CopyTree gives a directory that was already at a name where a directory of the copy goes
// (the destination itself or one inside it), once its content is done.
enum class CopyTreeExistingDirectories {
  // Its own mode, owner, times and attributes stay as they are (what CopyDir does).
  kKeepTheirs = 0,
  // Under CopyTreeMetadata::kFull it is given the source directory's metadata after its content,
  // as a directory made by this call is (what `cp -a` does); under kDataAndMode it keeps its
  // own, as with kKeepTheirs.
  kTakeSource = 1,
};

// Whether a failed entry ends the run.
enum class CopyTreeFailures {
  kStop = 0,  // the first failed entry ends the run (what CopyDir does)
  kGoOn = 1,  // the run goes on with the next entry; a directory that failed is not entered
};

// The settings of one CopyTree call. The defaults are what `cp -a` keeps, but for
// existingDirectories, whose default keeps what every caller had before it was a choice (set
// kTakeSource for what `cp -a` does).
struct CopyTreeOptions {
  CopyTreeLinks links = CopyTreeLinks::kAsLinks;
  // Names of one source file met anywhere in the call (inside one item's tree or across the
  // items of the call, as `cp -a a b dst` keeps a and b one file when they are) become hard
  // links of one file in the copy too (where the target volume has hard links; elsewhere each
  // becomes a file of its own and kHardLinks is reported once). Under CopyTreeLinks::kFollow a
  // file and a link to it, both met by the call, also stay one file (what `cp -aL` keeps); the
  // call then remembers every file it copied, not only those with several names. False: every
  // name becomes a file of its own.
  bool keepHardLinks = true;
  CopyTreeMetadata metadata = CopyTreeMetadata::kFull;
  // The metadata kept, member by member; when set, `metadata` and `keepHardLinks` are not read
  // (CopyTreeKeep::Of gives the set they stand for).
  std::optional<CopyTreeKeep> keep;
  // A directory on another device than its item's source (after a named link, under
  // kFollowNamed or kFollow) is made, with its own metadata, but not entered: it stays empty
  // (what `cp -x` does). Files, links and special files are copied whatever their device (a
  // directory's entries are on its device, but for what is mounted on them). False: every
  // directory is entered.
  bool oneFileSystem = false;
  CopyTreeClones clones = CopyTreeClones::kAuto;
  // kAlways or kNever with clones kAlways: every regular file fails with EINVAL (a shared file
  // keeps its source's holes and zeros as they are; cp refuses the pair too).
  CopyTreeHoles holes = CopyTreeHoles::kAuto;
  CopyTreeFiles files = CopyTreeFiles::kCopy;
  CopyTreeSpecials specials = CopyTreeSpecials::kMake;
  CopyTreeExisting existing = CopyTreeExisting::kReplace;
  // Under CopyTreeExisting::kBackup: how backup names are made, and the simple backup's suffix
  // (never empty: an empty one is taken as "~"; a suffix with '/' fails the entry with EINVAL).
  CopyTreeBackup backup = CopyTreeBackup::kExisting;
  std::string backupSuffix = "~";
  CopyTreeExistingDirectories existingDirectories = CopyTreeExistingDirectories::kKeepTheirs;
  CopyTreeFailures failures = CopyTreeFailures::kGoOn;
  // A first pass over the sources counts the bytes of their files, so that SetMaximum gets the
  // total before the first byte is copied. False: SetMaximum(0) is sent and IncProgress still
  // reports every byte.
  bool countFirst = true;
};

// Kinds of metadata a target volume may be unable to hold; each is reported once per call
// (ICopyTreeObserver::CannotHold) and never fails an entry.
enum class CopyTreeNotHeld {
  kOwner = 1,       // owner and group (FAT, exFAT, or a process that may not give them away)
  kMode = 2,        // permission bits (FAT, exFAT)
  kTimes = 3,       // access and modification times
  kAttributes = 4,  // extended attributes (tmpfs without user xattrs, FAT, exFAT)
  kAcls = 5,        // POSIX ACLs (file systems mounted without them)
  kHardLinks = 6,   // hard links (FAT, exFAT): the names became separate files
};

// An optional second interface of the progress controller given to CopyTree, found on it with
// dynamic_cast; a controller without it receives only the calls CopyTree lists.
//
// `item` is the position of the pair in the vector given to CopyTree; `relativePath` is the
// entry's path below that pair's source ("" for the source itself, "a/b.txt" for the entry b.txt
// of its directory a), names as the source lists them: for messages only, never to be opened (a
// deep tree gives paths longer than PATH_MAX).
//
// Threads: called on the thread that called CopyTree, during the call. Each call must return
// at once and must not raise (CopyTree is noexcept towards it).
class QEL_FILESYSTEM_EXPORT ICopyTreeObserver {
 public:
  virtual ~ICopyTreeObserver() = default;

  // The entry was not copied (for a directory: not made or not entered; what it holds was not
  // visited). `error` is a system error number in std::system_category (error.message() gives
  // the system's text: "Permission denied", "No space left on device"), or a CopyErrc of
  // CopyCategory() (Filesystem/CopyErrors.h): kFoldedName where the target volume folds this
  // name onto one that this call already made in the same directory (the first is kept),
  // kNameNotHeld where the volume refuses the name itself, kSameFile where the source entry and
  // the entry at its destination are one file (nothing is changed), kMadeByThisCall where the
  // entry at the destination was made by an earlier item of the same call (it is kept, neither
  // replaced nor entered), kLeadsBack for a followed link that leads back to a directory being
  // copied (a link that loops on itself gives the system's ELOOP).
  // A directory whose content had failures is not reported itself unless its own making,
  // metadata or publishing failed.
  virtual void EntryFailed(std::size_t item, const std::string& relativePath,
                           std::error_code error) = 0;

  // The target volume cannot hold `kind`: said once per kind per call, at the first entry where
  // it showed (`relativePath` of that entry, `error` the system's answer, such as EPERM or
  // EOPNOTSUPP). The entry still counts as copied; later entries lose the same without a call.
  virtual void CannotHold(CopyTreeNotHeld kind, std::size_t item, const std::string& relativePath,
                          std::error_code error) = 0;
};

// A third optional interface of the progress controller, found with dynamic_cast: what CopyTree
// did differently from what was asked without failing anything. `what` is a CopyErrc:
// kNamedTwice for an item whose source and destination are those of an earlier item (the same
// source file, the same destination name in the same directory): it is not copied again, and
// the run still counts as Completed. Same threads and rules as ICopyTreeObserver.
class QEL_FILESYSTEM_EXPORT ICopyTreeWarnings {
 public:
  virtual ~ICopyTreeWarnings() = default;
  virtual void Warning(std::size_t item, const std::string& relativePath, std::error_code what) = 0;
};

// What is at a taken name, or what comes there, as a conflict tells it.
enum class CopyTreeEntryKind {
  kFile = 0,
  kDirectory = 1,
  kLink = 2,     // a symbolic link, as the link
  kSpecial = 3,  // a FIFO, a device or a socket
};

struct CopyTreeEntryFacts {
  CopyTreeEntryKind kind = CopyTreeEntryKind::kFile;
  std::uint64_t size = 0;                          // st_size: a file's bytes, a link's text
  std::chrono::system_clock::time_point modified;  // modification time (nanoseconds)
};

// One conflict under CopyTreeExisting::kAsk. The entry's destination is the item's destination
// (`second` of items[item]) with `relativePath` below it (the destination itself when "").
struct CopyTreeConflict {
  std::size_t item = 0;       // as ICopyTreeObserver's `item`
  std::string relativePath;   // as ICopyTreeObserver's `relativePath`
  CopyTreeEntryFacts there;   // what is at the name now
  CopyTreeEntryFacts coming;  // the source entry, as the copy reads it (links as options.links)
};

// An answer to a conflict.
enum class CopyTreeChoice {
  kReplace = 0,   // as CopyTreeExisting::kReplace for this entry
  kSkip = 1,      // as CopyTreeExisting::kSkip
  kKeepBoth = 2,  // as CopyTreeExisting::kKeepBoth
  kStop = 3,      // the entry is not copied and the run ends Stopped, as when CheckForStop
                  // answers true (Failed when an entry had failed)
};

struct CopyTreeAnswer {
  CopyTreeChoice choice = CopyTreeChoice::kSkip;
  // The same answer for every later conflict of this call (of every item), without asking.
  bool forAll = false;
};

// What became of an entry whose name was taken.
enum class CopyTreeResolved {
  kReplaced = 0,  // what was there was replaced by the copy (`name`: the entry's own)
  kSkipped = 1,   // what was there stays; the entry was not copied (`name`: the entry's own)
  kKeptBoth = 2,  // what was there stays; the copy went to `name` in the same directory
  kBackedUp = 3,  // what was there was renamed to `name` in the same directory, the copy took
                  // its place
};

// A fourth optional interface of the progress controller, found with dynamic_cast: conflicts at
// taken names (see CopyTreeExisting).
//
// Threads: called on the thread that called CopyTree, during the call, also when an executor
// copies files (a conflict is only met in a directory that was there before, whose entries are
// placed on the calling thread; workers go on with files already handed out while Ask decides,
// and what they did is told after it returns). Must not raise.
class QEL_FILESYSTEM_EXPORT ICopyTreeConflicts {
 public:
  virtual ~ICopyTreeConflicts() = default;

  // Under CopyTreeExisting::kAsk, once per conflict (a directory where a directory goes is none)
  // until an answer says forAll: what to do. May block as long as it needs (a dialog waiting for
  // its user): the call waits on the calling thread, and CheckForStop is asked again after it.
  // Replace where the kinds do not allow it (a directory where a file goes, a file where a
  // directory goes) fails the entry as under CopyTreeExisting::kReplace.
  virtual CopyTreeAnswer Ask(const CopyTreeConflict& conflict) = 0;

  // Under every choice but kFail: what became of an entry whose name was taken, once the entry
  // is placed (or skipped), before the next entry. `name` is a single name in the entry's target
  // directory (see CopyTreeResolved). Not told for a directory merged into.
  virtual void Resolved(std::size_t item, const std::string& relativePath, CopyTreeResolved what,
                        const std::string& name) = 0;
};

// What an entry became at a name that was free (ICopyTreeEntries).
enum class CopyTreeMade {
  kFile = 0,       // a file with its data (or, under CopyTreeFiles::kAttributesOnly, without)
  kDirectory = 1,  // a directory this call made (told once made, before its content)
  kLink = 2,       // a symbolic link made anew with the source link's text
  kSpecial = 3,    // a FIFO, a device or a socket made anew
  // A hard link: of the copy of an earlier name of the same source file (keepHardLinks), or of
  // the source entry itself (CopyTreeFiles::kHardLink).
  kHardLink = 4,
  kSymbolicLink = 5,  // a symbolic link to the source entry (CopyTreeFiles::kSymbolicLink)
};

// A fifth optional interface of the progress controller, found with dynamic_cast: each entry
// made at a name that was free, once it is in place (a directory once made, before its content).
// With the others each entry is told once: an entry at a taken name through
// ICopyTreeConflicts::Resolved instead, a failed one through ICopyTreeObserver::EntryFailed; a
// directory merged into is not told. Same threads and rules as ICopyTreeObserver: in the order
// the entries were made, but that with an executor the files copied by its workers are told in
// the order their jobs went out, each when its job is done (after entries made later on the
// calling thread).
class QEL_FILESYSTEM_EXPORT ICopyTreeEntries {
 public:
  virtual ~ICopyTreeEntries() = default;
  virtual void Made(std::size_t item, const std::string& relativePath, CopyTreeMade what) = 0;
};

// Copies each pair of `items`, `first` (the source) to `second` (the destination name), in the
// order of the vector, synchronously on the calling thread (no thread is started; a caller that
// wants it in the background calls it from a thread of its own; one that lends workers for the
// files calls the overload below).
//
// A source is named by its path, a final symbolic link in it followed when `options.links` is
// kFollow or kFollowNamed and kept as a link when kAsLinks (so a source that is a link is copied
// as a link).
// A source that is a directory is copied with everything below it: the destination is made as a
// new directory, or, when a directory is already there (links followed, as the caller named it),
// the source's content goes into it (CopyTreeExisting says what happens to entries met there).
// A source that is a file, a link or a special file is copied to the destination name, which
// must lie in an existing directory. The destination's parent must exist; nothing above it is
// made. A destination that is the source or lies inside it (compared by device and inode) fails
// the pair with EINVAL and makes nothing. A destination that is the source file itself (a hard
// link of it, the file a source link leads to, or the same entry reached through a link on the
// way, on one volume or across two) fails the pair with CopyErrc::kSameFile and changes nothing:
// a file is never replaced by a link to itself.
//
// What one call made is never replaced or gone through by a later item of the same call: a file,
// link or special file found where a later entry goes, that an earlier item made (by device and
// inode), fails that entry with CopyErrc::kMadeByThisCall and the first stays; a link an earlier
// item made is never followed as a later item's destination, nor on the way to it: where a name
// of the path to the destination's directory is a link an earlier item made (itself, or in a
// directory an earlier item made), the item fails the same way and nothing of it is made. A
// directory an earlier item made may be entered and filled by a later one (as `cp -a a/d b/d c`
// merges the two), and gone through on the way to a later destination, with the same rule for
// what is in it, at any depth of it: a later item whose destination lies inside a tree an earlier
// item made meets the same rule there. Links on the way that the call did not make are followed.
// An item that repeats an earlier one (see ICopyTreeWarnings) is copied once.
//
// The walk reads the source and writes the copy through open directories, never by path (each
// step names one entry of an open directory; no target entry is followed when it is a link but
// the destination the caller named), holds a bounded number of descriptors at any depth (levels
// that go are reopened from their parent and checked by device and inode), and streams each
// directory's listing: any depth works under any descriptor limit, and memory does not grow
// with the number of entries but for what the call must remember: the open levels, the table of
// files with several hard links (every file, under kFollow with keepHardLinks), the totals, and,
// while a later item follows, the identities of the entries published in directories that were
// there before (so that no later item replaces them). A directory that another process renames or
// swaps for a link during the copy never leads the copy out of the destination: nothing outside it
// is created, changed or deleted.
//
// How entries appear:
// - A directory that this call makes is made owner-only (0700) and filled, then given its
//   metadata through the open directory after its content (deepest first): the source's
//   permission bits (under kFull also owner, times, extended attributes and default ACL). So no
//   directory of the copy is ever more open than its source, even part-way.
// - A directory this call makes inside a directory that was already there (the destination
//   itself included, when it is new: then inside its parent) is filled under a hidden name
//   (".qelcopy-" and random characters) while an empty owner-only directory made at its name
//   keeps the name (and shows that the volume takes it); when its content is done it replaces
//   that placeholder, with everything in it, by one rename: it appears whole. Entries inside
//   such a directory are made directly at their names (nobody else can reach them there yet);
//   a failure or a stop inside still publishes the partial directory under its name. When the
//   placeholder is no longer the empty directory made for it (another process put something
//   there), the entry fails with EEXIST and the hidden copy is removed.
// - A file that goes into a directory that was already there is written into a temporary file
//   beside its name and takes the name only when complete (replacing what is there under
//   kReplace, after its data reached the disk), as CopyFiles does.
// - A process killed or a machine stopped during the copy leaves, in the first directory of the
//   destination that existed before the call, at most one hidden ".qelcopy-" directory with the
//   part copied so far beside the empty placeholder at its name, or one hidden ".qelcopy-" file;
//   never a partial file under a real name. Such leftovers are never opened by the library again
//   and may be deleted.
//
// Names a case-folding volume takes for one (FAT, exFAT, NTFS, macOS volumes by default): no
// call replaces or enters an entry that the same call made: where a name of one directory leads
// to an entry this call made there under another name, the entry fails with
// CopyErrc::kFoldedName and the first is kept. In a directory this call made, any name already
// taken is such a clash; in one that was there before, the entries published there are
// remembered while it is filled (by device and inode, and, for volumes that number each name
// anew as FUSE exFAT does, by a name that differs only in ASCII case with the same kind, size
// and change time to the nanosecond). A name the volume refuses fails with
// CopyErrc::kNameNotHeld (FUSE exFAT answers ENOENT or EILSEQ for such names).
//
// The controller (`controller`, or none when empty) receives, on the calling thread:
// Notify(Started); SetMaximum once (the bytes of all regular files the sources hold, counted by
// a first pass when options.countFirst, else 0); IncProgress with the bytes copied as they go
// (steps of at most 4 MiB; holes counted as passed; a hard link made instead of a copy, and a
// file made under CopyTreeFiles other than kCopy, counts its source file's bytes); CheckForStop
// before each entry and at every step of a file's copy; and one final Notify: Completed when every
// entry of every pair was copied or skipped (CopyTreeExisting), Stopped when CheckForStop answered
// true, or a conflict was answered kStop, and no entry had failed (the file under way is
// discarded, nothing later is touched; directories already made are published and given their
// metadata), Failed when at least one entry failed (the rest still copied under kGoOn). When the
// controller also implements ICopyTreeObserver, each failed entry and each kind of metadata not
// held is told as it happens, before the final Notify; one that implements ICopyTreeWarnings is
// told each warning likewise; one that implements ICopyTreeConflicts is asked and told as it
// says, and one that implements ICopyTreeEntries is told each entry made.
//
// Returns true exactly when the run ended Completed (an empty vector included). Never raises but
// std::bad_alloc (then the run ends without its final Notify); errors of the file system are
// entries' outcomes. Any thread may call it; calls share nothing.
QEL_FILESYSTEM_EXPORT bool CopyTree(const std::vector<std::pair<ioPath, ioPath>>& items,
                                    const CopyTreeOptions& options,
                                    const boost::intrusive_ptr<IProgressController>& controller);

// The same, with the regular files of the sources' trees copied on the workers of `executor`
// (Filesystem/ICopyExecutor.h), several at once; none (null) is the call above. Everything the
// call above says holds, with these differences of timing:
// - Threads: a worker copies the files that go into directories this call makes (it opens each
//   source through the open source directory, makes the file at its name through the open
//   target directory and fills it); the walk, the directories, links and special files, the
//   files that go into directories that were there before, the table of files with several hard
//   links (a later name is made a link of the first name's copy here, in place of the copy a
//   worker made), and every call of the controller and of the observer stay on the calling
//   thread, and so do the files made under CopyTreeFiles::kHardLink and kSymbolicLink.
//   IncProgress carries the bytes of several files and pieces at once, summed; the
//   files' outcomes are told in the order the jobs went out, each when its job is done.
// - Jobs and bounds: the files of one directory go out in jobs of up to 128, so that the
//   workers copy in several directories at once; at most 4 × executor->Workers() jobs are in
//   flight, each holding at most two descriptors while it works and sharing two per directory,
//   and at most four times as many directories wait for their files (fewer under a low
//   descriptor limit), with up to three descriptors each:
//   descriptors and memory stay bounded at any width and depth. A directory's metadata is set,
//   and a directory filled under a hidden name is published, once every file and directory in
//   it is done, which may be after the walk has gone on to the next; the walk leaves a
//   directory that was there before only once everything in flight is done.
// - A stop: CheckForStop is asked on the calling thread before each entry and as the workers
//   report their progress (after each file, and after each piece of a file of several pieces,
//   whose worker waits for the answer). Once it answered true, no file begins, and each file
//   in flight ends within a piece: a file whose last byte was copied is kept, the others are
//   discarded and nothing is left under their names. So files after the one under way in the
//   listing may be complete; the run ends Stopped even when everything was copied by the time
//   the answer came. Under CopyTreeFailures::kStop the first failure ends the files in flight
//   the same way (whatever else fails then is not told).
// - Case-folding volumes: in a directory this call makes, an entry whose name may fold onto a
//   file in flight waits for it, so the first in the listing is kept as above.
// Returns and raises as above. Any thread may call it; `executor` must outlive the call.
QEL_FILESYSTEM_EXPORT bool CopyTree(const std::vector<std::pair<ioPath, ioPath>>& items,
                                    const CopyTreeOptions& options,
                                    const boost::intrusive_ptr<IProgressController>& controller,
                                    ICopyExecutor* executor);

}  // namespace Nolvar::Core
