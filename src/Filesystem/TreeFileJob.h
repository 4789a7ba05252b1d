// src/Filesystem/TreeFileJob.h: internal, never installed. One regular file of a tree copy
// copied on a worker (FileJobQueue.h): the source opened as an entry of its open directory, then
// either made at its name and filled, in a directory the copy made and nobody else can reach
// (fresh), or staged beside its name, in a directory that was there before, for the caller's
// thread to publish. A file with several hard links is left to the caller's thread (its source
// open), which alone keeps the table of linked copies.
//
// Threads: Work runs on a worker; everything else, the finish callback included, on the caller's
// thread, after Work has returned. What a job shares with other jobs of its level is the
// LevelHandles (read only, its descriptors used with *at calls).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "Filesystem/FileCopy.h"
#include "Filesystem/FileJobQueue.h"
#include "Filesystem/posix-common/Directory.h"
#include "Filesystem/posix-common/PosixSupport.h"

namespace Nolvar::Core::TreeCopying {

// The source and target directories of one level, duplicated for the jobs of that level (they
// outlive the walk's own handles, which are valid during one event).
struct LevelHandles {
  Posix::Directory source;
  Posix::Directory target;
  dev_t targetDevice = 0;
  bool fresh = false;  // the target was made by this copy and nobody else can reach it
};

class TreeFileJob final : public FileJob {
 public:
  struct Settings {
    bool follow = false;         // the source entry is read through a final link
    bool keepHardLinks = false;  // several names: left to the caller's thread
    FileCopy::Metadata metadata = FileCopy::Metadata::DataAndMode;
  };
  using Done = std::function<void(TreeFileJob&)>;

  // The file `name` of `level`'s source, to `targetName` of its target. `facts`: what the run
  // knows of its volumes so far (copied: the job learns on its own copy). `done` is called by
  // Finish, on the caller's thread.
  TreeFileJob(std::shared_ptr<const LevelHandles> level, std::string name, std::string targetName,
              const Settings& settings, const FileCopy::VolumeFacts& facts, Done done);

  void Work(JobControl& control) noexcept override;
  void Finish() override { done_(*this); }

  // What Work did, for the caller's thread.
  const std::string& Name() const { return name_; }
  const std::string& TargetName() const { return targetName_; }
  const LevelHandles& Level() const { return *level_; }
  // 0 when the file was copied (fresh: made and complete at its name; else staged); otherwise
  // the error (ECANCELED: given up at a stop or a cancel), with nothing left at the name.
  int Error() const { return error_; }
  // True when the create at the name failed (EEXIST there: a name the volume folded).
  bool AtCreate() const { return atCreate_; }
  // True when the file has several names and was left, not copied: Source() and Status() hold it.
  bool Deferred() const { return deferred_; }
  Posix::Descriptor& Source() { return source_; }
  const struct stat& Status() const { return status_; }
  FileCopy::StagedCopy& Staged() { return staged_; }
  const FileCopy::NotHeld& NotHeld() const { return notHeld_; }
  const FileCopy::VolumeFacts& Facts() const { return facts_; }

 private:
  std::shared_ptr<const LevelHandles> level_;
  std::string name_;
  std::string targetName_;
  Settings settings_;
  Done done_;
  FileCopy::VolumeFacts facts_;
  FileCopy::NotHeld notHeld_;
  FileCopy::StagedCopy staged_;
  Posix::Descriptor source_;
  struct stat status_ {};
  int error_ = 0;
  bool atCreate_ = false;
  bool deferred_ = false;
};

}  // namespace Nolvar::Core::TreeCopying
