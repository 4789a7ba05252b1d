// src/Filesystem/FileCopy.h: internal, never installed. The one engine through which the
// library puts a copy of a file's data in place: a new file is made in the target's directory
// (anonymous where the file system allows, else under a hidden name), filled from the source
// (holes of a sparse source stay holes), given its metadata, and only then linked or renamed to
// its final name. Until then nobody can open it by that name; on any failure the destination is
// as it was and the staged file goes.
//
// Leftovers: an anonymous staged file vanishes with its process in every case. A staged file
// under a hidden name (".qelcopy-" and random characters, beside the destination; used where
// the file system or the platform has no anonymous files) is removed by the class on every
// failure, but stays behind when the process is killed or the machine stops before it was
// published.
//
// No global state: each StagedCopy owns its descriptor and its hidden name; CloneRefusals is
// owned by its caller. None of the calls raises.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Nolvar::Core::FileCopy {

// Which pairs of file systems (device numbers of the source and of the target directory)
// refused to share extents; the engine skips the clone attempt for a pair listed here. One
// object serves one run of copies on one thread at a time. Raises only std::bad_alloc
// (Remember), which the engine absorbs (the pair is then merely not remembered).
class CloneRefusals {
 public:
  bool Refused(dev_t source, dev_t target) const noexcept;
  void Remember(dev_t source, dev_t target);

 private:
  std::vector<std::pair<dev_t, dev_t>> pairs_;  // a run meets few file systems
};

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

enum class Metadata {
  DataAndMode,  // the data and the permission bits (0777)
  Full,         // what the copier keeps: extended attributes (POSIX ACLs), owner, mode, times
};

struct Options {
  Metadata metadata = Metadata::DataAndMode;
  bool durable = false;  // fdatasync the new file before it becomes visible
  std::optional<std::int64_t>
      stampTime;  // set atime+mtime to this (seconds since epoch) before visible
  CloneRefusals* cloneRefusals = nullptr;  // remembers refused clones across Stage calls
  Observer* observer = nullptr;            // progress and stop; none: never stops
};

// A new file being filled in a target directory, invisible to lookups until published
// (anonymous O_TMPFILE where possible, else a hidden unique name that the class removes).
//
// Use: Stage once, then PublishNoReplace or PublishReplacing (either may be retried after a
// failure). Not copyable; moving hands the staged file over. One thread at a time per object.
// Every call blocks on the file system for as long as its work takes.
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
  // segments only, holes recreated). 0 or an errno: EISDIR for a directory, EINVAL for any other
  // type that is no regular file (a FIFO is not waited on), ENODATA for a source that shrinks
  // while copied, ECANCELED when the observer stopped it, EBUSY when this object already holds a
  // staged file; the errors of the system calls otherwise. On failure nothing is left behind.
  int Stage(const std::string& source, const std::string& targetDir,
            const Options& options) noexcept;

  // Links the staged file in at `destination` only when that name is free: 0, EEXIST (the file
  // stays staged so the caller can clear the name and try again), or another errno (the file
  // stays staged). `destination` must be in the staged file's directory. EBADF when nothing is
  // staged.
  int PublishNoReplace(const std::string& destination) noexcept;

  // Puts the staged file at `destination`, atomically replacing whatever is there (a link or a
  // hard-linked file is replaced, never written through): 0 or errno. When something is there,
  // the new file's data is forced to disk first (fdatasync), so a power cut leaves the old or
  // the new content, never an empty file; a failure of that sync is the call's failure and the
  // destination is untouched. A free name needs no sync. EBADF when nothing is staged.
  int PublishReplacing(const std::string& destination) noexcept;

  // True between a successful Stage and a successful publish.
  bool IsStaged() const noexcept { return fd_ >= 0; }

 private:
  void Discard() noexcept;
  int SyncOnce() noexcept;
  int LinkHidden() noexcept;

  int fd_ = -1;
  std::string directory_;
  std::string hiddenPath_;  // empty while the file is anonymous
  bool synced_ = false;
};

}  // namespace Nolvar::Core::FileCopy
