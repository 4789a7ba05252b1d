// src/Filesystem/FileCopy.cpp: the copy engine's policy over the system calls of
// src/Filesystem/CopyPlatform.h: which temporary file to make, how the data is moved (clone,
// then the data segments by in-kernel copy, then read/write), what metadata is given, when the
// new file is synced, and how it takes its final name.
#include "Filesystem/FileCopy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "Filesystem/CopyMetadata.h"
#include "Filesystem/CopyPlatform.h"
#include "Filesystem/FileLockPlatform.h"
#include "Filesystem/posix-common/Directory.h"

namespace Nolvar::Core::FileCopy {
namespace {

namespace CP = CopyPlatform;

// The data is moved, and holes are passed over, in pieces of at most this size: the observer
// (progress and a stop request) is called after each. Large enough for the disk's speed
// (bench/copy_vs_cp.sh), small enough that a stop is seen within a few megabytes.
constexpr std::size_t kPieceSize = std::size_t{4} << 20;
// Buffer of the read/write fallback, the last resort when no in-kernel copy is offered.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;
// A segment of at most this many bytes is read and written rather than copied in the kernel: for
// so few bytes the in-kernel copy (through a pipe of its own) costs more than the two calls
// (bench/copy_ratios.sh, 10,000 files of 4 KiB).
constexpr off_t kSmallSegment = off_t{64} << 10;
// Attempts at a free hidden name for an anonymous file before giving up with EEXIST.
constexpr int kNameAttempts = 100;
// Under Holes::kAlways, a run of zeros becomes a hole where it covers whole aligned blocks of
// this size (the block of most file systems; a smaller hole would not be one).
constexpr std::size_t kHoleBlock = 4096;

bool AllZero(const char* data, std::size_t length) {
  return std::all_of(data, data + length, [](char c) { return c == 0; });
}

// Owns one open descriptor; closes it when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  ~Descriptor() { Reset(-1); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const noexcept { return fd_; }
  int* Out() noexcept { return &fd_; }
  void Reset(int fd) noexcept {
    if (fd_ >= 0) {
      CP::Close(fd_);
    }
    fd_ = fd;
  }
  int Release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

bool CannotClone(int error) {
  return NotSupported(error) || error == EXDEV || error == EINVAL || error == ENOTTY ||
         error == ENOSYS || error == EBADF;
}

bool RangeNotOffered(int error) {
  return NotSupported(error) || error == ENOSYS || error == EXDEV || error == EINVAL ||
         error == EBADF;
}

// Hard links are missing where linking answers one of these (FAT and exFAT: EPERM).
bool NoHardLinks(int error) { return error == EPERM || NotSupported(error); }

// Takes the staging lock (Options::lockStaged) on `fd`, the file just made as entry `name` of
// `directory`, or an anonymous file when `name` is empty. 0 when held and the name still leads to
// `fd`'s file; EAGAIN when a cleaner of leftovers locked it first or removed it meanwhile (the
// name is then the cleaner's: the caller closes `fd` and makes another); another errno when the
// lock or the check fails. `fd` stays open either way.
int LockStagedFile(int fd, const Posix::Directory& directory, const std::string& name) noexcept {
  const int error = Platform::TryLockStagedExclusive(fd);
  if (error == EWOULDBLOCK || error == EAGAIN) {
    return EAGAIN;
  }
  if (error != 0 || name.empty()) {
    return error;
  }
  // The cleaner unlinks only while it holds the lock, so with ours held the name stays ours once
  // it is seen to lead to our file; the descriptor keeps the file's inode from being reused.
  CP::FileStatus held;
  if (const int heldError = CP::DescriptorStatus(fd, &held); heldError != 0) {
    return heldError;
  }
  struct stat named {};
  const int namedError = directory.StatusOf(name, &named);
  if (namedError == ENOENT) {
    return EAGAIN;
  }
  if (namedError != 0) {
    return namedError;
  }
  return named.st_dev == held.device && named.st_ino == held.inode ? 0 : EAGAIN;
}

// The data and metadata copy of one Stage, from `in` (status `source`) into `out`.
class Filler {
 public:
  Filler(int in, const CP::FileStatus& source, int out, const Options& options)
      : in_(in),
        source_(source),
        out_(out),
        options_(options),
        // A clone or an in-kernel copy (which some file systems make a clone) keeps the source's
        // holes and zeros as they are, and shares what the copy must not share.
        cloning_(options.clones != Clones::kNever && options.holes == Holes::kAuto),
        useRange_(cloning_) {}

