#include "Filesystem/AbstractFileCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/interprocess/exceptions.hpp>
#include <gtest/gtest.h>

#include "Filesystem/CacheTestSupport.h"
#include "Filesystem/FileCache.h"
#include "Filesystem/FlatFileCache.h"
#include "Support/ForkedChild.h"
#include "Support/PlatformFeatures.h"
#include "Support/ScratchMount.h"
#include "Support/TempDirTest.h"

namespace {

using Nolvar::ioPath;
using Nolvar::Core::AbstractFileCache;
using Nolvar::Core::FileCache;
using Nolvar::Core::FlatFileCache;
using Nolvar::Core::ICacheReadLock;

// Runs `call` and returns the errno that the interprocess_exception it raised carries, checking
// that its text is the system's description; 0 when nothing was raised.
int RaisedErrno(const std::function<void()>& call) {
  try {
    call();
  } catch (const boost::interprocess::interprocess_exception& error) {
    EXPECT_EQ(error.what(), std::system_category().message(error.get_native_error()));
    return error.get_native_error();
  }
  return 0;
}

struct AbstractFileCacheTest : QelTest::TempDirTest {
  void SetUp() override {
    TempDirTest::SetUp();
    file_ = At("clip.bin");
    QelTest::WriteFile(file_, "content");
  }
  ioPath CacheRoot() const { return ioPath(At("cache")); }
  std::string file_;
};

TEST_F(AbstractFileCacheTest, MakeCacheKeyIsLowerCaseMd5OfTheExactBytes) {
  struct Case {
    std::string text;
    const char* key;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(AbstractFileCache::MakeCacheKey(c.text), c.key);
  }
}

TEST_F(AbstractFileCacheTest, MakeCacheKeyCountsCaseAndSpacing) {
  const std::string texts[] = {"/data/Media/clip.mp4", "/data/media/clip.mp4",
                               "/data/media/clip.mp4 ", " /data/media/clip.mp4"};
  std::vector<std::string> keys;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string key = AbstractFileCache::MakeCacheKey(text);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(AbstractFileCache::MakeCacheKey(text), key);  // stable
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
}

TEST_F(AbstractFileCacheTest, CreateInstanceHoldsSharedLockUntilLastOwnerGoes) {
  QEL_REQUIRE_LINUX_PLATFORM("the probe's own descriptor would drop a process-owned lock");
  const int descriptorsBefore = CacheTest::OpenDescriptorCount();
  std::shared_ptr<ICacheReadLock> lock = ICacheReadLock::CreateInstance(ioPath(file_));
  ASSERT_TRUE(lock);
  // Another open file description can share it but not take it exclusively.
  EXPECT_EQ(CacheTest::BlockingLockType(file_, F_WRLCK), F_RDLCK);
  EXPECT_EQ(CacheTest::BlockingLockType(file_, F_RDLCK), F_UNLCK);
  std::shared_ptr<ICacheReadLock> copy = lock;
  lock.reset();
  EXPECT_EQ(CacheTest::BlockingLockType(file_, F_WRLCK), F_RDLCK) << "a copy keeps it";
  copy.reset();
  EXPECT_EQ(CacheTest::BlockingLockType(file_, F_WRLCK), F_UNLCK);
  EXPECT_EQ(CacheTest::OpenDescriptorCount(), descriptorsBefore) << "descriptor closed";
  EXPECT_EQ(QelTest::ReadFile(file_), "content");
}

TEST_F(AbstractFileCacheTest, TwoReadLocksInOneProcessCoexist) {
  const auto first = ICacheReadLock::CreateInstance(ioPath(file_));
  const auto second = ICacheReadLock::CreateInstance(ioPath(file_));
  EXPECT_NE(first, second);
  EXPECT_EQ(CacheTest::BlockingLockType(file_, F_WRLCK), F_RDLCK);
}

TEST_F(AbstractFileCacheTest, ReadLockExcludesClassicRecordLocksOfOtherProcesses) {
  {
    const auto lock = ICacheReadLock::CreateInstance(ioPath(file_));
    EXPECT_EQ(CacheTest::ClassicWriteLockInChild(file_), CacheTest::kClassicRefused);
  }
  EXPECT_EQ(CacheTest::ClassicWriteLockInChild(file_), CacheTest::kClassicLocked);
}

TEST_F(AbstractFileCacheTest, CreateInstanceFailuresRaiseErrnoAndLeaveNothingOpen) {
  ::mkdir(At("dir").c_str(), 0755);
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {{At("missing.bin"), ENOENT}, {At("dir"), EISDIR}, {"", ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const int descriptorsBefore = CacheTest::OpenDescriptorCount();
    EXPECT_EQ(RaisedErrno([&c] { ICacheReadLock::CreateInstance(ioPath(c.path)); }), c.error);
    EXPECT_EQ(CacheTest::OpenDescriptorCount(), descriptorsBefore);
  }
}

// The read lock is taken on a read-only descriptor, so reading is all it needs; a file that the
// process may not read at all raises EACCES.
TEST_F(AbstractFileCacheTest, CreateInstanceLocksFileTheProcessMayOnlyRead) {
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);  // owned by root: nobody may read, not write
  const std::string unreadable = At("secret.bin");
  QelTest::WriteFile(unreadable, "secret");
  ASSERT_EQ(::chmod(unreadable.c_str(), 0600), 0);
  const std::string file = file_;
  const int status = QelTest::RunInChild(
      [&] {
        if (QelTest::ReadFile(file) != "content") {
          return 3;  // the child must be able to read it, so only writing is missing
        }
        const auto lock = ICacheReadLock::CreateInstance(ioPath(file));
        if (CacheTest::BlockingLockType(file, F_WRLCK) != F_RDLCK) {
          return 4;
        }
        try {
          ICacheReadLock::CreateInstance(ioPath(unreadable));
        } catch (const boost::interprocess::interprocess_exception& error) {
          return error.get_native_error() == EACCES ? 0 : 5;
        }
        return 6;
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0);
}

TEST_F(AbstractFileCacheTest, CreateInstanceWaitsForExclusiveHolder) {
  CacheTest::ExclusiveHolder deleter(file_);
  ASSERT_TRUE(deleter.Locked());
  std::shared_ptr<ICacheReadLock> lock;
  std::thread reader([&] { lock = ICacheReadLock::CreateInstance(ioPath(file_)); });
  const bool blocked = CacheTest::WaitForBlockedRequest(CacheTest::InodeOf(file_));
  deleter.Release();
  reader.join();
  EXPECT_TRUE(blocked) << "the reader never waited for the exclusive lock";
  ASSERT_TRUE(lock);
  EXPECT_EQ(CacheTest::BlockingLockType(file_, F_WRLCK), F_RDLCK);
}

// The delete-if-unlocked protocol is the same in both caches; each row reaches it through one.
struct Remover {
  const char* name;
  bool (*remove)(const ioPath& root, const ioPath& file);
};

constexpr Remover kRemovers[] = {
    {"FileCache", [](const ioPath& root,
                     const ioPath& file) { return FileCache(root, ~0ull).RemoveFile(file); }},
    {"FlatFileCache",
     [](const ioPath& root, const ioPath& file) { return FlatFileCache(root).RemoveFile(file); }},
};

TEST_F(AbstractFileCacheTest, ProtocolRemovesUnlockedFileAndClosesEverything) {
  for (const Remover& remover : kRemovers) {
    SCOPED_TRACE(remover.name);
    QelTest::WriteFile(file_, "content");
    const int descriptorsBefore = CacheTest::OpenDescriptorCount();
    EXPECT_TRUE(remover.remove(CacheRoot(), ioPath(file_)));
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_EQ(CacheTest::OpenDescriptorCount(), descriptorsBefore);
  }
}

TEST_F(AbstractFileCacheTest, ProtocolKeepsFileHeldByReadLockOfThisProcess) {
  QEL_REQUIRE_LINUX_PLATFORM("a read lock of this process must keep its file from this process");
  for (const Remover& remover : kRemovers) {
    SCOPED_TRACE(remover.name);
    const auto lock = ICacheReadLock::CreateInstance(ioPath(file_));
    const int descriptorsBefore = CacheTest::OpenDescriptorCount();
    EXPECT_FALSE(remover.remove(CacheRoot(), ioPath(file_)));
    EXPECT_EQ(QelTest::ReadFile(file_), "content");
    EXPECT_EQ(CacheTest::OpenDescriptorCount(), descriptorsBefore);
    // The failed attempt closed its own descriptor without dropping the reader's lock.
    EXPECT_EQ(CacheTest::BlockingLockType(file_, F_WRLCK), F_RDLCK);
    EXPECT_EQ(CacheTest::ClassicWriteLockInChild(file_), CacheTest::kClassicRefused);
  }
}

TEST_F(AbstractFileCacheTest, ProtocolKeepsFileHeldByClassicLockOfAnotherProcess) {
  for (const Remover& remover : kRemovers) {
    SCOPED_TRACE(remover.name);
    QelTest::Pipe locked;
    QelTest::Pipe done;
    const std::string file = file_;
    QelTest::BackgroundChild holder([&] {
      locked.CloseRead();
      done.CloseWrite();
      const int fd = ::open(file.c_str(), O_RDONLY);
      struct flock request {};
      request.l_type = F_RDLCK;
      request.l_whence = SEEK_SET;
      if (fd < 0 || ::fcntl(fd, F_SETLK, &request) != 0) {
        return 3;
      }
      locked.Signal();
      return done.Wait() ? 0 : 4;
    });
    locked.CloseWrite();
    done.CloseRead();
    ASSERT_TRUE(locked.Wait());
    EXPECT_FALSE(remover.remove(CacheRoot(), ioPath(file_)));
    EXPECT_EQ(QelTest::ReadFile(file_), "content");
    done.Signal();
    EXPECT_EQ(holder.Join(), 0);
    EXPECT_TRUE(remover.remove(CacheRoot(), ioPath(file_)));
    EXPECT_FALSE(std::filesystem::exists(file_));
    QelTest::WriteFile(file_, "content");
  }
}

TEST_F(AbstractFileCacheTest, ProtocolMissingFileOrDirectoryRaisesErrno) {
  ::mkdir(At("dir").c_str(), 0755);
  for (const Remover& remover : kRemovers) {
    SCOPED_TRACE(remover.name);
    EXPECT_EQ(RaisedErrno([&] { remover.remove(CacheRoot(), ioPath(At("missing.bin"))); }), ENOENT);
    EXPECT_EQ(RaisedErrno([&] { remover.remove(CacheRoot(), ioPath(At("dir"))); }), EISDIR);
    EXPECT_TRUE(std::filesystem::is_directory(At("dir")));
  }
}

TEST_F(AbstractFileCacheTest, ProtocolFileTheProcessMayNotWriteRaisesAndStays) {
  ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);  // even the directory would let nobody unlink
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  for (const Remover& remover : kRemovers) {
    SCOPED_TRACE(remover.name);
    const ioPath root = CacheRoot();
    std::filesystem::create_directories(root.utf8string());
    ASSERT_EQ(::chmod(root.utf8string().c_str(), 0777), 0);
    const std::string file = file_;
    const int status = QelTest::RunInChild(
        [&] {
          try {
            remover.remove(root, ioPath(file));
          } catch (const boost::interprocess::interprocess_exception& error) {
            return error.get_native_error() == EACCES ? 0 : 3;
          }
          return 4;
        },
        QelTest::kNobody);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(QelTest::ReadFile(file_), "content");
  }
}

}  // namespace

