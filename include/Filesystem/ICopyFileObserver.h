// Filesystem/ICopyFileObserver.h: per-file outcomes of a CopyFiles run, for a progress controller
// that wants to know which files were copied and why a file was not.
#pragma once

#include <cstddef>
#include <system_error>

#include "Filesystem/Export.h"

namespace Nolvar::Core {

// An optional second interface of a progress controller. CopyFiles looks for it on the
// controller it is given (dynamic_cast) and, when the controller implements it, calls it on the
// worker thread right after each pair's copy ends, before the next pair and before the final
// Notify. A controller that does not implement it receives exactly the calls that CopyFiles.h
// lists, nothing more.
//
// `index` is the pair's position in the vector passed to CopyFiles (0 for the first pair). Each
// pair that the run attempts gets exactly one of the two calls; pairs after a stop are not
// attempted and get none.
//
// Threads: called on the copier's worker thread only, never on the thread that called
// CopyFiles; an implementation that shares what it records with another thread must guard it.
// Both calls must return at once without blocking and must not raise: an exception on the
// worker thread ends the process.
class QEL_FILESYSTEM_EXPORT ICopyFileObserver {
 public:
  virtual ~ICopyFileObserver() = default;

  // The pair at `index` was copied whole.
  virtual void FileCopied(std::size_t index) = 0;
  // The pair at `index` was not copied. `error` is the system's error number in
  // std::system_category (error.message() gives the system's text, e.g. "No such file or
  // directory", "Read-only file system"); std::errc::operation_canceled when CheckForStop ended
  // this file's copy, which also ends the run.
  virtual void FileFailed(std::size_t index, std::error_code error) = 0;
};

}  // namespace Nolvar::Core