  int Run() {
    if (options_.clones == Clones::kAlways && options_.holes != Holes::kAuto) {
      return EINVAL;  // a shared file cannot have holes of its own
    }
    if (const int error = CP::DescriptorStatus(out_, &made_); error != 0) {
      return error;
    }
    if (const int error = options_.noData ? NoData() : CopyData(made_.device); error != 0) {
      return error;
    }
    return CopyMetadata(made_);
  }

  // The filled file's status as Run found it before filling it (its identity stays).
  const CP::FileStatus& Made() const { return made_; }

 private:
  bool Started() { return options_.observer == nullptr || options_.observer->DataStarted(); }
  bool Finished() { return options_.observer == nullptr || options_.observer->DataFinished(); }
  bool AttributeDone() {
    return options_.observer == nullptr || options_.observer->AttributeCopied();
  }

  // `bytes` more of the file done: count them and ask the observer. 0 or ECANCELED.
  int Advance(std::int64_t bytes) {
    done_ += bytes;
    if (options_.observer != nullptr && !options_.observer->DataProgress(done_)) {
      return ECANCELED;
    }
    return 0;
  }

  // Passes over the hole up to `until`, in pieces of at most kPieceSize. 0 or ECANCELED.
  int PassHole(off_t until) {
    while (done_ < until) {
      const std::int64_t piece = std::min<std::int64_t>(kPieceSize, until - done_);
      if (const int error = Advance(piece); error != 0) {
        return error;
      }
    }
    return 0;
  }

  // The data error `error`: tell the observer and end with the error.
  int DataError(int error) {
    if (options_.observer != nullptr) {
      options_.observer->DataFailed();
    }
    return error;
  }

  // Attributes only: the file stays empty; its bytes count as passed.
  int NoData() {
    if (!Started()) {
      return ECANCELED;
    }
    if (source_.size > 0) {
      if (const int error = Advance(source_.size); error != 0) {
        return error;
      }
    }
    return Finished() ? 0 : ECANCELED;
  }

  int CopyData(dev_t targetDevice) {
    if (!Started()) {
      return ECANCELED;
    }
    const off_t size = source_.size;
    if (size <= 0) {
      // A file that claims no size (as files of virtual file systems do): read to its end,
      // every byte written (a file with no length yet cannot be given a hole at its end).
      punch_ = false;
      if (const int error = CopySegment(0, -1); error != 0) {
        return error;
      }
      return Finished() ? 0 : ECANCELED;
    }
    off_t at = 0;
    if (cloning_) {
      if (const int error = Clone(targetDevice, &at); error != 0) {
        return error;
      }
      if (at < size && options_.clones == Clones::kAlways) {
        return DataError(cloneError_ != 0 ? cloneError_ : EOPNOTSUPP);  // shared or nothing
      }
    }
    if (at >= size) {
      // Cloned whole. A clone never reads past the source's end, so a source that shrank
      // meanwhile left a shorter copy: no whole copy of either version.
      return CheckWholeAndFinish(size);
    }
    // A file with as many bytes allocated as it is long has no holes: no need to look for them
    // (two system calls per file, noticeable for many small files).
    if (at == 0 && ((source_.allocated >= 0 && source_.allocated >= source_.size &&
                     options_.holes != Holes::kAlways) ||
                    options_.holes == Holes::kNever)) {
      if (const int error = CopySegment(0, size); error != 0) {
        return error;
      }
      return Finished() ? 0 : ECANCELED;
    }
    // The copy gets its length first, so that no write lands past its end: file systems that
    // reserve room beyond the end of a growing file (XFS) would otherwise leave that room
    // allocated in what becomes a hole of the copy.
    if (const int error = CP::Truncate(out_, size); error != 0) {
      return DataError(error);
    }
    bool sparseAware = true;
    while (at < size) {
      off_t dataAt = at;
      off_t holeAt = size;
      if (sparseAware) {
        int error = CP::Seek(in_, at, false, &dataAt);
        if (error == ENXIO) {
          dataAt = size;  // only a hole is left (or the file shrank: checked below)
        } else if (error == EINVAL || NotSupported(error)) {
          sparseAware = false;  // the platform cannot tell: everything counts as data
          dataAt = at;
        } else if (error != 0) {
          return DataError(error);
        }
        dataAt = std::min(dataAt, size);
        if (sparseAware && dataAt < size) {
          error = CP::Seek(in_, dataAt, true, &holeAt);
          if (error == ENXIO) {
            return DataError(ENODATA);  // the data went between the two questions
          }
          if (error != 0) {
            return DataError(error);
          }
          holeAt = std::min(holeAt, size);
        }
      }
      if (const int error = PassHole(dataAt); error != 0) {
        return error;
      }
      if (dataAt >= size) {
        break;
      }
      if (const int error = CopySegment(dataAt, holeAt); error != 0) {
        return error;
      }
      at = holeAt;
    }
    // The size is the one seen at the start: a trailing hole is made by the length.
    return CheckWholeAndFinish(size);
  }

