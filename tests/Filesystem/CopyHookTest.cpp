// The copier's single-file copy (CopyHook.cpp) within a run: what a run keeps from one copy to
// the next (the destination's directory with its device, the volumes' facts) and what it costs
// per file, counted through the test's own definitions of the C library's status and clone calls
// (InterruptInjection.cpp, counting only, on this thread: the copies run on it here).
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Filesystem/CopyPlatform.h"
#include "Filesystem/InterruptInjection.h"
#include "Support/LinkSwapper.h"
#include "Support/PlatformFeatures.h"
#include "Support/ScratchMount.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
namespace CP = Nolvar::Core::CopyPlatform;
namespace I = QelTest::Interrupt;

// A hook that lets every copy go on and, at each copy's start, notes whether `watched` holds a
// hidden staging name (".qelcopy-..."): an anonymous staged file has none.
struct Watch {
  fs::path watched;
  int hiddenSeen = 0;
};

int WatchingHook(int kind, int stage, CP::CopyState* /*state*/, const char* /*source*/,
                 const char* /*destination*/, void* context) {
  auto* watch = static_cast<Watch*>(context);
  if (kind == CP::kCopyData && stage == CP::kStart && !watch->watched.empty()) {
    for (const auto& entry : fs::directory_iterator(watch->watched)) {
      if (entry.path().filename().string().rfind(".qelcopy-", 0) == 0) {
        ++watch->hiddenSeen;
      }
    }
  }
  return CP::kContinue;
}

using CopyHookTest = QelTest::TempDirTest;

// Files into one directory of a volume that cannot clone: the directory is opened and its status
// taken once, each file's source and new file have one status each, and the refused clone is
// tried for the first file only. Each copy tells the identity of the file it put in place.
TEST_F(CopyHookTest, ARunTakesOneStatusPerDescriptorAndProbesTheVolumeOnce) {
  const auto tmpfs =
      QelTest::MountOrReportSkip(QelTest::ScratchMount::Kind::kTmpfs, root_, 16 << 20, "tmpfs");
  if (!tmpfs) {
    GTEST_SKIP() << "no tmpfs volume";
  }
  const fs::path out = tmpfs->Path() / "out";
  fs::create_directory(out);
  constexpr int kFiles = 4;
  const auto content = [](int i) { return std::string(4096, static_cast<char>('a' + i)); };
  for (int i = 0; i < kFiles; ++i) {
    QelTest::WriteFile(tmpfs->Path() / ("s" + std::to_string(i)), content(i));
  }
  const CP::CopyRunHandle run = CP::StartCopyRun();
  ASSERT_NE(run, nullptr);
  Watch watch;
  I::Arm(I::kFstat, 0);
  I::Arm(I::kIoctl, 0);
  for (int i = 0; i < kFiles; ++i) {
    const std::string destination = (out / ("f" + std::to_string(i))).string();
    CP::FileStatus published;
    ASSERT_EQ(CP::CopyFileWithHook((tmpfs->Path() / ("s" + std::to_string(i))).string(),
                                   destination, &WatchingHook, &watch, run.get(), &published),
              0)
        << i;
    struct stat there {};
    ASSERT_EQ(::lstat(destination.c_str(), &there), 0);
    EXPECT_EQ(published.device, there.st_dev) << i;
    EXPECT_EQ(published.inode, there.st_ino) << i;
    EXPECT_EQ(QelTest::ReadFile(destination), content(i));
  }
  const int statuses = I::Calls(I::kFstat);
  const int clones = I::Calls(I::kIoctl);
  I::Disarm();
  EXPECT_EQ(statuses, 1 + 2 * kFiles) << "the directory once, then the source and the new file";
  // The linux layer tries a clone where the volumes may share extents; the posix layer has none.
  EXPECT_EQ(clones, QelTest::kLinuxPlatform ? 1 : 0) << "tmpfs refuses clones: tried once a run";
}

// What the replace check (CopyFileWithHook's `mayReplace`) is asked, and what it answered.
struct Asked {
  bool answer = true;
  int calls = 0;
  CP::FileStatus there;
};

bool RecordingCheck(const CP::FileStatus& there, void* context) {
  auto* asked = static_cast<Asked*>(context);
  ++asked->calls;
  asked->there = there;
  return asked->answer;
}

int GoOn(int /*kind*/, int /*stage*/, CP::CopyState* /*state*/, const char* /*source*/,
         const char* /*destination*/, void* /*context*/) {
  return CP::kContinue;
}

