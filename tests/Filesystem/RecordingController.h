// tests/Filesystem/RecordingController.h: a progress controller for the copier's tests. It
// records every call with the thread that made it, stops on request (from any thread) or once
// the increments reach a given count, and can hold the worker inside Notify(Started).
// ObservingController records the per-file outcomes (ICopyFileObserver) in the same sequence;
// TreeRecorder and AnsweringTreeRecorder record what CopyTree tells its optional interfaces.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "Filesystem/CopyTree.h"
#include "Filesystem/ICopyFileObserver.h"
#include "Pointer/IRefCountable.h"
#include "Progress/IProgressController.h"

namespace QelTest {

using Nolvar::Core::IProgressController;

enum class Kind { kNotify, kSetMaximum, kSetProgress, kIncProgress, kFileCopied, kFileFailed };

struct Call {
  Kind kind;
  long long value;  // the event, the amount, or the pair's index
  std::thread::id thread;
  std::error_code error{};  // kFileFailed only
};

class RecordingController : public virtual IProgressController {
 public:
  std::int32_t AddRef() const override { return count_.AddRefImpl(); }
  std::int32_t GetRefCount() const override { return count_.GetRefCountImpl(); }
  std::int32_t Release() const override {
    const std::int32_t remaining = count_.ReleaseImpl();
    if (remaining == 0) {
      delete this;
    }
    return remaining;
  }

  void Notify(NotifyEvent event) override {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back({Kind::kNotify, event, std::this_thread::get_id()});
    if (event == Started && held_) {
      if (!changed_.wait_for(lock, std::chrono::seconds(60), [this] { return !held_; })) {
        gateTimedOut_ = true;
      }
    }
    if (event != Started) {
      ended_ = true;
      changed_.notify_all();
    }
  }
  void SetMaximum(long long maximum) override { Record(Kind::kSetMaximum, maximum); }
  void SetProgress(long long progress) override { Record(Kind::kSetProgress, progress); }
  void IncProgress(long long increment) override {
    Record(Kind::kIncProgress, increment);
    const long long done = progress_.fetch_add(increment) + increment;
    const long long limit = stopAt_.load();
    if (limit >= 0 && done >= limit) {
      stop_.store(true);
    }
  }
  bool CheckForStop() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    checkThreads_.insert(std::this_thread::get_id());
    ++checks_;
    return stop_.load();
  }

  void RequestStop() { stop_.store(true); }
  // Stop once the increments add up to `bytes` or more.
  void StopAtProgress(long long bytes) { stopAt_.store(bytes); }
  // Makes the worker wait inside Notify(Started) until Release() (60 s at most).
  void HoldAtStart() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void ReleaseStart() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // True while the worker has not gone past Notify(Started): it has not begun yet or waits
  // there for ReleaseStart, and was not let go by the time-out.
  bool StillAtStart() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_ && !gateTimedOut_ && calls_.size() <= 1;
  }
  // Waits for the final Notify; false when it did not come within a minute.
  bool WaitForEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return ended_; });
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::set<std::thread::id> CheckThreads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return checkThreads_;
  }
  int Checks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return checks_;
  }

 protected:
  ~RecordingController() override = default;
  void Record(Kind kind, long long value, std::error_code error = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({kind, value, std::this_thread::get_id(), error});
  }

 private:
  Nolvar::RefCountImpl count_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> stopAt_{-1};
  std::atomic<long long> progress_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;                         // guarded by mutex_
  mutable std::set<std::thread::id> checkThreads_;  // guarded by mutex_
  mutable int checks_ = 0;                          // guarded by mutex_
  bool held_ = false;                               // guarded by mutex_
  bool gateTimedOut_ = false;                       // guarded by mutex_
  bool ended_ = false;                              // guarded by mutex_
};

// A recorder that also asks the copier for the outcome of each pair.
class ObservingController : public RecordingController, public Nolvar::Core::ICopyFileObserver {
 public:
  void FileCopied(std::size_t index) override {
    Record(Kind::kFileCopied, static_cast<long long>(index));
  }
  void FileFailed(std::size_t index, std::error_code error) override {
    Record(Kind::kFileFailed, static_cast<long long>(index), error);
  }

 private:
  ~ObservingController() override = default;
};

// A recorder for CopyTree that also records what its ICopyTreeObserver is told. CopyTree tells
// that on the thread that called it, during the call: read the fields once CopyTree returned.
class TreeRecorder : public RecordingController, public Nolvar::Core::ICopyTreeObserver {
 public:
  // The key of `failures` and of AnsweringTreeRecorder's records: "item:relativePath".
  static std::string Key(std::size_t item, const std::string& relativePath) {
    return std::to_string(item) + ":" + relativePath;
  }

  void EntryFailed(std::size_t item, const std::string& relativePath,
                   std::error_code error) override {
    failures[Key(item, relativePath)] = error;
    failureTexts.push_back(relativePath + ": " + error.message());
  }
  void CannotHold(Nolvar::Core::CopyTreeNotHeld kind, std::size_t /*item*/,
                  const std::string& /*relativePath*/, std::error_code error) override {
    notHeld.push_back(kind);
    notHeldErrors.push_back(error);
  }
  bool CheckForStop() const override {
    if (onCheck) {
      onCheck();
    }
    return RecordingController::CheckForStop();
  }

