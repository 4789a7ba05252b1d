// The caches never act outside their root: a symbolic link anywhere below the root (a shard, a
// key directory or an entry), whether it is there before a call or swapped in by another
// process while the call runs, makes a store answer false and trimming pass it over, and nothing
// outside is created, changed or deleted. Also what a store accepts as its source, and caches
// rooted on volumes without hard links or a no-replace rename (exFAT, NTFS through FUSE).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>  // renameat2, RENAME_EXCHANGE
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "Filesystem/CacheTestSupport.h"
#include "Filesystem/FileCache.h"
#include "Filesystem/FlatFileCache.h"
#include "Support/ForkedChild.h"
#include "Support/ScratchMount.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using Nolvar::ioPath;
using Nolvar::Core::AbstractFileCache;
using Nolvar::Core::FileCache;
using Nolvar::Core::FlatFileCache;
using Record = AbstractFileCache::CacheRecord;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
constexpr long kTime = 1700000000;
// The race tests run kRaceRounds rounds at least, and then on (up to kMaxRaceRounds) until
// what each counts as the race met has happened: a busy machine gives a swapper fewer
// exchanges per round, never a failure.
constexpr long kRaceRounds = 10000;
constexpr long kMaxRaceRounds = 200000;

// What a folder holds, entry by entry (links described as links): content, mode, modification
// time and inode. Equal snapshots mean nothing in it was created, changed or deleted.
using Snapshot = std::map<std::string, std::tuple<std::string, unsigned, long, unsigned long>>;

Snapshot SnapshotOf(const std::string& dir) {
  Snapshot snapshot;
  for (const std::string& relative : CacheTest::TreeOf(dir)) {
    std::string path = dir;
    path.append("/").append(relative);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      continue;
    }
    std::string content;
    if (S_ISREG(info.st_mode)) {
      content = QelTest::ReadFile(path);
    }
    snapshot[relative] = {content, static_cast<unsigned>(info.st_mode),
                          static_cast<long>(info.st_mtime),
                          static_cast<unsigned long>(info.st_ino)};
  }
  return snapshot;
}

// A folder outside the cache, of files named like the cache's own ("f.bin", "a.png") and one
// read-only file, which a store or trimming steered through a link would meet.
std::string MakeOutside(const std::string& dir) {
  fs::create_directories(dir + "/sub");
  for (const char* name : {"f.bin", "a.png", "other.txt", "sub/f.bin"}) {
    QelTest::WriteFile(dir + "/" + name, std::string("outside ") + name);
  }
  QelTest::WriteFile(dir + "/readonly.bin", "read-only outside");
  ::chmod((dir + "/readonly.bin").c_str(), 0444);
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const char* name : {"f.bin", "a.png", "other.txt", "readonly.bin", "sub/f.bin"}) {
    ::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), old, 0);
  }
  return dir;
}

// Swaps two entries with renameat2(RENAME_EXCHANGE) again and again in a forked child, until
// Stop() (or the test's process is gone); leaves them as they were (an even number of swaps).
// Start it from a test that has started no thread.
class Swapper {
 public:
  Swapper(const std::string& a, const std::string& b, const std::string& stopFile)
      : stop_(stopFile), child_([a, b, stopFile, parent = ::getpid()] {
          long swaps = 0;
          while (::access(stopFile.c_str(), F_OK) != 0 && ::getppid() == parent) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
              ++swaps;
            }
          }
          for (int tries = 0; swaps % 2 != 0 && tries < 1000; ++tries) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
              ++swaps;
            }
          }
          return swaps % 2 == 0 ? 0 : 1;
        }) {}
  ~Swapper() { (void)Stop(); }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  // Stops the child; its exit status (0: the two entries are as they were).
  int Stop() {
    if (!stopped_) {
      QelTest::WriteFile(stop_, "");
      status_ = child_.Join();
      stopped_ = true;
    }
    return status_;
  }

 private:
  std::string stop_;
  QelTest::BackgroundChild child_;
  bool stopped_ = false;
  int status_ = -1;
};

