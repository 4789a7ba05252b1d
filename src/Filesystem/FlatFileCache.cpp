// The flat file cache: one file per key, root/K, no trimming. Lookups and stores act on entries
// of the root's own open descriptor, never on a path rebuilt after a check.
#include "Filesystem/FlatFileCache.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include "Filesystem/CacheProtocol.h"
#include "Filesystem/posix-common/Directory.h"

namespace Nolvar::Core {

namespace {

// Whether `key`, used whole as one file name, stays inside the root and can be an entry: a key of
// the staging form would name what opening the cache removes as a leftover.
bool StaysInside(const std::string& key) {
  return CacheProtocol::HasNoSeparatorOrNul(key) && !CacheProtocol::IsDotOrDotDot(key) &&
         !key.empty() && !CacheProtocol::IsNobodysEntry(key);
}

}  // namespace

FlatFileCache::FlatFileCache(const ioPath& rootDirectory) : root(rootDirectory) {
  ioPath::create_directories(root);
  // The flat cache never trims, so opening it is where the leftover staging files of stores that
  // were killed go. A root that cannot be opened here keeps them for the next time; the lookups
  // and stores report what is wrong with it.
  Posix::Directory rootDir;
  if (Posix::Directory::Open(root.utf8string(), &rootDir) == 0) {
    const CacheProtocol::LockReach reach = CacheProtocol::LockReachOf(rootDir);
    CacheProtocol::WarnWhereLocksStopAtThisMount(root, reach);
    CacheProtocol::RemoveLeftoversIn(rootDir, CacheProtocol::MinimumRemovalAge(reach));
  }
}

FlatFileCache::~FlatFileCache() = default;

AbstractFileCache::CacheRecord FlatFileCache::FindRecord(const std::string& key) const {
  CacheRecord record{key, ioPath(), 0, nullptr};
  if (!StaysInside(key)) {
    return record;
  }
  // A missing root is a missing entry. Only a regular file itself is opened (a FIFO, a device or
  // a link placed under the key's name is never touched).
  Posix::Directory rootDir;
  if (const int error = Posix::Directory::Open(root.utf8string(), &rootDir); error != 0) {
    if (error == ENOENT || error == ENOTDIR) {
      return record;
    }
    throw boost::filesystem::filesystem_error(
        "open", root.boost_path(),
        boost::system::error_code(error, boost::system::system_category()));
  }
  struct stat status {};
  if (const int error = rootDir.StatusOf(key, &status); error != 0) {
    if (error == ENOENT || error == ENOTDIR) {
      return record;
    }
    throw boost::filesystem::filesystem_error(
        "fstatat", (root / key).boost_path(),
        boost::system::error_code(error, boost::system::system_category()));
  }
  if (!S_ISREG(status.st_mode)) {
    return record;
  }
  CacheProtocol::HoldFoundFile(rootDir, key, root / key, &record);
  return record;
}

bool FlatFileCache::PutRecord(const std::string& key, const ioPath& file, long time) const {
  struct stat source {};
  if (time == 0 || !CacheProtocol::IsStorableSource(file, &source) || !StaysInside(key) ||
      CacheProtocol::IsHiddenSecondName(file.filename().utf8string())) {
    return false;  // a hidden second name is another process's unlinked file, never a source
  }
  Posix::Directory rootDir;
  if (Posix::Directory::Open(root.utf8string(), &rootDir) != 0) {
    return false;  // the root has gone: no directory is made here
  }
  // One name per key: the move that never replaces decides between concurrent stores, and an
  // old entry is cleared through the delete-if-unlocked protocol when the name is taken.
  return CacheProtocol::StoreWithoutReplacing(file, source, rootDir, root, key, time,
                                              CacheProtocol::StoreExclusion::kNone);
}

bool FlatFileCache::RemoveRecord(const CacheRecord& record) const {
  return !RemoveFile(record.path);
}

bool FlatFileCache::RemoveFile(const ioPath& file) const {
  return CacheProtocol::RemoveFileIfUnlocked(file);
}

bool FlatFileCache::LocksMayStopAtThisMount(std::string* reason) const {
  Posix::Directory rootDir;
  if (Posix::Directory::Open(root.utf8string(), &rootDir) != 0) {
    return false;  // no root, nothing to tell
  }
  CacheProtocol::LockReach reach = CacheProtocol::LockReachOf(rootDir);
  if (!reach.everyUser && reason != nullptr) {
    *reason = std::move(reach.reason);
  }
  return !reach.everyUser;
}

}  // namespace Nolvar::Core
