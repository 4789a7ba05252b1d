// Filesystem/FileJobQueue.cpp: the bounded queue of file copies in flight (FileJobQueue.h).
//
// The caller's thread is the only one that calls the sink: workers leave their bytes in one
// atomic sum and, between pieces, ask for a poll and wait until the caller's thread has handed
// the sum over and asked the sink about a stop. Jobs end in any order; the caller's thread
// finishes them in the order they came.
#include "Filesystem/FileJobQueue.h"

#include <algorithm>
#include <utility>

namespace Nolvar::Core::TreeCopying {

bool JobControl::StopAsked() const noexcept { return queue_.StopAsked(); }

void JobControl::AddProgress(std::int64_t bytes) noexcept { queue_.Added(bytes); }

bool JobControl::CheckPoint() noexcept { return queue_.WaitForPoll(); }

void JobControl::Nudge() noexcept { queue_.Nudged(); }

FileJobQueue::FileJobQueue(ICopyExecutor& executor, Sink& sink)
    : executor_(executor),
      sink_(sink),
      capacity_(4 * std::max<std::size_t>(1, executor.Workers())),
      caller_(std::this_thread::get_id()),
      control_(*this) {}

FileJobQueue::~FileJobQueue() {
  Cancel();
  std::unique_lock<std::mutex> lock(mutex_);
  news_.wait(lock, [this] { return working_ == 0; });
  // The jobs left go here, on the caller's thread, without their Finish.
}

void FileJobQueue::Cancel() noexcept {
  cancel_.store(true);
  const std::lock_guard<std::mutex> lock(mutex_);  // a worker between its check and its wait
  polled_.notify_all();
}

void FileJobQueue::Submit(std::unique_ptr<FileJob> job) {
  FinishReady();
  while (slots_.size() >= capacity_) {
    Poll();
    if (!FinishOldest()) {
      std::unique_lock<std::mutex> lock(mutex_);
      WaitForNews(lock);
    }
  }
  auto slot = std::make_unique<Slot>();
  slot->job = std::move(job);
  Slot* const raw = slot.get();
  slots_.push_back(std::move(slot));
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++working_;
  }
  bool taken = false;
  try {
    taken = executor_.Run([this, raw] {
      raw->job->Work(control_);
      Ended(raw);  // the last touch: the caller's thread may free the slot from here on
    });
  } catch (...) {  // std::bad_alloc making the task: the job runs here instead
    taken = false;
  }
  if (!taken) {
    raw->job->Work(control_);
    Ended(raw);
  }
}

void FileJobQueue::FinishReady() {
  Poll();
  while (FinishOldest()) {
  }
}

void FileJobQueue::FinishAll() {
  for (;;) {
    FinishReady();
    if (slots_.empty()) {
      Poll();  // the last bytes of jobs that ended after the poll above
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForNews(lock);
  }
}

void FileJobQueue::Ended(Slot* slot) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  slot->done = true;
  --working_;
  ended_ = true;
  news_.notify_all();  // under the lock: the queue cannot go before this returns
}

void FileJobQueue::Added(std::int64_t bytes) noexcept {
  if (bytes != 0) {
    progress_.fetch_add(bytes);
  }
}

bool FileJobQueue::WaitForPoll() noexcept {
  if (std::this_thread::get_id() == caller_) {
    Poll();  // a job run on the caller's thread polls for itself
    return StopAsked();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t ticket = ++asked_;
  news_.notify_all();
  polled_.wait(lock, [this, ticket] { return answered_ >= ticket || StopAsked(); });
  return StopAsked();
}

void FileJobQueue::Nudged() noexcept {
  if (std::this_thread::get_id() == caller_) {
    Poll();
    return;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  nudged_ = true;
  if (waiting_) {
    news_.notify_all();  // only a caller that waits is woken: the others poll soon anyway
  }
}

void FileJobQueue::Poll() noexcept {
  std::uint64_t asked = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    asked = asked_;  // every ask up to here added its bytes before it asked
  }
  const std::int64_t bytes = progress_.exchange(0);
  if (bytes != 0) {
    sink_.Progress(bytes);
  }
  if (!stopped_ && sink_.Stop()) {
    stopped_ = true;
    cancel_.store(true);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  if (answered_ < asked) {
    answered_ = asked;
    polled_.notify_all();
  }
}

bool FileJobQueue::FinishOldest() {
  if (slots_.empty()) {
    return false;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!slots_.front()->done) {
      return false;
    }
  }
  const std::unique_ptr<Slot> slot = std::move(slots_.front());
  slots_.pop_front();
  slot->job->Finish();
  return true;
}

void FileJobQueue::WaitForNews(std::unique_lock<std::mutex>& lock) {
  waiting_ = true;
  news_.wait(lock, [this] { return ended_ || nudged_ || asked_ > answered_; });
  waiting_ = false;
  ended_ = false;
  nudged_ = false;
}

}  // namespace Nolvar::Core::TreeCopying