// A free name takes the copy without asking the check; a taken one is replaced as the check
// answers once shown what is there (none: replaced), and a lookup of it that fails replaces
// nothing, unless it found the name gone (then the copy is put in place). Whatever is refused
// keeps its old content, and no staging file stays.
TEST_F(CopyHookTest, ATakenNameIsReplacedOnlyAsTheCheckAnswers) {
  struct Case {
    const char* name;
    bool taken;       // something is at the destination before the copy
    bool check;       // a check is given
    bool answer;      // what it answers
    int lookupError;  // the failure injected into the check's lookup, or 0
    int result;       // 0, or the errno of the failed copy
    int calls;        // how often the check is asked
  };
  const Case cases[] = {
      {"free name, check not asked", false, true, false, 0, 0, 0},
      {"taken, no check: replaced", true, false, false, 0, 0, 0},
      {"taken, check answers yes", true, true, true, 0, 0, 1},
      {"taken, check answers no", true, true, false, 0, EEXIST, 1},
      {"lookup fails", true, true, true, EIO, EIO, 0},
      {"name gone at the lookup", true, true, false, ENOENT, 0, 0},
  };
  const std::string source = (root_ / "source").string();
  QelTest::WriteFile(source, std::string(5000, 's'));
  fs::create_directory(root_ / "out");
  const fs::path destination = root_ / "out" / "f";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(destination, ignored);
    struct stat old {};
    if (c.taken) {
      QelTest::WriteFile(destination, "old");
      ASSERT_EQ(::lstat(destination.c_str(), &old), 0);
    }
    Asked asked;
    asked.answer = c.answer;
    I::Arm(I::kFstatat, c.lookupError != 0 ? 1 : 0, c.lookupError);
    const int result = CP::CopyFileWithHook(source, destination.string(), &GoOn, &asked, nullptr,
                                            nullptr, c.check ? &RecordingCheck : nullptr);
    const int error = errno;
    const int injected = I::Injected(I::kFstatat);
    I::Disarm();
    EXPECT_EQ(result, c.result == 0 ? 0 : -1);
    if (c.result != 0) {
      EXPECT_EQ(error, c.result);
    }
    EXPECT_EQ(injected, c.lookupError != 0 ? 1 : 0);
    EXPECT_EQ(asked.calls, c.calls);
    if (c.calls != 0) {
      EXPECT_EQ(asked.there.inode, old.st_ino);
      EXPECT_EQ(asked.there.device, old.st_dev);
      EXPECT_TRUE(S_ISREG(asked.there.mode));
    }
    EXPECT_EQ(QelTest::ReadFile(destination), c.result == 0 ? std::string(5000, 's') : "old");
    EXPECT_EQ(QelTest::StagingFilesBelow(root_ / "out"), std::vector<std::string>{});
  }
}

// A failed copy leaves the published identity as it was.
TEST_F(CopyHookTest, AFailedCopyTellsNoIdentity) {
  fs::create_directory(root_ / "out");
  const CP::CopyRunHandle run = CP::StartCopyRun();
  CP::FileStatus published;
  published.device = 7;
  published.inode = 9;
  Watch watch;
  EXPECT_EQ(CP::CopyFileWithHook(At("missing"), At("out/f"), &WatchingHook, &watch, run.get(),
                                 &published),
            -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(published.device, 7u);
  EXPECT_EQ(published.inode, 9u);
  EXPECT_FALSE(fs::exists(root_ / "out" / "f"));
}

// The destination's status through the run: as lstat gives it, for names of the held directory
// and for those that are no single name.
TEST_F(CopyHookTest, DestinationStatusIsWhatLstatSays) {
  fs::create_directories(root_ / "out" / "sub");
  QelTest::WriteFile(root_ / "out" / "file", "x");
  fs::create_symlink("nowhere", root_ / "out" / "link");
  const CP::CopyRunHandle run = CP::StartCopyRun();
  const std::string cases[] = {At("out/file"), At("out/link"), At("out/missing"),
                               At("out/sub"),  At("out/sub/"), At("out/."),
                               At("none/x"),   At("out/file"), At("out/file/x")};
  for (const std::string& destination : cases) {
    SCOPED_TRACE(destination);
    CP::FileStatus status;
    const int error = CP::DestinationStatus(run.get(), destination, &status);
    struct stat expected {};
    const int lstatError = ::lstat(destination.c_str(), &expected) == 0 ? 0 : errno;
    EXPECT_EQ(error, lstatError);
    if (error == 0 && lstatError == 0) {
      EXPECT_EQ(status.inode, expected.st_ino);
      EXPECT_EQ(status.mode, expected.st_mode);
    }
  }
}

// What one volume of a run lacks is not taken for another's: after an exFAT destination (no
// anonymous files, no hard links), a destination on tmpfs is staged anonymously again.
TEST_F(CopyHookTest, OneVolumesLacksStayWithIt) {
  QEL_REQUIRE_LINUX_PLATFORM("the posix layer stages every file under a hidden name");
  const auto exfat =
      QelTest::MountOrReportSkip(QelTest::ScratchMount::Kind::kExfat, root_, 64 << 20, "exfat");
  if (!exfat) {
    GTEST_SKIP() << "no exFAT volume";
  }
  const auto tmpfs = QelTest::MountOrReportSkip(QelTest::ScratchMount::Kind::kTmpfs, root_ / "t",
                                                16 << 20, "tmpfs");
  if (!tmpfs) {
    GTEST_SKIP() << "no tmpfs volume";
  }
  QelTest::WriteFile(root_ / "source", "payload");
  const CP::CopyRunHandle run = CP::StartCopyRun();
  Watch onExfat{exfat->Path()};
  ASSERT_EQ(CP::CopyFileWithHook(At("source"), (exfat->Path() / "a").string(), &WatchingHook,
                                 &onExfat, run.get()),
            0);
  EXPECT_GT(onExfat.hiddenSeen, 0) << "exFAT has no anonymous files: a hidden name is staged";
  Watch onTmpfs{tmpfs->Path()};
  ASSERT_EQ(CP::CopyFileWithHook(At("source"), (tmpfs->Path() / "b").string(), &WatchingHook,
                                 &onTmpfs, run.get()),
            0);
  EXPECT_EQ(onTmpfs.hiddenSeen, 0) << "tmpfs was staged as if it lacked what exFAT lacks";
  EXPECT_EQ(QelTest::ReadFile(tmpfs->Path() / "b"), "payload");
}

}  // namespace