// --- Behaviour both layouts share, run over each ----------------------------------------------

namespace {

namespace fs = std::filesystem;
using Record = AbstractFileCache::CacheRecord;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
constexpr long kTime = 1700000000;

// A layout with its cache: the layout's paths (CacheTestSupport.h) and a factory.
template <typename LayoutPaths, typename CacheType>
struct Layout : LayoutPaths {
  using Cache = CacheType;
  static std::unique_ptr<Cache> Make(const std::string& root) {
    if constexpr (std::is_same_v<CacheType, FileCache>) {
      return std::make_unique<FileCache>(ioPath(root), ~0ull);
    } else {
      return std::make_unique<FlatFileCache>(ioPath(root));
    }
  }
};
using Sharded = Layout<CacheTest::ShardedLayout, FileCache>;
using Flat = Layout<CacheTest::FlatLayout, FlatFileCache>;

template <typename L>
struct CacheLayoutTest : CacheTest::CacheDirTest {
  std::string Stored(const std::string& name, const std::string& key = kKey) const {
    return L::StoredPath(cacheRoot_, key, name);
  }
  std::string EntryDirectory(const std::string& key = kKey) const {
    return L::EntryDirectory(cacheRoot_, key);
  }
};

struct LayoutNames {
  template <typename L>
  static std::string GetName(int /*index*/) {
    return L::kName;
  }
};
using Layouts = ::testing::Types<Sharded, Flat>;
TYPED_TEST_SUITE(CacheLayoutTest, Layouts, LayoutNames);

void ExpectKeyOnly(const Record& record, const std::string& key) {
  EXPECT_EQ(record.key, key);
  EXPECT_TRUE(record.path.empty()) << record.path.utf8string();
  EXPECT_EQ(record.time, 0);
  EXPECT_FALSE(record.readLock);
}

TYPED_TEST(CacheLayoutTest, RemoveRecordAnswersTrueWhenTheFileStays) {
  QEL_REQUIRE_LINUX_PLATFORM("a record of this process must keep its file from this process");
  const auto cache = TypeParam::Make(this->cacheRoot_);
  ASSERT_TRUE(cache->PutRecord(kKey, ioPath(this->Source("a.png", "picture")), 5));
  const std::string stored = this->Stored("a.png");

  Record held = cache->FindRecord(kKey);
  ASSERT_TRUE(held.readLock);
  EXPECT_EQ(held.path.utf8string(), stored);
  EXPECT_TRUE(cache->RemoveRecord(held)) << "our own record's lock keeps it";
  EXPECT_EQ(QelTest::ReadFile(stored), "picture");

  held.readLock.reset();
  EXPECT_FALSE(cache->RemoveRecord(held));
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_TRUE(fs::is_directory(this->EntryDirectory())) << "directories stay";
  EXPECT_THROW(cache->RemoveRecord(held), boost::interprocess::interprocess_exception);
}

// Across processes: a child holds a record while the parent tries everything that deletes.
TYPED_TEST(CacheLayoutTest, HeldRecordSurvivesOtherProcess) {
  const auto cache = TypeParam::Make(this->cacheRoot_);
  ASSERT_TRUE(cache->PutRecord(kKey, ioPath(this->Source("a.png", "picture")), 5));
  const std::string stored = this->Stored("a.png");

  CacheTest::RecordHeldByChild holder(*cache, kKey, stored);
  ASSERT_TRUE(holder.held);

  // A second reader in a third process gets its lock at once (the alarm ends it if it waits).
  EXPECT_EQ(QelTest::RunInChild([&] {
              ::alarm(20);
              const Record record = cache->FindRecord(kKey);
              return record.readLock && record.time == 5 ? 0 : 3;
            }),
            0);

  Record unlocked = cache->FindRecord(kKey);
  unlocked.readLock.reset();
  EXPECT_FALSE(cache->RemoveFile(ioPath(stored)));
  EXPECT_TRUE(cache->RemoveRecord(unlocked));
  const std::string replacement = this->Source("c.png", "replacement");
  EXPECT_FALSE(cache->PutRecord(kKey, ioPath(replacement), 7));
  EXPECT_EQ(QelTest::ReadFile(replacement), "replacement") << "the source stays";
  EXPECT_EQ(CacheTest::EntriesIn(this->EntryDirectory()),
            std::vector<std::string>{fs::path(stored).filename().string()});
  EXPECT_EQ(QelTest::ReadFile(stored), "picture");
  EXPECT_EQ(CacheTest::TimesOf(stored).modification, 5);

  EXPECT_EQ(holder.Release(), 0);
  EXPECT_TRUE(cache->PutRecord(kKey, ioPath(replacement), 7));
  Record replaced = cache->FindRecord(kKey);
  ASSERT_TRUE(replaced.readLock);
  EXPECT_EQ(QelTest::ReadFile(replaced.path.utf8string()), "replacement");
  EXPECT_EQ(replaced.time, 7);
  replaced.readLock.reset();
  EXPECT_TRUE(cache->RemoveFile(replaced.path));
  EXPECT_FALSE(fs::exists(replaced.path.utf8string()));
}

// Readers and removers of one process exclude each other as well: the locks belong to open file
// descriptions, so a record held on one thread keeps its file from removals and stores made on
// another thread of the same process.
TYPED_TEST(CacheLayoutTest, HeldRecordSurvivesOtherThread) {
  QEL_REQUIRE_LINUX_PLATFORM("locks within one process need open-file-description locks");
  const auto cache = TypeParam::Make(this->cacheRoot_);
  ASSERT_TRUE(cache->PutRecord(kKey, ioPath(this->Source("a.png", "picture")), 5));
  const std::string stored = this->Stored("a.png");
  const std::string replacement = this->Source("c.png", "replacement");
  const Record held = cache->FindRecord(kKey);
  ASSERT_TRUE(held.readLock);

  bool removeAnswer = false;
  bool putAnswer = true;
  std::thread other([&] {
    Record copy = held;
    copy.readLock.reset();
    removeAnswer = cache->RemoveRecord(copy);
    putAnswer = cache->PutRecord(kKey, ioPath(replacement), 7);
  });
  other.join();
  EXPECT_TRUE(removeAnswer);
  EXPECT_FALSE(putAnswer);
  EXPECT_EQ(QelTest::ReadFile(stored), "picture");
  EXPECT_EQ(QelTest::ReadFile(replacement), "replacement");
}

// A lookup that had to wait for its lock (a deleter held the file) checks, once the lock is
// granted, that the path still names the file it locked: a file unlinked meanwhile, or replaced
// by another under the same name, is not returned, and nothing stays open or locked.
TYPED_TEST(CacheLayoutTest, LookupThatWaitedReportsNoRecordForUnlinkedFile) {
  enum class Meanwhile { kNothing, kUnlinked, kReplaced };
  const Meanwhile cases[] = {Meanwhile::kNothing, Meanwhile::kUnlinked, Meanwhile::kReplaced};
  for (const Meanwhile meanwhile : cases) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    fs::remove_all(this->cacheRoot_);
    const auto cache = TypeParam::Make(this->cacheRoot_);
    ASSERT_TRUE(cache->PutRecord(kKey, ioPath(this->Source("a.png", "picture")), 5));
    const std::string stored = this->Stored("a.png");

    const int descriptorsBefore = CacheTest::OpenDescriptorCount();
    CacheTest::ExclusiveHolder deleter(stored);
    ASSERT_TRUE(deleter.Locked());
    Record record;
    std::thread reader([&] { record = cache->FindRecord(kKey); });
    const bool blocked = CacheTest::WaitForBlockedRequest(CacheTest::InodeOf(stored));
    if (meanwhile != Meanwhile::kNothing) {
      ::unlink(stored.c_str());
    }
    if (meanwhile == Meanwhile::kReplaced) {
      QelTest::WriteFile(stored, "another file under the same name");
    }
    deleter.Release();
    reader.join();
    EXPECT_TRUE(blocked) << "the lookup never waited";
    if (meanwhile == Meanwhile::kNothing) {
      EXPECT_EQ(record.path.utf8string(), stored);
      EXPECT_TRUE(record.readLock);
      EXPECT_EQ(record.time, 5);
    } else {
      ExpectKeyOnly(record, kKey);
      EXPECT_EQ(CacheTest::OpenDescriptorCount(), descriptorsBefore) << "lookup closed its file";
    }
    if (meanwhile == Meanwhile::kReplaced) {
      EXPECT_EQ(CacheTest::BlockingLockType(stored, F_WRLCK), F_UNLCK) << "no lock taken";
    }
  }
}

