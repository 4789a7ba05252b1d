// Leftover staging files of both caches: what a store that was killed while it copied its file in
// leaves behind (a hidden ".qelcopy-" file on every volume without anonymous files, and on the
// posix layer everywhere), and what the next open, store into the key directory or trimming makes
// of it; and the staging file of a store that is still running, which none of them may take.
//
// A store is held in the middle of its copy by a fanotify permission mark on its source (every
// read of the source waits for the test's answer), so the test knows the staging file exists and
// is being filled; the store is then killed with SIGKILL, or let go. Without the mark (no
// CAP_SYS_ADMIN, a kernel without permission events) those cases are skipped, with the reason.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Filesystem/AbstractFileCache.h"
#include "Filesystem/CacheTestSupport.h"
#include "Filesystem/CopyFiles.h"
#include "Filesystem/FileCache.h"
#include "Filesystem/FileUtils.h"
#include "Filesystem/FlatFileCache.h"
#include "Support/ForkedChild.h"
#include "Support/LogCapture.h"
#include "Support/PlatformFeatures.h"
#include "Support/ScratchMount.h"
#include "Support/TempDirTest.h"

namespace {

// What runs once, just before the next exclusive flock of this process on a file whose name has
// the staging form (a store's staging lock, or a leftover cleaner's), with that file's path.
// Test code only, on the test's one thread.
std::function<void(const std::string& path)>& BeforeNextStagingFlock() {
  static std::function<void(const std::string&)> step;
  return step;
}

bool HasStagingPrefix(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return path.compare(slash == std::string::npos ? 0 : slash + 1, 9, ".qelcopy-") == 0;
}

}  // namespace

// flock as the library calls it, with the step above; the C library's own otherwise.
extern "C" int flock(int fd, int operation) noexcept {
  using Real = int (*)(int, int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "flock"));
  if (BeforeNextStagingFlock() && (operation & LOCK_EX) != 0) {
    char path[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
    if (length > 0 && HasStagingPrefix(std::string(path, static_cast<std::size_t>(length)))) {
      const auto step = std::exchange(BeforeNextStagingFlock(), nullptr);
      step(std::string(path, static_cast<std::size_t>(length)));
    }
  }
  return real(fd, operation);
}

