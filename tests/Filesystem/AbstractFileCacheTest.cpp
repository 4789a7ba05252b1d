#include "Filesystem/AbstractFileCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/interprocess/exceptions.hpp>
#include <gtest/gtest.h>

#include "Filesystem/CacheTestSupport.h"
#include "Filesystem/FileCache.h"
#include "Filesystem/FlatFileCache.h"
#include "Support/ForkedChild.h"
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

TEST_F(AbstractFileCacheTest, CreateInstanceRaisesForFileTheProcessMayOnlyRead) {
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);  // owned by root: nobody may read, not write
  const std::string file = file_;
  const int status = QelTest::RunInChild(
      [&file] {
        if (QelTest::ReadFile(file) != "content") {
          return 3;  // the child must be able to read it, so only writing is missing
        }
        try {
          ICacheReadLock::CreateInstance(ioPath(file));
        } catch (const boost::interprocess::interprocess_exception& error) {
          return error.get_native_error() == EACCES ? 0 : 4;
        }
        return 5;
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