// A child made by fork that drops its copies of a record (and ends) leaves the parent's lock
// in force: the lock is released by closing its descriptor, never by an explicit unlock on the
// open file description the two processes share.
TYPED_TEST(CacheLayoutTest, ForkedChildDroppingItsCopyKeepsTheParentsLock) {
  const auto cache = TypeParam::Make(this->cacheRoot_);
  ASSERT_TRUE(cache->PutRecord(kKey, ioPath(this->Source("a.png", "picture")), kTime));
  Record held = cache->FindRecord(kKey);
  ASSERT_TRUE(held.readLock);
  const std::string stored = held.path.utf8string();

  EXPECT_EQ(QelTest::RunInChild([&held] {
              held = Record{};  // the child's copy of the lock goes
              return 0;
            }),
            0);
  // A third process tries to remove, replace and trim it away.
  const std::string replacement = this->Source("c.png", "replacement");
  EXPECT_EQ(QelTest::RunInChild([&] {
              Record copy = held;
              copy.readLock.reset();
              if (!cache->RemoveRecord(copy)) {
                return 3;  // removed
              }
              if (cache->PutRecord(kKey, ioPath(replacement), kTime + 1)) {
                return 4;  // replaced
              }
              return 0;
            }),
            0);
  EXPECT_EQ(QelTest::ReadFile(stored), "picture");
  EXPECT_EQ(QelTest::ReadFile(replacement), "replacement");
}

