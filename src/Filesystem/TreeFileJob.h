// src/Filesystem/TreeFileJob.h: internal, never installed. Regular files of one directory of a
// tree copy copied on a worker (FileJobQueue.h): each source opened as an entry of its open
// directory, then either made at its name and filled, in a directory the copy made and nobody
// else can reach (fresh), or staged beside its name, in a directory that was there before, for
// the caller's thread to publish. The caller's thread alone keeps the table of files with several
// hard links: such a file is copied and its copy's identity told (fresh), or left to the caller's
// thread with its source open.
//
// Threads: Work runs on a worker; everything else, the finish callback included, on the caller's
// thread, after Work has returned. What a job shares with other jobs of its level is the
// LevelHandles (read only, its descriptors used with *at calls).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Filesystem/FileCopy.h"
#include "Filesystem/FileIdentityPlatform.h"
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

// A few files of one level, copied in the order they were added by the worker that takes the
// job (so that jobs of several directories run at once, each worker in a directory of its own).
class TreeFileJob final : public FileJob {
 public:
  struct Settings {
    bool follow = false;  // the source entry is read through a final link
    // Several names (hard links kept): true leaves the file to the caller's thread (its source
    // open); false copies it and records the copy's identity for the caller's table.
    bool leaveLinked = false;
    bool keepHardLinks = false;
    FileCopy::Metadata metadata = FileCopy::Metadata::DataAndMode;
  };
  // What became of one file.
  struct File {
    std::string name;  // its name in the source and in the target
    // 0 when copied (fresh: made and complete at its name; else staged); otherwise the error
    // (ECANCELED: given up at a stop or a cancel), with nothing left at the name.
    int error = 0;
    bool atCreate = false;  // the create at the name failed (EEXIST: a name the volume folded)
    bool deferred = false;  // several names, left: `source` and `status` hold it
    bool linked = false;    // several names, copied: `made` is the copy's identity
    struct stat status {};
    Platform::FileIdentity made;
    Posix::Descriptor source;
    FileCopy::StagedCopy staged;
  };
  using Done = std::function<void(TreeFileJob&)>;

  // Files of `level`'s source, to the same names in its target. `facts`: what the run knows of
  // its volumes so far (copied: the job learns on its own copy). `done` is called by Finish.
  TreeFileJob(std::shared_ptr<const LevelHandles> level, const Settings& settings,
              const FileCopy::VolumeFacts& facts, Done done);

  // Adds file `name` (before Submit). Raises std::bad_alloc.
  void Add(std::string name) {
    File file;
    file.name = std::move(name);
    files_.push_back(std::move(file));
  }
  std::size_t Size() const { return files_.size(); }

  void Work(JobControl& control) noexcept override;
  void Finish() override { done_(*this); }

  const LevelHandles& Level() const { return *level_; }
  std::vector<File>& Files() { return files_; }
  const FileCopy::NotHeld& NotHeld() const { return notHeld_; }
  const FileCopy::VolumeFacts& Facts() const { return facts_; }

 private:
  void CopyOne(JobControl& control, File& file) noexcept;

  std::shared_ptr<const LevelHandles> level_;
  Settings settings_;
  Done done_;
  FileCopy::VolumeFacts facts_;
  FileCopy::NotHeld notHeld_;
  std::vector<File> files_;
};

}  // namespace Nolvar::Core::TreeCopying
