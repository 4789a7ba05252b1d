// src/Filesystem/CopySinks.h: internal, never installed. The two adapters at the ends of a tree
// copy's sink (TreeCopier.h): Relay hands one file's data progress from the file copy to the sink
// and the sink's stop back; ControllerSink turns the sink's calls into those of the caller's
// progress controller and, where it implements them, its observer and warning interfaces
// (Filesystem/CopyTree.h).
//
// Threads: the run's thread only (the sink's). No call raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "Filesystem/CopyTree.h"
#include "Filesystem/FileCopy.h"
#include "Filesystem/TreeCopier.h"
#include "Progress/IProgressController.h"

namespace Nolvar::Core::TreeCopying {

// Relays one file's data progress to `sink` (the bytes since the last report) and asks it
// whether to stop, at each step of the copy; once it answered a stop, every later step stops.
class Relay final : public FileCopy::Observer {
 public:
  explicit Relay(Sink& sink) : sink_(sink) {}
  bool DataStarted() noexcept override { return !Asked(); }
  bool DataProgress(std::int64_t done) noexcept override;
  void DataFailed() noexcept override {}
  bool DataFinished() noexcept override { return !Asked(); }
  bool AttributeCopied() noexcept override { return !Asked(); }
  // True once the sink answered a stop.
  bool Stopped() const noexcept { return stopped_; }
  // Before the next file: its progress starts at 0.
  void Reset() noexcept { reported_ = 0; }

 private:
  bool Asked() noexcept;
  Sink& sink_;
  std::int64_t reported_ = 0;
  bool stopped_ = false;
};

// The controller's side of a CopyTree run (`controller` may be null: nothing is told, and no
// stop is asked).
class ControllerSink final : public Sink {
 public:
  explicit ControllerSink(IProgressController* controller);

  void Failed(std::size_t item, const std::string& relativePath, std::error_code error,
              Where where) noexcept override;
  void NotHeld(CopyTreeNotHeld kind, std::size_t item, const std::string& relativePath,
               std::error_code error) noexcept override;
  void Warned(std::size_t item, const std::string& relativePath,
              std::error_code what) noexcept override;
  bool Stop() noexcept override;
  void Progress(std::int64_t bytes) noexcept override;

 private:
  IProgressController* controller_;
  ICopyTreeObserver* observer_;
  ICopyTreeWarnings* warnings_;
};

}  // namespace Nolvar::Core::TreeCopying
