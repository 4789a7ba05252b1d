// Progress/IProgressController.h: the channel from a long operation back to its caller.
//
// An operation announces its start and end through Notify, states the total amount of work once
// with SetMaximum, reports the work done with IncProgress (or SetProgress), and polls
// CheckForStop at each of its progress points. Controllers are reference-counted (virtual base
// Nolvar::IRefCountable) and held through boost::intrusive_ptr<IProgressController>; the caller
// and an operation's worker thread hold references at the same time, and either may drop the
// last one. Parties that follow a controller register with it as IProgressObserver through the
// observer registry it inherits.
//
// Threads: Notify, SetMaximum, SetProgress, IncProgress and CheckForStop are called on the
// operation's worker thread, never on the thread that made the controller. An implementation
// that is told to stop from another thread must make CheckForStop safe against that, and every
// one of these calls must return at once without blocking: the copier calls CheckForStop at
// every event of every file it copies. None of them may raise: an exception on a worker thread
// ends the process.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "Filesystem/Export.h"
#include "Pattern/EventHandlerList.h"
#include "Pointer/IRefCountable.h"

namespace Nolvar::Core {

// A party that follows a controller. This library stores pointers to observers and calls
// nothing on them.
class QEL_FILESYSTEM_EXPORT IProgressObserver {
 public:
  virtual ~IProgressObserver() = default;
};

class QEL_FILESYSTEM_EXPORT IProgressController
    : public virtual Nolvar::IRefCountable,
      public EventHandlerList<IProgressObserver, SyncExecutePolicy> {
 public:
  // The numeric values are part of the interface.
  enum NotifyEvent {
    Started = 1,    // the operation has begun; always its first call
    Completed = 2,  // it has ended and every item succeeded
    Stopped = 3,    // it ended early because CheckForStop answered true, no item had failed
    Failed = 4,     // it has ended and at least one item failed
  };

  // Started before any other call; exactly one of Completed, Stopped or Failed as the last.
  virtual void Notify(NotifyEvent event) = 0;
  // The total amount of work, once, after Started and before any progress.
  virtual void SetMaximum(long long maximum) = 0;
  // Sets the work done to an absolute value. Nothing in this library calls it.
  virtual void SetProgress(long long progress) = 0;
  // Adds `increment` to the work done; the increments of one run add up to the work done in it.
  virtual void IncProgress(long long increment) = 0;
  // True when the operation should stop as soon as it can.
  virtual bool CheckForStop() const = 0;
};

using IProgressControllerPtr = boost::intrusive_ptr<IProgressController>;

}  // namespace Nolvar::Core
