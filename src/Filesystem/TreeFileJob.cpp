// Filesystem/TreeFileJob.cpp: one file of a tree copy on a worker (TreeFileJob.h).
#include "Filesystem/TreeFileJob.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "Filesystem/CopyPlatform.h"
#include "Filesystem/TreePlacement.h"

namespace Nolvar::Core::TreeCopying {
namespace {

std::error_code System(int error) { return {error, std::system_category()}; }

// Hands a file's progress to the queue and asks it, between two pieces, whether to stop. A file
// whose last byte is copied is finished whatever comes after: only a piece still to copy is
// given up.
class WorkerRelay final : public FileCopy::Observer {
 public:
  WorkerRelay(JobControl& control, std::int64_t size) : control_(control), size_(size) {}
  bool DataStarted() noexcept override { return !control_.StopAsked(); }
  bool DataProgress(std::int64_t done) noexcept override {
    control_.AddProgress(done - reported_);
    reported_ = done;
    return done >= size_ || !control_.CheckPoint();
  }
  void DataFailed() noexcept override {}
  bool DataFinished() noexcept override { return true; }
  bool AttributeCopied() noexcept override { return true; }

 private:
  JobControl& control_;
  const std::int64_t size_;
  std::int64_t reported_ = 0;
};

}  // namespace

TreeFileJob::TreeFileJob(std::shared_ptr<const LevelHandles> level, const Settings& settings,
                         const FileCopy::VolumeFacts& facts, Done done)
    : level_(std::move(level)), settings_(settings), done_(std::move(done)), facts_(facts) {}

void TreeFileJob::Work(JobControl& control) noexcept {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (i > 0) {
      control.Nudge();  // the caller's thread hands over what was copied and asks about a stop
    }
    CopyOne(control, files_[i]);
  }
}

void TreeFileJob::CopyOne(JobControl& control, File& file) noexcept {
  if (control.StopAsked()) {
    file.error = System(ECANCELED);  // handed out before the stop: nothing done
    return;
  }
  int in = -1;
  const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
  int error = settings_.follow ? level_->source.OpenFileFollowing(file.name, flags, &in)
                               : level_->source.OpenFile(file.name, flags, 0, &in);
  if (error != 0) {
    file.error = System(error);
    return;
  }
  Posix::Descriptor source(in);
  if ((error = CopyPlatform::StatusOfOpen(in, &file.status)) != 0) {
    file.error = System(error);
    return;
  }
  if (!S_ISREG(file.status.st_mode)) {
    file.error = System(S_ISDIR(file.status.st_mode) ? EISDIR : EINVAL);  // replaced since listed
    return;
  }
  file.linked = settings_.keepHardLinks && (file.status.st_nlink > 1 || settings_.everyFile);
  WorkerRelay relay(control, file.status.st_size);
  FileCopy::Options options;
  options.metadata = settings_.metadata;
  options.kept = settings_.file.kept;
  options.clones = settings_.file.clones;
  options.holes = settings_.file.holes;
  options.noData = settings_.file.noData;
  options.volumeFacts = &facts_;
  options.observer = &relay;
  options.notHeld = &notHeld_;
  options.targetDevice = static_cast<dev_t>(level_->targetId.device);
  file.error = CopyFileStep(std::move(source), file.status, level_->target, file.name, true,
                            options, nullptr, file.linked ? &file.made : nullptr);
}

std::error_code CopyFileStep(Posix::Descriptor in, const struct stat& status,
                             const Posix::Directory& target, const std::string& name, bool fresh,
                             const FileCopy::Options& options, FileCopy::StagedCopy* staged,
                             Platform::FileIdentity* made) {
  if (!fresh) {
    if (const int error = staged->StageOpenedSource(in.Release(), target, options); error != 0) {
      return System(error);
    }
    return {};
  }
  int out = -1;
  // Made with the source's permission bits (less the umask; the filling sets them exactly):
  // nobody else can reach the directory yet.
  if (const int error =
          target.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, status.st_mode & 0777, &out);
      error != 0) {
    return TreePlacement::Placement::CreateError(error);
  }
  int error = FileCopy::FillFile(in.Get(), status, out, options);
  CopyPlatform::FileStatus copy;
  if (error == 0 && made != nullptr && (error = CopyPlatform::DescriptorStatus(out, &copy)) == 0) {
    *made = {static_cast<std::uint64_t>(copy.device), static_cast<std::uint64_t>(copy.inode)};
  }
  if (const int closeError = CopyPlatform::CloseReporting(out); error == 0) {
    error = closeError;  // a write that the file system reports only now
  }
  if (error != 0) {
    (void)target.RemoveFile(name);  // made by this call in a fresh directory
    return System(error);
  }
  return {};
}

}  // namespace Nolvar::Core::TreeCopying
