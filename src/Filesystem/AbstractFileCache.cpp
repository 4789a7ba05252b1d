// The cache interface's own pieces: the key and the public face of the read lock. The lock
// protocol itself lives in CacheProtocol.cpp.
#include "Filesystem/AbstractFileCache.h"

#include "Filesystem/CacheProtocol.h"
#include "Hash/MD5.h"

namespace Nolvar::Core {

ICacheReadLock::~ICacheReadLock() = default;

std::shared_ptr<ICacheReadLock> ICacheReadLock::CreateInstance(const ioPath& file) {
  return CacheProtocol::TakeReadLock(file);
}

AbstractFileCache::~AbstractFileCache() = default;

std::string AbstractFileCache::MakeCacheKey(const std::string& text) {
  return MD5(text).hexdigest();
}

}  // namespace Nolvar::Core
