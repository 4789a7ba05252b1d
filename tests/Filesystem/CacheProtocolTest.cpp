// The delete-if-unlocked protocol under scripted interleavings: the real file-lock operations
// are wrapped so that a test can act between a deleter's open and its exclusive lock, the
// moment another deleter and a store can change what the path names.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

// The real operations, with TryLockExclusive renamed so that the wrapper below can take its
// place.
#define TryLockExclusive RealTryLockExclusive
#define Unlock RealUnlock
#define MoveNoReplaceAt RealMoveNoReplaceAt
#include QEL_LOCK_PLATFORM_SOURCE  // NOLINT(bugprone-suspicious-include)
#undef MoveNoReplaceAt
#undef Unlock
#undef TryLockExclusive

#include "Filesystem/CacheProtocol.h"
#include "Filesystem/CacheTestSupport.h"
#include "Filesystem/FileCache.h"
#include "Filesystem/FlatFileCache.h"
#include "Support/ForkedChild.h"
#include "Support/LogCapture.h"
#include "Support/ScratchMount.h"
#include "Support/TempDirTest.h"

namespace {

// What runs once, just before the next exclusive lock attempt; test code only.
std::function<void()>& BeforeNextExclusiveLock() {
  static std::function<void()> step;
  return step;
}

// Exclusive lock attempts made so far (a deleter's, one per try); test code only.
long& ExclusiveLockAttempts() {
  static long attempts = 0;
  return attempts;
}

// The answer every release of an exclusive lock gives instead of its own, while not 0.
int& UnlockAnswer() {
  static int answer = 0;
  return answer;
}

// The answer every no-replace move gives instead of making one, while not 0; and their count.
int& MoveAnswer() {
  static int answer = 0;
  return answer;
}
long& MoveCalls() {
  static long calls = 0;
  return calls;
}

// What runs once, just after the next no-replace move that succeeded, with the directory and
// name moved to; test code only.
std::function<void(int dir, const std::string& name)>& AfterNextMove() {
  static std::function<void(int, const std::string&)> step;
  return step;
}

}  // namespace