  // The last Notify (Started when none came), the last SetMaximum (-1 when none came), and the
  // sum of the increments.
  NotifyEvent Last() const {
    const std::vector<Call> calls = Calls();
    for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
      if (call->kind == Kind::kNotify) {
        return static_cast<NotifyEvent>(call->value);
      }
    }
    return Started;
  }
  long long Maximum() const {
    const std::vector<Call> calls = Calls();
    for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
      if (call->kind == Kind::kSetMaximum) {
        return call->value;
      }
    }
    return -1;
  }
  long long Progress() const;

  // When set, runs at each stop check (on the thread that checks), during the copy.
  std::function<void()> onCheck;
  std::map<std::string, std::error_code> failures;     // by Key
  std::vector<std::string> failureTexts;               // "relativePath: message", in the order told
  std::vector<Nolvar::Core::CopyTreeNotHeld> notHeld;  // in the order told
  std::vector<std::error_code> notHeldErrors;          // beside notHeld

 protected:
  ~TreeRecorder() override = default;
};

// A tree recorder that also answers conflicts (ICopyTreeConflicts) from `script`, a scripted
// user (an empty script answers stop), and records the questions, the resolutions and the
// entries made (ICopyTreeEntries).
class AnsweringTreeRecorder final : public TreeRecorder,
                                    public Nolvar::Core::ICopyTreeConflicts,
                                    public Nolvar::Core::ICopyTreeEntries {
 public:
  Nolvar::Core::CopyTreeAnswer Ask(const Nolvar::Core::CopyTreeConflict& conflict) override {
    askedOn.insert(std::this_thread::get_id());
    questions.push_back(conflict);
    if (script.empty()) {
      return {Nolvar::Core::CopyTreeChoice::kStop, false};
    }
    const Nolvar::Core::CopyTreeAnswer answer = script.front();
    script.pop_front();
    return answer;
  }
  void Resolved(std::size_t item, const std::string& relativePath,
                Nolvar::Core::CopyTreeResolved what, const std::string& name) override {
    resolved[Key(item, relativePath)] = {what, name};
  }
  void Made(std::size_t item, const std::string& relativePath,
            Nolvar::Core::CopyTreeMade what) override {
    made.emplace_back(Key(item, relativePath), what);
  }

  std::deque<Nolvar::Core::CopyTreeAnswer> script;
  std::vector<Nolvar::Core::CopyTreeConflict> questions;
  std::set<std::thread::id> askedOn;  // the threads Ask was called on
  std::map<std::string, std::pair<Nolvar::Core::CopyTreeResolved, std::string>> resolved;
  std::vector<std::pair<std::string, Nolvar::Core::CopyTreeMade>> made;  // in the order told

 private:
  ~AnsweringTreeRecorder() override = default;
};

inline boost::intrusive_ptr<TreeRecorder> MakeTreeRecorder() {
  return boost::intrusive_ptr<TreeRecorder>(new TreeRecorder);
}
inline boost::intrusive_ptr<AnsweringTreeRecorder> MakeAnsweringTreeRecorder() {
  return boost::intrusive_ptr<AnsweringTreeRecorder>(new AnsweringTreeRecorder);
}

using RecorderPtr = boost::intrusive_ptr<RecordingController>;

inline RecorderPtr MakeRecorder() { return RecorderPtr(new RecordingController); }
inline RecorderPtr MakeObservingRecorder() { return RecorderPtr(new ObservingController); }

inline boost::intrusive_ptr<IProgressController> AsController(const RecorderPtr& recorder) {
  return boost::intrusive_ptr<IProgressController>(recorder.get());
}

inline long long SumOf(const std::vector<Call>& calls, Kind kind) {
  long long sum = 0;
  for (const Call& call : calls) {
    if (call.kind == kind) {
      sum += call.value;
    }
  }
  return sum;
}

inline int CountOf(const std::vector<Call>& calls, Kind kind) {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                        [kind](const Call& call) { return call.kind == kind; }));
}

inline long long TreeRecorder::Progress() const { return SumOf(Calls(), Kind::kIncProgress); }

// The shape every run has: Notify(Started), SetMaximum(maximum), increments only, one final
// Notify(outcome); all on one thread that is not this one; never SetProgress.
inline void ExpectRunShape(const std::vector<Call>& calls, long long maximum,
                           IProgressController::NotifyEvent outcome) {
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front().kind, Kind::kNotify);
  EXPECT_EQ(calls.front().value, IProgressController::Started);
  EXPECT_EQ(calls[1].kind, Kind::kSetMaximum);
  EXPECT_EQ(calls[1].value, maximum);
  for (std::size_t i = 2; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].kind, Kind::kIncProgress) << "call " << i;
    EXPECT_GT(calls[i].value, 0) << "call " << i;
  }
  EXPECT_EQ(calls.back().kind, Kind::kNotify);
  EXPECT_EQ(calls.back().value, outcome);
  EXPECT_EQ(CountOf(calls, Kind::kSetProgress), 0);
  for (const Call& call : calls) {
    EXPECT_EQ(call.thread, calls.front().thread);
  }
  EXPECT_NE(calls.front().thread, std::this_thread::get_id());
}

}  // namespace QelTest
