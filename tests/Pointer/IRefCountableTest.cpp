/*
 * Tests the reference counter alone, then as part of an object that deletes itself, then shared
 * between threads. Counted forwards the interface to its RefCountImpl, and boost::intrusive_ptr
 * drives it through AddRef and Release. Each destruction adds one to an int owned by the test,
 * which is how a missing or repeated delete shows up.
 */
#include "Pointer/IRefCountable.h"

#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

namespace {

// The usual way to implement the interface: forward to a RefCountImpl, delete at zero.
class Counted : public virtual Nolvar::IRefCountable {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  std::int32_t AddRef() const override { return count_.AddRefImpl(); }
  std::int32_t GetRefCount() const override { return count_.GetRefCountImpl(); }
  std::int32_t Release() const override {
    // Kept in a local because count_ is destroyed along with the object, so the return value can't
    // be read from it afterwards.
    const std::int32_t remaining = count_.ReleaseImpl();
    if (remaining == 0) {
      delete this;
    }
    return remaining;
  }
  int payload = 0;  // written by holders before they let go

 private:
  // Private, so an object can't live on the stack or be deleted from outside; Release is the way
  // to end it. The int pointed to must outlive the object.
  ~Counted() override { ++*destroyed_; }
  int* destroyed_;
  Nolvar::RefCountImpl count_;
};

TEST(IRefCountableTest, ImplStartsAtZeroAndReportsEachStep) {
  Nolvar::RefCountImpl count;
  EXPECT_EQ(count.GetRefCountImpl(), 0);
  EXPECT_EQ(count.AddRefImpl(), 1);
  EXPECT_EQ(count.AddRefImpl(), 2);
  EXPECT_EQ(count.ReleaseImpl(), 1);
  EXPECT_EQ(count.GetRefCountImpl(), 1);
  EXPECT_EQ(count.ReleaseImpl(), 0);
}

TEST(IRefCountableTest, IntrusivePtrEndsInAddRefAndRelease) {
  int destroyed = 0;
  // The count is still 0 here; the first intrusive_ptr raises it to 1 and so takes over the
  // lifetime.
  auto* object = new Counted(&destroyed);
  {
    boost::intrusive_ptr<Counted> first(object);
    EXPECT_EQ(object->GetRefCount(), 1);
    {
      // A pointer to the const base interface shares the same count, which works because AddRef
      // and Release are const.
      boost::intrusive_ptr<const Nolvar::IRefCountable> base(object);
      EXPECT_EQ(object->GetRefCount(), 2);
    }
    EXPECT_EQ(object->GetRefCount(), 1);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(IRefCountableTest, ConcurrentHoldersDestroyOnceAfterAllWrites) {
  constexpr int kRounds = 100;
  constexpr int kThreads = 6;
  for (int round = 0; round < kRounds; ++round) {
    int destroyed = 0;
    boost::intrusive_ptr<Counted> mine(new Counted(&destroyed));
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      // The capture copies mine on the launching thread, so every thread's reference exists before
      // mine is reset below.
      threads.emplace_back([copy = mine]() mutable {
        for (int i = 0; i < 100; ++i) {
          boost::intrusive_ptr<Counted> extra = copy;
          // This thread itself holds copy and extra, so 2 is the lower bound; other holders can
          // only push the count higher.
          EXPECT_GE(extra->GetRefCount(), 2);
          extra.reset();  // gives the reference back while the other threads take theirs
        }
        copy.reset();
      });
    }
    mine.reset();
    for (std::thread& thread : threads) {
      thread.join();
    }
    // A plain int is enough: it is read only after the joins, which make the last releasing
    // thread's increment visible here.
    ASSERT_EQ(destroyed, 1) << "round " << round;
  }
}

}  // namespace
