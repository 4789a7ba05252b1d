// Pointer/IRefCountable.h: intrusive reference counting for objects held through
// boost::intrusive_ptr.
//
// A class derives (virtually, once) from Nolvar::IRefCountable and implements AddRef, GetRefCount
// and Release, usually by forwarding to a Nolvar::RefCountImpl member. boost::intrusive_ptr of
// such a class finds intrusive_ptr_add_ref / intrusive_ptr_release through the Nolvar namespace
// of the base, and they end in the object's AddRef and Release. The object decides in Release
// what happens at zero (normally it deletes itself).
#pragma once

#include <atomic>
#include <cstdint>

namespace Nolvar {

class IRefCountable {
 public:
  virtual ~IRefCountable() = default;
  // Adds one reference; returns the count after the increment. Thread-safe.
  virtual std::int32_t AddRef() const = 0;
  // The current count (a snapshot when other threads hold references). Thread-safe.
  virtual std::int32_t GetRefCount() const = 0;
  // Drops one reference; returns the count that remains. At zero the object is to be destroyed,
  // which the implementation does itself before returning. Thread-safe.
  virtual std::int32_t Release() const = 0;
};

// A thread-safe reference count that starts at zero. Never raises.
class RefCountImpl {
 public:
  RefCountImpl() noexcept = default;
  RefCountImpl(const RefCountImpl&) = delete;
  RefCountImpl& operator=(const RefCountImpl&) = delete;

  // Adds one; returns the new count.
  std::int32_t AddRefImpl() const noexcept {
    return count_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  // The current count.
  std::int32_t GetRefCountImpl() const noexcept { return count_.load(std::memory_order_acquire); }
  // Subtracts one; returns the count that remains. The release/acquire pair makes every write
  // of the other holders visible to the thread that sees zero and destroys the object.
  std::int32_t ReleaseImpl() const noexcept {
    const std::int32_t remaining = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    return remaining;
  }

 private:
  mutable std::atomic<std::int32_t> count_{0};
};

// Found by boost::intrusive_ptr through argument-dependent lookup on IRefCountable.
inline void intrusive_ptr_add_ref(const IRefCountable* object) { object->AddRef(); }
inline void intrusive_ptr_release(const IRefCountable* object) { object->Release(); }

}  // namespace Nolvar