// Every descriptor the caches open is close-on-exec: a program started while a record is held
// finds none of them among its own.
TYPED_TEST(CacheLayoutTest, ProgramStartedWhileARecordIsHeldInheritsNoCacheDescriptor) {
  const auto cache = TypeParam::Make(this->cacheRoot_);
  ASSERT_TRUE(cache->PutRecord(kKey, ioPath(this->Source("a.png", "picture")), kTime));
  const Record held = cache->FindRecord(kKey);
  ASSERT_TRUE(held.readLock);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const int status = QelTest::RunInChild([&out] {
    (void)::close(out[0]);
    if (::dup2(out[1], STDOUT_FILENO) < 0) {
      return 3;
    }
    // The shell expands the glob in its own process, then becomes readlink with the same
    // descriptors: the listing shows what the started program holds.
    ::execl("/bin/sh", "sh", "-c", "exec readlink /proc/self/fd/* 2>/dev/null",
            static_cast<char*>(nullptr));
    return 4;
  });
  (void)::close(out[1]);
  std::string listing;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    listing.append(buffer, static_cast<std::size_t>(n));
  }
  (void)::close(out[0]);
  EXPECT_TRUE(status == 0 || status == 1) << status;  // 1: the shell's own, closed, listing fd
  EXPECT_NE(listing.find("pipe:"), std::string::npos) << "the listing works: " << listing;
  EXPECT_EQ(listing.find(held.path.utf8string()), std::string::npos) << listing;
}

