#include "Filesystem/FileCache.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <gtest/gtest.h>

#include "Filesystem/CacheTestSupport.h"
#include "Filesystem/FlatFileCache.h"
#include "Support/ForkedChild.h"
#include "Support/LogCapture.h"
#include "Support/PlatformFeatures.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using Nolvar::ioPath;
using Nolvar::Core::AbstractFileCache;
using Nolvar::Core::FileCache;
using Record = AbstractFileCache::CacheRecord;

constexpr unsigned long long kNoLimit = ~0ull;
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

struct FileCacheTest : CacheTest::CacheDirTest {
  std::string KeyDir(const std::string& key) const {
    return cacheRoot_ + "/" + key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key.substr(4);
  }
  // Warnings of the trimming, as captured.
  static std::vector<std::string> Warnings(const QelTest::LogCapture& log) {
    std::vector<std::string> messages;
    for (const QelTest::LogRecord& record : log.Records()) {
      EXPECT_EQ(record.severity, google::GLOG_WARNING);
      EXPECT_EQ(record.file, "FileCache.cpp");
      EXPECT_EQ(record.line, 141);  // the warning's documented place
      messages.push_back(record.message);
    }
    return messages;
  }
};

void ExpectKeyOnly(const Record& record, const std::string& key) {
  EXPECT_EQ(record.key, key);
  EXPECT_TRUE(record.path.empty()) << record.path.utf8string();
  EXPECT_EQ(record.time, 0);
  EXPECT_FALSE(record.readLock);
}

TEST_F(FileCacheTest, ConstructorCreatesMissingRootWithParents) {
  const std::string root = At("a/b/cache");
  FileCache cache(ioPath(root), kNoLimit);
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(CacheTest::TreeOf(root).empty());
}

TEST_F(FileCacheTest, PutRecordStoresShardedWithTimesAndFindRecordReturnsIt) {
  const long times[] = {1700000000, 1, -86400};
  for (const long time : times) {
    SCOPED_TRACE(time);
    fs::remove_all(cacheRoot_);
    const FileCache cache(ioPath(cacheRoot_), kNoLimit);
    const std::string source = Source("a.png", "picture " + std::to_string(time));
    ASSERT_TRUE(cache.PutRecord(kKey, ioPath(source), time));

    const std::string stored = KeyDir(kKey) + "/a.png";
    EXPECT_EQ(CacheTest::TreeOf(cacheRoot_),
              (std::vector<std::string>{"01", "01/23", "01/23/456789abcdef0123456789abcdef",
                                        "01/23/456789abcdef0123456789abcdef/a.png"}));
    EXPECT_EQ(CacheTest::TimesOf(stored).access, time);  // before reading it sets the atime
    EXPECT_EQ(CacheTest::TimesOf(stored).modification, time);
    EXPECT_EQ(QelTest::ReadFile(stored), "picture " + std::to_string(time));
    EXPECT_FALSE(fs::exists(source));

    const Record record = cache.FindRecord(kKey);
    EXPECT_EQ(record.key, kKey);
    EXPECT_EQ(record.path.utf8string(), stored);
    EXPECT_EQ(record.time, time);
    ASSERT_TRUE(record.readLock);
    EXPECT_EQ(CacheTest::BlockingLockType(stored, F_WRLCK), F_RDLCK);
  }
}

TEST_F(FileCacheTest, PutRecordReplacesOldFilesAndLeavesOtherEntries) {
  const FileCache cache(ioPath(cacheRoot_), kNoLimit);
  ASSERT_TRUE(cache.PutRecord(kKey, ioPath(Source("b.jpg", "old")), 100));
  fs::create_directories(KeyDir(kKey) + "/sub");
  QelTest::WriteFile(KeyDir(kKey) + "/sub/keep.txt", "keep");

  ASSERT_TRUE(cache.PutRecord(kKey, ioPath(Source("a.png", "new")), 200));
  EXPECT_EQ(CacheTest::RegularFilesIn(KeyDir(kKey)), std::vector<std::string>{"a.png"});
  EXPECT_EQ(QelTest::ReadFile(KeyDir(kKey) + "/a.png"), "new");
  EXPECT_EQ(QelTest::ReadFile(KeyDir(kKey) + "/sub/keep.txt"), "keep");
  EXPECT_EQ(cache.FindRecord(kKey).path.utf8string(), KeyDir(kKey) + "/a.png");

  // The same name again: the newer content wins.
  ASSERT_TRUE(cache.PutRecord(kKey, ioPath(Source("a.png", "newer")), 300));
  EXPECT_EQ(QelTest::ReadFile(KeyDir(kKey) + "/a.png"), "newer");
  EXPECT_EQ(CacheTest::RegularFilesIn(KeyDir(kKey)), std::vector<std::string>{"a.png"});
}