  // The end of a copy of `size` bytes made by clone or by segments: a source that is shorter
  // now is no whole copy of either version (ENODATA); the copy gets the length (a trailing hole
  // is made by it).
  int CheckWholeAndFinish(off_t size) {
    CP::FileStatus now;
    if (const int error = CP::DescriptorStatus(in_, &now); error != 0) {
      return DataError(error);
    }
    if (now.size < size) {
      return DataError(ENODATA);
    }
    if (const int error = CP::Truncate(out_, size); error != 0) {
      return DataError(error);
    }
    return Finished() ? 0 : ECANCELED;
  }

  // Clones the source from `*at` (0) in pieces of at most kPieceSize, the observer told after
  // each, and leaves in `*at` where cloning ended: the size when the whole file was cloned,
  // less when the pair of file systems cannot share extents (a refusal of the first piece is
  // remembered for the pair of devices) or a piece failed; the caller copies the rest. 0 or
  // ECANCELED.
  int Clone(dev_t targetDevice, off_t* at) {
    CloneRefusals* refusals = options_.cloneRefusals;
    if (refusals != nullptr && refusals->Refused(source_.device, targetDevice) &&
        options_.clones != Clones::kAlways) {
      return 0;
    }
    const off_t size = source_.size;
    while (*at < size) {
      const off_t piece = std::min<off_t>(static_cast<off_t>(kPieceSize), size - *at);
      const int error = CP::CloneRange(in_, out_, *at, piece);
      if (error != 0) {
        cloneError_ = error;
        if (*at == 0 && refusals != nullptr && CannotClone(error)) {
          try {
            refusals->Remember(source_.device, targetDevice);
          } catch (const std::bad_alloc&) {
            // not remembered: the next file tries again
          }
        }
        // Whatever went wrong (a source that shrank, a file system that ran out of room for
        // the shared extents' records), the rest is copied: a lasting fault shows there.
        return 0;
      }
      *at += piece;
      if (const int stop = Advance(piece); stop != 0) {
        return stop;
      }
    }
    return 0;
  }

  // Copies the data in [from, to) (to the end of the source when `to` is negative), in pieces.
  // The end of the source before `to` is a shrunk source: ENODATA.
  int CopySegment(off_t from, off_t to) {
    off_t inAt = from;
    off_t outAt = from;
    const bool small = to >= 0 && to - from <= kSmallSegment;
    while (to < 0 || inAt < to) {
      const std::size_t want =
          to < 0 ? kPieceSize
                 : static_cast<std::size_t>(std::min<std::int64_t>(kPieceSize, to - inAt));
      std::size_t got = 0;
      int error = 0;
      if (useRange_ && !small) {
        error = CP::CopyRange(in_, &inAt, out_, &outAt, want, &got);
        if (error != 0 && RangeNotOffered(error)) {
          useRange_ = false;
          continue;
        }
        if (error == 0 && got == 0 && to >= 0 && !rangeWorked_) {
          useRange_ = false;  // some file systems answer 0 instead of refusing
          continue;
        }
        if (error == 0 && got > 0) {
          rangeWorked_ = true;
        }
      } else {
        error = ReadWrite(inAt, want, &got);
        inAt += static_cast<off_t>(got);
        outAt = inAt;
      }
      if (error != 0) {
        return DataError(error);
      }
      if (got == 0) {
        if (to < 0) {
          return 0;  // the end of a source with no stated size
        }
        return DataError(ENODATA);  // the source ended before its size: it shrank
      }
      if (to < 0) {
        done_ += static_cast<std::int64_t>(got);  // no stated size: counted as read
        if (options_.observer != nullptr && !options_.observer->DataProgress(done_)) {
          return ECANCELED;
        }
      } else if (const int stop = Advance(static_cast<std::int64_t>(got)); stop != 0) {
        return stop;
      }
    }
    return 0;
  }