// An unprivileged user who stores a file that its owner may not write (mode 0444) can still
// look it up, open the cache again and delete it: the read lock needs only read access, and the
// store gives the owner write permission so that the exclusive lock of a deletion can be taken.
TYPED_TEST(CacheLayoutTest, UnprivilegedUserStoresReadOnlyFileAndStillLooksUpAndDeletesIt) {
  const std::string home = this->At("home");
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), QelTest::kNobody, QelTest::kNobody), 0);
  ASSERT_EQ(::chmod(this->root_.c_str(), 0755), 0);
  const std::string root = home + "/cache";
  const std::string stored = TypeParam::StoredPath(root, kKey, "a.png");
  const int status = QelTest::RunInChild(
      [&] {
        const std::string source = home + "/a.png";
        QelTest::WriteFile(source, "picture");
        if (::chmod(source.c_str(), 0444) != 0) {
          return 3;
        }
        const auto cache = TypeParam::Make(root);
        if (!cache->PutRecord(kKey, ioPath(source), kTime)) {
          return 4;
        }
        struct stat info {};
        if (::stat(stored.c_str(), &info) != 0 || (info.st_mode & S_IWUSR) == 0) {
          return 5;  // the owner could not lock it for a deletion
        }
        Record record = cache->FindRecord(kKey);
        if (!record.readLock || record.time != kTime) {
          return 6;
        }
        record.readLock.reset();
        const auto reopened = TypeParam::Make(root);  // opening the cache again raises nothing
        return reopened->RemoveRecord(record) ? 7 : 0;
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(stored));
}