namespace {

namespace fs = std::filesystem;
using Nolvar::ioPath;
using Nolvar::Core::AbstractFileCache;
using Nolvar::Core::FileCache;
using Nolvar::Core::FlatFileCache;
using QelTest::ScratchMount;

constexpr unsigned long long kNoLimit = ~0ull;
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
constexpr long kTime = 1700000000;

// Whether `name` has the copy engine's staging form: ".qelcopy-" and 16 lower-case hexadecimal
// digits, or 6 letters and digits.
bool IsStagingForm(const std::string& name) {
  const std::string prefix = ".qelcopy-";
  if (name.rfind(prefix, 0) != 0) {
    return false;
  }
  const std::string rest = name.substr(prefix.size());
  if (rest.size() == 16) {
    return rest.find_first_not_of("0123456789abcdef") == std::string::npos;
  }
  return rest.size() == 6 &&
         rest.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
             std::string::npos;
}

// The regular files of staging form anywhere below `dir`, relative to it, sorted.
std::vector<std::string> LeftoversBelow(const fs::path& dir) {
  std::vector<std::string> found;
  for (const std::string& entry : CacheTest::TreeOf(dir)) {
    if (IsStagingForm(fs::path(entry).filename().string()) &&
        fs::is_regular_file(fs::symlink_status(dir / entry))) {
      found.push_back(entry);
    }
  }
  return found;
}

// A file standing for the staging file of a store that is still running: made under a staging
// name and holding the exclusive flock such a store holds, until the object goes.
class RunningStoreFile {
 public:
  explicit RunningStoreFile(const std::string& path) {
    QelTest::WriteFile(path, "being filled");
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~RunningStoreFile() {
    if (fd_ >= 0) {
      (void)::close(fd_);  // closing drops the flock
    }
  }
  RunningStoreFile(const RunningStoreFile&) = delete;
  RunningStoreFile& operator=(const RunningStoreFile&) = delete;
  bool Locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// Every read of one file waits at this gate (a fanotify FAN_ACCESS_PERM mark) until Open():
// the reading process stops in the middle of its copy, with whatever it made so far in place.
// Not thread-safe; one test thread.
class ReadGate {
 public:
  // Marks `file`; on failure Armed() is false and `*reason` says why.
  ReadGate(const std::string& file, std::string* reason) {
    group_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (group_ < 0) {
      *reason = "fanotify_init: " + std::generic_category().message(errno);
      return;
    }
    if (::fanotify_mark(group_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
      *reason = "fanotify_mark FAN_ACCESS_PERM: " + std::generic_category().message(errno);
      (void)::close(group_);
      group_ = -1;
    }
  }
  ~ReadGate() { Open(); }
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  bool Armed() const { return group_ >= 0; }

  // Waits until a read waits at the gate (at most 30 s); true then.
  bool WaitForReader() {
    pollfd ready{group_, POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) {
      return false;
    }
    fanotify_event_metadata event{};
    if (::read(group_, &event, sizeof event) < static_cast<ssize_t>(sizeof event) ||
        event.vers != FANOTIFY_METADATA_VERSION || event.fd < 0) {
      return false;
    }
    waiting_ = event.fd;
    return true;
  }

  // Lets the waiting read and every later one go (closing the group answers every pending
  // event with "allow" and removes the mark).
  void Open() {
    if (waiting_ >= 0) {
      fanotify_response answer{waiting_, FAN_ALLOW};
      (void)::write(group_, &answer, sizeof answer);
      (void)::close(waiting_);
      waiting_ = -1;
    }
    if (group_ >= 0) {
      (void)::close(group_);
      group_ = -1;
    }
  }

 private:
  int group_ = -1;
  int waiting_ = -1;
};

// The places a cache can live: the test's own directory (ext4 here: anonymous staging files on
// the linux layer, hidden names on the posix layer), and the volumes without anonymous files.
struct Place {
  const char* name;
  bool mounted;
  ScratchMount::Kind kind;
};
const Place kPlaces[] = {{"tempdir", false, ScratchMount::Kind::kTmpfs},
                         {"ntfs", true, ScratchMount::Kind::kNtfs},
                         {"exfat", true, ScratchMount::Kind::kExfat}};

struct CacheLeftoverTest : QelTest::TempDirTest {
  // The directory to put caches in for `place`: a fresh directory of the test, or a fresh
  // volume; empty (with the skip printed) when the volume cannot be made.
  fs::path PlaceFor(const Place& place) {
    fs::path base = root_ / place.name;
    fs::create_directories(base);
    if (!place.mounted) {
      return base;
    }
    mounts_.push_back(QelTest::MountOrReportSkip(place.kind, base, 64 << 20, place.name));
    return mounts_.back() ? mounts_.back()->Path() : fs::path();
  }
  // A source on a file system of its own (tmpfs), so that every store copies it in through a
  // staging file instead of moving it.
  std::string OtherFileSystemSource(const std::string& name, const std::string& content) {
    if (!sources_) {
      fs::create_directories(root_ / "src");
      std::string reason;
      sources_ = ScratchMount::Mount(ScratchMount::Kind::kTmpfs, root_ / "src", 64 << 20, &reason);
      if (!sources_) {
        ADD_FAILURE() << "no tmpfs for the sources: " << reason;
        return std::string();
      }
    }
    std::string path = (sources_->Path() / name).string();
    QelTest::WriteFile(path, content);
    return path;
  }
  void TearDown() override {
    mounts_.clear();
    sources_.reset();
    TempDirTest::TearDown();
  }

  std::vector<std::unique_ptr<ScratchMount>> mounts_;
  std::unique_ptr<ScratchMount> sources_;
};

// Leftovers planted where killed stores leave them go at the next open, store into their key
// directory or trimming, without being counted toward the limit or reported; a running store's
// staging file (holding its flock) and every name that is not of the staging form stay.
TEST_F(CacheLeftoverTest, PlantedLeftoversGoAtTheNextOpenStoreOrTrimming) {
  const std::string other = AbstractFileCache::MakeCacheKey("other");
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(place.name);
    const fs::path base = PlaceFor(place);
    if (base.empty()) {
      continue;
    }
    const std::string root = (base / "sharded").string();
    const std::string keyDir = CacheTest::ShardedLayout::EntryDirectory(root, kKey);
    const std::string otherDir = CacheTest::ShardedLayout::EntryDirectory(root, other);
    const std::string outside = (base / "outside.txt").string();
    QelTest::WriteFile(outside, "not the cache's");
    // Two entries of 100 bytes each and the names below that are no leftovers (but count, as
    // every regular file does): the limits below are exactly their total, and one byte less.
    const auto fill = [&] {
      fs::remove_all(root);
      const FileCache cache(ioPath(root), kNoLimit);
      QelTest::WriteFile(base / "a.png", std::string(100, 'a'));
      QelTest::WriteFile(base / "b.png", std::string(100, 'b'));
      ASSERT_TRUE(cache.PutRecord(kKey, ioPath((base / "a.png").string()), kTime));
      ASSERT_TRUE(cache.PutRecord(other, ioPath((base / "b.png").string()), kTime));
      QelTest::WriteFile(keyDir + "/.qelcopy-0123456789abcdef", std::string(4000, 'x'));
      QelTest::WriteFile(otherDir + "/.qelcopy-Ab12Cd", std::string(4000, 'y'));
      QelTest::WriteFile(root + "/01/.qelcopy-fedcba9876543210", "z");
    };
    // Names that are no leftover, each of which must stay as it is.
    const auto plantOthers = [&] {
      QelTest::WriteFile(root + "/.qelcopy-notes.txt", "a user's");
      QelTest::WriteFile(root + "/.qelcopy-0123456789abcdeF", "not hexadecimal in lower case");
      fs::create_directories(root + "/.qelcopy-1111111111111111");
      if (place.kind != ScratchMount::Kind::kExfat) {  // exFAT has no symbolic links
        fs::create_symlink(outside, root + "/.qelcopy-2222222222222222");
      }
    };
    constexpr unsigned long long kCounted = 200 + 8 + 29;  // the entries and the two files above
    // The regular files among them are ordinary files of the cache: trimming removes them too.
    const auto expectOthersKept = [&](bool trimmed) {
      EXPECT_EQ(fs::exists(root + "/.qelcopy-notes.txt"), !trimmed);
      EXPECT_EQ(fs::exists(root + "/.qelcopy-0123456789abcdeF"), !trimmed);
      EXPECT_TRUE(fs::is_directory(root + "/.qelcopy-1111111111111111"));
      if (place.kind != ScratchMount::Kind::kExfat) {
        EXPECT_TRUE(fs::is_symlink(root + "/.qelcopy-2222222222222222"));
      }
      EXPECT_EQ(QelTest::ReadFile(outside), "not the cache's");
    };
    {
      SCOPED_TRACE("an open under the limit");
      fill();
      plantOthers();
      ASSERT_EQ(LeftoversBelow(root).size(), 3u);
      const RunningStoreFile running(keyDir + "/.qelcopy-3333333333333333");
      ASSERT_TRUE(running.Locked());
      QelTest::LogCapture log;
      const FileCache cache(ioPath(root), kCounted);  // leftovers are not counted
      EXPECT_TRUE(log.Records().empty());
      EXPECT_EQ(
          LeftoversBelow(root),
          std::vector<std::string>{"01/23/456789abcdef0123456789abcdef/.qelcopy-3333333333333333"})
          << "the leftovers went, the running store's file stayed";
      EXPECT_EQ(CacheTest::EntriesIn(keyDir), std::vector<std::string>{"a.png"});
      EXPECT_EQ(CacheTest::EntriesIn(otherDir), std::vector<std::string>{"b.png"});
      expectOthersKept(false);
      EXPECT_EQ(QelTest::ReadFile(root + "/.qelcopy-notes.txt"), "a user's");
      EXPECT_TRUE(cache.FindRecord(kKey).readLock);
    }
    {
      SCOPED_TRACE("a store into the key directory");
      const FileCache cache(ioPath(root), kNoLimit);  // opened first: the open removes them all
      fill();
      const RunningStoreFile running(keyDir + "/.qelcopy-3333333333333333");
      ASSERT_TRUE(running.Locked());
      QelTest::WriteFile(base / "c.png", "newer");
      ASSERT_TRUE(cache.PutRecord(kKey, ioPath((base / "c.png").string()), kTime + 1));
      EXPECT_EQ(CacheTest::RegularFilesIn(keyDir),
                (std::vector<std::string>{".qelcopy-3333333333333333", "c.png"}));
    }
    {
      SCOPED_TRACE("trimming over the limit");
      fill();
      plantOthers();
      const RunningStoreFile running(keyDir + "/.qelcopy-3333333333333333");
      ASSERT_TRUE(running.Locked());
      QelTest::LogCapture log;
      FileCache cache(ioPath(root), kCounted - 1);
      EXPECT_TRUE(log.Records().empty()) << log.Records().front().message;
      EXPECT_EQ(
          LeftoversBelow(root),
          std::vector<std::string>{"01/23/456789abcdef0123456789abcdef/.qelcopy-3333333333333333"});
      EXPECT_TRUE(CacheTest::EntriesIn(keyDir).empty());
      EXPECT_TRUE(CacheTest::EntriesIn(otherDir).empty());
      expectOthersKept(true);
    }
    {
      SCOPED_TRACE("opening the flat cache");
      const std::string flat = (base / "flat").string();
      fs::create_directories(flat);
      QelTest::WriteFile(flat + "/" + kKey, "an entry");
      QelTest::WriteFile(flat + "/.qelcopy-0123456789abcdef", "left by a killed store");
      QelTest::WriteFile(flat + "/.qelcopy-Ab12Cd", "left by a killed store");
      QelTest::WriteFile(flat + "/.qelcopy-notes.txt", "a user's");
      const RunningStoreFile running(flat + "/.qelcopy-3333333333333333");
      ASSERT_TRUE(running.Locked());
      const FlatFileCache cache{ioPath(flat)};
      EXPECT_EQ(
          CacheTest::RegularFilesIn(flat),
          (std::vector<std::string>{".qelcopy-3333333333333333", ".qelcopy-notes.txt", kKey}));
      EXPECT_EQ(QelTest::ReadFile(flat + "/" + kKey), "an entry");
    }
  }
}

// A key of the staging form would name what opening the flat cache removes: it is refused like
// a key that leaves the root.
TEST_F(CacheLeftoverTest, FlatCacheRefusesAKeyOfTheStagingForm) {
  const std::string root = At("flat");
  const FlatFileCache cache{ioPath(root)};
  QelTest::WriteFile(At("a.png"), "picture");
  EXPECT_FALSE(cache.PutRecord(".qelcopy-0123456789abcdef", ioPath(At("a.png")), kTime));
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(QelTest::ReadFile(At("a.png")), "picture");
  EXPECT_TRUE(cache.PutRecord(".qelcopy-0123456789abcde", ioPath(At("a.png")), kTime))
      << "a name merely beginning so is an ordinary key";
}

// What comes after a store that was killed in the middle of its copy.
struct Next {
  const char* name;
  bool flat;
  // Acts on the cache at `root` after the kill, with `source` a fresh file to store; `opened` is
  // the sharded cache there, opened before the store began.
  std::function<void(const FileCache& opened, const std::string& root, const std::string& source)>
      run;
};

std::vector<Next> Nexts() {
  return {{"an open of the sharded cache under its limit", false,
           [](const FileCache&, const std::string& root, const std::string&) {
             FileCache cache(ioPath(root), kNoLimit);
           }},
          {"a store into the key directory", false,
           [](const FileCache& opened, const std::string&, const std::string& source) {
             EXPECT_TRUE(opened.PutRecord(kKey, ioPath(source), kTime + 1));
           }},
          {"trimming over the limit", false,
           [](const FileCache&, const std::string& root, const std::string&) {
             QelTest::LogCapture log;
             FileCache cache(ioPath(root), 0);
             EXPECT_TRUE(log.Records().empty()) << "a leftover is never reported";
           }},
          {"an open of the flat cache", true,
           [](const FileCache&, const std::string& root, const std::string&) {
             const FlatFileCache cache{ioPath(root)};
           }}};
}

// A store killed with SIGKILL while it copies its file in leaves its staging file on every
// volume without anonymous files (and on the posix layer everywhere); the next open, store into
// the key directory or trimming removes it.
TEST_F(CacheLeftoverTest, AKilledStoresStagingFileGoesAtTheNextOpenStoreOrTrimming) {
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(place.name);
    const fs::path base = PlaceFor(place);
    if (base.empty()) {
      continue;
    }
    for (const Next& next : Nexts()) {
      SCOPED_TRACE(next.name);
      const std::string root = (base / (next.flat ? "flat" : "sharded")).string();
      fs::remove_all(root);
      const std::string entryDir =
          next.flat ? root : CacheTest::ShardedLayout::EntryDirectory(root, kKey);
      const FileCache sharded(ioPath(next.flat ? (base / "unused").string() : root), kNoLimit);
      const FlatFileCache flat{ioPath(next.flat ? root : (base / "unused").string())};
      if (!next.flat) {
        (void)sharded.GetCachedPath(kKey, true);  // where the staging file goes
      }
      const std::string source = OtherFileSystemSource("a.png", QelTest::Pattern(256 << 10, 1));
      ASSERT_FALSE(source.empty());
      std::string reason;
      ReadGate gate(source, &reason);
      if (!gate.Armed()) {
        GTEST_SKIP() << reason;
      }
      QelTest::BackgroundChild store([&] {
        const AbstractFileCache& cache = next.flat ? static_cast<const AbstractFileCache&>(flat)
                                                   : static_cast<const AbstractFileCache&>(sharded);
        return cache.PutRecord(kKey, ioPath(source), kTime) ? 0 : 1;
      });
      ASSERT_TRUE(gate.WaitForReader()) << "the store never read its source";
      const std::vector<std::string> staged = CacheTest::RegularFilesIn(entryDir);
      ASSERT_TRUE(store.Kill(SIGKILL));
      EXPECT_EQ(store.Join(), -1) << "killed";
      gate.Open();
      const bool anonymous = staged.empty();
      if (anonymous) {
        // The linux layer on a volume with anonymous files: nothing had a name to leave.
        EXPECT_TRUE(QelTest::kLinuxPlatform && !place.mounted);
      } else {
        ASSERT_EQ(staged.size(), 1u);
        EXPECT_TRUE(IsStagingForm(staged[0])) << staged[0];
        ASSERT_EQ(CacheTest::RegularFilesIn(entryDir), staged) << "the kill left it behind";
      }
      next.run(sharded, root, OtherFileSystemSource("b.png", "newer"));
      EXPECT_EQ(LeftoversBelow(root), std::vector<std::string>{});
    }
  }
}

// While a store is copying its file in, an open of either cache, trimming and another store into
// the same key directory all leave its staging file alone; the store then completes with its own
// content, and nothing of staging form stays.
TEST_F(CacheLeftoverTest, ARunningStoresStagingFileSurvivesOpensTrimmingAndStores) {
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(place.name);
    const fs::path base = PlaceFor(place);
    if (base.empty()) {
      continue;
    }
    for (const bool flat : {false, true}) {
      SCOPED_TRACE(flat ? "flat" : "sharded");
      const std::string root = (base / (flat ? "flat" : "sharded")).string();
      fs::remove_all(root);
      const std::string entryDir =
          flat ? root : CacheTest::ShardedLayout::EntryDirectory(root, kKey);
      if (flat) {
        const FlatFileCache made{ioPath(root)};
      } else {
        const FileCache made(ioPath(root), kNoLimit);
        (void)made.GetCachedPath(kKey, true);
      }
      const std::string content = QelTest::Pattern(256 << 10, 2);
      const std::string source = OtherFileSystemSource("a.png", content);
      ASSERT_FALSE(source.empty());
      std::string reason;
      ReadGate gate(source, &reason);
      if (!gate.Armed()) {
        GTEST_SKIP() << reason;
      }
      QelTest::BackgroundChild store([&] {
        const bool stored =
            flat ? FlatFileCache(ioPath(root)).PutRecord(kKey, ioPath(source), kTime)
                 : FileCache(ioPath(root), kNoLimit).PutRecord(kKey, ioPath(source), kTime);
        return stored ? 0 : 1;
      });
      ASSERT_TRUE(gate.WaitForReader()) << "the store never read its source";
      const std::vector<std::string> staged = CacheTest::RegularFilesIn(entryDir);
      ASSERT_TRUE(QelTest::kLinuxPlatform && !place.mounted ? staged.empty() : staged.size() == 1u);
      {
        // Everything that removes leftovers, and a store of the same key that finishes first.
        QelTest::WriteFile(base / "b.png", "stored meanwhile");
        const std::string sameVolume = (base / "b.png").string();
        if (flat) {
          const FlatFileCache opened{ioPath(root)};
          EXPECT_TRUE(opened.PutRecord(kKey, ioPath(sameVolume), kTime + 1));
        } else {
          const FileCache opened(ioPath(root), kNoLimit);
          const FileCache trimmed(ioPath(root), 0);
          EXPECT_TRUE(opened.PutRecord(kKey, ioPath(sameVolume), kTime + 1));
        }
      }
      for (const std::string& name : staged) {
        EXPECT_TRUE(fs::exists(fs::path(entryDir) / name))
            << name << " was taken from a running store";
      }
      gate.Open();
      EXPECT_EQ(store.Join(), 0) << "the store failed";
      const std::string stored =
          flat ? root + "/" + kKey : CacheTest::ShardedLayout::StoredPath(root, kKey, "a.png");
      EXPECT_EQ(QelTest::ReadFile(stored), content);
      EXPECT_EQ(CacheTest::TimesOf(stored).modification, kTime);
      EXPECT_EQ(LeftoversBelow(root), std::vector<std::string>{});
    }
  }
}

// A leftover cleaner (here the open of the cache) that opened a leftover, and finds at its name,
// by the time it holds the lock, the staging file of a running store (the leftover removed and
// the store's file put back at that name meanwhile), leaves that file alone: the store then
// publishes its own content.
TEST_F(CacheLeftoverTest, ARunningStoresFileAtALeftoversNameWhenTheCleanerLocksStays) {
  int raced = 0;
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(place.name);
    const fs::path base = PlaceFor(place);
    if (base.empty()) {
      continue;
    }
    for (const bool flat : {false, true}) {
      SCOPED_TRACE(flat ? "flat" : "sharded");
      const std::string root = (base / (flat ? "flat" : "sharded")).string();
      fs::remove_all(root);
      const std::string entryDir =
          flat ? root : CacheTest::ShardedLayout::EntryDirectory(root, kKey);
      if (flat) {
        const FlatFileCache made{ioPath(root)};
      } else {
        const FileCache made(ioPath(root), kNoLimit);
        (void)made.GetCachedPath(kKey, true);
      }
      const std::string content = QelTest::Pattern(256 << 10, 3);
      const std::string source = OtherFileSystemSource("a.png", content);
      ASSERT_FALSE(source.empty());
      std::string reason;
      ReadGate gate(source, &reason);
      if (!gate.Armed()) {
        GTEST_SKIP() << reason;
      }
      QelTest::BackgroundChild store([&] {
        const bool stored =
            flat ? FlatFileCache(ioPath(root)).PutRecord(kKey, ioPath(source), kTime)
                 : FileCache(ioPath(root), kNoLimit).PutRecord(kKey, ioPath(source), kTime);
        return stored ? 0 : 1;
      });
      ASSERT_TRUE(gate.WaitForReader()) << "the store never read its source";
      const std::vector<std::string> staged = CacheTest::RegularFilesIn(entryDir);
      if (staged.empty()) {
        // An anonymous staging file (the linux layer here): no name for a cleaner to meet.
        EXPECT_TRUE(QelTest::kLinuxPlatform && !place.mounted);
        gate.Open();
        EXPECT_EQ(store.Join(), 0);
        continue;
      }
      ASSERT_EQ(staged.size(), 1u);
      const std::string name = entryDir + "/" + staged[0];
      const std::string aside = entryDir + "/held-aside";
      // The store's file out of the way, and a leftover of a killed store at its name.
      ASSERT_EQ(::rename(name.c_str(), aside.c_str()), 0);
      QelTest::WriteFile(name, "left by a killed store");
      bool swapped = false;
      BeforeNextStagingFlock() = [&](const std::string&) {
        swapped = ::unlink(name.c_str()) == 0 && ::rename(aside.c_str(), name.c_str()) == 0;
      };
      if (flat) {
        const FlatFileCache opened{ioPath(root)};
      } else {
        const FileCache opened(ioPath(root), kNoLimit);
      }
      BeforeNextStagingFlock() = nullptr;
      EXPECT_TRUE(swapped) << "the cleaner never locked the leftover";
      raced += swapped ? 1 : 0;
      EXPECT_TRUE(fs::exists(name)) << "the running store's file was removed";
      gate.Open();
      EXPECT_EQ(store.Join(), 0) << "the store failed";
      const std::string stored =
          flat ? root + "/" + kKey : CacheTest::ShardedLayout::StoredPath(root, kKey, "a.png");
      EXPECT_EQ(QelTest::ReadFile(stored), content);
      EXPECT_EQ(LeftoversBelow(root), std::vector<std::string>{});
    }
  }
  if (raced == 0) {
    GTEST_SKIP() << "no place here gives staging files a name (and no volume could be mounted)";
  }
}

