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
#include <system_error>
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
  Platform::FileIdentity targetId;
};

// One file's data and metadata, from the open regular file `in` (its fstat `status`) into the
// target directory `target`: a plain create at `name` when `fresh` (nobody else can reach that
// directory), else a staged file beside it in `*staged`, for the caller to publish. `*made` gets
// the identity of the file made at `name` (none: not told, and no status call for it). Uses nothing
// but its arguments, so it may run on another thread with options (and an observer) of its own. On
// failure a file it made at `name` goes again.
std::error_code CopyFileStep(Posix::Descriptor in, const struct stat& status,
                             const Posix::Directory& target, const std::string& name, bool fresh,
                             const FileCopy::Options& options, FileCopy::StagedCopy* staged,
                             Platform::FileIdentity* made);

// A few files of one fresh level (a directory this call made, which nobody else can reach),
// made at their names and filled in the order they were added by the worker that takes the job
// (so that jobs of several directories run at once, each worker in a directory of its own).
class TreeFileJob final : public FileJob {
 public:
  struct Settings {
    bool follow = false;  // the source entry is read through a final link
    // Which files the caller's table of hard links wants to know: those with several names, or
    // (`everyFile`) all of them; none when not `keepHardLinks`.
    bool keepHardLinks = false;
    bool everyFile = false;
    FileCopy::Metadata metadata = FileCopy::Metadata::DataAndMode;
    // What is kept, how data is moved, holes, no data: these four fields of it are used (the
    // job has its own observer, facts and notes).
    FileCopy::Options file;
  };
  // What became of one file.
  struct File {
    std::string name;  // its name in the source and in the target
    // None when made and complete at its name; otherwise the error (ECANCELED: given up at a stop
    // or a cancel; kFoldedName, kNameNotHeld from the create), with nothing left at the name.
    std::error_code error;
    bool linked = false;  // for the table of hard links: `made` is the copy's identity
    struct stat status {};
    Platform::FileIdentity made;
  };
  using Done = std::function<void(TreeFileJob&)>;

  // Files of `level`'s source, to the same names in its target. `facts`: what the run knows of
  // its volumes so far (copied: the job learns on its own copy). `done` is called by Finish.
  TreeFileJob(std::shared_ptr<const LevelHandles> level, const Settings& settings,
              const FileCopy::VolumeFacts& facts, Done done);

  // Adds file `name` (before Submit). Raises std::bad_alloc.
  void Add(const std::string& name) {
    File file;
    file.name = name;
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