TEST_F(FileCacheTest, PutRecordRefusesZeroTimeAndMissingSourceTouchingNothing) {
  const FileCache cache(ioPath(cacheRoot_), kNoLimit);
  const std::string source = Source("a.png", "picture");
  struct Case {
    const char* name;
    std::string file;
    long time;
  };
  const Case cases[] = {{"zero time", source, 0}, {"missing source", At("incoming/none.png"), 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(cache.PutRecord(kKey, ioPath(c.file), c.time));
    EXPECT_TRUE(CacheTest::TreeOf(cacheRoot_).empty()) << "no directory is made";
    EXPECT_EQ(QelTest::ReadFile(source), "picture");
  }
}

TEST_F(FileCacheTest, FindRecordMissesGiveKeyAloneAndCreateNothing) {
  const FileCache cache(ioPath(cacheRoot_), kNoLimit);
  const std::string onlySubdir = "ffeeddccbbaa99887766554433221100";
  fs::create_directories(KeyDir(onlySubdir) + "/sub");
  QelTest::WriteFile(KeyDir(onlySubdir) + "/sub/inner.png", "not the entry");
  const std::vector<std::string> before = CacheTest::TreeOf(cacheRoot_);
  for (const std::string& key : {std::string(kKey), onlySubdir}) {
    SCOPED_TRACE(key);
    ExpectKeyOnly(cache.FindRecord(key), key);
    EXPECT_EQ(CacheTest::TreeOf(cacheRoot_), before);
  }
}

// A root named through a link whose directory went after the cache was made: a lookup, which
// then opens the root as named, finds nothing and makes nothing, neither the root nor anything
// where the link leads.
TEST_F(FileCacheTest, FindRecordThroughALinkedRootThatIsGoneCreatesNothing) {
  const std::string real = At("real");
  const std::string linked = At("linked");
  fs::create_directories(real);
  fs::create_directory_symlink(real, linked);
  const FileCache cache(ioPath(linked), kNoLimit);
  fs::remove_all(real);
  EXPECT_NO_THROW(ExpectKeyOnly(cache.FindRecord(kKey), kKey));
  EXPECT_FALSE(fs::exists(fs::symlink_status(real)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(linked)));
}

// The shard and key directories a cache makes (for a path asked for, or a store) are made as
// mkdir makes directories: every permission but what the umask takes away, so that the other
// users of a shared cache can reach the entries.
TEST_F(FileCacheTest, KeyDirectoriesGetEveryPermissionTheUmaskLeaves) {
  const std::string source = Source("a.png", "picture");
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(cacheRoot_);
    const FileCache cache(ioPath(cacheRoot_), kNoLimit);
    const mode_t previous = ::umask(mask);  // one thread: nothing else makes files meanwhile
    (void)cache.GetCachedPath(kKey, true);
    const bool stored = cache.PutRecord("ffeeddccbbaa99887766554433221100", ioPath(source), 5);
    // A key whose shards exist already: only its key directory is made, in its second shard.
    QelTest::WriteFile(source, "picture");
    const bool inShard = cache.PutRecord("ffee00112233445566778899aabbccdd", ioPath(source), 5);
    ::umask(previous);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(inShard);
    for (const std::string& key :
         {std::string(kKey), std::string("ffeeddccbbaa99887766554433221100"),
          std::string("ffee00112233445566778899aabbccdd")}) {
      for (const std::string& level :
           {cacheRoot_ + "/" + key.substr(0, 2),
            cacheRoot_ + "/" + key.substr(0, 2) + "/" + key.substr(2, 2), KeyDir(key)}) {
        struct stat status {};
        ASSERT_EQ(::stat(level.c_str(), &status), 0) << level;
        EXPECT_EQ(status.st_mode & 07777, 0777 & ~mask) << level;
      }
    }
    QelTest::WriteFile(source, "picture");
  }
}