// A stored file that this user may read but not write (another user's, mode 0644) is found and
// read-locked; a store over it answers false and leaves it, as for a held file.
TYPED_TEST(CacheLayoutTest, FileThisUserMayOnlyReadIsFoundAndKeptByStores) {
  const auto cache = TypeParam::Make(this->cacheRoot_);
  ASSERT_TRUE(cache->PutRecord(kKey, ioPath(this->Source("a.png", "picture")), kTime));
  const std::string stored = this->Stored("a.png");
  ASSERT_EQ(::chmod(stored.c_str(), 0644), 0);
  for (fs::path dir = this->EntryDirectory(); dir != this->root_.parent_path();
       dir = dir.parent_path()) {
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);  // nobody could unlink it, but not open it to write
  }
  const std::string source = this->At("incoming/c.png");
  QelTest::WriteFile(source, "replacement");
  ASSERT_EQ(::chmod(source.c_str(), 0666), 0);
  const int status = QelTest::RunInChild(
      [&] {
        const Record record = cache->FindRecord(kKey);
        if (!record.readLock || record.time != kTime) {
          return 3;
        }
        return cache->PutRecord(kKey, ioPath(source), kTime + 1) ? 4 : 0;
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(QelTest::ReadFile(stored), "picture");
  EXPECT_EQ(QelTest::ReadFile(source), "replacement");
}

// Exit codes of the processes of the concurrent-store race.
enum RaceFailure {
  kRaceOk = 0,
  kHeldFileUnlinked = 10,  // the held file's name led elsewhere, or nowhere, on the second read
  kHeldFileChanged = 11,   // its content changed between two reads
  kSourceLeftBehind = 12,  // a successful store kept its source
  kRaceRaised = 13,        // an exception escaped
  kNothingHeld = 14,       // the reader never held anything (the race did not happen)
};

// Two processes store under one key (with one file name, or each with its own) while a third
// looks the key up, holds the record and reads the file twice: no held file is unlinked or
// changed, and the key ends with exactly one regular file, the last successful store's.
TYPED_TEST(CacheLayoutTest, ConcurrentStoresOfOneKeySpareHeldFilesAndLeaveOneFile) {
  for (const bool sameName : {true, false}) {
    SCOPED_TRACE(sameName ? "one file name" : "a name per storer");
    fs::remove_all(this->cacheRoot_);
    const auto cache = TypeParam::Make(this->cacheRoot_);
    // Each storer stores kRounds times; the reader starts once the first store landed (told
    // through `landed`) and reads until it held kRounds records, or for 4 * kRounds rounds.
    constexpr long kRounds = 2000;
    QelTest::Pipe landed;

    QelTest::BackgroundChild reader([&] {
      landed.CloseWrite();
      if (!landed.Wait()) {
        return kNothingHeld;  // no store landed
      }
      long held = 0;
      for (long round = 0; round < 4 * kRounds && held < kRounds; ++round) {
        try {
          const Record record = cache->FindRecord(kKey);
          if (!record.readLock) {
            continue;
          }
          ++held;
          const std::string path = record.path.utf8string();
          const ino_t inode = CacheTest::InodeOf(path);
          std::string first;
          std::string second;
          if (!CacheTest::ReadAsHolder(path, first)) {
            return kHeldFileUnlinked;
          }
          std::this_thread::yield();
          if (!CacheTest::ReadAsHolder(path, second)) {
            return kHeldFileUnlinked;
          }
          if (inode == 0 || CacheTest::InodeOf(path) != inode) {
            return kHeldFileUnlinked;
          }
          if (first != second) {
            return kHeldFileChanged;
          }
        } catch (const std::exception& error) {
          (void)std::fprintf(stderr, "reader: %s\n", error.what());
          return kRaceRaised;
        }
      }
      return held > 0 ? kRaceOk : kNothingHeld;
    });
    std::vector<std::unique_ptr<QelTest::BackgroundChild>> storers;
    for (int index = 0; index < 2; ++index) {
      const std::string staging = this->At("incoming/" + std::to_string(index));
      fs::create_directories(staging);
      storers.push_back(std::make_unique<QelTest::BackgroundChild>([&, index, staging] {
        landed.CloseRead();
        // The reader may be done (and `landed` closed at its end) before this storer's first
        // store lands: the hand-over byte then fails with EPIPE instead of killing the storer.
        (void)std::signal(SIGPIPE, SIG_IGN);
        std::string last;
        try {
          for (long round = 0; round < kRounds; ++round) {
            const std::string name = sameName ? "a.png" : "s" + std::to_string(index) + ".png";
            std::string source = staging;
            source.append("/").append(name);
            const std::string payload =
                "storer " + std::to_string(index) + " round " + std::to_string(round);
            QelTest::WriteFile(source, payload);
            if (cache->PutRecord(kKey, ioPath(source), 1000 + round)) {
              if (fs::exists(source)) {
                return kSourceLeftBehind;
              }
              if (last.empty()) {
                (void)landed.Signal();  // the reader may start: the key has an entry
              }
              last = payload;
            }
          }
        } catch (const std::exception& error) {
          (void)std::fprintf(stderr, "storer %d: %s\n", index, error.what());
          return kRaceRaised;
        }
        QelTest::WriteFile(staging + ".last", last);
        return kRaceOk;
      }));
    }
    landed.CloseRead();
    landed.CloseWrite();  // the reader sees the end of the pipe once both storers have ended
    EXPECT_EQ(reader.Join(), kRaceOk);
    std::vector<std::string> lasts;
    for (int index = 0; index < 2; ++index) {
      EXPECT_EQ(storers[index]->Join(), kRaceOk) << index;
      lasts.push_back(QelTest::ReadFile(this->At("incoming/" + std::to_string(index) + ".last")));
    }
    const std::vector<std::string> entries = CacheTest::EntriesIn(this->EntryDirectory());
    ASSERT_EQ(entries.size(), 1u) << "exactly one regular file for the key";
    const std::string content = QelTest::ReadFile(this->EntryDirectory() + "/" + entries[0]);
    EXPECT_TRUE(content == lasts[0] || content == lasts[1])
        << "'" << content << "' is no storer's last successful store";
  }
}

// Storing from another file system copies: the entry becomes visible only whole and already
// carrying the record's time, and the source goes only once the copy is in.
TYPED_TEST(CacheLayoutTest, StoreFromAnotherFileSystemIsNeverSeenPartOrWithAnotherTime) {
  std::string reason;
  const auto mount = QelTest::ScratchMount::Mount(QelTest::ScratchMount::Kind::kTmpfs,
                                                  this->At("src"), 0, &reason);
  if (!mount) {
    GTEST_SKIP() << reason;
  }
  const std::string source = (mount->Path() / "big.bin").string();
  const std::string content(32u << 20, 'q');
  QelTest::WriteFile(source, content);
  const auto cache = TypeParam::Make(this->cacheRoot_);

  // Looks up until the first hit, which must be whole and stamped (bounded by rounds: the store
  // ends, and then the lookup hits).
  QelTest::BackgroundChild watcher([&] {
    for (long round = 0; round < 50'000'000; ++round) {
      const Record record = cache->FindRecord(kKey);
      if (record.readLock) {
        if (record.time != kTime) {
          return 3;
        }
        if (fs::file_size(record.path.utf8string()) != content.size()) {
          return 4;
        }
        return 0;
      }
    }
    return 5;
  });
  EXPECT_TRUE(cache->PutRecord(kKey, ioPath(source), kTime));
  EXPECT_EQ(watcher.Join(), 0);
  EXPECT_FALSE(fs::exists(source)) << "a move across devices removes the source";
  const Record record = cache->FindRecord(kKey);
  ASSERT_TRUE(record.readLock);
  EXPECT_EQ(record.time, kTime);
  EXPECT_EQ(CacheTest::TimesOf(record.path.utf8string()).access, kTime);
  EXPECT_EQ(QelTest::ReadFile(record.path.utf8string()), content);
  EXPECT_EQ(CacheTest::EntriesIn(this->EntryDirectory()).size(), 1u);
}

// A copy that does not fit leaves nothing that a lookup could return, and the source stays.
TYPED_TEST(CacheLayoutTest, StoreFromAnotherFileSystemThatDoesNotFitLeavesNothing) {
  std::string reason;
  const auto mount = QelTest::ScratchMount::Mount(QelTest::ScratchMount::Kind::kTmpfs,
                                                  this->At("small"), 1u << 20, &reason);
  if (!mount) {
    GTEST_SKIP() << reason;
  }
  const std::string root = (mount->Path() / "cache").string();
  const auto cache = TypeParam::Make(root);
  const std::string content(3u << 20, 'p');
  const std::string source = this->Source("big.bin", content);
  EXPECT_FALSE(cache->PutRecord(kKey, ioPath(source), kTime));
  const Record record = cache->FindRecord(kKey);
  EXPECT_FALSE(record.readLock);
  EXPECT_TRUE(record.path.empty());
  if (fs::exists(TypeParam::EntryDirectory(root, kKey))) {
    EXPECT_TRUE(fs::is_empty(TypeParam::EntryDirectory(root, kKey)));
  }
  EXPECT_EQ(QelTest::ReadFile(source), content);
}

}  // namespace

