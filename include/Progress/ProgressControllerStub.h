// Progress/ProgressControllerStub.h: the do-nothing progress controller, used by the copier when
// its caller supplies none.
#pragma once

#include <cstdint>

#include "Filesystem/Export.h"
#include "Pointer/IRefCountable.h"
#include "Progress/IProgressController.h"

namespace Nolvar::Core {

// Ignores every report and never asks to stop, so an operation given a stub runs to its end.
// Observers register and unregister as in EventHandlerList; the stub never calls them.
//
// Lifetime: make it with `new` and hand it to a boost::intrusive_ptr at once. It starts with no
// references (the first intrusive_ptr makes the count one) and destroys and frees itself on the
// Release that brings the count back to zero, on the thread that makes that call; observers
// still registered then are not told. The destructor is protected so that nothing else deletes
// it.
//
// Threads: thread-safe. The count is atomic; the reports keep no state.
class QEL_FILESYSTEM_EXPORT ProgressControllerStub : public virtual IProgressController {
 public:
  // Raises std::system_error when a mutex of the observer registry cannot be made, and
  // std::bad_alloc from `new`.
  ProgressControllerStub();
  ProgressControllerStub(const ProgressControllerStub&) = delete;
  ProgressControllerStub& operator=(const ProgressControllerStub&) = delete;

  // Adds one reference; returns the count after it. Never raises.
  std::int32_t AddRef() const override;
  // The current count. Never raises.
  std::int32_t GetRefCount() const override;
  // Drops one reference and returns the count that remains; at zero the stub has destroyed and
  // freed itself before returning. Never raises.
  std::int32_t Release() const override;

  // Do nothing; never raise.
  void Notify(NotifyEvent event) override;
  void SetMaximum(long long maximum) override;
  void SetProgress(long long progress) override;
  void IncProgress(long long increment) override;
  // Always false. Never raises.
  bool CheckForStop() const override;

 protected:
  ~ProgressControllerStub() override;

 private:
  Nolvar::RefCountImpl refCount_;
};

}  // namespace Nolvar::Core