TEST_F(FileCacheTest, ShortKeysRaiseOutOfRangeAndFourCharactersMapToSecondShard) {
  const FileCache cache(ioPath(cacheRoot_), kNoLimit);
  const std::string source = Source("a.png", "picture");
  for (const std::string key : {"", "a", "ab", "abc"}) {
    SCOPED_TRACE("'" + key + "'");
    EXPECT_THROW(cache.GetCachedPath(key, false), std::out_of_range);
    EXPECT_THROW(cache.GetCachedPath(key, true), std::out_of_range);
    EXPECT_THROW(cache.FindRecord(key), std::out_of_range);
    EXPECT_THROW(cache.PutRecord(key, ioPath(source), 5), std::out_of_range);
    // The first two checks of PutRecord come before the key is cut.
    EXPECT_FALSE(cache.PutRecord(key, ioPath(source), 0));
    EXPECT_FALSE(cache.PutRecord(key, ioPath(At("incoming/none")), 5));
    EXPECT_EQ(QelTest::ReadFile(source), "picture");
    EXPECT_TRUE(CacheTest::TreeOf(cacheRoot_).empty());
  }
  EXPECT_EQ(cache.GetCachedPath("abcd", false).utf8string(), cacheRoot_ + "/ab/cd");
  EXPECT_FALSE(fs::exists(cacheRoot_ + "/ab"));
  ASSERT_TRUE(cache.PutRecord("abcd", ioPath(source), 5));
  EXPECT_EQ(QelTest::ReadFile(cacheRoot_ + "/ab/cd/a.png"), "picture");
  EXPECT_EQ(cache.FindRecord("abcd").path.utf8string(), cacheRoot_ + "/ab/cd/a.png");
}

// A root named through a symbolic link is taken as named, and the levels below it are opened one
// at a time: stores and lookups of a full key and of a four-character one (whose key directory
// is its second shard) land in their own directories. A root removed after the cache was made is
// made again by the next store.
TEST_F(FileCacheTest, StoresThroughALinkedOrRemovedRootLandInTheirKeyDirectories) {
  fs::create_directories(At("real"));
  fs::create_symlink(At("real"), At("linked"));
  const FileCache linked(ioPath(At("linked")), kNoLimit);
  const struct {
    std::string key;
    std::string directory;  // below the root
  } cases[] = {{"abcd", "ab/cd"}, {kKey, KeyDir(kKey).substr(cacheRoot_.size() + 1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(linked.PutRecord(c.key, ioPath(Source("a.png", c.key)), 5));
    EXPECT_EQ(QelTest::ReadFile(At("real/" + c.directory + "/a.png")), c.key);
    const auto record = linked.FindRecord(c.key);
    EXPECT_EQ(record.path.utf8string(), At("linked/" + c.directory + "/a.png"));
    EXPECT_TRUE(record.readLock);
  }
  const FileCache cache(ioPath(cacheRoot_), kNoLimit);
  fs::remove_all(cacheRoot_);
  ASSERT_TRUE(cache.PutRecord(kKey, ioPath(Source("b.png", "again")), 5));
  EXPECT_EQ(QelTest::ReadFile(KeyDir(kKey) + "/b.png"), "again");
}

// A lookup passes over everything in the key directory that is no regular file, wherever the
// listing puts it: subdirectories, symbolic links (to a file, too) and FIFOs, many of each, so
// that some come before the one regular file in any listing order.
TEST_F(FileCacheTest, FindRecordPassesOverWhatIsNoRegularFile) {
  const FileCache cache(ioPath(cacheRoot_), kNoLimit);
  const std::string dir = KeyDir(kKey);
  fs::create_directories(dir);
  for (int i = 0; i < 16; ++i) {
    fs::create_directories(dir + "/d" + std::to_string(i));
    fs::create_symlink(Source("t" + std::to_string(i), "a link's target"),
                       dir + "/l" + std::to_string(i));
    ASSERT_EQ(::mkfifo((dir + "/p" + std::to_string(i)).c_str(), 0600), 0);
  }
  ASSERT_TRUE(::rename(Source("m.png", "the entry").c_str(), (dir + "/m.png").c_str()) == 0);
  const auto record = cache.FindRecord(kKey);
  EXPECT_EQ(record.path.utf8string(), dir + "/m.png");
  EXPECT_TRUE(record.readLock);
}

TEST_F(FileCacheTest, GetCachedPathCreatesOnlyWhenAsked) {
  const FileCache cache(ioPath(cacheRoot_), kNoLimit);
  EXPECT_EQ(cache.GetCachedPath(kKey, false).utf8string(), KeyDir(kKey));
  EXPECT_TRUE(CacheTest::TreeOf(cacheRoot_).empty());
  EXPECT_EQ(cache.GetCachedPath(kKey, true).utf8string(), KeyDir(kKey));
  EXPECT_TRUE(fs::is_directory(KeyDir(kKey)));
  EXPECT_EQ(cache.GetCachedPath(kKey, true).utf8string(), KeyDir(kKey)) << "existing is fine";
}

// A cache with files of the given sizes spread over keys and levels, then trimmed.
TEST_F(FileCacheTest, TrimmingAtConstructionRemovesAllOrNothing) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    unsigned long long limit;
    bool removed;
  };
  const Case cases[] = {
      {"total exactly the limit", {10, 20, 30}, 60, false},
      {"one byte over", {10, 20, 30}, 59, true},
      {"far over", {10, 20, 30}, 0, true},
      {"zero limit, empty files", {0, 0, 0}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cacheRoot_);
    std::vector<std::string> files;
    {
      const FileCache filling(ioPath(cacheRoot_), kNoLimit);
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        const std::string key = AbstractFileCache::MakeCacheKey(std::to_string(i));
        ASSERT_TRUE(
            filling.PutRecord(key, ioPath(Source("f.bin", std::string(c.sizes[i], 'x'))), 10));
        files.push_back(KeyDir(key) + "/f.bin");
      }
    }
    fs::create_directories(cacheRoot_ + "/empty/dir");
    std::vector<std::string> directories;
    for (const std::string& entry : CacheTest::TreeOf(cacheRoot_)) {
      if (fs::is_directory(cacheRoot_ + "/" + entry)) {
        directories.push_back(entry);
      }
    }

    QelTest::LogCapture log;
    const FileCache cache(ioPath(cacheRoot_), c.limit);
    for (const std::string& file : files) {
      EXPECT_EQ(fs::exists(file), !c.removed) << file;
    }
    if (c.removed) {
      EXPECT_EQ(CacheTest::TreeOf(cacheRoot_), directories) << "every directory stays";
    }
    EXPECT_TRUE(Warnings(log).empty());
  }
}

