// RAII/ScopeExit.h: a guard that runs one callable when it leaves its scope.
#pragma once

#include <utility>

namespace Nolvar {

// Stores one callable and invokes it from its destructor, on every path out of the scope
// (normal exit or an exception). A guard belongs to the thread and scope that made it; it keeps
// no state besides the callable. Construction raises only what moving the callable raises.
// Move-only would invite a double call, so it is neither copyable nor movable. An exception
// escaping the callable ends the process (the destructor is noexcept), which is what a failed
// release inside a destructor should do.
template <typename Function>
class ScopeExitFunctionWrapper {
 public:
  explicit ScopeExitFunctionWrapper(Function function) : function_(std::move(function)) {}
  // NOLINTNEXTLINE(bugprone-exception-escape): a callable that throws here ends the process
  ~ScopeExitFunctionWrapper() noexcept { function_(); }
  ScopeExitFunctionWrapper(const ScopeExitFunctionWrapper&) = delete;
  ScopeExitFunctionWrapper& operator=(const ScopeExitFunctionWrapper&) = delete;

 private:
  Function function_;
};

}  // namespace Nolvar
