// src/Filesystem/FileCopy.h: internal, never installed. The one engine through which the
// library puts a copy of a file's data in place: a new file is made in the target's directory
// (anonymous where the file system allows, else under a hidden name), filled from the source
// (holes of a sparse source stay holes), given its metadata, and only then linked or renamed to
// its final name. Until then nobody can open it by that name; on any failure the destination is
// as it was and the staged file goes.
//
// Everything after Stage is relative to the target directory's descriptor, which the staged
// copy keeps: the staged file is made, published and discarded in that one directory, whatever
// another process renames or swaps for a symbolic link along the path meanwhile.
//
// Leftovers: an anonymous staged file vanishes with its process in every case, but one: to
// replace an existing destination it is first linked under a hidden name (".qelcopy-" and
// random characters, beside the destination), then renamed over it, so a process killed between
// those two steps leaves that hidden file. A staged file under a hidden name (used where the
// file system or the platform has no anonymous files) is removed by the class on every failure,
// but stays behind when the process is killed or the machine stops before it was published.
//
// Volumes without a no-replace rename and without hard links (FAT, exFAT): a new name is
// published by checking that it is free (fstatat) and then renaming the hidden file onto it
// (renameat). Between the check and the rename another writer of the same name can create it,
// and the rename then replaces that writer's file. A caller that keeps every writer of the names
// in that directory under its own exclusion (a lock that each of them holds around its publish)
// gets an exact no-replace publish there too; VolumeFacts::PublishChecksThenRenames tells when a
// device was found to be such a volume.
//
// No global state: each StagedCopy owns its descriptors and its hidden name; VolumeFacts is
// owned by its caller. None of the calls raises.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Filesystem/CopyPlatform.h"
#include "Filesystem/posix-common/Directory.h"
#include "Filesystem/posix-common/FileIdentity.h"

namespace Nolvar::Core::CopyPlatform {
struct FileStatus;
}  // namespace Nolvar::Core::CopyPlatform

namespace Nolvar::Core::FileCopy {

// ENOTSUP and EOPNOTSUPP are one number on Linux, two on some other systems.
inline bool NotSupported(int error) noexcept {
#if ENOTSUP != EOPNOTSUPP
  if (error == ENOTSUP) {
    return true;
  }
#endif
  return error == EOPNOTSUPP;
}

// Metadata the target cannot take: the call is refused as such (not a fault of the copy), so
// the copy goes on without it.
inline bool CannotKeep(int error) noexcept {
  return NotSupported(error) || error == EPERM || error == EACCES;
}

// What one run of copies learned about the volumes it met, so that a refusal is met once per
// device (or pair of devices) and not probed again for every file: which pairs of file systems
// (device numbers of the source and of the target directory) refused to share extents, and
// which devices have no anonymous files, no rename that refuses to replace, or no hard links.
// One object serves one run of copies on one thread at a time. Remember and Learn raise only
// std::bad_alloc, which the engine absorbs (the fact is then merely not remembered).
class VolumeFacts {
 public:
  // What a volume may lack.
  enum Lack : unsigned {
    kNoAnonymousFiles = 1U,   // O_TMPFILE refused
    kNoNoReplaceRename = 2U,  // renameat2(RENAME_NOREPLACE) refused (EINVAL) or absent
    kNoHardLinks = 4U,        // link refused (EPERM, EOPNOTSUPP)
  };

  bool Refused(dev_t source, dev_t target) const noexcept;
  void Remember(dev_t source, dev_t target);

  bool Lacks(dev_t device, Lack what) const noexcept;
  void Learn(dev_t device, Lack what);

  // True when `device` was found to have neither a no-replace rename nor hard links: a publish
  // there without replacing checks the name and then renames (see the top of this file).
  bool PublishChecksThenRenames(dev_t device) const noexcept {
    return Lacks(device, kNoNoReplaceRename) && Lacks(device, kNoHardLinks);
  }

  // What the volume of `device` does with inode numbers and with a link's metadata
  // (CopyPlatform::ProbeVolume), probed in `directory` (an open directory of that device) the
  // first time the run asks about the device, and remembered. A probe that failed counts as
  // finding nothing (numbers name files, a link takes its own metadata), and is not repeated.
  // Never raises: where the answer cannot be remembered (no memory), the device is probed again
  // when next asked.
  CopyPlatform::VolumeTraits TraitsOf(dev_t device, int directory) noexcept;