TEST_F(FileCacheTest, CleanupFilesTrimsLaterToo) {
  FileCache cache(ioPath(cacheRoot_), kNoLimit);
  ASSERT_TRUE(cache.PutRecord(kKey, ioPath(Source("a.png", "picture")), 5));
  QelTest::WriteFile(cacheRoot_ + "/stray.txt", "anywhere below the root counts");
  cache.CleanupFiles(1000);
  EXPECT_TRUE(fs::exists(KeyDir(kKey) + "/a.png"));
  cache.CleanupFiles(10);
  EXPECT_FALSE(fs::exists(KeyDir(kKey) + "/a.png"));
  EXPECT_FALSE(fs::exists(cacheRoot_ + "/stray.txt"));
  EXPECT_TRUE(fs::is_directory(KeyDir(kKey)));
}

// Trimming counts and removes only what an entry is itself: a symbolic link below the root is
// neither followed (its target is not counted through it), nor removed, whichever of the two
// the walk meets first; the regular file it points to goes in its own turn.
TEST_F(FileCacheTest, TrimmingLeavesLinksAndRemovesTheFilesThemselves) {
  for (const bool targetFirst : {true, false}) {
    SCOPED_TRACE(targetFirst ? "target visited first" : "link visited first");
    fs::remove_all(cacheRoot_);
    fs::create_directories(cacheRoot_ + "/d1");
    fs::create_directories(cacheRoot_ + "/d2");
    // The walk visits the root's entries in the file system's order; learn it.
    const std::string firstVisited = fs::directory_iterator(cacheRoot_)->path().string();
    const std::string secondVisited =
        firstVisited == cacheRoot_ + "/d1" ? cacheRoot_ + "/d2" : cacheRoot_ + "/d1";
    const std::string target = (targetFirst ? firstVisited : secondVisited) + "/target.bin";
    const std::string link = (targetFirst ? secondVisited : firstVisited) + "/link.bin";
    QelTest::WriteFile(target, "0123456789");
    fs::create_symlink(target, link);

    QelTest::LogCapture log;
    EXPECT_NO_THROW(FileCache(ioPath(cacheRoot_), 0));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(link)) << "a link is no entry: it stays";
    EXPECT_TRUE(Warnings(log).empty());
  }
  // Through a link only, the same bytes are not counted: under the limit nothing goes.
  fs::remove_all(cacheRoot_);
  fs::create_directories(cacheRoot_ + "/d1");
  const std::string outside = At("outside.bin");
  QelTest::WriteFile(outside, "0123456789");
  fs::create_symlink(outside, cacheRoot_ + "/d1/link.bin");
  QelTest::WriteFile(cacheRoot_ + "/d1/own.bin", "01234");
  EXPECT_NO_THROW(FileCache(ioPath(cacheRoot_), 5));
  EXPECT_TRUE(fs::exists(cacheRoot_ + "/d1/own.bin")) << "5 bytes of its own, limit 5";
  EXPECT_TRUE(fs::exists(outside));
}

