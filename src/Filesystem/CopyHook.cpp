// src/Filesystem/CopyHook.cpp: the copier's single-file copy (src/Filesystem/CopyPlatform.h)
// over the copy engine: the engine's observer calls become hook events, and the staged file
// replaces the destination. Built beside the platform files, so that a test can put a scripted
// copy in its place.
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "Filesystem/CopyPlatform.h"
#include "Filesystem/FileCopy.h"
#include "Filesystem/posix-common/Directory.h"
#include "Filesystem/posix-common/FileIdentity.h"

namespace Nolvar::Core::CopyPlatform {

// What the hook may read of a copy under way.
struct CopyState {
  std::int64_t copied = 0;  // data bytes of this file done so far
};

namespace {

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

// Turns the engine's reports into hook events; a kQuit answer stops the engine.
class HookObserver final : public FileCopy::Observer {
 public:
  HookObserver(const std::string& source, const std::string& destination, CopyHook hook,
               void* context)
      : source_(source), destination_(destination), hook_(hook), context_(context) {}

  bool DataStarted() noexcept override { return Ask(kCopyData, kStart); }
  bool DataProgress(std::int64_t done) noexcept override {
    state_.copied = done;
    return Ask(kCopyData, kProgress);
  }
  void DataFailed() noexcept override { (void)Ask(kCopyData, kError); }  // ends in either case
  bool DataFinished() noexcept override { return Ask(kCopyData, kFinish); }
  bool AttributeCopied() noexcept override { return Ask(kCopyXattr, kFinish); }

 private:
  bool Ask(int kind, int stage) {
    return hook_(kind, stage, &state_, source_.c_str(), destination_.c_str(), context_) != kQuit;
  }

  const std::string& source_;
  const std::string& destination_;
  CopyHook hook_;
  void* context_;
  CopyState state_;
};

}  // namespace

int GetCopiedBytes(const CopyState* state, std::int64_t* copied) noexcept {
  if (state == nullptr || copied == nullptr) {
    return -1;
  }
  *copied = state->copied;
  return 0;
}

std::uint64_t SourceSize(const std::string& utf8Path) noexcept {
  FileStatus status;
  if (Status(utf8Path, true, &status) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(status.size);
}

class CopyRun {
 public:
  // The open directory that `path` (a destination's text before its last '/') names, kept for
  // the next calls with the same text, and its device: 0 or the errno of the open or the status.
  int Hold(const std::string& path, const Posix::Directory** directory, dev_t* device) {
    if (!directory_.IsOpen() || path != path_) {
      Posix::Directory opened;
      if (const int error = Posix::Directory::Open(path, &opened); error != 0) {
        return error;
      }
      struct stat status {};
      if (const int error = opened.Status(&status); error != 0) {
        return error;
      }
      path_ = path;  // may raise std::bad_alloc: what was held stays, with its own path
      directory_ = std::move(opened);
      device_ = status.st_dev;
    }
    *directory = &directory_;
    *device = device_;
    return 0;
  }

  FileCopy::VolumeFacts facts;

 private:
  std::string path_;
  Posix::Directory directory_;  // open when it holds the directory of path_
  dev_t device_ = 0;
};

void CopyRunDeleter::operator()(CopyRun* run) const noexcept { delete run; }

CopyRunHandle StartCopyRun() noexcept {
  try {
    return CopyRunHandle(new CopyRun);
  } catch (const std::bad_alloc&) {
    return CopyRunHandle();
  }
}

int DestinationStatus(CopyRun* run, const std::string& destination, FileStatus* status) noexcept {
  try {
    const std::size_t slash = destination.rfind('/');
    const std::string name =
        slash == std::string::npos ? destination : destination.substr(slash + 1);
    if (run == nullptr || !Posix::IsSingleName(name)) {
      return Status(destination, false, status);
    }
    const Posix::Directory* directory = nullptr;
    dev_t device = 0;
    if (const int error = run->Hold(DirectoryOf(destination), &directory, &device); error != 0) {
      return error;
    }
    struct stat found {};
    if (const int error = directory->StatusOf(name, &found); error != 0) {
      return error;
    }
    *status = StatusFrom(found);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

int CopyFileWithHook(const std::string& source, const std::string& destination, CopyHook hook,
                     void* context, CopyRun* run, FileStatus* published,
                     ReplaceCheck mayReplace) noexcept {
  int error;
  try {
    HookObserver observer(source, destination, hook, context);
    CopyRun single;  // for a call outside a run: kept for this copy only
    CopyRun& kept = run != nullptr ? *run : single;
    // The destination's directory is looked up once for consecutive destinations in it; the
    // copy is staged, published and discarded relative to it, whatever is renamed along its
    // path meanwhile.
    const std::size_t slash = destination.rfind('/');
    const std::string name =
        slash == std::string::npos ? destination : destination.substr(slash + 1);
    const Posix::Directory* directory = nullptr;
    dev_t device = 0;
    error = kept.Hold(DirectoryOf(destination), &directory, &device);
    if (error == 0 && !Posix::IsSingleName(name)) {
      error = name.empty() ? EISDIR : EINVAL;  // "dir/", ".", "..": no file's name
    }
    Posix::FileIdentity identity;
    FileCopy::Options options;
    options.metadata = FileCopy::Metadata::Full;
    options.volumeFacts = &kept.facts;
    options.observer = &observer;
    options.targetDevice = device;
    options.identity = &identity;
    FileCopy::StagedCopy staged;
    if (error == 0) {
      error = staged.StageUsing(source, *directory, options);
    }
    // Linked where nothing is, without a lookup first; a name found taken is shown to the
    // caller's check before anything there is replaced.
    if (error == 0) {
      error = staged.PublishNoReplace(name);
    }
    bool refused = false;
    if (error == EEXIST && mayReplace != nullptr) {
      struct stat there {};
      const int lookup = directory->StatusOf(name, &there);
      if (lookup == 0) {
        refused = !mayReplace(StatusFrom(there), context);  // EEXIST; the staged file goes
      } else if (lookup != ENOENT) {
        error = lookup;  // nothing that can be told: nothing replaced
      }
    }
    if (error == EEXIST && !refused) {
      error = staged.PublishReplacing(name);
    }
    if (error == 0 && published != nullptr) {
      published->device = static_cast<dev_t>(identity.device);
      published->inode = static_cast<ino_t>(identity.inode);
    }
  } catch (...) {
    error = ENOMEM;  // only the texts' allocations can raise in there
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

}  // namespace Nolvar::Core::CopyPlatform
