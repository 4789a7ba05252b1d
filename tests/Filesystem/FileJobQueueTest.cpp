// Tests of the queue of file copies in flight: order and thread of each call, the bound on
// what is in flight, stops within a piece, summed progress, cancelling, and what the queue owns
// when it goes.
#include "Filesystem/FileJobQueue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Filesystem/posix-common/PosixSupport.h"
#include "Support/Executors.h"

using namespace Nolvar::Core;
using namespace Nolvar::Core::TreeCopying;

namespace {

// A sink that sums progress, answers a stop once `stopAt` bytes were handed over, and checks
// that every call comes on the thread that made it.
class CountingSink final : public Sink {
 public:
  void Failed(std::size_t, const std::string&, std::error_code, Where) noexcept override {}
  void NotHeld(CopyTreeNotHeld, std::size_t, const std::string&,
               std::error_code) noexcept override {}
  bool Stop() noexcept override {
    Check();
    ++stops;
    return stopAt >= 0 && progress >= stopAt;
  }
  void Progress(std::int64_t bytes) noexcept override {
    Check();
    progress += bytes;
    ++calls;
  }
  void Check() {
    if (std::this_thread::get_id() != owner_) {
      foreign.store(true);
    }
  }
  std::int64_t progress = 0;
  std::int64_t stopAt = -1;
  int calls = 0;
  int stops = 0;
  std::atomic<bool> foreign{false};

 private:
  std::thread::id owner_ = std::this_thread::get_id();
};

// What the jobs of one test record.
struct Record {
  std::mutex mutex;
  std::vector<int> finished;              // guarded by mutex (Finish is on one thread anyway)
  std::vector<std::thread::id> workedOn;  // guarded by mutex
  std::atomic<int> worked{0};
  std::atomic<int> alive{0};
  std::atomic<int> mostAlive{0};
  std::atomic<int> stoppedJobs{0};
  std::thread::id finishedOn;
  bool finishOnOtherThread = false;
};

// A job of `pieces` pieces of `bytes` each, a check point after every piece but the last.
class CountingJob final : public FileJob {
 public:
  CountingJob(Record& record, int index, int pieces, std::int64_t bytes)
      : record_(record), index_(index), pieces_(pieces), bytes_(bytes) {
    const int now = ++record_.alive;
    int most = record_.mostAlive.load();
    while (now > most && !record_.mostAlive.compare_exchange_weak(most, now)) {
    }
  }
  ~CountingJob() override { --record_.alive; }
  void Work(JobControl& control) noexcept override {
    {
      const std::lock_guard<std::mutex> lock(record_.mutex);
      record_.workedOn.push_back(std::this_thread::get_id());
    }
    if (control.StopAsked()) {
      ++record_.stoppedJobs;  // handed out before the stop, started after it: nothing copied
      ++record_.worked;
      return;
    }
    for (int piece = 0; piece < pieces_; ++piece) {
      control.AddProgress(bytes_);
      if (piece + 1 < pieces_ && control.CheckPoint()) {
        ++record_.stoppedJobs;
        break;
      }
    }
    ++record_.worked;
  }
  void Finish() override {
    if (std::this_thread::get_id() != record_.finishedOn) {
      record_.finishOnOtherThread = true;
    }
    const std::lock_guard<std::mutex> lock(record_.mutex);
    record_.finished.push_back(index_);
  }

 private:
  Record& record_;
  int index_;
  int pieces_;
  std::int64_t bytes_;
};

// Holds its tasks until it has `hold` of them, or until Release, then runs them all on its own
// thread: the queue must never hand it more than its capacity before taking one back.
class HoldingExecutor final : public ICopyExecutor {
 public:
  explicit HoldingExecutor(std::size_t workers) : workers_(workers) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~HoldingExecutor() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  std::size_t Workers() const noexcept override { return workers_; }
  bool Run(std::function<void()> task) noexcept override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
      mostHeld_ = std::max(mostHeld_, tasks_.size());
    }
    changed_.notify_all();
    return true;
  }
  void SetHold(std::size_t hold) {
    const std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
  }
  void Release() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  std::size_t MostHeld() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return mostHeld_;
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] {
        return ending_ || (!tasks_.empty() && (released_ || tasks_.size() >= hold_));
      });
      if (tasks_.empty()) {
        return;
      }
      std::vector<std::function<void()>> batch;
      batch.swap(tasks_);
      lock.unlock();
      for (auto& task : batch) {
        task();
      }
      lock.lock();
    }
  }

  std::size_t workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void()>> tasks_;  // guarded by mutex_
  std::size_t hold_ = 1;                      // guarded by mutex_
  std::size_t mostHeld_ = 0;                  // guarded by mutex_
  bool released_ = false;                     // guarded by mutex_
  bool ending_ = false;                       // guarded by mutex_
  std::thread thread_;
};

