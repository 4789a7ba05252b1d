#include "Filesystem/CopyFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>

#include <glog/logging.h>

#include "Filesystem/CopyPlatform.h"
#include "Filesystem/FileCopy.h"
#include "Filesystem/ICopyFileObserver.h"
#include "Progress/ProgressControllerStub.h"

namespace Nolvar::Core {
namespace {

using FileList = std::vector<std::pair<ioPath, ioPath>>;
// The run's result, owned jointly by CopyFiles and its worker. The flag itself is atomic (not
// the shared_ptr): the worker stores it once at its end, CopyFiles loads it once.
using ResultFlag = std::shared_ptr<std::atomic<bool>>;

// One file's copy: what the hook needs. Owned by the worker, lives exactly as long as the copy.
struct CopyProgressContext {
  IProgressController* controller;  // not owning: the worker's reference keeps it alive
  std::int64_t copiedBytes;         // data bytes of this file already reported
};

// The hook of the single-file copy: turns its events into progress calls and answers continue or
// quit. Runs on the worker thread.
int CopyFileCallback(int kind, int stage, CopyPlatform::CopyState* state, const char* source,
                     const char* /*destination*/, void* context) {
  auto* progress = static_cast<CopyProgressContext*>(context);
  if (progress->controller->CheckForStop()) {
    return CopyPlatform::kQuit;
  }
  if (kind != CopyPlatform::kCopyData) {
    return CopyPlatform::kContinue;
  }
  if (stage == CopyPlatform::kError) {
    LOG(ERROR) << "Could not retrieve copy file " << source;
    return CopyPlatform::kQuit;
  }
  if (stage != CopyPlatform::kProgress) {
    return CopyPlatform::kContinue;
  }
  std::int64_t copied = 0;
  if (CopyPlatform::GetCopiedBytes(state, &copied) != 0) {
    LOG(ERROR) << "Could not retrieve copyfile state for file " << source;
    return CopyPlatform::kContinue;
  }
  progress->controller->IncProgress(copied - progress->copiedBytes);
  progress->copiedBytes = copied;
  return CopyPlatform::kContinue;
}

// The worker: sizes the sources, copies the files one by one, writes the flag, reports the end.
// It takes its arguments by value: they are the worker's own copies (moved in by std::thread),
// held until the run ends and dropped with the thread.
// NOLINTBEGIN(performance-unnecessary-value-param): owning copies, see above
void CopyFilesImpl(FileList files, boost::intrusive_ptr<IProgressController> controller,
                   ResultFlag result) {
  // NOLINTEND(performance-unnecessary-value-param)
  controller->Notify(IProgressController::Started);

  std::uint64_t total = 0;
  for (const auto& pair : files) {
    total += CopyPlatform::SourceSize(pair.first.utf8string());
  }
  controller->SetMaximum(static_cast<long long>(total));

  // The per-file outcomes go to the controller only when it asks for them.
  auto* const observer = dynamic_cast<ICopyFileObserver*>(controller.get());
  IProgressController::NotifyEvent status = IProgressController::Completed;
  FileCopy::CloneRefusals refusals;  // pairs of file systems that cannot clone, for this run
  for (std::size_t index = 0; index < files.size(); ++index) {
    const auto& pair = files[index];
    CopyProgressContext context{controller.get(), 0};
    // The platform keeps the copy's state within this call: it is gone before the next pair.
    if (CopyPlatform::CopyFileWithHook(pair.first.utf8string(), pair.second.utf8string(),
                                       &CopyFileCallback, &context, &refusals) == 0) {
      if (observer != nullptr) {
        observer->FileCopied(index);
      }
      continue;
    }
    const int error = errno;
    if (observer != nullptr) {
      observer->FileFailed(index, std::error_code(error, std::system_category()));
    }
    if (error == ECANCELED) {
      if (status != IProgressController::Failed) {
        status = IProgressController::Stopped;
      }
      break;
    }
    status = IProgressController::Failed;
  }

  result->store(status == IProgressController::Completed);
  controller->Notify(status);
}

}  // namespace

bool CopyFiles(const std::vector<std::pair<ioPath, ioPath>>& files,
               const boost::intrusive_ptr<IProgressController>& controller,
               bool waitForCompletion) {
  ResultFlag result = std::make_shared<std::atomic<bool>>(true);
  boost::intrusive_ptr<IProgressController> chosen =
      controller ? controller
                 : boost::intrusive_ptr<IProgressController>(new ProgressControllerStub);
  std::thread worker(&CopyFilesImpl, files, chosen, result);
  if (waitForCompletion) {
    worker.join();
  } else {
    worker.detach();
  }
  return result->load();
}

}  // namespace Nolvar::Core
