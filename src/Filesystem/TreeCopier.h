// src/Filesystem/TreeCopier.h: internal, never installed. The engine under CopyTree
// (Filesystem/CopyTree.h) and CopyDir (Filesystem/FileUtils.h): copies items (a source path and
// a destination name each) with the settings of CopyTreeOptions and tells a sink what happens.
// The public calls turn the sink's calls into controller and observer calls (CopyTree) or a bool
// and an exception (CopyDir).
//
// Runs on the calling thread (file copies also on a caller's executor); keeps no state beyond
// one Run. Raises only std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Filesystem/CopyTree.h"
#include "Filesystem/ICopyExecutor.h"
#include "Filesystem/ioTypes.h"

namespace Nolvar::Core::TreeCopying {

// Where a failure lies.
enum class Where {
  kEntry,      // an entry of the copy (the item's destination itself included)
  kSourceTop,  // the item's source directory could not be opened or listed
};

// What a run tells its caller, on the run's thread. None of the calls may raise.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Failed(std::size_t item, const std::string& relativePath, std::error_code error,
                      Where where) noexcept = 0;
  virtual void NotHeld(CopyTreeNotHeld kind, std::size_t item, const std::string& relativePath,
                       std::error_code error) noexcept = 0;
  // Something done otherwise than asked that fails nothing (an item named twice); none by default.
  virtual void Warned(std::size_t /*item*/, const std::string& /*relativePath*/,
                      std::error_code /*what*/) noexcept {}
  // Whether Ask is answered by someone (CopyTreeExisting::kAsk); none by default.
  virtual bool CanAsk() const noexcept { return false; }
  // A conflict under CopyTreeExisting::kAsk; may block while the caller decides.
  virtual CopyTreeAnswer Ask(const CopyTreeConflict& /*conflict*/) noexcept { return {}; }
  // What became of an entry at a taken name; none by default.
  virtual void Resolved(std::size_t /*item*/, const std::string& /*relativePath*/,
                        CopyTreeResolved /*what*/, const std::string& /*name*/) noexcept {}
  // An entry made at a name that was free; none by default.
  virtual void Made(std::size_t /*item*/, const std::string& /*relativePath*/,
                    CopyTreeMade /*what*/) noexcept {}
  // Polled before each entry and at each step of a file's copy; true ends the run.
  virtual bool Stop() noexcept = 0;
  virtual void Progress(std::int64_t bytes) noexcept = 0;
};

enum class Outcome { kCompleted, kStopped, kFailed };

// Copies `items` in order (see CopyTree.h for what each becomes), the files of their trees on
// `executor`'s workers when given (see CopyTree.h), else on this thread.
Outcome Run(const std::vector<std::pair<ioPath, ioPath>>& items, const CopyTreeOptions& options,
            Sink& sink, ICopyExecutor* executor = nullptr);

// The bytes of the regular files that `items`' sources hold, links treated as `options.links`
// says (a first pass for the progress maximum). Stops early, with what it counted, when
// `sink.Stop()` answers true. Unreadable parts count 0.
std::int64_t CountBytes(const std::vector<std::pair<ioPath, ioPath>>& items,
                        const CopyTreeOptions& options, Sink& sink);

}  // namespace Nolvar::Core::TreeCopying
