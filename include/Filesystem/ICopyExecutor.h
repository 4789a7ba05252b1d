// Filesystem/ICopyExecutor.h: workers that a caller lends to the tree copy (Filesystem/CopyTree.h)
// so that it copies several files at once. The library starts no thread of its own: each task of
// file copies that the tree copy hands out runs on a thread the executor owns (or, where the
// executor runs a task at once, on the thread that handed it over), and everything else of the copy
// (the walk, the directories, the controller and the observer) stays on the thread that called
// CopyTree.
//
// The executor belongs to its caller and must outlive every CopyTree call given it; one executor
// may serve several calls at once, on several threads, when its Run is thread-safe.
#pragma once

#include <cstddef>
#include <functional>

#include "Filesystem/Export.h"

namespace Nolvar::Core {

class QEL_FILESYSTEM_EXPORT ICopyExecutor {
 public:
  virtual ~ICopyExecutor() = default;

  // How many tasks the executor runs at once (0 is taken as 1). A tree copy asks once, at its
  // start, and keeps at most four times as many tasks in flight (each a few files of one
  // directory, copied one after the other), so its descriptors and memory stay bounded at any
  // width and depth of the tree. Called on the thread that called CopyTree; never raises.
  virtual std::size_t Workers() const noexcept = 0;

  // Runs `task` exactly once, on a thread of the executor's or at once on the calling thread,
  // without waiting for anything the caller does after Run returns (the tree copy waits for its
  // tasks, so a task that is queued behind work that never ends ends the copy never). A task
  // never raises, never calls back into the executor and returns once its files are copied or
  // given up; it touches only what belongs to its own CopyTree call.
  //
  // Returns true when the task was taken (it will run, or has run); false when the executor
  // takes no more work (shutting down, out of memory): the task was not run and never will be,
  // and the tree copy then runs it itself on its own thread. Never raises. Called on the thread
  // that called CopyTree, once per task handed out.
  virtual bool Run(std::function<void()> task) noexcept = 0;
};

}  // namespace Nolvar::Core