  // One read of at most `want` bytes at `at` and the writes that store it all there.
  int ReadWrite(off_t at, std::size_t want, std::size_t* stored) {
    // As large as the pieces asked for, up to kBufferSize: a small file allocates little.
    if (const std::size_t needed = std::min(want, kBufferSize); buffer_.size() < needed) {
      buffer_.resize(needed);
    }
    want = std::min(want, buffer_.size());
    std::size_t got = 0;
    if (const int error = CP::ReadAt(in_, buffer_.data(), want, at, &got); error != 0) {
      return error;
    }
    std::size_t written = 0;
    if (punch_) {
      // Whole blocks of zeros are passed over: the file has its length already, so they read as
      // zeros and take no room.
      while (written < got) {
        const off_t offset = at + static_cast<off_t>(written);
        const std::size_t toBoundary =
            kHoleBlock - static_cast<std::size_t>(offset % static_cast<off_t>(kHoleBlock));
        const std::size_t block = std::min(got - written, toBoundary);
        if (block == kHoleBlock && AllZero(buffer_.data() + written, block)) {
          written += block;
          continue;
        }
        std::size_t n = 0;
        if (const int error = CP::WriteAt(out_, buffer_.data() + written, block, offset, &n);
            error != 0) {
          return error;
        }
        if (n == 0) {
          return EIO;
        }
        written += n;
      }
      *stored = got;
      return 0;
    }
    while (written < got) {
      std::size_t n = 0;
      if (const int error = CP::WriteAt(out_, buffer_.data() + written, got - written,
                                        at + static_cast<off_t>(written), &n);
          error != 0) {
        return error;
      }
      if (n == 0) {
        return EIO;  // a file system that takes nothing and reports no error: never retried
      }
      written += n;
    }
    *stored = got;
    return 0;
  }

  // The metadata rule shared by every kind of entry, then the caller's stamp.
  int CopyMetadata(const CP::FileStatus& made) {
    CopyMetadata::Request request;
    request.kind = CopyMetadata::Kind::kFile;
    request.keep = options_.kept ? *options_.kept : Kept(options_.metadata);
    request.source = &source_;
    request.made = &made;
    request.notHeld = options_.notHeld;
    request.observer = options_.observer;
    if (const int error = CopyMetadata::Copy(CopyMetadata::Entry::Opened(in_),
                                             CopyMetadata::Entry::Opened(out_), request);
        error != 0) {
      return error;
    }
    if (options_.stampTime) {
      if (const int error = CP::StampTimes(out_, *options_.stampTime); error != 0) {
        return error;
      }
    }
    return 0;
  }

