// Filesystem/TreeCount.cpp: the tree copy's counting first pass (CountBytes,
// src/Filesystem/TreeCopier.h): the bytes of the regular files the sources hold, by the same walk
// as the copy.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Filesystem/CopyPlatform.h"
#include "Filesystem/TreeCopier.h"
#include "Filesystem/posix-common/Directory.h"
#include "Filesystem/posix-common/TreeWalker.h"

namespace Nolvar::Core::TreeCopying {
namespace {

namespace CP = CopyPlatform;
using Posix::Directory;
using Posix::TreeAnswer;
using Posix::TreeEvent;
using Posix::TreeEventKind;

// Keeps one running total over the items: a regular file adds its size at once, a directory the
// sizes that its walk reports. The options and the sink are held by reference, so a Counter must
// not outlive the call that made it.
class Counter {
 public:
  Counter(const CopyTreeOptions& options, Sink& sink) : options_(options), sink_(sink) {}

  std::int64_t Count(const std::vector<std::pair<ioPath, ioPath>>& items) {
    const bool follow = options_.links == CopyTreeLinks::kFollow;
    for (const auto& item : items) {
      const std::string text = item.first.utf8string();
      CP::FileStatus status;
      // An item whose status cannot be had adds 0 and the next one is still counted.
      if (CP::Status(text, follow, &status) != 0) {
        continue;
      }
      if (CP::IsRegular(status)) {
        total_ += status.size;
        continue;
      }
      Directory directory;
      // Anything neither a regular file nor a directory is passed over here, before an open is
      // tried.
      if (!CP::IsDirectory(status) || Directory::Open(text, &directory) != 0) {
        continue;
      }
      Posix::TreeWalkOptions walkOptions;
      walkOptions.links = follow ? Posix::LinkPolicy::Logical : Posix::LinkPolicy::Physical;
      walkOptions.failures = Posix::FailurePolicy::GoOn;
      Posix::TreeWalker walker(walkOptions);
      const Posix::WalkResult result =
          walker.WalkOwned(std::move(directory), [this](TreeEvent& event) {
            // Asked before the event is counted, so the entry at which the stop comes adds
            // nothing.
            if (sink_.Stop()) {
              return TreeAnswer::Stop;
            }
            if (event.Kind() == TreeEventKind::File) {
              if (const struct stat* file = event.Status(); file != nullptr) {
                // No identities are remembered: a file of 100 bytes reported under two names adds
                // 200.
                total_ += file->st_size;
              }
            }
            return TreeAnswer::Continue;
          });
      // Only a stop leaves the item loop; after any other end of a walk, the next item is counted.
      if (result.end == Posix::WalkEnd::StoppedByVisitor) {
        break;
      }
    }
    return total_;
  }

 private:
  const CopyTreeOptions& options_;
  Sink& sink_;
  std::int64_t total_ = 0;
};

}  // namespace

std::int64_t CountBytes(const std::vector<std::pair<ioPath, ioPath>>& items,
                        const CopyTreeOptions& options, Sink& sink) {
  return Counter(options, sink).Count(items);
}

}  // namespace Nolvar::Core::TreeCopying
