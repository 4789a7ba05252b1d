#include "Filesystem/CopyFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Filesystem/CopyErrors.h"
#include "Filesystem/CopyPlatform.h"
#include "Filesystem/FileCopy.h"
#include "Filesystem/ICopyFileObserver.h"
#include "Filesystem/TreePlacement.h"
#include "Progress/ProgressControllerStub.h"
#include "Support/Log.h"

namespace Nolvar::Core {
namespace {

using FileList = std::vector<std::pair<ioPath, ioPath>>;
// The run's result, owned jointly by CopyFiles and its worker. The flag itself is atomic (not
// the shared_ptr): the worker stores it once at its end, CopyFiles loads it once.
using ResultFlag = std::shared_ptr<std::atomic<bool>>;

class MadeInThisRun;

// One file's copy: what the hook and the check before a replace need. Owned by the worker,
// lives exactly as long as the copy.
struct CopyProgressContext {
  IProgressController* controller;  // not owning: the worker's reference keeps it alive
  std::int64_t copiedBytes;         // data bytes of this file already reported
  const MadeInThisRun* made;        // what the run made so far
  std::size_t index;                // the pair's place in the list
  const std::string* destination;   // its destination's text
  bool folded;                      // set when the check refused a replace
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
    QEL_LOG(ERROR) << "Could not retrieve copy file " << source;
    return CopyPlatform::kQuit;
  }
  if (stage != CopyPlatform::kProgress) {
    return CopyPlatform::kContinue;
  }
  std::int64_t copied = 0;
  if (CopyPlatform::GetCopiedBytes(state, &copied) != 0) {
    QEL_LOG(ERROR) << "Could not retrieve copyfile state for file " << source;
    return CopyPlatform::kContinue;
  }
  progress->controller->IncProgress(copied - progress->copiedBytes);
  progress->copiedBytes = copied;
  return CopyPlatform::kContinue;
}

// What the run has made: so that no pair replaces a file that an earlier pair of the same run
// put in place under another name (a volume that does not tell case apart takes "Report.txt"
// and "report.txt" for one file). Runs on the worker thread only. Memory that runs out only
// loses a record (never raises): the copy then goes on as if that file had not been seen.
class MadeInThisRun {
 public:
  // Before the first copy: which destinations are there already (each looked up in its
  // directory, which `run` keeps for consecutive destinations in it).
  void FoundBefore(const std::vector<std::pair<ioPath, ioPath>>& files,
                   CopyPlatform::CopyRun* run) noexcept {
    try {
      existedBefore_.reserve(files.size());
      names_.reserve(files.size());
      for (const auto& pair : files) {
        CopyPlatform::FileStatus status;
        existedBefore_.push_back(
            CopyPlatform::DestinationStatus(run, pair.second.utf8string(), &status) == 0);
      }
    } catch (...) {  // std::bad_alloc: the later pairs count as found
    }
  }

  // False when what is at the destination of pair `index` (named `destination`, of status
  // `there`) must not be replaced: a file this run made under another name (one with the
  // identity of a file it published), or an entry that was not there when the run began and
  // that no earlier pair of this very name published (so also where the volume gives each name
  // an identity of its own, as FUSE exFAT does, or another program put it there meanwhile).
  bool MayReplace(std::size_t index, const std::string& destination,
                  const CopyPlatform::FileStatus& there) const noexcept {
    if (names_.count(destination) != 0) {
      return true;  // the same pair again: copied again
    }
    const bool newInThisRun = index < existedBefore_.size() && !existedBefore_[index];
    return !newInThisRun && !made_.Has({there.device, there.inode});
  }

  // After pair `destination` was copied into the file of identity `made` (as the copy made it).
  void Published(const std::string& destination, const CopyPlatform::FileStatus& made) noexcept {
    try {
      names_.insert(destination);
      made_.Add({made.device, made.inode});
    } catch (...) {  // std::bad_alloc: not remembered
    }
  }

 private:
  std::vector<bool> existedBefore_;
  std::unordered_set<std::string> names_;
  TreePlacement::MadeByThisCall made_;  // the identities of what this run published
};

// The check before a replace (CopyPlatform::ReplaceCheck): a name folded onto a file this run
// made is refused, and the context remembers why. Runs on the worker thread.
bool MayReplaceCallback(const CopyPlatform::FileStatus& there, void* context) {
  auto* copy = static_cast<CopyProgressContext*>(context);
  copy->folded = !copy->made->MayReplace(copy->index, *copy->destination, there);
  return !copy->folded;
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
  // What the copies keep from one to the next: the volumes' facts, the destination's directory.
  const CopyPlatform::CopyRunHandle run = CopyPlatform::StartCopyRun();
  MadeInThisRun made;
  made.FoundBefore(files, run.get());

  // The per-file outcomes go to the controller only when it asks for them.
  auto* const observer = dynamic_cast<ICopyFileObserver*>(controller.get());
  IProgressController::NotifyEvent status = IProgressController::Completed;
  for (std::size_t index = 0; index < files.size(); ++index) {
    const auto& pair = files[index];
    const std::string destination = pair.second.utf8string();
    CopyProgressContext context{controller.get(), 0, &made, index, &destination, false};
    // The platform keeps the copy's state within this call: it is gone before the next pair.
    CopyPlatform::FileStatus copied;
    if (CopyPlatform::CopyFileWithHook(pair.first.utf8string(), destination, &CopyFileCallback,
                                       &context, run.get(), &copied, &MayReplaceCallback) == 0) {
      made.Published(destination, copied);
      if (observer != nullptr) {
        observer->FileCopied(index);
      }
      continue;
    }
    const int error = errno;
    if (context.folded) {
      if (observer != nullptr) {
        observer->FileFailed(index, make_error_code(CopyErrc::kFoldedName));
      }
      status = IProgressController::Failed;
      continue;
    }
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
