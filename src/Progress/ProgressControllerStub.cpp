#include "Progress/ProgressControllerStub.h"

namespace Nolvar::Core {

ProgressControllerStub::ProgressControllerStub() = default;

ProgressControllerStub::~ProgressControllerStub() = default;

std::int32_t ProgressControllerStub::AddRef() const { return refCount_.AddRefImpl(); }

std::int32_t ProgressControllerStub::GetRefCount() const { return refCount_.GetRefCountImpl(); }

std::int32_t ProgressControllerStub::Release() const {
  const std::int32_t remaining = refCount_.ReleaseImpl();
  if (remaining == 0) {
    delete this;  // the last reference is gone: nobody can reach the stub any more
  }
  return remaining;
}

void ProgressControllerStub::Notify(NotifyEvent /*event*/) {}

void ProgressControllerStub::SetMaximum(long long /*maximum*/) {}

void ProgressControllerStub::SetProgress(long long /*progress*/) {}

void ProgressControllerStub::IncProgress(long long /*increment*/) {}

bool ProgressControllerStub::CheckForStop() const { return false; }

}  // namespace Nolvar::Core