  const int in_;
  const CP::FileStatus& source_;
  const int out_;
  const Options& options_;
  CP::FileStatus made_;
  std::int64_t done_ = 0;
  const bool cloning_;
  bool useRange_ = true;
  bool punch_ = options_.holes == Holes::kAlways;  // zero blocks become holes
  int cloneError_ = 0;                             // the last answer of a clone that failed
  bool rangeWorked_ = false;
  std::vector<char> buffer_;
};

}  // namespace

int FillFile(int in, const struct stat& source, int out, const Options& options) noexcept {
  try {
    if (!S_ISREG(source.st_mode)) {
      return S_ISDIR(source.st_mode) ? EISDIR : EINVAL;
    }
    const CP::FileStatus status = CP::StatusFrom(source);
    Options filling = options;  // refused clones are remembered in the same facts
    if (filling.cloneRefusals == nullptr) {
      filling.cloneRefusals = filling.volumeFacts;
    }
    return Filler(in, status, out, filling).Run();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

int FillFile(int in, int out, const Options& options) noexcept {
  try {
    CP::FileStatus status;
    if (const int error = CP::DescriptorStatus(in, &status); error != 0) {
      return error;
    }
    if (!CP::IsRegular(status)) {
      return CP::IsDirectory(status) ? EISDIR : EINVAL;
    }
    Options filling = options;  // refused clones are remembered in the same facts
    if (filling.cloneRefusals == nullptr) {
      filling.cloneRefusals = filling.volumeFacts;
    }
    return Filler(in, status, out, filling).Run();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

bool VolumeFacts::Refused(dev_t source, dev_t target) const noexcept {
  return std::find(pairs_.begin(), pairs_.end(), std::make_pair(source, target)) != pairs_.end();
}

void VolumeFacts::Remember(dev_t source, dev_t target) {
  if (!Refused(source, target)) {
    pairs_.emplace_back(source, target);
  }
}

bool VolumeFacts::Lacks(dev_t device, Lack what) const noexcept {
  for (const auto& [known, lacks] : lacks_) {
    if (known == device) {
      return (lacks & what) != 0;
    }
  }
  return false;
}

void VolumeFacts::Learn(dev_t device, Lack what) {
  for (auto& [known, lacks] : lacks_) {
    if (known == device) {
      lacks |= what;
      return;
    }
  }
  lacks_.emplace_back(device, static_cast<unsigned>(what));
}

CopyPlatform::VolumeTraits VolumeFacts::TraitsOf(dev_t device, int directory) noexcept {
  for (const auto& [known, traits] : traits_) {
    if (known == device) {
      return traits;
    }
  }
  CopyPlatform::VolumeTraits traits;
  (void)CopyPlatform::ProbeVolume(directory, &traits);  // a failed probe: all false
  try {
    traits_.emplace_back(device, traits);
  } catch (const std::bad_alloc&) {
    // not remembered: probed again next time
  }
  return traits;
}

StagedCopy::StagedCopy(StagedCopy&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ownDirectory_(std::move(other.ownDirectory_)),
      directory_(other.directory_ == &other.ownDirectory_ ? &ownDirectory_ : other.directory_),
      hiddenName_(std::move(other.hiddenName_)),
      device_(other.device_),
      facts_(other.facts_),
      synced_(other.synced_) {
  other.hiddenName_.clear();
  other.directory_ = nullptr;
}

StagedCopy& StagedCopy::operator=(StagedCopy&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::exchange(other.fd_, -1);
    ownDirectory_ = std::move(other.ownDirectory_);
    directory_ = other.directory_ == &other.ownDirectory_ ? &ownDirectory_ : other.directory_;
    other.directory_ = nullptr;
    hiddenName_ = std::move(other.hiddenName_);
    other.hiddenName_.clear();
    device_ = other.device_;
    facts_ = other.facts_;
    synced_ = other.synced_;
  }
  return *this;
}

StagedCopy::~StagedCopy() { Discard(); }

void StagedCopy::Discard() noexcept {
  if (fd_ >= 0) {
    CP::Close(fd_);
    fd_ = -1;
  }
  if (!hiddenName_.empty()) {
    (void)directory_->RemoveFile(hiddenName_);  // the copy is already failing or abandoned
    hiddenName_.clear();
  }
  ownDirectory_ = Posix::Directory();
  directory_ = nullptr;
  synced_ = false;
}

bool StagedCopy::Lacks(VolumeFacts::Lack what) const noexcept {
  return facts_ != nullptr && facts_->Lacks(device_, what);
}

void StagedCopy::Learn(VolumeFacts::Lack what) noexcept {
  if (facts_ == nullptr) {
    return;
  }
  try {
    facts_->Learn(device_, what);
  } catch (const std::bad_alloc&) {
    // not remembered: the next file probes again
  }
}

int StagedCopy::Stage(const std::string& source, const Posix::Directory& targetDir,
                      const Options& options) noexcept {
  return StagePath(source, targetDir, false, options);
}

int StagedCopy::StageUsing(const std::string& source, const Posix::Directory& targetDir,
                           const Options& options) noexcept {
  return StagePath(source, targetDir, true, options);
}

int StagedCopy::StagePath(const std::string& source, const Posix::Directory& targetDir, bool borrow,
                          const Options& options) noexcept {
  if (fd_ >= 0) {
    return EBUSY;
  }
  Descriptor in;
  CP::FileStatus status;
  if (const int error = CP::OpenForReading(source, in.Out(), &status); error != 0) {
    return error;
  }
  return StageOpened(in.Release(), &status, targetDir, borrow, options);
}

int StagedCopy::Stage(const Posix::Directory& sourceDir, const std::string& sourceName,
                      const Posix::Directory& targetDir, const Options& options) noexcept {
  if (fd_ >= 0) {
    return EBUSY;
  }
  int in = -1;
  if (const int error =
          sourceDir.OpenFileFollowing(sourceName, O_RDONLY | O_NOCTTY | O_NONBLOCK, &in);
      error != 0) {
    return error;
  }
  return StageOpened(in, nullptr, targetDir, true, options);
}

int StagedCopy::StageOpenedSource(int in, const Posix::Directory& targetDir,
                                  const Options& options) noexcept {
  if (fd_ >= 0) {
    CP::Close(in);
    return EBUSY;
  }
  return StageOpened(in, nullptr, targetDir, true, options);
}

int StagedCopy::Stage(const std::string& source, const std::string& targetDir,
                      const Options& options) noexcept {
  if (fd_ >= 0) {
    return EBUSY;
  }
  Posix::Directory directory;
  try {
    if (const int error =
            Posix::Directory::Open(targetDir.empty() ? std::string(".") : targetDir, &directory);
        error != 0) {
      return error;
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return Stage(source, directory, options);
}

int StagedCopy::StageOpened(int opened, const CP::FileStatus* openedStatus,
                            const Posix::Directory& targetDir, bool borrow,
                            const Options& options) noexcept {
  Descriptor in;
  in.Reset(opened);
  try {
    CP::FileStatus status;
    if (openedStatus != nullptr) {
      status = *openedStatus;  // taken when it was opened: one status call per descriptor
    } else if (const int error = CP::DescriptorStatus(in.Get(), &status); error != 0) {
      return error;
    }
    if (CP::IsDirectory(status)) {
      return EISDIR;
    }
    if (!CP::IsRegular(status)) {
      return EINVAL;  // devices, pipes and sockets are no files to copy
    }
    if (!targetDir.IsOpen()) {
      return EBADF;
    }
    if (borrow) {
      directory_ = &targetDir;
    } else {
      if (const int error = targetDir.Duplicate(&ownDirectory_); error != 0) {
        return error;
      }
      directory_ = &ownDirectory_;
    }
    facts_ = options.volumeFacts != nullptr ? options.volumeFacts : options.cloneRefusals;
    int error = 0;
    if (options.targetDevice) {
      device_ = *options.targetDevice;
    } else {
      struct stat place {};
      error = directory_->Status(&place);
      device_ = place.st_dev;
    }
    // The filling remembers refused clones in the same facts.
    Options filling = options;
    filling.cloneRefusals = facts_;
    if (error == 0) {
      // An anonymous file needs a hard link to get its name: neither is tried where either is
      // known to be missing.
      const bool known = Lacks(VolumeFacts::kNoAnonymousFiles) || Lacks(VolumeFacts::kNoHardLinks);
      error =
          known ? EOPNOTSUPP : CP::MakeAnonymousFileAt(directory_->Get(), status.mode & 0777, &fd_);
      if (error == 0 && options.lockStaged) {
        // Nobody else can open an anonymous file: only a failing lock call answers otherwise.
        if (const int lockError = LockStagedFile(fd_, *directory_, std::string()); lockError != 0) {
          Discard();
          return lockError;
        }
      }
      if (NotSupported(error) || error == EISDIR || error == EINVAL) {
        if (!known && NotSupported(error)) {
          Learn(VolumeFacts::kNoAnonymousFiles);
        }
        // No anonymous files here: a hidden name, removed on failure.
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
          std::string name = CP::HiddenEntryName();
          error = directory_->OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600, &fd_);
          if (error == 0 && options.lockStaged) {
            error = LockStagedFile(fd_, *directory_, name);
            if (error == EAGAIN) {
              CP::Close(fd_);  // a cleaner took the name first; it removes it
              fd_ = -1;
              continue;
            }
            if (error != 0) {
              (void)directory_->RemoveFile(name);  // made by us a moment ago, never filled
            }
          }
          if (error == 0) {
            hiddenName_ = std::move(name);
            break;
          }
          if (error != EEXIST) {
            break;
          }
        }
      }
    }
    if (error == 0) {
      Filler filler(in.Get(), status, fd_, filling);
      error = filler.Run();
      if (error == 0 && options.identity != nullptr) {
        *options.identity = Posix::FileIdentity{static_cast<std::uint64_t>(filler.Made().device),
                                                static_cast<std::uint64_t>(filler.Made().inode)};
      }
    }
    if (error == 0 && options.durable) {
      error = SyncOnce();
    }
    if (error != 0) {
      Discard();
    }
    return error;
  } catch (const std::bad_alloc&) {
    Discard();
    return ENOMEM;
  }
}

int StagedCopy::SyncOnce() noexcept {
  if (synced_) {
    return 0;
  }
  const int error = CP::SyncData(fd_);
  synced_ = error == 0;
  return error;
}

int StagedCopy::LinkHidden() noexcept {
  try {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = CP::HiddenEntryName();
      const int error = CP::LinkAnonymousFileAt(fd_, directory_->Get(), name);
      if (error == 0) {
        hiddenName_ = std::move(name);
        return 0;
      }
      if (error != EEXIST) {
        return error;
      }
    }
    return EEXIST;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

// The entry name that `destination` gives in the kept directory: itself when it has no '/',
// else its last component, once its directory proves to be the kept one.
int StagedCopy::NameIn(const std::string& destination, std::string* name) const {
  const std::size_t slash = destination.rfind('/');
  if (slash == std::string::npos) {
    *name = destination;
    return Posix::IsSingleName(*name) ? 0 : EINVAL;
  }
  *name = destination.substr(slash + 1);
  if (!Posix::IsSingleName(*name)) {
    return EINVAL;
  }
  CP::FileStatus named;
  const std::string parent = slash == 0 ? std::string("/") : destination.substr(0, slash);
  if (const int error = CP::Status(parent, true, &named); error != 0) {
    return error;
  }
  struct stat kept {};
  if (const int error = directory_->Status(&kept); error != 0) {
    return error;
  }
  return named.device == kept.st_dev && named.inode == kept.st_ino ? 0 : EXDEV;
}

int StagedCopy::PublishNoReplace(const std::string& destination) noexcept {
  if (fd_ < 0) {
    return EBADF;
  }
  try {
    std::string name;
    if (const int error = NameIn(destination, &name); error != 0) {
      return error;
    }
    return PublishName(name);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

int StagedCopy::PublishName(const std::string& name) noexcept {
  int error = 0;
  if (hiddenName_.empty()) {
    error = CP::LinkAnonymousFileAt(fd_, directory_->Get(), name);
    if (error != 0) {
      if (NoHardLinks(error)) {
        // An anonymous file cannot be named here; later files are staged under hidden names.
        Learn(VolumeFacts::kNoHardLinks);
      }
      return error;
    }
  } else {
    error = Lacks(VolumeFacts::kNoNoReplaceRename)
                ? ENOSYS
                : CP::RenameNoReplaceAt(directory_->Get(), hiddenName_, name);
    if (error == EINVAL || error == ENOSYS || NotSupported(error)) {
      Learn(VolumeFacts::kNoNoReplaceRename);
      // link never replaces; the hidden name goes afterwards
      error = Lacks(VolumeFacts::kNoHardLinks) ? EPERM
                                               : directory_->LinkTo(hiddenName_, *directory_, name);
      if (error == 0) {
        (void)directory_->RemoveFile(hiddenName_);  // both names lead to the published file
      } else if (NoHardLinks(error) || error == EACCES) {
        // EACCES: where the hidden file was just made, the server of a network volume refusing
        // the link (sshfs to a folder on FAT or exFAT), not the directory's permissions.
        Learn(VolumeFacts::kNoHardLinks);
        // Neither: the name is checked free, then taken by a plain rename (racy against
        // another writer of the same name; see FileCopy.h).
        struct stat there {};
        error = directory_->StatusOf(name, &there);
        if (error == 0) {
          return EEXIST;
        }
        if (error != ENOENT) {
          return error;
        }
        error = directory_->RenameTo(hiddenName_, *directory_, name);
      }
    }
    if (error != 0) {
      return error;
    }
  }
  hiddenName_.clear();
  Discard();
  return 0;
}

int StagedCopy::PublishReplacing(const std::string& destination) noexcept {
  if (fd_ < 0) {
    return EBADF;
  }
  try {
    std::string name;
    if (int error = NameIn(destination, &name); error != 0) {
      return error;
    }
    // A free name first: nothing can be lost there, so no sync.
    int error = PublishName(name);
    if (error != EEXIST) {
      return error;
    }
    // Something is there: the new data must be on the disk before the rename makes it the only
    // version, or a power cut may leave neither.
    if ((error = SyncOnce()) != 0) {
      return error;
    }
    if (hiddenName_.empty() && (error = LinkHidden()) != 0) {
      return error;
    }
    if ((error = directory_->RenameTo(hiddenName_, *directory_, name)) != 0) {
      return error;
    }
    hiddenName_.clear();
    Discard();
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace Nolvar::Core::FileCopy