enum class Kind { kPool, kNewestFirst, kInline, kRefusing };
struct ExecutorCase {
  const char* name;
  Kind kind;
};
const ExecutorCase kExecutors[] = {{"a pool of four threads", Kind::kPool},
                                   {"one thread, newest task first", Kind::kNewestFirst},
                                   {"at once on the caller's thread", Kind::kInline},
                                   {"refusing every task", Kind::kRefusing}};

std::unique_ptr<ICopyExecutor> Make(Kind kind) {
  switch (kind) {
    case Kind::kPool:
      return std::make_unique<QelTest::ThreadPoolExecutor>(4);
    case Kind::kNewestFirst:
      return std::make_unique<QelTest::ThreadPoolExecutor>(1, true);
    case Kind::kInline:
      return std::make_unique<QelTest::InlineExecutor>();
    case Kind::kRefusing:
      return std::make_unique<QelTest::RefusingExecutor>();
  }
  return nullptr;
}

TEST(FileJobQueueTest, EveryJobWorksOnceAndFinishesInOrderOnTheCallersThread) {
  constexpr int kJobs = 300;
  for (const ExecutorCase& c : kExecutors) {
    SCOPED_TRACE(c.name);
    const auto executor = Make(c.kind);
    CountingSink sink;
    Record record;
    record.finishedOn = std::this_thread::get_id();
    {
      FileJobQueue queue(*executor, sink);
      for (int i = 0; i < kJobs; ++i) {
        queue.Submit(std::make_unique<CountingJob>(record, i, 1 + i % 3, 10));
        EXPECT_LE(queue.InFlight(), queue.Capacity());
      }
      queue.FinishAll();
      EXPECT_EQ(queue.InFlight(), 0U);
    }
    EXPECT_EQ(record.worked.load(), kJobs);
    ASSERT_EQ(record.finished.size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_EQ(record.finished[static_cast<std::size_t>(i)], i) << "finished out of order";
    }
    EXPECT_FALSE(record.finishOnOtherThread);
    EXPECT_FALSE(sink.foreign.load()) << "the sink was called on a worker";
    EXPECT_EQ(sink.progress, 10 * (kJobs / 3) * (1 + 2 + 3));
    const bool onWorkers = c.kind == Kind::kPool || c.kind == Kind::kNewestFirst;
    for (const std::thread::id id : record.workedOn) {
      EXPECT_EQ(id != std::this_thread::get_id(), onWorkers);
    }
    EXPECT_EQ(record.alive.load(), 0) << "a job outlived the queue";
  }
}

// The queue never holds more than its capacity: the executor here runs nothing until it holds
// that many tasks, so a queue that did not wait for room would hand it more.
TEST(FileJobQueueTest, SubmitWaitsForRoomWhenFull) {
  for (const std::size_t workers : {0U, 1U, 3U}) {
    SCOPED_TRACE(workers);
    HoldingExecutor executor(workers);
    CountingSink sink;
    Record record;
    record.finishedOn = std::this_thread::get_id();
    const std::size_t capacity = 4 * std::max<std::size_t>(workers, 1);  // 0 is taken as 1
    {
      FileJobQueue queue(executor, sink);
      EXPECT_EQ(queue.Capacity(), capacity);
      executor.SetHold(queue.Capacity());
      for (int i = 0; i < 50; ++i) {
        queue.Submit(std::make_unique<CountingJob>(record, i, 1, 1));
      }
      executor.Release();  // the last few, fewer than the capacity
      queue.FinishAll();
    }
    EXPECT_EQ(executor.MostHeld(), capacity);
    EXPECT_LE(record.mostAlive.load(), static_cast<int>(capacity) + 1);
    EXPECT_EQ(record.finished.size(), 50U);
    EXPECT_EQ(sink.progress, 50);
  }
}

// The sink answers a stop once 20 bytes were handed over; each job is 40 pieces of one byte.
// Every job ends at its next piece; on the caller's thread the stop comes exactly at 20.
TEST(FileJobQueueTest, AStopEndsEveryJobWithinAPiece) {
  for (const ExecutorCase& c : kExecutors) {
    SCOPED_TRACE(c.name);
    const auto executor = Make(c.kind);
    CountingSink sink;
    sink.stopAt = 20;
    Record record;
    record.finishedOn = std::this_thread::get_id();
    {
      FileJobQueue queue(*executor, sink);
      for (int i = 0; i < 6 && !queue.Stopped(); ++i) {
        queue.Submit(std::make_unique<CountingJob>(record, i, 40, 1));
      }
      queue.FinishAll();
      EXPECT_TRUE(queue.Stopped());
      EXPECT_TRUE(queue.StopAsked());
    }
    EXPECT_FALSE(sink.foreign.load());
    EXPECT_GE(record.stoppedJobs.load(), 1);
    const bool onCaller = c.kind == Kind::kInline || c.kind == Kind::kRefusing;
    if (onCaller) {
      EXPECT_EQ(sink.progress, 20);
      EXPECT_EQ(record.finished.size(), 1U) << "nothing is handed out after the stop";
    } else {
      // Besides the pieces handed over with the stop's answer, at most one more per worker: each
      // waits at its piece for the answer, so none copies two pieces past the stop.
      EXPECT_LE(sink.progress, 20 + 2 * static_cast<std::int64_t>(executor->Workers()));
    }
  }
}

