// Filesystem/TreeFileJob.cpp: one file of a tree copy on a worker (TreeFileJob.h).
#include "Filesystem/TreeFileJob.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace Nolvar::Core::TreeCopying {
namespace {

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

TreeFileJob::TreeFileJob(std::shared_ptr<const LevelHandles> level, std::string name,
                         std::string targetName, const Settings& settings,
                         const FileCopy::VolumeFacts& facts, Done done)
    : level_(std::move(level)),
      name_(std::move(name)),
      targetName_(std::move(targetName)),
      settings_(settings),
      done_(std::move(done)),
      facts_(facts) {}

void TreeFileJob::Work(JobControl& control) noexcept {
  if (control.StopAsked()) {
    error_ = ECANCELED;  // handed out before the stop: nothing done
    return;
  }
  int in = -1;
  const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
  int error = settings_.follow ? level_->source.OpenFileFollowing(name_, flags, &in)
                               : level_->source.OpenFile(name_, flags, 0, &in);
  if (error != 0) {
    error_ = error;
    return;
  }
  source_.Reset(in);
  if (::fstat(in, &status_) != 0) {
    error_ = errno;
    return;
  }
  if (!S_ISREG(status_.st_mode)) {
    error_ = S_ISDIR(status_.st_mode) ? EISDIR : EINVAL;  // replaced since listed
    return;
  }
  if (settings_.keepHardLinks && status_.st_nlink > 1) {
    deferred_ = true;  // the caller's thread links it to an earlier copy, or copies it
    return;
  }
  WorkerRelay relay(control, status_.st_size);
  FileCopy::Options options;
  options.metadata = settings_.metadata;
  options.volumeFacts = &facts_;
  options.observer = &relay;
  options.notHeld = &notHeld_;
  options.targetDevice = level_->targetDevice;
  if (!level_->fresh) {
    error_ = staged_.StageOpenedSource(source_.Release(), level_->target, options);
    return;
  }
  int out = -1;
  // Made with the source's permission bits (less the umask; the filling sets them exactly):
  // nobody else can reach the directory yet.
  error = level_->target.OpenFile(targetName_, O_WRONLY | O_CREAT | O_EXCL, status_.st_mode & 0777,
                                  &out);
  if (error != 0) {
    error_ = error;
    atCreate_ = true;
    return;
  }
  error = FileCopy::FillFile(in, status_, out, options);
  if (::close(out) != 0 && error == 0) {
    error = errno;  // a write that the file system reports only now
  }
  source_.Reset();
  if (error != 0) {
    (void)level_->target.RemoveFile(targetName_);  // made by this job in a fresh directory
    error_ = error;
  }
}

}  // namespace Nolvar::Core::TreeCopying
