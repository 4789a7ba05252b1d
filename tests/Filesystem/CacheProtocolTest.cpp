// The delete-if-unlocked protocol under scripted interleavings: the real file-lock operations
// are wrapped so that a test can act between a deleter's open and its exclusive lock, the
// moment another deleter and a store can change what the path names.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

// The real operations, with TryLockExclusive renamed so that the wrapper below can take its
// place.
#define TryLockExclusive RealTryLockExclusive
#include QEL_LOCK_PLATFORM_SOURCE  // NOLINT(bugprone-suspicious-include)
#undef TryLockExclusive

#include "Filesystem/CacheTestSupport.h"
#include "Filesystem/FileCache.h"
#include "Filesystem/FlatFileCache.h"
#include "Support/LogCapture.h"
#include "Support/TempDirTest.h"

namespace {

// What runs once, just before the next exclusive lock attempt; test code only.
std::function<void()>& BeforeNextExclusiveLock() {
  static std::function<void()> step;
  return step;
}

}  // namespace

namespace Nolvar::Core::Platform {

int TryLockExclusive(int fd) noexcept;

int TryLockExclusive(int fd) noexcept {
  if (auto step = std::exchange(BeforeNextExclusiveLock(), nullptr)) {
    step();
  }
  return RealTryLockExclusive(fd);
}

}  // namespace Nolvar::Core::Platform

namespace {

namespace fs = std::filesystem;
using Nolvar::ioPath;
using Nolvar::Core::AbstractFileCache;
using Nolvar::Core::FileCache;
using Nolvar::Core::FlatFileCache;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

struct CacheProtocolTest : QelTest::TempDirTest {
  void TearDown() override {
    BeforeNextExclusiveLock() = nullptr;
    TempDirTest::TearDown();
  }
};

// Between the deleter's open and its lock, somebody else removes the file and a new file is
// stored under the same name. The deleter then locks the old, unlinked file; the identity check
// under that lock must see that the path names another file now and leave that one alone.
TEST_F(CacheProtocolTest, FileReplacedBetweenOpenAndLockIsNotRemoved) {
  struct Deleter {
    const char* name;
    std::function<void(const std::string& root, const std::string& file)> run;
  };
  const Deleter deleters[] = {
      {"FileCache::RemoveFile",
       [](const std::string& root, const std::string& file) {
         EXPECT_FALSE(FileCache(ioPath(root), ~0ull).RemoveFile(ioPath(file)));
       }},
      {"FlatFileCache::RemoveRecord",
       [](const std::string& root, const std::string& file) {
         AbstractFileCache::CacheRecord record;
         record.path = ioPath(file);
         EXPECT_TRUE(FlatFileCache(ioPath(root)).RemoveRecord(record)) << "not removed";
       }},
      {"trimming",
       [](const std::string& root, const std::string&) {
         QelTest::LogCapture log;
         FileCache trimming(ioPath(root), 0);
         EXPECT_TRUE(log.Records().empty()) << "a file gone from under trimming is no failure";
       }},
  };
  for (const Deleter& deleter : deleters) {
    SCOPED_TRACE(deleter.name);
    const std::string root = At("cache");
    fs::remove_all(root);
    fs::create_directories(root);
    std::string file = root;
    file.append("/").append(kKey);
    QelTest::WriteFile(file, "old");
    const ino_t oldInode = CacheTest::InodeOf(file);
    bool replaced = false;
    BeforeNextExclusiveLock() = [&] {
      // Another deleter's unlink and another store's move, done while ours waits to lock.
      const std::string fresh = At("fresh");
      QelTest::WriteFile(fresh, "new");
      replaced = ::unlink(file.c_str()) == 0 && ::rename(fresh.c_str(), file.c_str()) == 0;
    };
    deleter.run(root, file);
    EXPECT_TRUE(replaced) << "the deleter never tried its lock";
    ASSERT_TRUE(fs::exists(file)) << "the new file was removed in place of the old one";
    EXPECT_EQ(QelTest::ReadFile(file), "new");
    EXPECT_NE(CacheTest::InodeOf(file), oldInode);
  }
}

// The same interleaving with nothing stored afterwards: the name is free, nothing is removed,
// and the deleter says so instead of raising.
TEST_F(CacheProtocolTest, FileRemovedBetweenOpenAndLockIsReportedNotRemoved) {
  const std::string root = At("cache");
  fs::create_directories(root);
  const std::string file = root + "/" + kKey;
  QelTest::WriteFile(file, "old");
  BeforeNextExclusiveLock() = [&file] { ::unlink(file.c_str()); };
  EXPECT_FALSE(FileCache(ioPath(root), ~0ull).RemoveFile(ioPath(file)));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
