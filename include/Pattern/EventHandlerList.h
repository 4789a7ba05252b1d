// Pattern/EventHandlerList.h: a registry of observers that a publisher keeps, guarded by its own
// recursive mutex.
//
// EventPublisher<T> is the interface: register and unregister observers of type T.
// EventHandlerList<T, Policy> implements it with an array of T* in order of registration, with
// no duplicates and no null entries. The list does not own its observers: it neither calls nor
// frees them, not even when it is destroyed while some are still registered. Policy names how a
// publisher built on the list runs its notifications; SyncExecutePolicy runs them at once, on the
// notifying thread. Nothing in this library notifies.
//
// Threads: thread-safe. Registration and removal may come from any thread at once; the list's
// recursive mutex serialises them, and a thread that already holds it may call them again
// without blocking itself. Each call holds the mutex only for the search and change of the array.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "Filesystem/Export.h"

namespace Nolvar::Core {

// Notifications run synchronously, on the thread that notifies, one observer after the other.
struct QEL_FILESYSTEM_EXPORT SyncExecutePolicy {};

template <typename Observer>
class QEL_FILESYSTEM_EXPORT EventPublisher {
 public:
  // Adds `observer` at the end of the registry; a null or already registered observer changes
  // nothing. Raises std::bad_alloc when the registry cannot grow (then nothing has changed) and
  // std::system_error when the lock cannot be taken. Blocks while another thread changes the
  // registry.
  virtual void RegisterEventHandler(Observer* observer) = 0;
  // Removes `observer`, keeping the order of the others; a null or unregistered observer
  // changes nothing. Raises std::system_error only when the lock cannot be taken. Blocks while
  // another thread changes the registry.
  virtual void UnregisterEventHandler(Observer* observer) = 0;
  virtual ~EventPublisher() = default;
};

template <typename Observer, typename ExecutePolicy>
class QEL_FILESYSTEM_EXPORT EventHandlerList : public virtual EventPublisher<Observer> {
 public:
  // An empty registry. Raises std::system_error when a mutex cannot be made.
  EventHandlerList() = default;
  EventHandlerList(const EventHandlerList&) = delete;
  EventHandlerList& operator=(const EventHandlerList&) = delete;
  // Frees the array only; observers still registered are neither called nor freed.
  ~EventHandlerList() override = default;

  void RegisterEventHandler(Observer* observer) override {
    if (observer == nullptr) {
      return;
    }
    std::lock_guard<std::recursive_mutex> lock(handlersMutex_);
    if (std::find(handlers_.begin(), handlers_.end(), observer) == handlers_.end()) {
      handlers_.push_back(observer);  // strong guarantee: unchanged when this throws
    }
  }

  void UnregisterEventHandler(Observer* observer) override {
    if (observer == nullptr) {
      return;
    }
    std::lock_guard<std::recursive_mutex> lock(handlersMutex_);
    const auto found = std::find(handlers_.begin(), handlers_.end(), observer);
    if (found != handlers_.end()) {
      handlers_.erase(found);
    }
  }

  // A copy of the registered observers, in order of registration. Raises std::bad_alloc when
  // the copy cannot be made. Blocks while another thread changes the registry.
  std::vector<Observer*> GetEventHandlers() const {
    std::lock_guard<std::recursive_mutex> lock(handlersMutex_);
    return handlers_;
  }

 private:
  std::vector<Observer*> handlers_;             // guarded by handlersMutex_
  mutable std::recursive_mutex handlersMutex_;  // guards handlers_
  // Reserved for a publisher that runs its notifications under ExecutePolicy; no operation of
  // the list takes it.
  mutable std::recursive_mutex executeMutex_;
};

}  // namespace Nolvar::Core