struct CacheConfinementTest : CacheTest::CacheDirTest {
  void SetUp() override {
    CacheDirTest::SetUp();
    outside_ = MakeOutside(At("outside"));
    before_ = SnapshotOf(outside_);
  }
  std::string KeyDir(const std::string& key = kKey) const {
    return CacheTest::ShardedLayout::EntryDirectory(cacheRoot_, key);
  }
  // The entry's directory levels below the root: first shard, second shard, key directory.
  std::string Level(int level) const {
    const std::string key = kKey;
    const std::string parts[] = {key.substr(0, 2), key.substr(2, 2), key.substr(4)};
    std::string path = cacheRoot_;
    for (int i = 0; i <= level; ++i) {
      path += "/" + parts[i];
    }
    return path;
  }
  void ExpectOutsideUntouched() const {
    EXPECT_EQ(SnapshotOf(outside_), before_) << "something outside the cache changed";
  }
  std::string outside_;
  Snapshot before_;
};

// --- A link already in place ------------------------------------------------------------------

// A shard or key directory that is a link to a folder outside: the store answers false, the
// source stays, nothing outside is created, changed or deleted, and a lookup finds nothing
// through the link.
TEST_F(CacheConfinementTest, ShardedStoreRefusesALinkAtEachLevel) {
  for (int level = 0; level < 3; ++level) {
    SCOPED_TRACE("link at level " + std::to_string(level));
    fs::remove_all(cacheRoot_);
    const FileCache cache(ioPath(cacheRoot_), ~0ull);
    fs::create_directories(fs::path(Level(level)).parent_path());
    fs::create_symlink(outside_, Level(level));
    const std::string source = Source("a.png", "new content");

    EXPECT_FALSE(cache.PutRecord(kKey, ioPath(source), kTime));
    EXPECT_EQ(QelTest::ReadFile(source), "new content") << "the source stays";
    EXPECT_TRUE(fs::is_symlink(Level(level)));
    ExpectOutsideUntouched();
    const Record record = cache.FindRecord(kKey);
    EXPECT_FALSE(record.readLock) << record.path.utf8string();
    EXPECT_TRUE(record.path.empty());
  }
}

// The flat cache's entry name taken by a link to a read-only file outside: the store answers
// false and the outside file keeps its mode, time and content.
TEST_F(CacheConfinementTest, FlatStoreRefusesAnEntryThatIsALink) {
  const FlatFileCache cache{ioPath(cacheRoot_)};
  fs::create_symlink(outside_ + "/readonly.bin", cacheRoot_ + "/" + kKey);
  const std::string source = Source("a.png", "new content");

  EXPECT_FALSE(cache.PutRecord(kKey, ioPath(source), kTime));
  EXPECT_EQ(QelTest::ReadFile(source), "new content");
  EXPECT_TRUE(fs::is_symlink(cacheRoot_ + "/" + kKey));
  ExpectOutsideUntouched();
  EXPECT_FALSE(cache.FindRecord(kKey).readLock) << "a link is no entry";
}

// Trimming over a cache whose key directory and a shard are links to the folder outside: the
// cache's own files go, the links and everything outside stay.
TEST_F(CacheConfinementTest, TrimmingPassesOverLinksBelowTheRoot) {
  const std::string other = AbstractFileCache::MakeCacheKey("other");
  {
    const FileCache cache(ioPath(cacheRoot_), ~0ull);
    ASSERT_TRUE(cache.PutRecord(other, ioPath(Source("f.bin", "inside")), kTime));
  }
  fs::create_directories(Level(1));
  fs::create_symlink(outside_, Level(2));
  fs::create_symlink(outside_, cacheRoot_ + "/zz");

  EXPECT_NO_THROW(FileCache(ioPath(cacheRoot_), 0));
  EXPECT_FALSE(fs::exists(KeyDir(other) + "/f.bin")) << "the cache's own file goes";
  EXPECT_TRUE(fs::is_symlink(Level(2)));
  EXPECT_TRUE(fs::is_symlink(cacheRoot_ + "/zz"));
  ExpectOutsideUntouched();
}

// --- A link swapped in while the call runs ----------------------------------------------------

// Stores kKey from the file `makeSource(round)` names, round after round, kRaceRounds rounds and
// then on until both a store landed and one met the link (at most kMaxRaceRounds), counting the
// stores that landed in `*stored` and the ones answered false in `*refused` (their source
// removed).
template <typename Cache, typename MakeSource>
void StoreWhileRacing(const Cache& cache, long* stored, long* refused, MakeSource&& makeSource) {
  for (long round = 0;
       round < kMaxRaceRounds && (round < kRaceRounds || *stored == 0 || *refused == 0); ++round) {
    const std::string source = makeSource(round);
    if (cache.PutRecord(kKey, ioPath(source), kTime + round)) {
      ++*stored;
    } else {
      ++*refused;
      fs::remove(source);
    }
  }
}

