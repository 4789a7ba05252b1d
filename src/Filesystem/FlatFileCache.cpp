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

FlatFileCache::FlatFileCache(const ioPath& rootDir) : root(rootDir) {
  ioPath::create_directories(this->root);
}

FlatFileCache::~FlatFileCache() = default;

AbstractFileCache::CacheRecord FlatFileCache::FindRecord(const std::string& key) const {
  CacheRecord record{key, ioPath(), 0, nullptr};
  if (!StaysInside(key) || !ioPath::exists(root)) {
    return record;
  }
  const ioPath entry = root / key;
  if (!ioPath::exists(entry) || !ioPath::is_regular_file(entry)) {
    return record;
  }
  CacheProtocol::HoldFound(entry, &record);
  return record;
}

bool FlatFileCache::PutRecord(const std::string& key, const ioPath& file, long time) const {
  if (time == 0 || !ioPath::exists(file) || !StaysInside(key)) {
    return false;
  }
  const ioPath target = root / key;
  // An old entry that another process removed after the existence query is gone, as wanted.
  if (ioPath::exists(target) && !CacheProtocol::RemoveOldContent(target)) {
    return false;
  }
  return CacheProtocol::MoveInAndStamp(file, target, time);
}

bool FlatFileCache::RemoveRecord(const CacheRecord& record) const {
  return !RemoveFile(record.path);
}

bool FlatFileCache::RemoveFile(const ioPath& file) const { return CacheProtocol::RemoveFile(file); }

}  // namespace Nolvar::Core
