// src/Filesystem/FilesInFlight.h: internal, never installed. The tree copy's files on a caller's
// executor, and what the walk's levels keep for them. The walk hands the files of each fresh
// level (a directory the call made, which nobody else can reach) out in jobs of up to
// kFilesPerJob (TreeFileJob.h), so that the workers copy in several directories at once (creates
// in one directory wait for each other); files of directories that were there before are copied
// by the copier itself, as without an executor. A directory that the walk leaves while work of it
// is outstanding is finished (metadata, publishing) once the last of it is done: its LevelWork
// counts what is outstanding, a pending directory counting in its parent's. Leaving a directory
// that was there before, a level the walk loses, and too many pending directories wait for
// everything in flight.
//
// Threads: the run's thread (the caller's) only; the jobs' Work runs on the executor's workers
// (FileJobQueue.h), and everything they tell comes back on the run's thread, through the Client.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Filesystem/FileCopy.h"
#include "Filesystem/FileJobQueue.h"
#include "Filesystem/ICopyExecutor.h"
#include "Filesystem/TreeCopier.h"
#include "Filesystem/TreeFileJob.h"
#include "Filesystem/TreePlacement.h"
#include "Filesystem/posix-common/Directory.h"
#include "Filesystem/posix-common/TreeWalker.h"

namespace Nolvar::Core::TreeCopying {

struct LevelWork;

// What a level of the walk carries: its target directory as the placement knows it (the
// directory itself is the level's mirror) and the source directory's status; with an executor,
// its share of the files in flight and the duplicates of its source and target directories those
// files use (made at its first file, dropped when the walk goes below it).
struct Level {
  TreePlacement::TargetDirectory target;
  struct stat source {};
  std::shared_ptr<LevelWork> work;
  std::shared_ptr<LevelHandles> handles;
};

// A directory the walk left while files of it (or of directories in it) were still in flight:
// what finishing it needs, with descriptors of its own in place of the walk's.
struct PendingDirectory {
  Level level;
  Posix::Directory dir;        // its target
  Posix::Directory source;     // its source, for its extended attributes
  Posix::Directory parentDir;  // its parent's target, to publish it (when hidden)
  // The parent's state, which is still there when it is finished (FilesInFlight::BeforeEvent).
  TreePlacement::TargetDirectory* parentTarget = nullptr;
  std::string path;  // its path for messages
};

// What the files in flight of one level of the target share with the copier, on the calling
// thread: the level's place (for messages and the table of hard links), what is outstanding in
// it, and what finishing it needs once the walk has left it before its files were done. Each
// knows its own name and its parent's work only, so memory grows with the depth.
struct LevelWork {
  std::string name;    // the level's name ("" for the item's top)
  std::string hidden;  // the name it was filled under in its parent then ("" for its name)
  std::shared_ptr<LevelWork> parent;          // the parent level's (none for the item's top)
  std::size_t outstanding = 0;                // its jobs in flight, its directories waiting
  std::multiset<std::string> inFlight;        // fold keys of its files in flight
  std::unique_ptr<PendingDirectory> pending;  // set once the walk left it with work outstanding

  // The path of its entry `entry` for messages (as TreeEvent::PathForMessages gives it).
  std::string PathOf(const std::string& entry) const;
  // The names of the levels below the item's top down to it, and their hidden names.
  void Names(std::vector<std::string>* names, std::vector<std::string>* hiddenNames) const;
};

// True for a failure of the walk that loses a level: one that cannot be read or held again.
bool IsLevelFailure(const Posix::TreeEvent& event);

class FilesInFlight {
 public:
  static constexpr std::size_t kFilesPerJob = 128;

  // What the copier does for the files in flight, on the run's thread.
  class Client {
   public:
    virtual ~Client() = default;
    // The file of `event`, an entry of `level` (open as `dir`), is copied on this thread after
    // all: no descriptor to spare for a job.
    virtual void CopyHere(Posix::TreeEvent& event, Level& level, const Posix::Directory& dir) = 0;
    // What became of `file`, one of `job`'s (an entry of `work`'s level), to be told and recorded.
    virtual void FileDone(TreeFileJob& job, TreeFileJob::File& file, const LevelWork& work) = 0;
    // The last work of `pending` is done: its metadata and publishing.
    virtual void DirectoryDone(PendingDirectory& pending) = 0;
  };

  // Jobs on `executor`, telling `sink` their progress; each with `settings`, a copy of `facts`
  // as the run knows them when it is made. What a job learns of the volumes and of what they
  // cannot hold goes into `facts` and `notHeld` when it is finished. Raises std::bad_alloc.
  FilesInFlight(ICopyExecutor& executor, Sink& sink, Client& client,
                const TreeFileJob::Settings& settings, FileCopy::VolumeFacts& facts,
                FileCopy::NotHeld& notHeld);
  FilesInFlight(const FilesInFlight&) = delete;
  FilesInFlight& operator=(const FilesInFlight&) = delete;

  FileJobQueue& Queue() { return *queue_; }

  // What the files in flight need before `event`: the job being filled goes out when the walk
  // leaves its level; everything is waited for where a level's state is about to go.
  void BeforeEvent(const Posix::TreeEvent& event);
  // Hands the file of `event` (an entry of `level`, a fresh level open as `dir`) to the job being
  // filled for that level, which goes to a worker when full or when the walk moves on.
  void SubmitFile(Posix::TreeEvent& event, Level& level, const Posix::Directory& dir);
  // An entry of the event's level, made on this thread, waits for the files in flight whose names
  // may fold onto its own.
  void WaitForFoldingNames(const Posix::TreeEvent& event);
  // True when work of `level` is still in flight.
  static bool Outstanding(const Level& level) { return level.work && level.work->outstanding > 0; }
  // The walk leaves `level` (the event's, in `parent`, open as `parentDir`) while work of it is
  // outstanding: it waits, with its state and descriptors of its own, and is finished through
  // Client::DirectoryDone. False when a descriptor cannot be had.
  bool Defer(const Posix::TreeEvent& event, Level* level, Level* parent,
             const Posix::Directory& parentDir);
  // Every job done and finished, and with them every pending directory.
  void FinishEverything();

 private:
  LevelWork& WorkOf(const Posix::TreeEvent& event, int depth);
  void WaitForFoldingNames(const LevelWork& work, const std::string& name);
  void SubmitOpen();
  void FinishJob(TreeFileJob& job, const std::shared_ptr<LevelWork>& work);
  void FinishPending(const std::shared_ptr<LevelWork>& work);
  void LearnFrom(TreeFileJob& job);

  Client& client_;
  TreeFileJob::Settings settings_;
  FileCopy::VolumeFacts& facts_;
  FileCopy::NotHeld& notHeld_;
  std::unique_ptr<FileJobQueue> queue_;  // the jobs in flight
  std::unique_ptr<TreeFileJob> open_;    // the job being filled for the current level
  std::shared_ptr<LevelWork> openWork_;  // its level's work
  std::size_t pendingDirectories_ = 0;   // directories left with work outstanding
  std::size_t pendingLimit_ = 1;         // how many may be (PendingLimit)
};

}  // namespace Nolvar::Core::TreeCopying