// The key directory (or the first shard) is swapped with a link to the folder outside, again and
// again, while stores of the key go on. A store either lands inside the cache or answers false;
// nothing outside is touched, and the rounds that answered false prove the race was met.
TEST_F(CacheConfinementTest, ShardedStoresRacingALinkSwapTouchNothingOutside) {
  for (const int level : {2, 0}) {
    SCOPED_TRACE(level == 2 ? "key directory swapped" : "first shard swapped");
    fs::remove_all(cacheRoot_);
    const FileCache cache(ioPath(cacheRoot_), ~0ull);
    ASSERT_TRUE(cache.PutRecord(kKey, ioPath(Source("a.png", "first")), kTime));
    const std::string link = Level(level) + "-link";
    fs::create_symlink(outside_, link);
    fs::remove(At("stop"));

    long stored = 0;
    long refused = 0;
    {
      Swapper swapper(Level(level), link, At("stop"));
      StoreWhileRacing(cache, &stored, &refused, [&](long round) {
        return Source(round % 2 == 0 ? "a.png" : "f.bin", "round");
      });
      ASSERT_EQ(swapper.Stop(), 0);
    }
    ExpectOutsideUntouched();
    EXPECT_GT(refused, 0) << "no store met the link: the race was not real";
    EXPECT_GT(stored, 0);
    EXPECT_LE(CacheTest::EntriesIn(KeyDir()).size(), 1u);
    std::cout << "stored " << stored << ", refused at the link " << refused << "\n";
  }
}

// The flat cache's entry is swapped with a link to a read-only file outside while stores of
// the key go on: the outside file's mode, time and content never change.
TEST_F(CacheConfinementTest, FlatStoresRacingAnEntrySwapTouchNothingOutside) {
  const FlatFileCache cache{ioPath(cacheRoot_)};
  ASSERT_TRUE(cache.PutRecord(kKey, ioPath(Source("a.png", "first")), kTime));
  const std::string entry = cacheRoot_ + "/" + kKey;
  const std::string link = cacheRoot_ + "/link";
  fs::create_symlink(outside_ + "/readonly.bin", link);

  long stored = 0;
  long refused = 0;
  {
    Swapper swapper(entry, link, At("stop"));
    StoreWhileRacing(cache, &stored, &refused, [&](long) {
      std::string source = Source("a.png", "round");
      ::chmod(source.c_str(), 0444);  // a store gives the owner write permission: not outside
      return source;
    });
    ASSERT_EQ(swapper.Stop(), 0);
  }
  ExpectOutsideUntouched();
  EXPECT_GT(refused, 0) << "no store met the link: the race was not real";
  EXPECT_GT(stored, 0);
  std::cout << "stored " << stored << ", refused at the link " << refused << "\n";
}