namespace Nolvar::Core::Platform {

int TryLockExclusive(int fd) noexcept;
int Unlock(int fd) noexcept;
int MoveNoReplaceAt(const std::string& from, const Posix::Directory& to,
                    const std::string& toName) noexcept;

int Unlock(int fd) noexcept {
  const int real = RealUnlock(fd);
  return UnlockAnswer() != 0 ? UnlockAnswer() : real;
}

int MoveNoReplaceAt(const std::string& from, const Posix::Directory& to,
                    const std::string& toName) noexcept {
  ++MoveCalls();
  if (MoveAnswer() != 0) {
    return MoveAnswer();
  }
  const int error = RealMoveNoReplaceAt(from, to, toName);
  if (error == 0) {
    if (auto step = std::exchange(AfterNextMove(), nullptr)) {
      step(to.Get(), toName);
    }
  }
  return error;
}

int TryLockExclusive(int fd) noexcept {
  ++ExclusiveLockAttempts();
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
using Nolvar::Core::CacheProtocol::RemoveOutcome;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

struct CacheProtocolTest : QelTest::TempDirTest {
  void TearDown() override {
    BeforeNextExclusiveLock() = nullptr;
    AfterNextMove() = nullptr;
    UnlockAnswer() = 0;
    MoveAnswer() = 0;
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

// A file that a reader (another process) holds is kept by every deleter at its first lock
// attempt: the refusing lock is seen to be a reader's, so the deleter neither tries again nor
// waits for it as it would for another deleter's unlink. Counted through the lock calls, not
// timed.
TEST_F(CacheProtocolTest, AFileAReaderHoldsIsKeptAtTheFirstLockAttempt) {
  struct Deleter {
    const char* name;
    bool flat;
    std::function<void(const std::string& root, const std::string& file)> run;
  };
  const Deleter deleters[] = {
      {"FileCache::RemoveFile", false,
       [](const std::string& root, const std::string& file) {
         EXPECT_FALSE(FileCache(ioPath(root), ~0ull).RemoveFile(ioPath(file)));
       }},
      {"trimming", false,
       [](const std::string& root, const std::string&) { FileCache trimming(ioPath(root), 0); }},
      {"FlatFileCache::RemoveRecord", true,
       [](const std::string& root, const std::string& file) {
         AbstractFileCache::CacheRecord record;
         record.path = ioPath(file);
         EXPECT_TRUE(FlatFileCache(ioPath(root)).RemoveRecord(record)) << "removed";
       }},
  };
  for (const Deleter& deleter : deleters) {
    SCOPED_TRACE(deleter.name);
    const std::string root = At(deleter.flat ? "flat" : "sharded");
    const std::string source = At("a.png");
    QelTest::WriteFile(source, "held");
    std::string file;
    if (deleter.flat) {
      ASSERT_TRUE(FlatFileCache(ioPath(root)).PutRecord(kKey, ioPath(source), 1000));
      file = root + "/" + kKey;
    } else {
      const FileCache cache(ioPath(root), ~0ull);
      ASSERT_TRUE(cache.PutRecord(kKey, ioPath(source), 1000));
      file = cache.FindRecord(kKey).path.utf8string();
    }
    QelTest::Pipe held;
    QelTest::Pipe done;
    QelTest::BackgroundChild reader([&] {
      held.CloseRead();
      done.CloseWrite();
      const AbstractFileCache::CacheRecord record =
          deleter.flat ? FlatFileCache(ioPath(root)).FindRecord(kKey)
                       : FileCache(ioPath(root), ~0ull).FindRecord(kKey);
      if (!record.readLock || !held.Signal()) {
        return 1;
      }
      return done.Wait() ? 0 : 2;  // holds the record until the parent is done
    });
    held.CloseWrite();
    done.CloseRead();
    ASSERT_TRUE(held.Wait()) << "the reader found nothing to hold";
    ExclusiveLockAttempts() = 0;
    deleter.run(root, file);
    EXPECT_EQ(ExclusiveLockAttempts(), 1) << "the deleter tried again instead of keeping it";
    EXPECT_EQ(QelTest::ReadFile(file), "held");
    EXPECT_TRUE(done.Signal());
    EXPECT_EQ(reader.Join(), 0);
  }
}

// A release of the deleter's exclusive lock that fails (ENOLCK, as NFS may answer) is no failure
// of the removal and never ends the process: closing the descriptor releases the lock anyway.
// Each way the protocol runs: the public removal, a store clearing the old entry, trimming.
TEST_F(CacheProtocolTest, AFailingReleaseNeitherRaisesNorEndsTheProcess) {
  const std::string root = At("cache");
  const std::string key = kKey;
  const std::string file =
      root + "/" + key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key.substr(4) + "/a.png";
  const FileCache cache(ioPath(root), ~0ull);
  const std::string source = At("a.png");
  QelTest::WriteFile(source, "first");
  ASSERT_TRUE(cache.PutRecord(key, ioPath(source), 1000));
  UnlockAnswer() = ENOLCK;
  const int status = QelTest::RunInChild([&] {
    QelTest::WriteFile(source, "second");
    if (!cache.PutRecord(key, ioPath(source), 1001)) {  // clears the old entry first
      return 2;
    }
    if (!cache.RemoveFile(ioPath(file))) {
      return 3;
    }
    QelTest::WriteFile(source, "third");
    UnlockAnswer() = 0;
    if (!cache.PutRecord(key, ioPath(source), 1002)) {
      return 4;
    }
    UnlockAnswer() = ENOLCK;
    FileCache trimming(ioPath(root), 0);
    return fs::exists(file) ? 5 : 0;
  });
  EXPECT_EQ(status, 0) << "-1: the process was ended by a signal";
  // And the lock is gone with the descriptor: the name is free and takes a new entry.
  UnlockAnswer() = 0;
  QelTest::WriteFile(source, "fourth");
  EXPECT_TRUE(cache.PutRecord(key, ioPath(source), 1003));
}

// A no-replace move that finds the name taken forever (another store always first) ends the
// store with false after its bound of rounds, the source kept, on both layouts.
TEST_F(CacheProtocolTest, AStoreWhoseNameIsAlwaysTakenGivesUpAfterItsRounds) {
  const std::string root = At("cache");
  const std::string source = At("a.png");
  const auto check = [&](const AbstractFileCache& cache) {
    QelTest::WriteFile(source, "content");
    MoveAnswer() = EEXIST;
    MoveCalls() = 0;
    EXPECT_FALSE(cache.PutRecord(kKey, ioPath(source), 1000));
    MoveAnswer() = 0;
    EXPECT_EQ(MoveCalls(), 64);
    EXPECT_EQ(QelTest::ReadFile(source), "content") << "the source stays";
    EXPECT_FALSE(cache.FindRecord(kKey).readLock);
  };
  {
    SCOPED_TRACE("sharded");
    check(FileCache(ioPath(root + "/sharded"), ~0ull));
  }
  {
    SCOPED_TRACE("flat");
    check(FlatFileCache(ioPath(root + "/flat")));
  }
}

// Whether process `pid` waits for a flock on the file of inode `inode`, as /proc/locks lists
// the waiters ("-> FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF").
bool WaitsForFlock(pid_t pid, ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, type, owner, file;
    if ((fields >> number >> arrow >> kind >> advisory >> type >> owner >> file) && arrow == "->" &&
        kind == "FLOCK" && owner == std::to_string(pid) &&
        file.size() > std::to_string(inode).size() &&
        file.compare(file.size() - std::to_string(inode).size() - 1, std::string::npos,
                     ":" + std::to_string(inode)) == 0) {
      return true;
    }
  }
  return false;
}

// Where the volume has no move that never replaces, the flat cache's store checks that the name
// is free and renames, which is sound only under the directory's store lock: while another
// process holds that lock the store waits and its entry does not land; once the lock is
// released it lands.
TEST_F(CacheProtocolTest, AFlatStoreWithoutANoReplaceMoveWaitsForTheStoreLock) {
  if (!std::ifstream("/proc/locks")) {
    GTEST_SKIP() << "no /proc/locks to see the store waiting for the lock";
  }
  const std::string root = At("flat");
  const FlatFileCache cache{ioPath(root)};
  const std::string source = At("a.png");
  QelTest::WriteFile(source, "stored under the lock");
  struct stat rootStatus {};
  ASSERT_EQ(::stat(root.c_str(), &rootStatus), 0);
  const int holder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0) << "the other store's lock";
  MoveAnswer() = EOPNOTSUPP;  // what a volume without renameat2's no-replace and hard links says
  const pid_t store = ::fork();
  ASSERT_GE(store, 0);
  if (store == 0) {
    ::close(holder);  // the lock is the parent's: the copy of its descriptor would hold it too
    ::_exit(cache.PutRecord(kKey, ioPath(source), 1000) ? 0 : 1);
  }
  // Until the store waits for the lock or has ended (it must not end while the lock is held).
  int status = 0;
  bool ended = false;
  while (!WaitsForFlock(store, rootStatus.st_ino)) {
    const pid_t waited = ::waitpid(store, &status, WNOHANG);
    if (waited == store) {
      ended = true;
      break;
    }
    ASSERT_EQ(waited, 0);
    ::sched_yield();
  }
  EXPECT_FALSE(ended) << "the store published while another held the store lock";
  EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/" + kKey)))
      << "the entry landed under the other's lock";
  ::close(holder);  // the other store is done
  if (!ended) {
    ASSERT_EQ(::waitpid(store, &status, 0), store);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the store failed";
  EXPECT_EQ(QelTest::ReadFile(root + "/" + kKey), "stored under the lock");
}

// Between a store's move and its stamp, another deleter removes the entry just moved in and
// another store puts a new file under the same name. A file system that gives a freed inode
// number to the next new file (ext4 does so at once) would give the new file the number of the
// moved one, and a check by numbers alone would stamp that file, another store's, with this
// store's time. The store keeps its source open until it is stamped, so the moved file's number
// cannot be handed out meanwhile: the new file keeps its own time, and the store, whose file is
// gone, answers false. Both layouts, on a fresh ext4 volume.
TEST_F(CacheProtocolTest, AnEntryReplacedBetweenMoveAndStampKeepsItsOwnTime) {
  const auto mount = QelTest::MountOrReportSkip(QelTest::ScratchMount::Kind::kExt4, root_ / "ext4",
                                                64 << 20, "ext4");
  if (!mount) {
    return;
  }
  struct Layout {
    const char* name;
    std::function<bool(const std::string& root, const std::string& source)> store;
    std::function<std::string(const std::string& root)> entry;
  };
  const Layout layouts[] = {
      {"sharded",
       [](const std::string& root, const std::string& source) {
         return FileCache(ioPath(root), ~0ull).PutRecord(kKey, ioPath(source), 1000);
       },
       [](const std::string& root) {
         return CacheTest::ShardedLayout::StoredPath(root, kKey, "a.png");
       }},
      {"flat",
       [](const std::string& root, const std::string& source) {
         return FlatFileCache(ioPath(root)).PutRecord(kKey, ioPath(source), 1000);
       },
       [](const std::string& root) { return CacheTest::FlatLayout::StoredPath(root, kKey, ""); }},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string root = (mount->Path() / layout.name).string();
    const std::string entry = layout.entry(root);
    const std::string source = (mount->Path() / "a.png").string();
    QelTest::WriteFile(source, "stored by this store");
    ino_t moved = 0;
    ino_t replacement = 0;
    AfterNextMove() = [&](int /*dir*/, const std::string& /*name*/) {
      moved = CacheTest::InodeOf(entry);
      // Another deleter's unlink, then another store's new file under the name, stamped 5000.
      if (::unlink(entry.c_str()) == 0) {
        QelTest::WriteFile(entry, "stored by another store");
        const struct timespec times[2] = {{5000, 0}, {5000, 0}};
        (void)::utimensat(AT_FDCWD, entry.c_str(), times, 0);
        replacement = CacheTest::InodeOf(entry);
      }
    };
    const bool stored = layout.store(root, source);
    ASSERT_NE(replacement, 0u) << "the store never moved its file in";
    EXPECT_NE(replacement, moved)
        << "the moved file's inode number went to another file while the store still needed it";
    EXPECT_EQ(CacheTest::TimesOf(entry).modification, 5000) << "another store's file was stamped";
    EXPECT_EQ(QelTest::ReadFile(entry), "stored by another store");
    EXPECT_FALSE(stored) << "the store's own file is gone: it was not stamped";
  }
}

// Between the store's move and its stamping of the entry (mode and times, through a
// descriptor), another process replaces the entry with its own file: the stamp re-checks that
// the file it opened is the one moved, and leaves the other file's mode and times alone.
TEST_F(CacheProtocolTest, AnEntryReplacedBeforeItIsStampedIsNotStamped) {
  const std::string root = At("cache");
  const std::string source = At("a.png");
  const auto check = [&](const AbstractFileCache& cache) {
    QelTest::WriteFile(source, "content");
    const std::string other = At("other");
    bool replaced = false;
    AfterNextMove() = [&](int dir, const std::string& name) {
      QelTest::WriteFile(other, "another process's");
      ::chmod(other.c_str(), 0400);
      const timespec old[2] = {{5000, 0}, {6000, 0}};
      ::utimensat(AT_FDCWD, other.c_str(), old, 0);
      replaced = ::renameat(AT_FDCWD, other.c_str(), dir, name.c_str()) == 0;
    };
    // Whether the store counts as done is its own affair; the other file is not.
    (void)cache.PutRecord(kKey, ioPath(source), 1000);
    ASSERT_TRUE(replaced) << "the store made no move";
    const auto record = cache.FindRecord(kKey);
    ASSERT_TRUE(record.readLock);
    struct stat status {};
    ASSERT_EQ(::stat(record.path.utf8string().c_str(), &status), 0);
    EXPECT_EQ(QelTest::ReadFile(record.path.utf8string()), "another process's");
    EXPECT_EQ(status.st_mtim.tv_sec, 6000) << "the other file was stamped";
    EXPECT_EQ(status.st_mode & 07777, 0400u) << "the other file's mode was changed";
  };
  {
    SCOPED_TRACE("sharded");
    check(FileCache(ioPath(root + "/sharded"), ~0ull));
  }
  {
    SCOPED_TRACE("flat");
    check(FlatFileCache(ioPath(root + "/flat")));
  }
}

// The leftover cleaner's answer for each kind of entry under a staging name: only an unheld
// regular file goes; a file a store holds, a link (never followed: what it leads to stays), a
// directory and a FIFO stay; a name that names nothing is gone; a name of another form is never
// touched, whatever it names.
TEST_F(CacheProtocolTest, ALeftoverIsRemovedOnlyWhenItIsAnUnheldStagingFile) {
  namespace CP = Nolvar::Core::CacheProtocol;
  const fs::path dir = root_ / "key";
  fs::create_directories(dir);
  const std::string staging = ".qelcopy-0123456789abcdef";
  QelTest::WriteFile(root_ / "target", "what a link leads to");
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> make;  // makes the entry, named `staging` or not
    bool stagingName;
    RemoveOutcome outcome;
  };
  int heldFd = -1;
  const Case cases[] = {
      {"an unheld staging file", [](const fs::path& at) { QelTest::WriteFile(at, "left"); }, true,
       RemoveOutcome::kRemoved},
      {"a staging file a store holds",
       [&heldFd](const fs::path& at) {
         QelTest::WriteFile(at, "filling");
         heldFd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(heldFd, 0);
         ASSERT_EQ(::flock(heldFd, LOCK_EX | LOCK_NB), 0);
       },
       true, RemoveOutcome::kKept},
      {"a link under a staging name",
       [this](const fs::path& at) { fs::create_symlink(root_ / "target", at); }, true,
       RemoveOutcome::kKept},
      {"a directory under a staging name", [](const fs::path& at) { fs::create_directory(at); },
       true, RemoveOutcome::kKept},
      {"a FIFO under a staging name",
       [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, true,
       RemoveOutcome::kKept},
      {"nothing under a staging name", [](const fs::path&) {}, true, RemoveOutcome::kGone},
      {"a file of another name", [](const fs::path& at) { QelTest::WriteFile(at, "entry"); }, false,
       RemoveOutcome::kKept},
  };
  Nolvar::Core::Posix::Directory opened;
  ASSERT_EQ(Nolvar::Core::Posix::Directory::Open(dir.string(), &opened), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.stagingName ? staging : std::string(kKey);
    const fs::path at = dir / name;
    c.make(at);
    const bool made = fs::exists(fs::symlink_status(at));
    EXPECT_EQ(static_cast<int>(CP::RemoveLeftoverAt(opened, name)), static_cast<int>(c.outcome));
    EXPECT_EQ(fs::exists(fs::symlink_status(at)), made && c.outcome != RemoveOutcome::kRemoved);
    EXPECT_EQ(QelTest::ReadFile(root_ / "target"), "what a link leads to");
    if (heldFd >= 0) {
      ::close(heldFd);
      heldFd = -1;
    }
    fs::remove_all(at);
  }
}

}  // namespace