// A job's nudge between two files wakes the caller's thread where it waits for the job, so that
// the progress so far reaches the sink and a stop it answers reaches the job while it still
// works: this job waits (up to a deadline that only turns a missed wake-up into a failure) for
// the stop that its first file's byte brings.
class NudgingJob final : public FileJob {
 public:
  explicit NudgingJob(std::atomic<bool>& heard) : heard_(heard) {}
  void Work(JobControl& control) noexcept override {
    control.AddProgress(1);
    control.Nudge();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!control.StopAsked() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    heard_.store(control.StopAsked());
  }
  void Finish() override {}

 private:
  std::atomic<bool>& heard_;
};

TEST(FileJobQueueTest, ANudgeBetweenFilesBringsTheStopToTheJobStillWorking) {
  QelTest::ThreadPoolExecutor executor(1);
  CountingSink sink;
  sink.stopAt = 1;
  std::atomic<bool> heard{false};
  {
    FileJobQueue queue(executor, sink);
    queue.Submit(std::make_unique<NudgingJob>(heard));
    queue.FinishAll();
    EXPECT_TRUE(queue.Stopped());
  }
  EXPECT_TRUE(heard.load()) << "the caller slept through the nudge";
  EXPECT_EQ(sink.progress, 1);
  EXPECT_FALSE(sink.foreign.load());
}

// A cancel (a run that ends on a failure) ends the jobs in flight at their next piece without
// asking the sink.
TEST(FileJobQueueTest, CancelEndsTheJobsInFlight) {
  QelTest::ThreadPoolExecutor executor(2);
  CountingSink sink;
  Record record;
  record.finishedOn = std::this_thread::get_id();
  FileJobQueue queue(executor, sink);
  queue.Submit(std::make_unique<CountingJob>(record, 0, 1, 1));
  queue.FinishAll();
  EXPECT_FALSE(queue.StopAsked());
  queue.Cancel();
  EXPECT_TRUE(queue.StopAsked());
  EXPECT_FALSE(queue.Stopped()) << "a cancel is no stop of the sink";
  for (int i = 1; i < 5; ++i) {
    queue.Submit(std::make_unique<CountingJob>(record, i, 1000, 1));
  }
  queue.FinishAll();
  EXPECT_EQ(record.stoppedJobs.load(), 4);
  EXPECT_LE(sink.progress, 1 + 4);
}

// A job that owns a descriptor and whose Finish raises: the error comes out of FinishAll, and
// the queue closes what the jobs left (waiting for the ones still working) when it goes.
class OwningJob final : public FileJob {
 public:
  OwningJob(int fd, bool raise, std::atomic<int>& worked)
      : fd_(fd), raise_(raise), worked_(worked) {}
  void Work(JobControl& /*control*/) noexcept override { ++worked_; }
  void Finish() override {
    if (raise_) {
      throw std::bad_alloc();
    }
  }

 private:
  Nolvar::Core::Posix::Descriptor fd_;
  bool raise_;
  std::atomic<int>& worked_;
};

TEST(FileJobQueueTest, DescriptorsOfJobsLeftAreClosedWhenTheQueueGoes) {
  for (const ExecutorCase& c : kExecutors) {
    SCOPED_TRACE(c.name);
    const auto executor = Make(c.kind);
    CountingSink sink;
    std::vector<int> fds;
    std::atomic<int> worked{0};
    {
      FileJobQueue queue(*executor, sink);
      // Where jobs end at once, the raise comes out of a later Submit (which finishes first).
      const auto submitAll = [&] {
        for (int i = 0; i < 6; ++i) {
          const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          ASSERT_GE(fd, 0);
          fds.push_back(fd);
          queue.Submit(std::make_unique<OwningJob>(fd, i == 2, worked));
        }
        queue.FinishAll();
      };
      EXPECT_THROW(submitAll(), std::bad_alloc);
    }
    EXPECT_GE(worked.load(), 3);
    EXPECT_LE(worked.load(), static_cast<int>(fds.size()));  // one may go unsubmitted
    for (const int fd : fds) {
      EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " left open";
    }
  }
}

}  // namespace