// Trimming while the key directory (or the second shard) is swapped with a link to the folder
// outside, which holds files of the same names: nothing outside is deleted. A round in which
// the cache's own file survived is one in which the walk met the link where the directory was.
TEST_F(CacheConfinementTest, TrimmingRacingALinkSwapDeletesNothingOutside) {
  for (const int level : {2, 1}) {
    SCOPED_TRACE(level == 2 ? "key directory swapped" : "second shard swapped");
    fs::remove_all(cacheRoot_);
    {
      const FileCache cache(ioPath(cacheRoot_), ~0ull);
      ASSERT_TRUE(cache.PutRecord(kKey, ioPath(Source("f.bin", "inside")), kTime));
    }
    // The real key directory, held open, so the test writes its file there whatever its name.
    const int keyDir = ::open(KeyDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(keyDir, 0);
    const std::string link = Level(level) + "-link";
    if (level == 2) {
      fs::create_symlink(outside_, link);
    } else {
      // Below a swapped second shard the walk would meet outside/shard/<rest>/f.bin.
      const std::string below = outside_ + "/shard/" + std::string(kKey).substr(4);
      fs::create_directories(below);
      QelTest::WriteFile(below + "/f.bin", "outside");
      before_ = SnapshotOf(outside_);
      fs::create_symlink(outside_ + "/shard", link);
    }
    fs::remove(At("stop"));

    long rounds = 0;
    long metTheLink = 0;
    {
      Swapper swapper(Level(level), link, At("stop"));
      // kRaceRounds / 10 rounds, and on (up to kMaxRaceRounds / 10) until a round met the link
      // and one reached the file.
      const auto goOn = [&] {
        return rounds < kMaxRaceRounds / 10 &&
               (rounds < kRaceRounds / 10 || metTheLink == 0 || metTheLink == rounds);
      };
      for (; goOn(); ++rounds) {
        const int fd = ::openat(keyDir, "f.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "inside", 6), 6);
        ::close(fd);
        FileCache trimming(ioPath(cacheRoot_), 0);
        struct stat info {};
        if (::fstatat(keyDir, "f.bin", &info, 0) == 0) {
          ++metTheLink;
        }
      }
      ASSERT_EQ(swapper.Stop(), 0);
    }
    ::close(keyDir);
    ExpectOutsideUntouched();
    EXPECT_GT(metTheLink, 0) << "no trimming met the link: the race was not real";
    EXPECT_LT(metTheLink, rounds) << "no trimming reached the file at all";
    std::cout << rounds << " trimmings, " << metTheLink << " met the link\n";
  }
}

// --- What a store accepts ---------------------------------------------------------------------

template <typename CacheType>
struct Accepting : CacheTest::CacheDirTest {
  static constexpr bool kSharded = std::is_same_v<CacheType, FileCache>;
  std::unique_ptr<CacheType> Make() const {
    if constexpr (kSharded) {
      return std::make_unique<FileCache>(ioPath(cacheRoot_), ~0ull);
    } else {
      return std::make_unique<FlatFileCache>(ioPath(cacheRoot_));
    }
  }
  std::string EntryDirectory() const {
    return kSharded ? CacheTest::ShardedLayout::EntryDirectory(cacheRoot_, kKey) : cacheRoot_;
  }
};
using CacheTypes = ::testing::Types<FileCache, FlatFileCache>;
struct CacheTypeNames {
  template <typename T>
  static std::string GetName(int /*index*/) {
    return std::is_same_v<T, FileCache> ? "FileCache" : "FlatFileCache";
  }
};
TYPED_TEST_SUITE(Accepting, CacheTypes, CacheTypeNames);

// Only a regular file itself is stored: a directory, a FIFO, a device or a link answers false,
// stores nothing and leaves the source (and what a link names) as it was.
TYPED_TEST(Accepting, OnlyARegularFileIsStored) {
  const std::string outside = this->At("outside.bin");
  QelTest::WriteFile(outside, "outside");
  ::chmod(outside.c_str(), 0444);
  struct Case {
    const char* name;
    std::string (*make)(const std::string& path, const std::string& outside);
  };
  const Case cases[] = {
      {"directory",
       [](const std::string& path, const std::string&) {
         fs::create_directories(path + "/inner");
         QelTest::WriteFile(path + "/inner/x", "x");
         return std::string();
       }},
      {"FIFO",
       [](const std::string& path, const std::string&) {
         return ::mkfifo(path.c_str(), 0644) == 0 ? std::string() : std::string("no mkfifo");
       }},
      {"device",
       [](const std::string& path, const std::string&) {
         return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0
                    ? std::string()
                    : std::string("mknod needs root");
       }},
      {"link to a file",
       [](const std::string& path, const std::string& target) {
         fs::create_symlink(target, path);
         return std::string();
       }},
      {"dangling link",
       [](const std::string& path, const std::string& target) {
         fs::create_symlink(target + ".missing", path);
         return std::string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(this->cacheRoot_);
    const auto cache = this->Make();
    const std::string source = this->At(std::string("incoming/") + c.name);
    if (const std::string skip = c.make(source, outside); !skip.empty()) {
      std::cout << "row skipped: " << skip << "\n";
      continue;
    }
    const Snapshot before = SnapshotOf(this->At("incoming"));
    const auto outsideBefore = CacheTest::TimesOf(outside);
    EXPECT_FALSE(cache->PutRecord(kKey, ioPath(source), kTime));
    EXPECT_EQ(SnapshotOf(this->At("incoming")), before) << "the source stays as it was";
    EXPECT_FALSE(cache->FindRecord(kKey).readLock);
    if (fs::exists(this->EntryDirectory())) {
      EXPECT_TRUE(CacheTest::TreeOf(this->EntryDirectory()).empty() || !this->kSharded);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(this->cacheRoot_ + "/" + kKey)) && !this->kSharded)
        << "the flat key stays free";
    struct stat info {};
    ASSERT_EQ(::stat(outside.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u) << "a link's target keeps its mode";
    EXPECT_EQ(CacheTest::TimesOf(outside).modification, outsideBefore.modification);
    fs::remove_all(source);
  }
  // Afterwards the key still takes a regular file.
  const auto cache = this->Make();
  EXPECT_TRUE(cache->PutRecord(kKey, ioPath(this->Source("a.png", "fine")), kTime));
  EXPECT_TRUE(cache->FindRecord(kKey).readLock);
}

// Storing the file that already is the entry, to give it a new time: the same file (device and
// inode) stays, gets the time, and the answer is true.
TYPED_TEST(Accepting, StoringTheEntryItselfKeepsItWithTheNewTime) {
  const auto cache = this->Make();
  ASSERT_TRUE(cache->PutRecord(kKey, ioPath(this->Source("a.png", "content")), kTime));
  std::string path;
  ino_t inode = 0;
  {
    const Record record = cache->FindRecord(kKey);
    ASSERT_TRUE(record.readLock);
    path = record.path.utf8string();
    inode = CacheTest::InodeOf(path);
  }  // the record goes: the caller refreshes an entry it no longer holds
  EXPECT_TRUE(cache->PutRecord(kKey, ioPath(path), kTime + 100));
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(CacheTest::TimesOf(path).access, kTime + 100);  // before reading it changes it
  EXPECT_EQ(CacheTest::InodeOf(path), inode);
  EXPECT_EQ(QelTest::ReadFile(path), "content");
  const Record again = cache->FindRecord(kKey);
  ASSERT_TRUE(again.readLock);
  EXPECT_EQ(again.path.utf8string(), path);
  EXPECT_EQ(again.time, kTime + 100);
  EXPECT_EQ(CacheTest::RegularFilesIn(this->EntryDirectory()).size(), 1u);
}

// A source whose name begins like the copy engine's staging files is stored and found like any
// other, and the key ends with one file.
TYPED_TEST(Accepting, ASourceNamedLikeAStagingFileIsStoredAndFound) {
  const auto cache = this->Make();
  ASSERT_TRUE(cache->PutRecord(kKey, ioPath(this->Source("old.png", "old")), kTime));
  const std::string source = this->Source(".qelcopy-photo.png", "new");
  EXPECT_TRUE(cache->PutRecord(kKey, ioPath(source), kTime + 1));
  const Record record = cache->FindRecord(kKey);
  ASSERT_TRUE(record.readLock);
  EXPECT_EQ(record.time, kTime + 1);
  EXPECT_EQ(QelTest::ReadFile(record.path.utf8string()), "new");
  if (this->kSharded) {
    EXPECT_EQ(CacheTest::RegularFilesIn(this->EntryDirectory()),
              std::vector<std::string>{".qelcopy-photo.png"});
  }
}

// A source whose name itself has the staging form (the prefix and 16 lower-case hexadecimal
// digits, or mkstemp's six characters) would be stored under a name that lookups and trimming
// take for a staging leftover: the sharded layout, which keeps the source's name, refuses it,
// keeping the source and the entry it holds; the flat layout stores under the key and takes it.
TYPED_TEST(Accepting, ASourceNamedInTheStagingFormIsRefusedWhereTheNameIsKept) {
  for (const char* name : {".qelcopy-0123456789abcdef", ".qelcopy-a1B2c3"}) {
    SCOPED_TRACE(name);
    fs::remove_all(this->cacheRoot_);
    const auto cache = this->Make();
    ASSERT_TRUE(cache->PutRecord(kKey, ioPath(this->Source("old.png", "old")), kTime));
    const std::string source = this->Source(name, "new");
    const bool stored = cache->PutRecord(kKey, ioPath(source), kTime + 1);
    const Record record = cache->FindRecord(kKey);
    ASSERT_TRUE(record.readLock);
    if (this->kSharded) {
      EXPECT_FALSE(stored);
      EXPECT_EQ(QelTest::ReadFile(source), "new") << "the source stays";
      EXPECT_EQ(record.time, kTime);
      EXPECT_EQ(QelTest::ReadFile(record.path.utf8string()), "old");
      EXPECT_EQ(CacheTest::RegularFilesIn(this->EntryDirectory()),
                std::vector<std::string>{"old.png"});
    } else {
      EXPECT_TRUE(stored);
      EXPECT_EQ(record.time, kTime + 1);
      EXPECT_EQ(QelTest::ReadFile(record.path.utf8string()), "new");
    }
  }
}

// --- Volumes without hard links or a no-replace rename ----------------------------------------

struct VolumeCase {
  QelTest::ScratchMount::Kind kind;
  bool sharded;
};

class CacheOnVolumeTest : public QelTest::TempDirTest,
                          public ::testing::WithParamInterface<VolumeCase> {};

// A cache rooted on exFAT or NTFS (both through FUSE): a new key is stored and found, an unheld
// entry is replaced, and an entry that another process holds is never replaced (false, the held
// file keeps its content, the source stays).
TEST_P(CacheOnVolumeTest, StoresNewAndReplacedEntriesAndNeverReplacesAHeldOne) {
  const VolumeCase param = GetParam();
  std::string reason;
  const auto mount = QelTest::ScratchMount::Mount(param.kind, At("vol"), 64u << 20, &reason);
  if (!mount) {
    GTEST_SKIP() << reason;
  }
  const std::string root = (mount->Path() / "cache").string();
  const std::string in = (mount->Path() / "in").string();
  fs::create_directories(in);
  std::unique_ptr<AbstractFileCache> cache;
  if (param.sharded) {
    cache = std::make_unique<FileCache>(ioPath(root), ~0ull);
  } else {
    cache = std::make_unique<FlatFileCache>(ioPath(root));
  }
  const auto expected = [&](const std::string& name) {
    return param.sharded ? CacheTest::ShardedLayout::StoredPath(root, kKey, name)
                         : CacheTest::FlatLayout::StoredPath(root, kKey, name);
  };
  QelTest::WriteFile(in + "/a.png", "first");
  ASSERT_TRUE(cache->PutRecord(kKey, ioPath(in + "/a.png"), kTime));
  {
    const Record record = cache->FindRecord(kKey);
    ASSERT_TRUE(record.readLock);
    EXPECT_EQ(record.path.utf8string(), expected("a.png"));
    EXPECT_EQ(record.time, kTime);
    EXPECT_EQ(QelTest::ReadFile(expected("a.png")), "first");
  }
  QelTest::WriteFile(in + "/a.png", "second");
  ASSERT_TRUE(cache->PutRecord(kKey, ioPath(in + "/a.png"), kTime + 2));
  EXPECT_EQ(QelTest::ReadFile(expected("a.png")), "second");
  EXPECT_FALSE(fs::exists(in + "/a.png"));
  // From another file system the file is copied in, and the copy too lands on a free name only.
  const std::string elsewhere = At("a.png");
  QelTest::WriteFile(elsewhere, "copied");
  ASSERT_TRUE(cache->PutRecord(kKey, ioPath(elsewhere), kTime + 2));
  EXPECT_EQ(QelTest::ReadFile(expected("a.png")), "copied");
  EXPECT_FALSE(fs::exists(elsewhere));
  {
    const auto record = cache->FindRecord(kKey);
    ASSERT_TRUE(record.readLock);
    EXPECT_EQ(record.time, kTime + 2);
  }
  EXPECT_EQ(CacheTest::RegularFilesIn(param.sharded ? fs::path(expected("a.png")).parent_path()
                                                    : fs::path(root)),
            std::vector<std::string>{param.sharded ? "a.png" : kKey})
      << "no staging file is left";

  {
    CacheTest::RecordHeldByChild holder(*cache, kKey, expected("a.png"));
    ASSERT_TRUE(holder.held);
    QelTest::WriteFile(in + "/a.png", "third");
    EXPECT_FALSE(cache->PutRecord(kKey, ioPath(in + "/a.png"), kTime + 4));
    EXPECT_EQ(QelTest::ReadFile(expected("a.png")), "copied") << "the held file is kept";
    EXPECT_EQ(QelTest::ReadFile(in + "/a.png"), "third") << "the source stays";
    EXPECT_EQ(holder.Release(), 0);
  }
}

// A store from another file system, on a volume whose publication may be a check of the name
// and a rename, publishes only under the store lock of the directory it stores into: while
// another store holds that lock, this one waits for it (seen blocked in flock) and lands once
// it is released; it never publishes meanwhile.
TEST_P(CacheOnVolumeTest, AStoreFromAnotherFileSystemPublishesOnlyUnderTheStoreLock) {
  const VolumeCase param = GetParam();
  std::string reason;
  const auto mount = QelTest::ScratchMount::Mount(param.kind, At("vol"), 64u << 20, &reason);
  if (!mount) {
    GTEST_SKIP() << reason;
  }
  const std::string root = (mount->Path() / "cache").string();
  std::unique_ptr<AbstractFileCache> cache;
  if (param.sharded) {
    cache = std::make_unique<FileCache>(ioPath(root), ~0ull);
  } else {
    cache = std::make_unique<FlatFileCache>(ioPath(root));
  }
  const std::string stored = param.sharded
                                 ? CacheTest::ShardedLayout::StoredPath(root, kKey, "a.png")
                                 : CacheTest::FlatLayout::StoredPath(root, kKey, "a.png");
  const std::string source = At("a.png");  // on the test directory's file system
  QelTest::WriteFile(source, "first");
  ASSERT_TRUE(cache->PutRecord(kKey, ioPath(source), kTime));  // makes the key's directory
  ASSERT_TRUE(fs::remove(stored));
  QelTest::WriteFile(source, "second");
  // The other store's lock: a flock of the directory the entry goes into.
  const std::string lockedDir = fs::path(stored).parent_path().string();
  const int other = ::open(lockedDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  std::atomic<long> storer{0};
  std::atomic<bool> done{false};
  bool result = false;
  std::thread store([&] {
    storer.store(static_cast<long>(::syscall(SYS_gettid)));
    result = cache->PutRecord(kKey, ioPath(source), kTime + 1);
    done.store(true);
  });
  bool waited = false;
  bool publishedUnderOthersLock = false;
  // Until the store waits in its flock, or has ended (published or not): both come.
  while (!waited && !done.load()) {
    if (fs::exists(stored)) {
      publishedUnderOthersLock = true;
      break;
    }
    const long tid = storer.load();
    if (tid != 0) {
      const std::string state =
          QelTest::ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
      waited = state.rfind(std::to_string(SYS_flock) + " ", 0) == 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  publishedUnderOthersLock = publishedUnderOthersLock || fs::exists(stored);
  ::close(other);  // the other store ends
  store.join();
  EXPECT_FALSE(publishedUnderOthersLock) << "published while another store held the lock";
  EXPECT_TRUE(waited) << "the store never waited for the lock";
  EXPECT_TRUE(result);
  EXPECT_EQ(QelTest::ReadFile(stored), "second");
  EXPECT_FALSE(fs::exists(source));
}

INSTANTIATE_TEST_SUITE_P(Volumes, CacheOnVolumeTest,
                         ::testing::Values(VolumeCase{QelTest::ScratchMount::Kind::kExfat, true},
                                           VolumeCase{QelTest::ScratchMount::Kind::kExfat, false},
                                           VolumeCase{QelTest::ScratchMount::Kind::kNtfs, true},
                                           VolumeCase{QelTest::ScratchMount::Kind::kNtfs, false}),
                         [](const ::testing::TestParamInfo<VolumeCase>& volume) {
                           return std::string(QelTest::ScratchMount::Name(volume.param.kind)) +
                                  (volume.param.sharded ? "Sharded" : "Flat");
                         });

// A store from another file system over an entry that another process holds fails, on both
// layouts: the held file keeps its content and the source stays.
TYPED_TEST(Accepting, StoreFromAnotherFileSystemOverAHeldEntryFails) {
  std::string reason;
  const auto mount = QelTest::ScratchMount::Mount(QelTest::ScratchMount::Kind::kTmpfs,
                                                  this->At("src"), 0, &reason);
  if (!mount) {
    GTEST_SKIP() << reason;
  }
  const auto cache = this->Make();
  ASSERT_TRUE(cache->PutRecord(kKey, ioPath(this->Source("a.png", "held")), kTime));
  const std::string stored =
      this->kSharded ? CacheTest::ShardedLayout::StoredPath(this->cacheRoot_, kKey, "a.png")
                     : CacheTest::FlatLayout::StoredPath(this->cacheRoot_, kKey, "");
  CacheTest::RecordHeldByChild holder(*cache, kKey, stored);
  ASSERT_TRUE(holder.held);
  const std::string source = (mount->Path() / "a.png").string();
  QelTest::WriteFile(source, "from another file system");
  EXPECT_FALSE(cache->PutRecord(kKey, ioPath(source), kTime + 1));
  EXPECT_EQ(QelTest::ReadFile(stored), "held");
  EXPECT_EQ(QelTest::ReadFile(source), "from another file system");
  EXPECT_EQ(CacheTest::EntriesIn(this->EntryDirectory()).size(), 1u);
  EXPECT_EQ(holder.Release(), 0);
}

// --- Signals during the waits ------------------------------------------------------------------

// Signals caught by the handler (a lock-free atomic: safe in a handler, read by other threads),
// and signals sent to the body's thread.
std::atomic<int> caughtSignals{0};
std::atomic<int> sentSignals{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Waits until `more` further signals were sent to the body's thread (the signaller goes on
// until the body ends). Counted as sent: a sanitizer's runtime may hold a signal back from the
// handler until the interrupted call returns.
void WaitForSignals(int more) {
  const int from = sentSignals.load();
  while (sentSignals.load() - from < more) {
    std::this_thread::yield();
  }
}

// Runs `body` on this thread while another thread sends it SIGUSR1 every millisecond, with a
// handler installed without SA_RESTART, so that every blocking call of `body` is interrupted
// again and again; `release` runs on the other thread first (it lets `body`'s wait end). Answers
// body's result (9 when it raised), or 7 when no signal arrived at all (then the case proved
// nothing).
int UnderSignals(const std::function<int()>& body, const std::function<void()>& release) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = [](int) { caughtSignals.fetch_add(1); };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a waiting call fails with EINTR
  if (::sigaction(SIGUSR1, &action, &previous) != 0) {
    return 8;
  }
  caughtSignals.store(0);
  std::atomic<bool> done{false};
  const pthread_t self = ::pthread_self();
  std::thread signaller([&] {
    std::thread releaser(release);
    while (!done.load()) {
      if (::pthread_kill(self, SIGUSR1) == 0) {
        sentSignals.fetch_add(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing the signals
    }
    releaser.join();
  });
  int result = 9;  // body raised: an interrupted wait reported as a failure
  try {
    result = body();
  } catch (...) {
  }
  done = true;
  signaller.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  return result != 0 ? result : (caughtSignals.load() > 0 ? 0 : 7);
}

// A lookup waiting for its shared lock while a deleter holds the exclusive one, and a store
// waiting for the key directory's store lock, are interrupted by signals many times: neither
// fails, both finish once the holder lets go.
TEST_F(CacheConfinementTest, SignalsNeverFailALookupOrAStoreThatWaits) {
  const FileCache cache(ioPath(cacheRoot_), ~0ull);
  ASSERT_TRUE(cache.PutRecord(kKey, ioPath(Source("a.png", "content")), kTime));
  const std::string stored = KeyDir() + "/a.png";
  {
    SCOPED_TRACE("lookup waiting for its shared lock");
    CacheTest::ExclusiveHolder deleter(stored);
    ASSERT_TRUE(deleter.Locked());
    const int status = UnderSignals(
        [&] {
          const Record record = cache.FindRecord(kKey);
          return record.readLock && record.time == kTime ? 0 : 2;
        },
        [&] {
          (void)CacheTest::WaitForBlockedRequest(CacheTest::InodeOf(stored));
          WaitForSignals(20);  // signals come while the lookup waits
          deleter.Release();
        });
    EXPECT_EQ(status, 0);
  }
  {
    SCOPED_TRACE("store waiting for the key directory's lock");
    const int lock = ::open(KeyDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const std::string source = Source("b.png", "new");
    const int status =
        UnderSignals([&] { return cache.PutRecord(kKey, ioPath(source), kTime + 1) ? 0 : 3; },
                     [lock, keyDir = CacheTest::InodeOf(KeyDir())] {
                       (void)CacheTest::WaitForBlockedRequest(keyDir);
                       WaitForSignals(20);  // signals come while the store waits
                       ::close(lock);
                     });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(CacheTest::EntriesIn(KeyDir()), std::vector<std::string>{"b.png"});
  }
}

}  // namespace
