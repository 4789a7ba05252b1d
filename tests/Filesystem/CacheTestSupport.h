// tests/Filesystem/CacheTestSupport.h: probes of the file locks and the file system for the cache
// tests, written on POSIX and /proc alone (never on the library under test).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Support/ForkedChild.h"
#include "Support/PlatformFeatures.h"
#include "Support/TempDirTest.h"

namespace CacheTest {

// A test directory holding a cache root (cacheRoot_, "cache", not made) and a directory of files
// to store ("incoming", made).
struct CacheDirTest : QelTest::TempDirTest {
  void SetUp() override {
    TempDirTest::SetUp();
    cacheRoot_ = At("cache");
    std::filesystem::create_directories(At("incoming"));
  }
  // A file to store, outside the cache, holding `content`.
  std::string Source(const std::string& name, const std::string& content) const {
    std::string path = At("incoming/" + name);
    QelTest::WriteFile(path, content);
    return path;
  }
  std::string cacheRoot_;
};

// The lock type (F_RDLCK, F_WRLCK) of a lock that would keep a new open file description from
// taking `type` on the whole file, or F_UNLCK when nothing would; -1 when the probe fails.
inline int BlockingLockType(const std::string& path, short type) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  const int rc = ::fcntl(fd, F_OFD_GETLK, &request);
  (void)::close(fd);  // a probe descriptor; its close cannot matter
  return rc == 0 ? request.l_type : -1;
}

// Exit codes of ClassicWriteLockInChild.
constexpr int kClassicLocked = 0;   // the classic exclusive lock was granted
constexpr int kClassicRefused = 1;  // refused with EAGAIN or EACCES: somebody holds a lock
constexpr int kClassicError = 2;

// Tries a classic process-owned exclusive record lock on `path` in a forked child, the protocol
// that other programs may follow. Fork only from a test that started no thread.
inline int ClassicWriteLockInChild(const std::string& path) {
  return QelTest::RunInChild([&path] {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) {
      return kClassicError;
    }
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &request) == 0) {
      return kClassicLocked;
    }
    return (errno == EAGAIN || errno == EACCES) ? kClassicRefused : kClassicError;
  });
}

// An exclusive open-file-description lock taken by the test itself, standing in for a deleter
// between its lock and its unlink. Release() (or the destructor) lets waiting readers go on.
class ExclusiveHolder {
 public:
  explicit ExclusiveHolder(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    locked_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &request) == 0;
  }
  ~ExclusiveHolder() { Release(); }
  ExclusiveHolder(const ExclusiveHolder&) = delete;
  ExclusiveHolder& operator=(const ExclusiveHolder&) = delete;
  bool Locked() const { return locked_; }
  void Release() {
    if (fd_ >= 0) {
      (void)::close(fd_);  // closing the only descriptor drops the lock
      fd_ = -1;
    }
  }

 private:
  int fd_;
  bool locked_ = false;
};

inline ino_t InodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Waits (bounded by `limit`) until /proc/locks shows a blocked lock request on the file with
// inode `inode`: a reader has reached its waiting lock call. True when seen in time.
inline bool WaitForBlockedRequest(ino_t inode,
                                  std::chrono::seconds limit = std::chrono::seconds(30)) {
  const std::string needle = ":" + std::to_string(inode) + " ";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling kernel state
  }
  return false;
}

// The number of descriptors this process has open.
inline int OpenDescriptorCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

struct Times {
  long access = 0;
  long modification = 0;
};

inline Times TimesOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return {};
  }
  return {static_cast<long>(info.st_atime), static_cast<long>(info.st_mtime)};
}

