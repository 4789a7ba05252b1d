// Filesystem/CopySinks.cpp: the adapters at the ends of a tree copy's sink
// (src/Filesystem/CopySinks.h).
#include "Filesystem/CopySinks.h"

namespace Nolvar::Core::TreeCopying {

// `done` is the file's running total, so the sink gets the difference: totals of 4 and then 10
// pass on 4 and then 6. Without Reset() between files, the next one would be measured from the
// previous file's total.
bool Relay::DataProgress(std::int64_t done) noexcept {
  sink_.Progress(done - reported_);
  reported_ = done;
  return !Asked();
}

bool Relay::Asked() noexcept {
  // The short circuit keeps a stop for good: once set, the sink is not asked again.
  stopped_ = stopped_ || sink_.Stop();
  return stopped_;
}

// Each cast gives null where the controller lacks that interface, and the calls below test for it.
// The pointers own nothing, so the controller must outlive this sink.
ControllerSink::ControllerSink(IProgressController* controller)
    : controller_(controller),
      observer_(controller == nullptr ? nullptr : dynamic_cast<ICopyTreeObserver*>(controller)),
      warnings_(controller == nullptr ? nullptr : dynamic_cast<ICopyTreeWarnings*>(controller)) {}

void ControllerSink::Failed(std::size_t item, const std::string& relativePath,
                            std::error_code error, Where /*where*/) noexcept {
  if (observer_ != nullptr) {
    observer_->EntryFailed(item, relativePath, error);
  }
}

void ControllerSink::NotHeld(CopyTreeNotHeld kind, std::size_t item,
                             const std::string& relativePath, std::error_code error) noexcept {
  if (observer_ != nullptr) {
    observer_->CannotHold(kind, item, relativePath, error);
  }
}

void ControllerSink::Warned(std::size_t item, const std::string& relativePath,
                            std::error_code what) noexcept {
  if (warnings_ != nullptr) {
    warnings_->Warning(item, relativePath, what);
  }
}

bool ControllerSink::Stop() noexcept {
  // The answer is not stored here; Relay and Copier remember it.
  return controller_ != nullptr && controller_->CheckForStop();
}

void ControllerSink::Progress(std::int64_t bytes) noexcept {
  // Linking an empty file or a symbolic link reports 0 bytes, which is dropped here.
  if (controller_ != nullptr && bytes != 0) {
    controller_->IncProgress(bytes);
  }
}

}  // namespace Nolvar::Core::TreeCopying
