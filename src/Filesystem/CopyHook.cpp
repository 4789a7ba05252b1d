// src/Filesystem/CopyHook.cpp: the copier's single-file copy (src/Filesystem/CopyPlatform.h)
// over the copy engine: the engine's observer calls become hook events, and the staged file
// replaces the destination. Built beside the platform files, so that a test can put a scripted
// copy in its place.
#include <cerrno>
#include <string>

#include "Filesystem/CopyPlatform.h"
#include "Filesystem/FileCopy.h"
#include "Filesystem/posix-common/Directory.h"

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

int CopyFileWithHook(const std::string& source, const std::string& destination, CopyHook hook,
                     void* context, FileCopy::CloneRefusals* refusals) noexcept {
  int error;
  try {
    HookObserver observer(source, destination, hook, context);
    FileCopy::Options options;
    options.metadata = FileCopy::Metadata::Full;
    options.volumeFacts = refusals;
    options.observer = &observer;
    // The destination's directory is looked up once; the copy is staged, published and
    // discarded relative to it, whatever is renamed along its path meanwhile.
    const std::size_t slash = destination.rfind('/');
    const std::string name =
        slash == std::string::npos ? destination : destination.substr(slash + 1);
    Posix::Directory directory;
    error = Posix::Directory::Open(DirectoryOf(destination), &directory);
    if (error == 0 && !Posix::IsSingleName(name)) {
      error = name.empty() ? EISDIR : EINVAL;  // "dir/", ".", "..": no file's name
    }
    FileCopy::StagedCopy staged;
    if (error == 0) {
      error = staged.Stage(source, directory, options);
    }
    if (error == 0) {
      error = staged.PublishReplacing(name);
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