// A store whose staging file's name is removed (by a cleaner) just before it takes the staging
// lock sees that the name no longer leads to its file: it makes a new name, and still publishes.
TEST_F(CacheLeftoverTest, AStoreWhoseStagingNameGoesBeforeItsLockMakesANewOne) {
  int raced = 0;
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(place.name);
    const fs::path base = PlaceFor(place);
    if (base.empty()) {
      continue;
    }
    for (const bool flat : {false, true}) {
      SCOPED_TRACE(flat ? "flat" : "sharded");
      const std::string root = (base / (flat ? "flat" : "sharded")).string();
      fs::remove_all(root);
      const std::string content = QelTest::Pattern(64 << 10, 4);
      const std::string source = OtherFileSystemSource("a.png", content);
      ASSERT_FALSE(source.empty());
      bool unlinked = false;
      BeforeNextStagingFlock() = [&](const std::string& path) {
        unlinked = ::unlink(path.c_str()) == 0;
      };
      const bool stored =
          flat ? FlatFileCache(ioPath(root)).PutRecord(kKey, ioPath(source), kTime)
               : FileCache(ioPath(root), kNoLimit).PutRecord(kKey, ioPath(source), kTime);
      BeforeNextStagingFlock() = nullptr;
      if (!unlinked) {
        // An anonymous staging file (the linux layer here): it has no name to lose.
        EXPECT_TRUE(QelTest::kLinuxPlatform && !place.mounted);
        EXPECT_TRUE(stored);
        continue;
      }
      ++raced;
      EXPECT_TRUE(stored) << "the store gave up";
      const std::string path =
          flat ? root + "/" + kKey : CacheTest::ShardedLayout::StoredPath(root, kKey, "a.png");
      EXPECT_EQ(QelTest::ReadFile(path), content);
      EXPECT_EQ(CacheTest::TimesOf(path).modification, kTime);
      EXPECT_EQ(LeftoversBelow(root), std::vector<std::string>{});
    }
  }
  if (raced == 0) {
    GTEST_SKIP() << "no place here gives staging files a name (and no volume could be mounted)";
  }
}

