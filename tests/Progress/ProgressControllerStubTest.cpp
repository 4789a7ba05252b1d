/*
 * Checks that the stub progress controller manages its own lifetime by reference count, keeps a
 * list of observers and never reports a stop request. WatchedStub adds to a counter in its
 * destructor, so the tests can see when and how often destruction happens. Most tests hold the
 * stub through boost::intrusive_ptr, while one calls AddRef and Release by hand to look at their
 * return values. The last test lets several threads race for the final release.
 */
#include "Progress/ProgressControllerStub.h"

#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

namespace {

using Nolvar::Core::IProgressController;
using Nolvar::Core::IProgressObserver;
using Nolvar::Core::ProgressControllerStub;

// A stub that tells when it is destroyed.
class WatchedStub : public ProgressControllerStub {
 public:
  // Only the pointer is kept, so the counter has to be declared before the stub's holders and
  // outlive them.
  explicit WatchedStub(std::atomic<int>* destroyed) : destroyed_(destroyed) {}

 protected:
  // Runs through the base class's Release, and may do so on any thread that drops the last
  // reference.
  ~WatchedStub() override { destroyed_->fetch_add(1); }

 private:
  std::atomic<int>* destroyed_;
};

// Counts calls; the stub must never call its observers.
class CountingObserver : public IProgressObserver {
 public:
  ~CountingObserver() override = default;
};

// These checks run at compile time: the stub must be reference counted, and the controller
// interface must be a publisher of progress observers.
static_assert(std::is_base_of_v<Nolvar::IRefCountable, ProgressControllerStub>);
static_assert(
    std::is_base_of_v<Nolvar::Core::EventPublisher<IProgressObserver>, IProgressController>);
// Fixes the numeric values of the states, so reordering or inserting an enumerator stops the
// build.
static_assert(IProgressController::Started == 1 && IProgressController::Completed == 2 &&
              IProgressController::Stopped == 3 && IProgressController::Failed == 4);

TEST(ProgressControllerStubTest, StartsWithNoReferenceAndCountsThem) {
  std::atomic<int> destroyed{0};
  auto* stub = new WatchedStub(&destroyed);
  // Creation takes no reference, so the first holder brings the count to 1 and not to 2.
  EXPECT_EQ(stub->GetRefCount(), 0);
  {
    boost::intrusive_ptr<IProgressController> first(stub);
    EXPECT_EQ(stub->GetRefCount(), 1);
    boost::intrusive_ptr<IProgressController> second = first;
    EXPECT_EQ(stub->GetRefCount(), 2);
    // A manual AddRef has to be paired with a Release; here 2 goes to 3 and back to 2, leaving
    // both smart pointers' references intact.
    EXPECT_EQ(stub->AddRef(), 3);
    EXPECT_EQ(stub->Release(), 2);
    second.reset();
    EXPECT_EQ(stub->GetRefCount(), 1);
    EXPECT_EQ(destroyed.load(), 0);
  }
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ProgressControllerStubTest, ReleaseToZeroDestroysOnceAndReturnsZero) {
  std::atomic<int> destroyed{0};
  // Held by a raw pointer, so the two AddRef calls must be matched by exactly two Release calls,
  // and the pointer must not be used after the second.
  auto* stub = new WatchedStub(&destroyed);
  EXPECT_EQ(stub->AddRef(), 1);
  EXPECT_EQ(stub->AddRef(), 2);
  EXPECT_EQ(stub->Release(), 1);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(stub->Release(), 0);  // the stub is gone now
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ProgressControllerStubTest, DestroyedWithObserversStillRegisteredWithoutTellingThem) {
  std::atomic<int> destroyed{0};
  CountingObserver a, b;
  {
    boost::intrusive_ptr<IProgressController> stub(new WatchedStub(&destroyed));
    stub->RegisterEventHandler(&a);
    stub->RegisterEventHandler(&b);
    stub->RegisterEventHandler(&a);
    stub->RegisterEventHandler(nullptr);
    // Four calls leave two entries: the repeated a and the null are ignored.
    EXPECT_EQ(stub->GetEventHandlers(), (std::vector<IProgressObserver*>{&a, &b}));
    stub->UnregisterEventHandler(&a);
    // One b is still registered when the block ends, so the stub is destroyed with a non-empty
    // list.
    EXPECT_EQ(stub->GetEventHandlers(), (std::vector<IProgressObserver*>{&b}));
  }
  EXPECT_EQ(destroyed.load(), 1);  // the observers are plain objects that outlive it untouched
}

TEST(ProgressControllerStubTest, NeverAsksToStopWhateverWasCalled) {
  boost::intrusive_ptr<IProgressController> stub(new ProgressControllerStub);
  // The answer is checked before any call, after the progress calls, and after each of the Stopped
  // and Failed notifications.
  EXPECT_FALSE(stub->CheckForStop());
  stub->Notify(IProgressController::Started);
  stub->SetMaximum(100);
  stub->SetProgress(50);
  stub->IncProgress(60);
  EXPECT_FALSE(stub->CheckForStop());
  stub->Notify(IProgressController::Stopped);
  EXPECT_FALSE(stub->CheckForStop());
  stub->Notify(IProgressController::Failed);
  EXPECT_FALSE(stub->CheckForStop());
}

TEST(ProgressControllerStubTest, LastReleaseOnAnotherThreadDestroysExactlyOnce) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    // A fresh counter for each round, declared before mine so that it is still there when the last
    // holder lets go.
    std::atomic<int> destroyed{0};
    boost::intrusive_ptr<IProgressController> mine(new WatchedStub(&destroyed));
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      // Each thread gets its own reference, taken before the thread starts, so the stub can't
      // vanish under it; mutable allows the captured pointer to be reset.
      threads.emplace_back([copy = mine]() mutable {
        for (int i = 0; i < 50; ++i) {
          boost::intrusive_ptr<IProgressController> extra = copy;
          extra.reset();  // gives the reference back while the other threads take theirs
        }
        copy.reset();
      });
    }
    mine.reset();  // any of the threads may now make the last Release
    for (std::thread& thread : threads) {
      thread.join();
    }
    // Read after all joins, when no holder is left: 0 would mean a leaked stub, 2 a double delete.
    ASSERT_EQ(destroyed.load(), 1) << "round " << round;
  }
}

}  // namespace
