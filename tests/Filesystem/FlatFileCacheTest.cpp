/*
 * Runs the flat file cache against real directories and checks both what it answers and what is
 * left on disk. A store moves a source file into the cache root under the bare key and stamps it
 * with the given time; a lookup returns the path, that time and a held read lock. Refusals and
 * misses are checked by comparing file contents and directory listings before and after, so a side
 * effect fails the test even when the answer is right. Entries are sometimes written straight to
 * disk, to set up a state without going through the cache.
 */
#include "Filesystem/FlatFileCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/interprocess/exceptions.hpp>
#include <gtest/gtest.h>

#include "Filesystem/CacheTestSupport.h"
#include "Support/ForkedChild.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using Nolvar::ioPath;
using Nolvar::Core::AbstractFileCache;
using Nolvar::Core::FlatFileCache;
using Record = AbstractFileCache::CacheRecord;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// The path in entry_ is built after the base SetUp has run, as it derives from cacheRoot_. It is
// the root, a slash and the key, with no extension.
struct FlatFileCacheTest : CacheTest::CacheDirTest {
  void SetUp() override {
    CacheDirTest::SetUp();
    entry_ = cacheRoot_ + "/" + kKey;
  }
  std::string entry_;
};

// A miss echoes the key and leaves the rest blank. Time 0 belongs to a miss, which fits PutRecord
// refusing to store that time.
void ExpectKeyOnly(const Record& record, const std::string& key) {
  EXPECT_EQ(record.key, key);
  EXPECT_TRUE(record.path.empty()) << record.path.utf8string();
  EXPECT_EQ(record.time, 0);
  EXPECT_FALSE(record.readLock);
}

TEST_F(FlatFileCacheTest, ConstructionCreatesRootAndKeepsWhatIsThere) {
  const FlatFileCache fresh{ioPath(At("a/b/cache"))};
  EXPECT_TRUE(fs::is_directory(At("a/b/cache")));

  // The seeded root holds a nested file as well as an entry, so the comparison shows that opening
  // an existing root neither clears nor adds anything at either level.
  fs::create_directories(cacheRoot_ + "/sub");
  QelTest::WriteFile(entry_, "kept");
  QelTest::WriteFile(cacheRoot_ + "/sub/other.txt", "kept too");
  const std::vector<std::string> before = CacheTest::TreeOf(cacheRoot_);
  const FlatFileCache cache{ioPath(cacheRoot_)};
  EXPECT_EQ(CacheTest::TreeOf(cacheRoot_), before);
  EXPECT_EQ(QelTest::ReadFile(entry_), "kept");
}

TEST_F(FlatFileCacheTest, PutRecordStoresUnderTheKeyWithTimesAndFindRecordReturnsIt) {
  // Only zero is refused: one second after the epoch and a whole day before it (-86400) must both
  // come back unchanged. Each pass after the first also overwrites the entry left by the one
  // before.
  const long times[] = {1700000000, 1, -86400};
  for (const long time : times) {
    SCOPED_TRACE(time);
    const FlatFileCache cache{ioPath(cacheRoot_)};
    const std::string source = Source("a.png", "picture " + std::to_string(time));
    ASSERT_TRUE(cache.PutRecord(kKey, ioPath(source), time));
    EXPECT_EQ(CacheTest::TimesOf(entry_).access, time);  // before reading it sets the atime
    EXPECT_EQ(CacheTest::TimesOf(entry_).modification, time);
    EXPECT_EQ(CacheTest::TreeOf(cacheRoot_), std::vector<std::string>{kKey}) << "no extension";
    EXPECT_EQ(QelTest::ReadFile(entry_), "picture " + std::to_string(time));
    // A successful store consumes its source, so each pass has to create a new one.
    EXPECT_FALSE(fs::exists(source));

    const Record record = cache.FindRecord(kKey);
    EXPECT_EQ(record.key, kKey);
    EXPECT_EQ(record.path.utf8string(), entry_);
    EXPECT_EQ(record.time, time);
    ASSERT_TRUE(record.readLock);
    // The record is still in scope, so its lock is held: a write lock would be blocked by a read
    // lock.
    EXPECT_EQ(CacheTest::BlockingLockType(entry_, F_WRLCK), F_RDLCK);
  }
}

