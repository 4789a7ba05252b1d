// The sharded file cache: root/K[0,2)/K[2,4)/K[4,end)/<file name>, trimmed at construction.
#include "Filesystem/FileCache.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>
#include <glog/logging.h>

#include "Filesystem/CacheProtocol.h"
#include "Filesystem/FileLockPlatform.h"

namespace Nolvar::Core {

namespace {

namespace fs = boost::filesystem;

// The three names of a key's place below the root: first shard, second shard, key directory.
struct KeyParts {
  std::string first;
  std::string second;
  std::string rest;
};

// Cuts `key` by substring rules (a part is shorter when the key ends early); raises
// std::out_of_range for a key shorter than four characters.
KeyParts CutKey(const std::string& key) {
  KeyParts parts;
  parts.first = key.substr(0, 2);
  parts.second = key.substr(2, 2);
  parts.rest = key.substr(4);
  return parts;
}

// Whether the parts stay inside the root: no separator or NUL, no part "." or "..".
bool StaysInside(const std::string& key, const KeyParts& parts) {
  return CacheProtocol::HasNoSeparatorOrNul(key) && !CacheProtocol::IsDotOrDotDot(parts.first) &&
         !CacheProtocol::IsDotOrDotDot(parts.second) && !CacheProtocol::IsDotOrDotDot(parts.rest);
}

// Whether a name in a key directory can be an entry: the copy engine's hidden staging files are
// nobody's entry yet.
bool IsEntryName(const char* name) { return !CacheProtocol::IsStagingName(name); }

}  // namespace

FileCache::FileCache(const ioPath& rootDir, unsigned long long sizeLimit) : root(rootDir) {
  if (!ioPath::exists(root)) {
    ioPath::create_directories(root);
  }
  CleanupFiles(sizeLimit);
}

FileCache::~FileCache() = default;

ioPath FileCache::GetCachedPath(const std::string& key, bool create) const {
  const KeyParts parts = CutKey(key);
  if (!StaysInside(key, parts)) {
    return ioPath();
  }
  ioPath directory = root / parts.first / parts.second / parts.rest;
  if (create && !ioPath::exists(directory)) {
    ioPath::create_directories(directory);
  }
  return directory;
}

AbstractFileCache::CacheRecord FileCache::FindRecord(const std::string& key) const {
  CacheRecord record{key, ioPath(), 0, nullptr};
  const ioPath directory = GetCachedPath(key, false);
  if (directory.empty()) {
    return record;  // a refused key
  }
  // No existence query first: a key directory that is not there answers the listing itself.
  std::string name;
  const int error = Platform::FirstRegularFile(directory.utf8string(), IsEntryName, name);
  if (error == ENOENT || error == ENOTDIR) {
    return record;
  }
  if (error != 0) {
    throw fs::filesystem_error("boost::filesystem::directory_iterator::construct",
                               directory.boost_path(),
                               boost::system::error_code(error, boost::system::system_category()));
  }
  if (!name.empty()) {
    CacheProtocol::HoldFoundFile(directory / name, &record);
  }
  return record;
}

// Trimming keeps no state of its own: one walk, one list, one pass of the delete-if-unlocked
// protocol over it. Its warning for a file that stays is part of what callers see (log
// readers match "Failed to remove: " and the path), so its text and place in this file stay
// fixed: Filesystem/FileCache line 141. What each listed file's turn can end in:
// - removed: nobody held it, it still had the listed name, and the unlink worked;
// - gone: another process removed it (or replaced it under the same name) after the walk.
//   That is what trimming wanted, and nothing is logged;
// - kept and reported: somebody holds a lock on it, the unlink failed, or this process cannot
//   open it for the exclusive lock at all (a file it may read but not write, on a read-only
//   mount, or of another user). Such a file is treated exactly like a held one: the warning is
//   written and the walk goes on with the next file, so that one unwritable file can never
//   make the cache impossible to open. Stores give their files owner write permission, so
//   among the cache's own files only a foreign or changed one ends here.
//
// Other failures of the open or the lock attempt (a full descriptor table, for instance) are
// no answer about the file and are raised.
//
// The walk examines every entry before the iterator moves on, so that the iterator itself
// looks only at directories: advancing past a file that another process removed in between
// would otherwise end the walk with an error. Only regular files (links followed) count and
// are handed to the protocol; a link goes as the link. Nothing here waits for a lock.
//
void FileCache::CleanupFiles(unsigned long long sizeLimit) {
  std::uint64_t total = 0;
  std::vector<ioPath> files;
  for (auto entry = root.recursive_iterator(); entry != end(entry);) {
    const ioPath candidate(entry->path());
    const bool regular = ioPath::is_regular_file(candidate);
    if (regular || !ioPath::is_directory(candidate)) {
      entry.disable_recursion_pending();
    }
    ++entry;
    if (regular) {
      total += ioPath::file_size(candidate);
      files.push_back(candidate);
    }
  }
  if (total <= sizeLimit) {
    return;
  }
  // Every listed file goes, not only enough of them to get under the limit.
  for (const ioPath& file : files) {
    const auto outcome = CacheProtocol::DeleteIfUnlocked(file, CacheProtocol::OpenFailure::kAnswer);
    if (outcome == CacheProtocol::RemoveOutcome::kKept) {
      LOG(WARNING) << "Failed to remove: " << file.utf8string();
    }
  }
}

bool FileCache::PutRecord(const std::string& key, const ioPath& file, long time) const {
  if (time == 0 || !ioPath::exists(file)) {
    return false;
  }
  const ioPath directory = GetCachedPath(key, true);
  if (directory.empty()) {
    return false;  // a refused key
  }
  return CacheProtocol::StoreWithoutReplacing(file, directory, directory / file.filename(), time,
                                              CacheProtocol::StoreExclusion::kLockDirectory);
}

bool FileCache::RemoveRecord(const CacheRecord& record) const { return !RemoveFile(record.path); }

bool FileCache::RemoveFile(const ioPath& file) const {
  return CacheProtocol::RemoveFileIfUnlocked(file);
}

}  // namespace Nolvar::Core