 private:
  std::vector<std::pair<dev_t, dev_t>> pairs_;  // a run meets few file systems
  std::vector<std::pair<dev_t, unsigned>> lacks_;
  std::vector<std::pair<dev_t, CopyPlatform::VolumeTraits>> traits_;
};

// The earlier name, for callers that remember only refused clones; the same object.
using CloneRefusals = VolumeFacts;

// Told about the data and attribute copy of one Stage, on the calling thread. Answers false to
// stop the copy (Stage then returns ECANCELED). Must not raise.
class Observer {
 public:
  virtual ~Observer() = default;
  // Before the first byte.
  virtual bool DataStarted() noexcept = 0;
  // After each piece (at most 4 MiB) cloned, written or passed as a hole: `done` bytes of this
  // file so far (they reach the size the source had when it was opened).
  virtual bool DataProgress(std::int64_t done) noexcept = 0;
  // Reading or writing the data failed; the Stage then returns that error whatever follows.
  virtual void DataFailed() noexcept = 0;
  // After the last byte.
  virtual bool DataFinished() noexcept = 0;
  // After each extended attribute copied (Metadata::Full only).
  virtual bool AttributeCopied() noexcept = 0;
};

// What a target volume would not take of a file's metadata, each kind with the first error number
// it answered (0: taken, or not asked). The engine leaves such metadata out without failing the
// file (see StagedCopy); a caller that reports it reads this.
struct NotHeld {
  int owner = 0;       // fchown refused (EPERM, EINVAL, EOPNOTSUPP)
  int mode = 0;        // fchmod refused
  int times = 0;       // futimens refused
  int attributes = 0;  // an extended attribute other than an ACL refused
  int acls = 0;        // a POSIX ACL (system.posix_acl_*) refused
};

enum class Metadata {
  DataAndMode,  // the data and the permission bits (0777)
  Full,         // what the copier keeps: extended attributes (POSIX ACLs), owner, mode, times
};

// What is kept of an entry besides its content, member by member (CopyMetadata.h says how each is
// given). Made from a Metadata, it is what that stands for.
struct Kept {
  enum class Mode {
    kUmask,  // the source's permission bits less `umask` (a directory keeps its sticky bit)
    kPermissionBits,  // 0777 exactly
    kAll,             // 07777 (the set-ID bits go where the owner is kept and was refused)
    kDefault,         // 0666 (0777 for a directory, with its sticky bit) less `umask`, whatever the
                      // source's
  };
  Mode mode = Mode::kPermissionBits;
  bool owner = false;
  bool times = false;
  bool acls = false;        // system.posix_acl_* attributes
  bool attributes = false;  // every other extended attribute
  // Kept metadata that the target refuses fails the call with the refusal's error number (after
  // noting it in NotHeld), instead of being left out.
  bool required = false;
  // With `required`: whether a refused owner fails too. A process that may not give files away
  // (not root) is refused every owner but its own: that is left out and noted, as without
  // `required`.
  bool ownerRequired = false;
  mode_t umask = 022;  // for kUmask and kDefault: the process's umask