TEST_F(FlatFileCacheTest, PutRecordReplacesAnUnheldEntry) {
  const FlatFileCache cache{ioPath(cacheRoot_)};
  ASSERT_TRUE(cache.PutRecord(kKey, ioPath(Source("b.jpg", "old")), 100));
  // The sources differ in extension, yet one file remains, because the name comes from the key
  // alone.
  ASSERT_TRUE(cache.PutRecord(kKey, ioPath(Source("a.png", "new")), 200));
  EXPECT_EQ(QelTest::ReadFile(entry_), "new");
  EXPECT_EQ(CacheTest::TreeOf(cacheRoot_), std::vector<std::string>{kKey});
  EXPECT_EQ(cache.FindRecord(kKey).time, 200);
}

TEST_F(FlatFileCacheTest, PutRecordRefusesZeroTimeAndMissingSourceChangingNothing) {
  const FlatFileCache cache{ioPath(cacheRoot_)};
  QelTest::WriteFile(entry_, "old");
  const std::string source = Source("a.png", "picture");
  struct Case {
    const char* name;
    std::string file;
    long time;
  };
  // Each case has exactly one thing wrong, so a refusal can be put down to it. The good source
  // must survive both.
  const Case cases[] = {{"zero time", source, 0}, {"missing source", At("incoming/none.png"), 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(cache.PutRecord(kKey, ioPath(c.file), c.time));
    EXPECT_EQ(QelTest::ReadFile(entry_), "old");
    EXPECT_EQ(QelTest::ReadFile(source), "picture");
  }
}

TEST_F(FlatFileCacheTest, FindRecordMissesGiveKeyAlone) {
  const FlatFileCache cache{ioPath(cacheRoot_)};
  ExpectKeyOnly(cache.FindRecord(kKey), kKey);
  // This puts a directory at the exact path of the entry, so a lookup that tested only for
  // existence would wrongly report a hit.
  fs::create_directories(entry_);
  ExpectKeyOnly(cache.FindRecord(kKey), kKey);  // a directory is no entry
}

TEST_F(FlatFileCacheTest, GoneRootFindsNothingCreatesNothingAndStoresNothing) {
  const FlatFileCache cache{ioPath(cacheRoot_)};
  // The root goes after construction, so only a lookup or a store could bring it back, and neither
  // may.
  fs::remove_all(cacheRoot_);
  ExpectKeyOnly(cache.FindRecord(kKey), kKey);
  EXPECT_FALSE(fs::exists(cacheRoot_));
  const std::string source = Source("a.png", "picture");
  EXPECT_FALSE(cache.PutRecord(kKey, ioPath(source), 5));
  EXPECT_FALSE(fs::exists(cacheRoot_));
  EXPECT_EQ(QelTest::ReadFile(source), "picture");
}

// The key is used whole as a file name, so a key that could name a place outside the root (a
// separator, a NUL byte, "." or "..") is refused: a lookup finds nothing, a store answers false,
// and nothing is made, moved or removed.
TEST_F(FlatFileCacheTest, KeysThatCouldLeaveTheRootAreRefused) {
  const FlatFileCache cache{ioPath(cacheRoot_)};
  QelTest::WriteFile(At("victim.txt"), "outside");
  const std::string source = Source("a.png", "picture");
  // The snapshot covers root_ rather than just cacheRoot_, and is taken once the victim and the
  // source exist, so a change outside the cache shows up too.
  const std::vector<std::string> before = CacheTest::TreeOf(root_);
  // The explicit length 3 keeps the NUL and the letter after it; built from the literal alone, the
  // string would end at "a".
  const std::string keys[] = {".", "..", "../victim.txt", "a/b", "/abs", std::string("a\0b", 3)};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    ExpectKeyOnly(cache.FindRecord(key), key);
    EXPECT_FALSE(cache.PutRecord(key, ioPath(source), 5));
    EXPECT_EQ(CacheTest::TreeOf(root_), before) << "nothing made, moved or removed";
    EXPECT_EQ(QelTest::ReadFile(source), "picture");
  }
  // Three dots have no special meaning in a path, so the refusal must match "." and ".." exactly,
  // not every name made of dots. The source is still there to be stored because all the refusals
  // left it alone.
  ASSERT_TRUE(cache.PutRecord("...", ioPath(source), 5));  // an ordinary name
  EXPECT_EQ(QelTest::ReadFile(cacheRoot_ + "/..."), "picture");
}

}  // namespace
