// src/Filesystem/FileJobQueue.h: internal, never installed. The file copies of one tree copy in
// flight on a caller's executor (Filesystem/ICopyExecutor.h): a bounded queue of jobs, each a few
// files, handed out by the run's own thread (the caller's) and finished back on it.
//
// Threads: the caller's thread (the one that made the queue) submits and finishes; each job's
// Work runs on a thread of the executor (or on the caller's thread, where the executor runs a task
// at once or refuses it). What a job shares with the caller's thread is its JobControl (stop and
// progress, thread-safe) and the job object itself, which the caller's thread touches only after
// Work has returned. Every call into the sink (progress, stop) happens on the caller's thread.
//
// Ownership: the queue owns every job from Submit until its Finish has returned (or until the
// queue goes, which waits for every Work to return first), and with it whatever the job owns
// (its descriptors). The queue holds at most Capacity() jobs; Submit waits for room.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "Filesystem/ICopyExecutor.h"
#include "Filesystem/TreeCopier.h"

namespace Nolvar::Core::TreeCopying {

class FileJobQueue;

// A job's view of its run while it works. Thread-safe: any job on any thread may call it.
class JobControl {
 public:
  // True once the run is to end (the sink answered a stop on the caller's thread, or the caller
  // cancelled): the job gives up at its next piece.
  bool StopAsked() const noexcept;
  // Adds `bytes` to the progress that the caller's thread hands to the sink (summed: one sink
  // call may carry the bytes of several pieces and jobs).
  void AddProgress(std::int64_t bytes) noexcept;
  // Between two pieces of one file: waits until the caller's thread has handed every byte added
  // so far to the sink and asked the sink whether to stop (on the caller's thread, does both at
  // once), then answers StopAsked(). So a stop asked at the sink ends every file within a piece.
  // Returns at once, true, when the run was cancelled.
  bool CheckPoint() noexcept;
  // Between two files: tells the caller's thread that progress is waiting, so that it hands it
  // over and asks the sink about a stop soon (on the caller's thread: at once), without waiting
  // for it. A stop it brings is seen by StopAsked().
  void Nudge() noexcept;

 private:
  friend class FileJobQueue;
  explicit JobControl(FileJobQueue& queue) : queue_(queue) {}
  FileJobQueue& queue_;
};

// A job of file copies: Work on a worker, then Finish on the caller's thread.
class FileJob {
 public:
  virtual ~FileJob() = default;
  // The copy itself, on a thread of the executor or the caller's. Never raises; answers stops at
  // its pieces through `control`.
  virtual void Work(JobControl& control) noexcept = 0;
  // On the caller's thread, after Work returned, jobs in the order they were submitted: tells the
  // run what happened. May raise (std::bad_alloc); the queue then drops the job.
  virtual void Finish() = 0;
};

class FileJobQueue {
 public:
  // A queue on `executor` (which must outlive it) whose stops and progress go to `sink`, holding
  // at most 4 × executor.Workers() jobs (0 workers taken as 1). Made on the caller's thread.
  FileJobQueue(ICopyExecutor& executor, Sink& sink);
  FileJobQueue(const FileJobQueue&) = delete;
  FileJobQueue& operator=(const FileJobQueue&) = delete;
  // Cancels what is in flight and waits until every Work has returned; jobs not finished go
  // without their Finish. Never raises.
  ~FileJobQueue();

  std::size_t Capacity() const noexcept { return capacity_; }
  // Jobs submitted and not finished yet. Caller's thread.
  std::size_t InFlight() const noexcept { return slots_.size(); }

  // Hands `job` to the executor (or runs it here when the executor refuses it), first finishing
  // what is done and, while the queue is full, waiting for its oldest job. Caller's thread.
  // Raises std::bad_alloc (the job is then dropped unrun) and what a Finish raises.
  void Submit(std::unique_ptr<FileJob> job);
  // Hands over the progress so far, asks the sink whether to stop, and finishes the jobs done,
  // oldest first, up to the first one still working. Never waits. Caller's thread; raises what a
  // Finish raises.
  void FinishReady();
  // Waits until every job submitted is done and finished (progress handed over and stops asked
  // as they come). Caller's thread; raises what a Finish raises.
  void FinishAll();

  // Ends every job in flight at its next piece (StopAsked() turns true), for a run that ends on a
  // failure. Caller's thread.
  void Cancel() noexcept;
  // True once the sink answered a stop to this queue. Caller's thread.
  bool Stopped() const noexcept { return stopped_; }
  // True once the run is to end (Stopped() or Cancel()). Any thread.
  bool StopAsked() const noexcept { return cancel_.load(); }

 private:
  friend class JobControl;
  struct Slot {
    std::unique_ptr<FileJob> job;
    bool done = false;  // guarded by mutex_
  };

  void Ended(Slot* slot) noexcept;          // any thread: Work returned
  void Added(std::int64_t bytes) noexcept;  // any thread
  bool WaitForPoll() noexcept;              // a worker, between pieces
  void Nudged() noexcept;                   // a worker, between files
  void Poll() noexcept;                     // caller: progress out, stop asked
  bool FinishOldest();                      // caller: false when the oldest still works
  void WaitForNews(std::unique_lock<std::mutex>& lock);  // caller

  ICopyExecutor& executor_;
  Sink& sink_;
  const std::size_t capacity_;
  const std::thread::id caller_;
  JobControl control_;
  std::deque<std::unique_ptr<Slot>> slots_;  // oldest first; changed on the caller's thread only
  std::atomic<std::int64_t> progress_{0};    // added, not yet handed to the sink
  std::atomic<bool> cancel_{false};
  bool stopped_ = false;  // caller's thread only

  mutable std::mutex mutex_;
  std::condition_variable news_;    // the caller waits: a job ended, or a worker waits for a poll
  std::condition_variable polled_;  // workers wait: the caller polled
  std::size_t working_ = 0;         // guarded by mutex_: Work not yet returned
  std::uint64_t asked_ = 0;         // guarded by mutex_: polls asked for by workers
  std::uint64_t answered_ = 0;      // guarded by mutex_: the asks the last poll answered
  bool ended_ = false;              // guarded by mutex_: a job ended since the caller looked
  bool nudged_ = false;             // guarded by mutex_: a job nudged since the caller looked
  bool waiting_ = false;            // guarded by mutex_: the caller waits for news
};

}  // namespace Nolvar::Core::TreeCopying