  Kept() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a Metadata is the set it stands for
  Kept(Metadata metadata) noexcept {
    if (metadata == Metadata::Full) {
      mode = Mode::kAll;
      owner = times = acls = attributes = true;
    }
  }
  bool Any() const noexcept { return owner || times || acls || attributes; }
};

// How a file's data is moved where the two file systems could share it.
enum class Clones {
  kAuto,    // shared where offered, else copied
  kAlways,  // shared or failed (EOPNOTSUPP, EXDEV, ... as the clone answered)
  kNever,   // never shared
};

// What becomes of holes and runs of zeros.
enum class Holes {
  kAuto,    // the source's holes stay holes
  kAlways,  // holes stay, and runs of zeros over whole blocks of the target become holes
  kNever,   // everything is written: the copy has no holes
};

struct Options {
  Metadata metadata = Metadata::DataAndMode;
  // Member by member what is kept; when set, `metadata` is not read.
  std::optional<Kept> kept;
  // kAlways with holes other than kAuto fails the file with EINVAL (a shared file keeps the
  // source's holes and zeros as they are); holes other than kAuto never share.
  Clones clones = Clones::kAuto;
  Holes holes = Holes::kAuto;
  // No data: the new file is empty, with the metadata (attributes only).
  bool noData = false;
  bool durable = false;  // fdatasync the new file before it becomes visible
  std::optional<std::int64_t>
      stampTime;  // set atime+mtime to this (seconds since epoch) before visible
  // What the run learned about its volumes, across Stage and publish calls; either field (the
  // first non-null is used). None: every file probes again.
  VolumeFacts* volumeFacts = nullptr;
  CloneRefusals* cloneRefusals = nullptr;
  Observer* observer = nullptr;  // progress and stop; none: never stops
  // The device of the target directory when the caller knows it already (a walk that opened
  // the directory itself): saves a status call per file. Must be that directory's.
  std::optional<dev_t> targetDevice;
  // Hold an exclusive flock on the staged file (Platform::TryLockStagedExclusive) from the
  // moment it exists until it is published or discarded, its hidden name included: a cleaner
  // that removes only staging files it can lock so (the caches', see CacheProtocol.h) then never
  // takes a copy still being made. A hidden name that such a cleaner locked first is left to it
  // and another name is made. A failed lock fails the Stage with its errno.
  bool lockStaged = false;
  // Where to note metadata the target volume would not take (a field already set is kept);
  // none: not noted.
  NotHeld* notHeld = nullptr;
  // Where a successful Stage puts the staged file's identity, taken when the file was made: the
  // published file's too, since linking and renaming keep it (on a volume that numbers names
  // rather than files, FUSE exFAT, the number the name gets may differ). None: not told.
  Posix::FileIdentity* identity = nullptr;
};

// Fills the open new file `out` from the open regular file `in` (data with holes, then metadata)
// as Stage does, for a caller that made `out` itself (a plain create in a directory nobody else
// can reach yet). 0 or an errno as for Stage (EINVAL when `in` is no regular file). Leaves both
// descriptors open and `out` in place whatever happens; on failure its content is undefined.
int FillFile(int in, int out, const Options& options) noexcept;
// The same for a caller that has `in`'s status already (`source`, its fstat): one status call
// less per file.
int FillFile(int in, const struct stat& source, int out, const Options& options) noexcept;

// A new file being filled in a target directory, invisible to lookups until published
// (anonymous O_TMPFILE where possible, else a hidden unique name that the class removes).
//
// Use: Stage once, then PublishNoReplace or PublishReplacing (either may be retried after a
// failure). Not copyable; moving hands the staged file over. One thread at a time per object.
// Every call blocks on the file system for as long as its work takes.
//
// Metadata the target volume cannot hold (owner and group, mode bits, extended attributes and
// ACLs on FAT, exFAT or a file system mounted without them) does not fail a Stage whose data is
// complete: the file keeps what the volume gives it. The mode is never left more open than the
// source's where the volume takes a mode at all, and an access ACL left out narrows the group
// bits (see CopyPlatform.h).
class StagedCopy {
 public:
  StagedCopy() = default;
  StagedCopy(StagedCopy&&) noexcept;
  StagedCopy& operator=(StagedCopy&&) noexcept;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  ~StagedCopy();  // discards the file unless published