// Unlike the caches, the copier removes nothing of the staging form in a user's directory: such
// a file may be another program's, or one still being filled. A copy into the directory (and a
// tree copy into it) leaves it as it is, unlocked as it stands.
TEST_F(CacheLeftoverTest, TheCopierLeavesAStagingFormFileInAUsersDirectory) {
  const std::string target = At("user");
  fs::create_directories(target);
  const std::string planted = target + "/.qelcopy-0123456789abcdef";
  QelTest::WriteFile(planted, "not the copier's to remove");
  QelTest::WriteFile(At("a.txt"), "copied");
  EXPECT_TRUE(
      Nolvar::Core::CopyFiles({{ioPath(At("a.txt")), ioPath(target + "/a.txt")}}, nullptr, true));
  fs::create_directories(At("tree/sub"));
  QelTest::WriteFile(At("tree/sub/b.txt"), "copied too");
  EXPECT_TRUE(Nolvar::Core::CopyDir(ioPath(At("tree")), ioPath(target)));
  EXPECT_EQ(QelTest::ReadFile(planted), "not the copier's to remove");
  EXPECT_EQ(QelTest::ReadFile(target + "/a.txt"), "copied");
  EXPECT_EQ(QelTest::ReadFile(target + "/sub/b.txt"), "copied too");
}

}  // namespace
