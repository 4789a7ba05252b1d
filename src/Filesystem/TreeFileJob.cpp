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

TreeFileJob::TreeFileJob(std::shared_ptr<const LevelHandles> level, const Settings& settings,
                         const FileCopy::VolumeFacts& facts, Done done)
    : level_(std::move(level)), settings_(settings), done_(std::move(done)), facts_(facts) {}

void TreeFileJob::Work(JobControl& control) noexcept {
  for (File& file : files_) {
    CopyOne(control, file);
  }
}

void TreeFileJob::CopyOne(JobControl& control, File& file) noexcept {
  if (control.StopAsked()) {
    file.error = ECANCELED;  // handed out before the stop: nothing done
    return;
  }
  int in = -1;
  const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
  int error = settings_.follow ? level_->source.OpenFileFollowing(file.name, flags, &in)
                               : level_->source.OpenFile(file.name, flags, 0, &in);
  if (error != 0) {
    file.error = error;
    return;
  }
  file.source.Reset(in);
  if (::fstat(in, &file.status) != 0) {
    file.error = errno;
    return;
  }
  if (!S_ISREG(file.status.st_mode)) {
    file.error = S_ISDIR(file.status.st_mode) ? EISDIR : EINVAL;  // replaced since listed
    return;
  }
  const bool linked = settings_.keepHardLinks && file.status.st_nlink > 1;
  if (linked && settings_.leaveLinked) {
    file.deferred = true;  // the caller's thread links it to an earlier copy, or copies it
    return;
  }
  WorkerRelay relay(control, file.status.st_size);
  FileCopy::Options options;
  options.metadata = settings_.metadata;
  options.volumeFacts = &facts_;
  options.observer = &relay;
  options.notHeld = &notHeld_;
  options.targetDevice = level_->targetDevice;
  if (!level_->fresh) {
    file.error = file.staged.StageOpenedSource(file.source.Release(), level_->target, options);
    return;
  }
  int out = -1;
  // Made with the source's permission bits (less the umask; the filling sets them exactly):
  // nobody else can reach the directory yet.
  error = level_->target.OpenFile(file.name, O_WRONLY | O_CREAT | O_EXCL,
                                  file.status.st_mode & 0777, &out);
  if (error != 0) {
    file.error = error;
    file.atCreate = true;
    return;
  }
  error = FileCopy::FillFile(in, file.status, out, options);
  struct stat made {};
  if (error == 0 && linked && ::fstat(out, &made) != 0) {
    error = errno;
  }
  if (::close(out) != 0 && error == 0) {
    error = errno;  // a write that the file system reports only now
  }
  file.source.Reset();
  if (error != 0) {
    (void)level_->target.RemoveFile(file.name);  // made by this job in a fresh directory
    file.error = error;
    return;
  }
  if (linked) {
    file.linked = true;
    file.made = Posix::IdentityOf(made);
  }
}

}  // namespace Nolvar::Core::TreeCopying