  // Fills a new temporary file in directory `targetDir` from regular file `source` (a final link
  // followed; sparse-aware: the clone where the file systems share extents, else the data
  // segments only, holes recreated). The object keeps its own descriptor of `targetDir`
  // (F_DUPFD_CLOEXEC), so the caller's handle may go. 0 or an errno: EISDIR for a directory,
  // EINVAL for any other type that is no regular file (a FIFO is not waited on), ENODATA for a
  // source that shrinks while copied, ECANCELED when the observer stopped it, EBUSY when this
  // object already holds a staged file, EBADF for a closed `targetDir`; the errors of the system
  // calls otherwise. On failure nothing is left behind.
  int Stage(const std::string& source, const Posix::Directory& targetDir,
            const Options& options) noexcept;
  // The same, but using `targetDir` instead of duplicating it, as the overloads below do: it must
  // stay open and unmoved until this object has published or discarded the file (or is
  // destroyed). For a caller that keeps one directory for several files.
  int StageUsing(const std::string& source, const Posix::Directory& targetDir,
                 const Options& options) noexcept;
  // The same with the source named as entry `sourceName` of `sourceDir` (a link there followed,
  // as the caller reads that tree through its links), for a walk that holds its directories
  // open anyway: this one does not duplicate `targetDir` but uses it, so `targetDir` must stay
  // open and unmoved until this object has published or discarded the file (or is destroyed).
  int Stage(const Posix::Directory& sourceDir, const std::string& sourceName,
            const Posix::Directory& targetDir, const Options& options) noexcept;
  // The same from `in`, a source the caller opened itself (the object takes it over and closes
  // it), into `targetDir`, which it uses as the overload above does (it must stay open).
  int StageOpenedSource(int in, const Posix::Directory& targetDir, const Options& options) noexcept;
  // The same with the target directory named by its path (a link followed; "" is "."), opened
  // once here: ENOENT, ENOTDIR, EACCES, ... when it cannot be opened.
  int Stage(const std::string& source, const std::string& targetDir,
            const Options& options) noexcept;

  // Publishes the staged file at `destination` only when that name is free: 0, EEXIST (the file
  // stays staged so the caller can clear the name and try again), or another errno (the file
  // stays staged). EBADF when nothing is staged.
  //
  // `destination` is one entry name of the staged file's directory (no '/'), or a path whose
  // last component is that name and whose directory is the staged file's directory: that
  // directory is then looked up once more and must be the same one (device and inode), else
  // EXDEV and nothing is published. Either way the publish happens relative to the kept
  // descriptor. EINVAL for an empty name, ".", ".." or a path ending in '/'.
  //
  // In one step where the file system allows (linkat of the anonymous file, renameat2 with
  // RENAME_NOREPLACE, else link then unlink of the hidden name). On a volume with neither a
  // no-replace rename nor hard links: a check that the name is free, then a rename, which can
  // replace a file that another writer creates at that name between the two (see the top of
  // this file).
  int PublishNoReplace(const std::string& destination) noexcept;

  // Puts the staged file at `destination` (named as for PublishNoReplace), atomically replacing
  // whatever is there (a link or a hard-linked file is replaced, never written through): 0 or
  // errno. When something is there, the new file's data is forced to disk first (fdatasync), so
  // a power cut leaves the old or the new content, never an empty file; a failure of that sync is
  // the call's failure and the destination is untouched. A free name needs no sync. An anonymous
  // file is linked under a hidden name before it is renamed over what is there (see Leftovers at
  // the top of this file). EBADF when nothing is staged.
  int PublishReplacing(const std::string& destination) noexcept;

  // True between a successful Stage and a successful publish.
  bool IsStaged() const noexcept { return fd_ >= 0; }

 private:
  // Opens `source` and stages it into `targetDir`, borrowing that directory (`borrow`, as
  // StageUsing) or holding a duplicate of it (as Stage).
  int StagePath(const std::string& source, const Posix::Directory& targetDir, bool borrow,
                const Options& options) noexcept;
  // `openedStatus`: the status of `in` taken as it was opened; null: it is taken here.
  int StageOpened(int in, const CopyPlatform::FileStatus* openedStatus,
                  const Posix::Directory& targetDir, bool borrow, const Options& options) noexcept;
  void Discard() noexcept;
  int SyncOnce() noexcept;
  int LinkHidden() noexcept;
  int NameIn(const std::string& destination, std::string* name) const;
  int PublishName(const std::string& name) noexcept;
  bool Lacks(VolumeFacts::Lack what) const noexcept;
  void Learn(VolumeFacts::Lack what) noexcept;

  int fd_ = -1;
  Posix::Directory ownDirectory_;                // the target directory, when duplicated
  const Posix::Directory* directory_ = nullptr;  // ownDirectory_, or the caller's (borrowed)
  std::string hiddenName_;  // an entry of *directory_; empty while the file is anonymous
  dev_t device_ = 0;        // of the staged file (and so of directory_)
  VolumeFacts* facts_ = nullptr;
  bool synced_ = false;
};

}  // namespace Nolvar::Core::FileCopy