// A store from another file system removes the source once the copy is in, so a power cut right
// after it returns must find the whole entry: by then the copy's data and its name have to be on
// the disk. The cut keeps only what was synced (the journal in memory is lost with it, as on a
// real machine; a cut that flushed the journal would keep an unsynced name anyway), and it comes
// well before the writeback would write the data on its own, so a copy that was not synced shows
// as an empty entry and a name that was not synced as no entry at all. A lookup finding nothing
// is a failure here, not an answer: the source is gone. Several rounds, each with its own key
// and content, in case one is written out by chance.
TYPED_TEST(CacheLayoutTest, StoreFromAnotherFileSystemSurvivesAPowerCutRightAfterIt) {
  std::string reason;
  const auto sources = QelTest::ScratchMount::Mount(QelTest::ScratchMount::Kind::kTmpfs,
                                                    this->At("src"), 0, &reason);
  if (!sources) {
    GTEST_SKIP() << reason;
  }
  const auto xfs = QelTest::ScratchMount::Mount(QelTest::ScratchMount::Kind::kXfs, this->At("xfs"),
                                                std::uint64_t{320} << 20, &reason);
  if (!xfs) {
    GTEST_SKIP() << reason;
  }
  const std::string root = (xfs->Path() / "cache").string();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string key = AbstractFileCache::MakeCacheKey("clip " + std::to_string(round));
    std::string content(8u << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
      content[i] = static_cast<char>('a' + (i / 4096 + static_cast<std::size_t>(round)) % 26);
    }
    const std::string source = (sources->Path() / ("clip" + std::to_string(round))).string();
    QelTest::WriteFile(source, content);
    {
      const auto cache = TypeParam::Make(root);
      ASSERT_TRUE(cache->PutRecord(key, ioPath(source), kTime));
    }  // closed, so that the file system can be unmounted
    ASSERT_FALSE(fs::exists(source)) << "a move across devices removes the source";
    ASSERT_TRUE(xfs->PowerCutAndRemount(&reason, QelTest::ScratchMount::Journal::kLost)) << reason;

    const auto cache = TypeParam::Make(root);
    const Record record = cache->FindRecord(key);
    ASSERT_TRUE(record.readLock) << "after the power cut the entry is gone, and so is the source";
    const std::string found = QelTest::ReadFile(record.path.utf8string());
    EXPECT_EQ(found.size(), content.size());
    EXPECT_TRUE(found == content) << "after the power cut the entry holds " << found.size()
                                  << " bytes, not the stored ones";
    EXPECT_EQ(record.time, kTime);
  }
}
