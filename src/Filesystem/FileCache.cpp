// The sharded file cache: root/K[0,2)/K[2,4)/K[4,end)/<file name>, trimmed at construction.
#include "Filesystem/FileCache.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "Filesystem/CacheProtocol.h"

namespace Nolvar::Core {

namespace {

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

}  // namespace

FileCache::FileCache(const ioPath& rootDir, unsigned long long sizeLimit) : root(rootDir) {
  if (!ioPath::exists(this->root)) {
    ioPath::create_directories(this->root);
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
  if (directory.empty() || !ioPath::exists(directory)) {
    return record;
  }
  ioPath found;
  for (auto entry = directory.iterator(); entry != end(entry);) {
    const ioPath candidate(entry->path());
    ++entry;
    if (ioPath::is_regular_file(candidate)) {
      found = candidate;
      break;
    }
  }
  if (found.empty() || !ioPath::exists(found)) {
    return record;
  }
  CacheProtocol::HoldFound(found, &record);
  return record;
}

bool FileCache::PutRecord(const std::string& key, const ioPath& file, long time) const {
  if (time == 0 || !ioPath::exists(file)) {
    return false;
  }
  const ioPath directory = GetCachedPath(key, true);
  if (directory.empty()) {
    return false;  // a refused key
  }
  for (auto entry = directory.iterator(); entry != end(entry);) {
    const ioPath old(entry->path());
    ++entry;
    // An old file that another process removed after the listing is gone, as wanted.
    if (ioPath::is_regular_file(old) && !CacheProtocol::RemoveOldContent(old)) {
      return false;
    }
  }
  const ioPath target = GetCachedPath(key, true) / file.filename();
  return CacheProtocol::MoveInAndStamp(file, target, time);
}

bool FileCache::RemoveRecord(const CacheRecord& record) const { return !RemoveFile(record.path); }

bool FileCache::RemoveFile(const ioPath& file) const { return CacheProtocol::RemoveFile(file); }

// Trimming keeps no state of its own: one walk, one list, one pass of the delete-if-unlocked
// protocol over it. Its warning for a file that stays is part of what callers see (log
// readers match "Failed to remove: " and the path), so its text and place in this file stay
// fixed: Filesystem/FileCache line 141.
//
void FileCache::CleanupFiles(unsigned long long sizeLimit) {
  std::uint64_t total = 0;
  std::vector<ioPath> files;
  for (auto entry = root.recursive_iterator(); entry != end(entry);) {
    const ioPath candidate(entry->path());
    // Examined before the iterator moves on, so that the iterator itself looks only at
    // directories: advancing past a file that another process removed would end the walk.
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
  // Every listed file goes, not only enough of them to get under the limit. One that another
  // process removed since the walk is what trimming wanted (it is skipped in silence); one that
  // somebody holds or that cannot be unlinked stays and is reported.
  for (const ioPath& file : files) {
    const auto outcome = CacheProtocol::RemoveIfUnlocked(file, CacheProtocol::MissingFile::kGone);
    if (outcome == CacheProtocol::RemoveOutcome::kKept) {
      LOG(WARNING) << "Failed to remove: " << file.utf8string();
    }
  }
}

}  // namespace Nolvar::Core