// A listed file that this process may not open for writing (another user's, mode 0644) cannot
// be locked for a deletion. Trimming treats it like a held file: it stays, the warning names
// it, and the walk goes on with the next file, so such a file never makes the cache impossible
// to open.
TEST_F(FileCacheTest, TrimmingReportsAListedFileItCannotOpenAndGoesOn) {
  const FileCache filling(ioPath(cacheRoot_), kNoLimit);
  ASSERT_TRUE(filling.PutRecord(kKey, ioPath(Source("a.png", "picture")), 5));
  const std::string otherKey = AbstractFileCache::MakeCacheKey("other");
  ASSERT_TRUE(filling.PutRecord(otherKey, ioPath(Source("b.png", "another")), 5));
  const std::string foreign = KeyDir(kKey) + "/a.png";
  const std::string own = KeyDir(otherKey) + "/b.png";
  ASSERT_EQ(::chown(own.c_str(), QelTest::kNobody, QelTest::kNobody), 0);
  for (const std::string& dir :
       {root_.string(), cacheRoot_, cacheRoot_ + "/01", cacheRoot_ + "/01/23", KeyDir(kKey),
        cacheRoot_ + "/" + otherKey.substr(0, 2),
        cacheRoot_ + "/" + otherKey.substr(0, 2) + "/" + otherKey.substr(2, 2), KeyDir(otherKey)}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);  // nobody could unlink, but not open for writing
  }
  const std::string root = cacheRoot_;
  const int status = QelTest::RunInChild(
      [&] {
        QelTest::LogCapture log;
        try {
          FileCache cache(ioPath(root), 0);
        } catch (const std::exception&) {
          return 3;
        }
        const std::vector<QelTest::LogRecord> records = log.Records();
        if (records.size() != 1 || records[0].message != "Failed to remove: " + foreign ||
            records[0].line != 141) {
          return 4;
        }
        return fs::exists(own) ? 5 : 0;  // the file it may delete went
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(QelTest::ReadFile(foreign), "picture");
}

// A directory of the tree that this process may not read makes trimming raise filesystem_error
// out of the walk, and with it the constructor that trims, rather than count the directory as
// empty.
TEST_F(FileCacheTest, TrimmingRaisesForADirectoryItCannotRead) {
  const FileCache filling(ioPath(cacheRoot_), kNoLimit);
  ASSERT_TRUE(filling.PutRecord(kKey, ioPath(Source("a.png", "picture")), 5));
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(cacheRoot_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((cacheRoot_ + "/01").c_str(), 0700), 0);  // root's: nobody cannot list it
  const std::string root = cacheRoot_;
  const int status = QelTest::RunInChild(
      [&] {
        try {
          FileCache cache(ioPath(root), kNoLimit);
        } catch (const boost::filesystem::filesystem_error&) {
          return 0;
        } catch (...) {
          return 2;
        }
        return 1;  // the walk passed over the directory
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(QelTest::ReadFile(KeyDir(kKey) + "/a.png"), "picture");
}

// The errors that a failed system call raises name that call and the path it was made on, each
// for the step that failed: the walk's open of a directory it cannot enter, the making of a
// missing level in a directory it may not write (by GetCachedPath, and by a store that finds
// the first shard and must make the second, or finds the second and must make the key
// directory), the lookup's open of a key directory it may not read, the flat cache's open of a
// root it may not read.
TEST_F(FileCacheTest, ErrorsNameTheCallThatFailedAndItsPath) {
  const FileCache filling(ioPath(cacheRoot_), kNoLimit);
  ASSERT_TRUE(filling.PutRecord(kKey, ioPath(Source("a.png", "picture")), 5));
  const std::string otherKey = "01ab" + std::string(kKey).substr(4);     // below root/01, no 01/ab
  const std::string siblingKey = std::string(kKey).substr(0, 4) + "ff";  // in kKey's 01/23
  const std::string storable = Source("new.png", "new");  // one the unprivileged child may store
  const std::string flatRoot = At("flat");
  fs::create_directories(flatRoot);
  for (const std::string& dir : {root_.string(), cacheRoot_}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  }
  struct Case {
    const char* name;
    std::string dir;
    mode_t bits;  // of `dir` while the case runs
    std::function<void()> run;
    const char* call;  // nullptr: the layer's own call (openat2 or openat), not compared
    std::string path;
  };
  const std::string root = cacheRoot_;
  const Case cases[] = {
      {"trimming", cacheRoot_ + "/01", 0700, [&] { FileCache cache(ioPath(root), kNoLimit); },
       "openat", cacheRoot_ + "/01"},
      {"making a level", cacheRoot_ + "/01", 0755,
       [&] { (void)filling.GetCachedPath(otherKey, true); }, "mkdirat", cacheRoot_ + "/01/ab"},
      {"a store making a second shard", cacheRoot_ + "/01", 0755,
       [&] { (void)filling.PutRecord(otherKey, ioPath(storable), 5); }, "mkdirat",
       cacheRoot_ + "/01/ab"},
      {"a store making a key directory", cacheRoot_ + "/01/23", 0755,
       [&] { (void)filling.PutRecord(siblingKey, ioPath(storable), 5); }, "mkdirat",
       cacheRoot_ + "/01/23/ff"},
      {"opening a key directory", KeyDir(kKey), 0311, [&] { (void)filling.FindRecord(kKey); },
       nullptr, KeyDir(kKey)},
      {"opening the flat root", flatRoot, 0311,
       [&] { (void)Nolvar::Core::FlatFileCache(ioPath(flatRoot)).FindRecord(kKey); }, "open",
       flatRoot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(c.dir.c_str(), c.bits), 0);
    const int status = QelTest::RunInChild(
        [&] {
          try {
            c.run();
          } catch (const boost::filesystem::filesystem_error& error) {
            const std::string what = error.what();
            if (error.code().value() != EACCES || error.path1().string() != c.path) {
              return 2;
            }
            if (what.find("boost::") != std::string::npos ||
                (c.call != nullptr && what.rfind(std::string(c.call) + ":", 0) != 0)) {
              return 3;
            }
            return 0;
          } catch (...) {
            return 4;
          }
          return 1;
        },
        QelTest::kNobody);
    EXPECT_EQ(status, 0) << "1: nothing raised; 2: another error or path; 3: another call named";
    ASSERT_EQ(::chmod(c.dir.c_str(), 0755), 0);
  }
}

// Keys become directory names, so a key that could name a place outside the cache root (a
// separator, a NUL byte, a part that is "." or "..") is refused: a lookup finds nothing, a store
// answers false, and nothing outside the key's own directory is made, moved or removed.
TEST_F(FileCacheTest, KeysThatCouldLeaveTheRootAreRefused) {
  const FileCache cache(ioPath(cacheRoot_), kNoLimit);
  // Files a refused key would otherwise reach: root/ab (by "abcd.."), the root itself (by
  // "ab..cdef" and "..cdefg"), and the parent of the root.
  fs::create_directories(cacheRoot_ + "/ab/cd");
  QelTest::WriteFile(cacheRoot_ + "/ab/victim.txt", "1");
  QelTest::WriteFile(cacheRoot_ + "/victim.txt", "2");
  QelTest::WriteFile(At("victim.txt"), "3");
  const std::string source = Source("a.png", "picture");
  const std::vector<std::string> before = CacheTest::TreeOf(root_);
  const std::string keys[] = {"ab/cdefg", "../../escape", "/abcdefg",
                              "....abcd", "ab..cdef",     "abcd..",
                              "abcd.",    "..cdefgh",     std::string("abcd\0ef", 7)};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    ExpectKeyOnly(cache.FindRecord(key), key);
    EXPECT_FALSE(cache.PutRecord(key, ioPath(source), 5));
    EXPECT_TRUE(cache.GetCachedPath(key, true).empty());
    EXPECT_EQ(CacheTest::TreeOf(root_), before) << "nothing made, moved or removed";
    EXPECT_EQ(QelTest::ReadFile(source), "picture");
  }
  // Dots that name nothing special are ordinary names.
  ASSERT_TRUE(cache.PutRecord("ab.c...", ioPath(source), 5));
  EXPECT_EQ(QelTest::ReadFile(cacheRoot_ + "/ab/.c/.../a.png"), "picture");
  EXPECT_EQ(cache.FindRecord("ab.c...").path.utf8string(), cacheRoot_ + "/ab/.c/.../a.png");
}

// Trimming in another process leaves a held file and reports it, and removes the rest. (Lookups,
// removals and stores against a held file are shared behaviour: AbstractFileCacheTest.)
TEST_F(FileCacheTest, HeldRecordSurvivesTrimmingInOtherProcess) {
  const FileCache cache(ioPath(cacheRoot_), kNoLimit);
  ASSERT_TRUE(cache.PutRecord(kKey, ioPath(Source("a.png", "picture")), 5));
  const std::string otherKey = AbstractFileCache::MakeCacheKey("other");
  ASSERT_TRUE(cache.PutRecord(otherKey, ioPath(Source("b.png", "unheld")), 5));
  const std::string stored = KeyDir(kKey) + "/a.png";

  CacheTest::RecordHeldByChild holder(cache, kKey, stored);
  ASSERT_TRUE(holder.held);
  {
    QelTest::LogCapture log;
    FileCache trimming(ioPath(cacheRoot_), 0);
    EXPECT_EQ(Warnings(log), std::vector<std::string>{"Failed to remove: " + stored});
  }
  EXPECT_FALSE(fs::exists(KeyDir(otherKey) + "/b.png")) << "the unheld file is trimmed";
  EXPECT_EQ(QelTest::ReadFile(stored), "picture");
  EXPECT_EQ(CacheTest::TimesOf(stored).modification, 5);

  EXPECT_EQ(holder.Release(), 0);
  {
    QelTest::LogCapture log;
    FileCache trimming(ioPath(cacheRoot_), 0);
    EXPECT_TRUE(Warnings(log).empty());
  }
  EXPECT_FALSE(fs::exists(stored));
}

// Trimming walks a tree of any depth with a bounded number of descriptors: below a descriptor
// limit far smaller than the depth, a file at the bottom of a deep tree that somebody put under
// the root still counts toward the size and is removed with the rest.
TEST_F(FileCacheTest, TrimmingWalksATreeDeeperThanTheDescriptorLimit) {
  constexpr int kDepth = 150;
  constexpr rlim_t kDescriptors = 40;
  const FileCache filling(ioPath(cacheRoot_), kNoLimit);
  ASSERT_TRUE(filling.PutRecord(kKey, ioPath(Source("a.png", "picture")), 5));  // 7 bytes
  std::string deep = cacheRoot_ + "/deep";
  for (int level = 0; level < kDepth; ++level) {
    deep += "/d";
  }
  fs::create_directories(deep);
  QelTest::WriteFile(deep + "/bottom.bin", "0123456789");  // 10 bytes
  const std::string root = cacheRoot_;
  const auto trimIn = [&](unsigned long long limit) {
    return QelTest::RunInChild([&] {
      const rlimit few{kDescriptors, kDescriptors};
      if (::setrlimit(RLIMIT_NOFILE, &few) != 0) {
        return 2;
      }
      try {
        FileCache cache(ioPath(root), limit);
      } catch (const std::exception&) {
        return 3;  // EMFILE: a walk that holds a descriptor per level
      }
      return 0;
    });
  };
  EXPECT_EQ(trimIn(17), 0);
  EXPECT_EQ(QelTest::ReadFile(deep + "/bottom.bin"), "0123456789") << "17 bytes are the limit";
  EXPECT_EQ(trimIn(16), 0);
  EXPECT_FALSE(fs::exists(deep + "/bottom.bin")) << "the bottom file counted and was removed";
  EXPECT_FALSE(fs::exists(KeyDir(kKey) + "/a.png"));
  EXPECT_TRUE(fs::is_directory(deep)) << "directories stay";
}

// Several processes trimming one cache at once (each constructing it over its limit) remove
// every file that nobody holds, and each warns only about the file that stays because a reader
// holds it: a file that another trimmer removed while this one looked at it went, as trimming
// wanted, and is not reported.
TEST_F(FileCacheTest, ConcurrentTrimmersWarnOnlyAboutTheFileThatStays) {
  constexpr int kFiles = 2000;
  for (const int trimmers : {2, 4, 8}) {
    SCOPED_TRACE(std::to_string(trimmers) + " trimmers");
    fs::remove_all(cacheRoot_);
    const FileCache cache(ioPath(cacheRoot_), kNoLimit);
    for (int i = 0; i < kFiles; ++i) {
      const std::string dir = KeyDir(AbstractFileCache::MakeCacheKey(std::to_string(i)));
      fs::create_directories(dir);
      QelTest::WriteFile(dir + "/f" + std::to_string(i), "x");
    }
    ASSERT_TRUE(cache.PutRecord(kKey, ioPath(Source("a.png", "picture")), 5));
    const std::string stored = KeyDir(kKey) + "/a.png";
    CacheTest::RecordHeldByChild holder(cache, kKey, stored);
    ASSERT_TRUE(holder.held);

    const std::string root = cacheRoot_;
    const std::string expected = "Failed to remove: " + stored;
    QelTest::Pipe start;
    std::vector<std::unique_ptr<QelTest::BackgroundChild>> children;
    children.reserve(static_cast<std::size_t>(trimmers));
    for (int i = 0; i < trimmers; ++i) {
      children.push_back(std::make_unique<QelTest::BackgroundChild>([&] {
        start.CloseWrite();
        if (!start.Wait()) {
          return 120;
        }
        QelTest::LogCapture log;
        FileCache trimming(ioPath(root), 0);
        int wrong = 0;
        bool heldReported = false;
        for (const QelTest::LogRecord& record : log.Records()) {
          if (record.message == expected && record.line == 141 && !heldReported) {
            heldReported = true;
          } else {
            ++wrong;
          }
        }
        return heldReported ? std::min(wrong, 100) : 110;  // 1 to 100: warnings for files gone
      }));
    }
    start.CloseRead();
    for (int i = 0; i < trimmers; ++i) {
      ASSERT_TRUE(start.Signal());
    }
    for (const auto& child : children) {
      EXPECT_EQ(child->Join(), 0) << "1 to 100: that many warnings for files that went; 110: "
                                     "the held file was not reported";
    }
    EXPECT_EQ(holder.Release(), 0);
    int left = 0;
    for (const auto& entry : fs::recursive_directory_iterator(cacheRoot_)) {
      left += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(left, 1) << "only the held file stays";
    EXPECT_EQ(QelTest::ReadFile(stored), "picture");
  }
}

// Readers and removers of one process exclude each other too (the locks belong to open file
// descriptions, not to the process), so trimming on another thread keeps a file that this
// process holds and reports it, exactly as for a reader in another process.
TEST_F(FileCacheTest, HeldRecordSurvivesTrimmingInOtherThread) {
  QEL_REQUIRE_LINUX_PLATFORM("locks within one process need open-file-description locks");
  const FileCache cache(ioPath(cacheRoot_), kNoLimit);
  ASSERT_TRUE(cache.PutRecord(kKey, ioPath(Source("a.png", "picture")), 5));
  const std::string stored = KeyDir(kKey) + "/a.png";
  const Record held = cache.FindRecord(kKey);
  ASSERT_TRUE(held.readLock);

  QelTest::LogCapture log;
  std::thread other([&] { FileCache trimming(ioPath(cacheRoot_), 0); });
  other.join();
  EXPECT_EQ(Warnings(log), std::vector<std::string>{"Failed to remove: " + stored});
  EXPECT_EQ(QelTest::ReadFile(stored), "picture");
}

}  // namespace
