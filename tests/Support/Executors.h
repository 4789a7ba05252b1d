// Executors for tests of the parallel tree copy (Filesystem/ICopyExecutor.h): a pool of threads,
// one that runs each task at once on the calling thread, one that refuses every task, and one
// whose single thread runs the newest task first (so tasks end out of their order).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Filesystem/ICopyExecutor.h"

namespace QelTest {

// `workers` threads, started by the constructor and joined by the destructor, which runs the
// tasks still queued first. Thread-safe. `newestFirst` takes the last task queued first.
class ThreadPoolExecutor final : public Nolvar::Core::ICopyExecutor {
 public:
  explicit ThreadPoolExecutor(std::size_t workers, bool newestFirst = false)
      : newestFirst_(newestFirst) {
    for (std::size_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this] { Serve(); });
    }
  }
  ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
  ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;
  ~ThreadPoolExecutor() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }
  std::size_t Workers() const noexcept override { return threads_.size(); }
  bool Run(std::function<void()> task) noexcept override {
    try {
      const std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    } catch (...) {
      return false;
    }
    changed_.notify_one();
    return true;
  }
  // The threads' ids (to tell a worker from the caller).
  std::vector<std::thread::id> Ids() const {
    std::vector<std::thread::id> ids;
    for (const std::thread& thread : threads_) {
      ids.push_back(thread.get_id());
    }
    return ids;
  }

 private:
  void Serve() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
        if (tasks_.empty()) {
          return;
        }
        if (newestFirst_) {
          task = std::move(tasks_.back());
          tasks_.pop_back();
        } else {
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
      }
      task();
    }
  }

  const bool newestFirst_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool ending_ = false;                      // guarded by mutex_
  std::vector<std::thread> threads_;
};

// Runs each task at once, on the thread that hands it over.
class InlineExecutor final : public Nolvar::Core::ICopyExecutor {
 public:
  explicit InlineExecutor(std::size_t workers = 3) : workers_(workers) {}
  std::size_t Workers() const noexcept override { return workers_; }
  bool Run(std::function<void()> task) noexcept override {
    task();
    return true;
  }

 private:
  std::size_t workers_;
};

// Takes no task: the caller runs each itself.
class RefusingExecutor final : public Nolvar::Core::ICopyExecutor {
 public:
  std::size_t Workers() const noexcept override { return 2; }
  bool Run(std::function<void()> /*task*/) noexcept override { return false; }
};

}  // namespace QelTest
