// The flat file cache: one file per key, root/K, no trimming.
#include "Filesystem/FlatFileCache.h"

#include <memory>
#include <utility>

#include "Filesystem/CacheProtocol.h"

namespace Nolvar::Core {

namespace {

// Whether `key`, used whole as one file name, stays inside the root.
bool StaysInside(const std::string& key) {
  return CacheProtocol::HasNoSeparatorOrNul(key) && !CacheProtocol::IsDotOrDotDot(key);
}

}  // namespace

FlatFileCache::FlatFileCache(const ioPath& rootDirectory) : root(rootDirectory) {
  ioPath::create_directories(root);
}

FlatFileCache::~FlatFileCache() = default;

AbstractFileCache::CacheRecord FlatFileCache::FindRecord(const std::string& key) const {
  CacheRecord record{key, ioPath(), 0, nullptr};
  if (!StaysInside(key)) {
    return record;
  }
  // One status query answers "is the root there" and "is the entry a regular file" together:
  // a missing root is a missing entry. Only a regular file is opened (a FIFO or a device placed
  // under the key's name is never touched).
  const ioPath entry = root / key;
  if (!ioPath::is_regular_file(entry)) {
    return record;
  }
  CacheProtocol::HoldFoundFile(entry, &record);
  return record;
}

bool FlatFileCache::PutRecord(const std::string& key, const ioPath& file, long time) const {
  if (time == 0 || !ioPath::exists(file) || !StaysInside(key)) {
    return false;
  }
  // One name per key: the move that never replaces decides between concurrent stores, and an
  // old entry is cleared through the delete-if-unlocked protocol when the name is taken.
  return CacheProtocol::StoreWithoutReplacing(file, root, root / key, time,
                                              CacheProtocol::StoreExclusion::kNone);
}

bool FlatFileCache::RemoveRecord(const CacheRecord& record) const {
  return !RemoveFile(record.path);
}

bool FlatFileCache::RemoveFile(const ioPath& file) const {
  return CacheProtocol::RemoveFileIfUnlocked(file);
}

}  // namespace Nolvar::Core