// Every entry below `dir`, as paths relative to it, sorted.
inline std::vector<std::string> TreeOf(const std::filesystem::path& dir) {
  std::vector<std::string> entries;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    entries.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The names of the regular files directly in `dir`, sorted.
inline std::vector<std::string> RegularFilesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace CacheTest

namespace CacheTest {

// The two layouts, for suites that run the shared behaviour of both caches. Each says how to
// make its cache over a root and where a store of a file named `name` under `key` lands.
struct ShardedLayout {
  static constexpr const char* kName = "FileCache";
  static std::string EntryDirectory(const std::string& root, const std::string& key) {
    return root + "/" + key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key.substr(4);
  }
  static std::string StoredPath(const std::string& root, const std::string& key,
                                const std::string& name) {
    return EntryDirectory(root, key) + "/" + name;
  }
};

struct FlatLayout {
  static constexpr const char* kName = "FlatFileCache";
  static std::string EntryDirectory(const std::string& root, const std::string& /*key*/) {
    return root;
  }
  static std::string StoredPath(const std::string& root, const std::string& key,
                                const std::string& /*name*/) {
    return root + "/" + key;
  }
};

// The regular files of an entry directory that are somebody's entry (the copy engine's hidden
// staging files left out), sorted.
inline std::vector<std::string> EntriesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const std::string& name : RegularFilesIn(dir)) {
    if (name.rfind(".qelcopy-", 0) != 0) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace CacheTest

namespace CacheTest {

// A record held by another process: the constructor forks a child that looks `key` up in
// `cache` and keeps the record (and so its read lock) until Release(). Held() is true once the
// child holds a locked record of `expectedPath`; Release() lets the child drop it and returns the
// child's exit status (0 when all went as expected). Fork only from a test that has started no
// thread.
class RecordHeldByChild {
 public:
  template <typename Cache>
  RecordHeldByChild(const Cache& cache, const std::string& key, const std::string& expectedPath)
      : child_([this, &cache, key, expectedPath] {
          held_.CloseRead();
          release_.CloseWrite();
          const auto record = cache.FindRecord(key);
          if (!record.readLock || record.path.utf8string() != expectedPath) {
            return 3;
          }
          held_.Signal();
          return release_.Wait() ? 0 : 4;  // the record goes when the child ends
        }) {
    held_.CloseWrite();
    release_.CloseRead();
    held = held_.Wait();
  }
  // A test that ends early still lets the child go before waiting for it.
  ~RecordHeldByChild() {
    if (held && !released_) {
      (void)release_.Signal();
    }
  }
  RecordHeldByChild(const RecordHeldByChild&) = delete;
  RecordHeldByChild& operator=(const RecordHeldByChild&) = delete;
  int Release() {
    if (held && !released_) {
      released_ = release_.Signal();
    }
    return child_.Join();
  }

  bool held = false;

 private:
  bool released_ = false;
  QelTest::Pipe held_;
  QelTest::Pipe release_;
  QelTest::BackgroundChild child_;
};

// Reads the whole file at `path` (at most 64 KiB) as the holder of a record on it may, on
// either platform layer: under process-owned record locks (the posix layer) closing any
// descriptor of the file drops all of the process's locks on it, so there a forked child reads
// it and hands the bytes back through a pipe. False when it cannot be read. Fork-safe only in
// a process that has started no thread.
inline bool ReadAsHolder(const std::string& path, std::string& content) {
  if (QelTest::kLinuxPlatform) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return false;
    }
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
  }
  int bytes[2];
  if (::pipe(bytes) != 0) {
    return false;
  }
  const int status = QelTest::RunInChild([&] {
    (void)::close(bytes[0]);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return 1;
    }
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.size() > 65536) {
      return 2;  // more than the pipe holds while nobody reads it
    }
    return ::write(bytes[1], all.data(), all.size()) == static_cast<ssize_t>(all.size()) ? 0 : 3;
  });
  (void)::close(bytes[1]);
  content.clear();
  char buffer[4096];
  for (ssize_t n; (n = ::read(bytes[0], buffer, sizeof buffer)) > 0;) {
    content.append(buffer, static_cast<std::size_t>(n));
  }
  (void)::close(bytes[0]);
  return status == 0;
}

}  // namespace CacheTest
