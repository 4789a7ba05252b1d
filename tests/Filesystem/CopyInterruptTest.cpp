// The copy engine when its system calls are interrupted: every data and metadata call that a
// signal can interrupt (reads, writes, in-kernel copies and clones, truncation, syncing, status,
// ownership, mode, times, extended attributes) is made to fail with EINTR through the seam of
// InterruptInjection.h, and the copy must still succeed and be whole. Built over the configured
// platform layer; on the posix layer the calls that layer never makes are not expected.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "Filesystem/FileCache.h"
#include "Filesystem/FileCopy.h"
#include "Filesystem/InterruptInjection.h"
#include "Filesystem/posix-common/Directory.h"
#include "Support/ForkedChild.h"
#include "Support/PlatformFeatures.h"
#include "Support/ScratchMount.h"
#include "Support/SparseFile.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
namespace I = QelTest::Interrupt;
using Nolvar::ioPath;
using Nolvar::Core::FileCopy::Metadata;
using Nolvar::Core::FileCopy::Options;
using Nolvar::Core::FileCopy::StagedCopy;
using QelTest::Pattern;
using QelTest::ScratchMount;

std::string Attribute(const std::string& path, const char* name) {
  char value[64] = {};
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
}

struct CopyInterruptTest : QelTest::TempDirTest {};

// Where the copy goes, and so which calls move its data.
struct Place {
  const char* name;
  std::optional<ScratchMount::Kind> sourceKind;  // the source's file system; none: the test dir
  bool destinationBesideSource;                  // else the test directory
  bool clones;                                   // the file systems share extents (Linux)
};

TEST_F(CopyInterruptTest, EveryCallASignalInterruptsIsRepeatedAndTheCopyIsWhole) {
  const Place places[] = {
      {"within the test directory (in-kernel copy)", std::nullopt, true, false},
      {"from tmpfs (read and write)", ScratchMount::Kind::kTmpfs, false, false},
      {"within XFS (clone)", ScratchMount::Kind::kXfs, true, QelTest::kLinuxPlatform},
  };
  const bool root = ::geteuid() == 0;
  int injected[I::kCallCount] = {};
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    std::unique_ptr<ScratchMount> mount;
    fs::path sourceDir = root_ / "source";
    fs::create_directories(sourceDir);
    if (place.sourceKind) {
      std::string reason;
      mount = ScratchMount::Mount(*place.sourceKind, root_ / ScratchMount::Name(*place.sourceKind),
                                  std::uint64_t{320} << 20, &reason);
      if (!mount) {
        std::printf("skipped %s: %s\n", place.name, reason.c_str());
        continue;
      }
      sourceDir = mount->Path();
    }
    const fs::path targetDir = place.destinationBesideSource ? sourceDir : root_ / "target";
    fs::create_directories(targetDir);
    // A sparse source ending in a hole, with a mode that the new file does not get by itself,
    // an owner other than the copier (as root), an extended attribute and old times.
    const std::string source = (sourceDir / "sparse").string();
    constexpr off_t kSize = off_t{12} << 20;
    QelTest::WriteSparseFile(source, kSize,
                             {{0, Pattern(std::size_t{1} << 20, 1)},
                              {off_t{5} << 20, Pattern(std::size_t{4} << 20, 2)}});
    ASSERT_EQ(::chmod(source.c_str(), 0646), 0);
    if (root) {
      ASSERT_EQ(::chown(source.c_str(), QelTest::kNobody, QelTest::kNobody), 0);
    }
    const bool attributes = ::setxattr(source.c_str(), "user.note", "kept", 4, 0) == 0;
    const timespec old[2] = {{1000000, 5}, {2000000, 7}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), old, 0), 0);
    const std::string content = QelTest::ReadFile(source);
    const std::string destination = (targetDir / "copy").string();
    for (int call = 0; call < I::kCallCount; ++call) {
      const auto which = static_cast<I::Call>(call);
      SCOPED_TRACE(I::Name(which));
      QelTest::WriteFile(destination, "the old destination");  // replacing syncs first
      Options options;
      options.metadata = Metadata::Full;
      StagedCopy staged;
      I::Arm(I::kCopyFileRange, 0);  // counted from here
      I::Arm(I::kPread, 0);
      I::Arm(which, 2);
      const int staging = staged.Stage(source, targetDir.string(), options);
      const int publishing = staging == 0 ? staged.PublishReplacing(destination) : -1;
      I::Disarm();
      injected[call] += I::Injected(which);
      EXPECT_EQ(staging, 0) << "interrupted " << I::Injected(which) << " times";
      EXPECT_EQ(publishing, 0);
      if (staging != 0 || publishing != 0) {
        continue;
      }
      EXPECT_TRUE(QelTest::ReadFile(destination) == content);
      if (place.clones) {
        EXPECT_EQ(I::Calls(I::kCopyFileRange) + I::Calls(I::kPread), 0)
            << "the clone gave up and the data was copied";
      }
      struct stat status {};
      ASSERT_EQ(::stat(destination.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0646u);
      EXPECT_EQ(status.st_mtim.tv_sec, 2000000);
      EXPECT_EQ(status.st_mtim.tv_nsec, 7);
      if (root) {
        EXPECT_EQ(status.st_uid, QelTest::kNobody);
      }
      if (attributes && QelTest::kLinuxPlatform) {
        EXPECT_EQ(Attribute(destination, "user.note"), "kept");
      }
    }
  }
  // Each call the layer makes was interrupted somewhere, so the table tested what it names.
  std::vector<I::Call> expected = {I::kFtruncate, I::kFstat, I::kFchmod, I::kFutimens};
  if (root) {
    expected.push_back(I::kFchown);
  }
  if (QelTest::kLinuxPlatform) {
    expected.insert(expected.end(), {I::kPread, I::kPwrite, I::kCopyFileRange, I::kIoctl,
                                     I::kFdatasync, I::kFlistxattr, I::kFgetxattr, I::kFsetxattr});
  } else {
    expected.insert(expected.end(), {I::kPread, I::kPwrite, I::kFsync});
  }
  for (const I::Call call : expected) {
    EXPECT_GT(injected[call], 0) << I::Name(call) << " was never called by a copy";
  }
}

// A clone that fails part-way (a file system out of room for the shared extents' records, an
// I/O error, a refusal) is not the copy's failure: the rest of the file is copied, and the copy
// is whole. A failure of the first piece is a refusal only when it says so.
TEST_F(CopyInterruptTest, CloneThatFailsPartWayIsFinishedByCopying) {
  QEL_REQUIRE_LINUX_PLATFORM("the clone is a Linux facility");
  std::string reason;
  const auto xfs = ScratchMount::Mount(ScratchMount::Kind::kXfs, root_ / "xfs",
                                       std::uint64_t{320} << 20, &reason);
  if (!xfs) {
    GTEST_SKIP() << reason;
  }
  const fs::path dir = xfs->Path();
  const std::string source = (dir / "source").string();
  constexpr std::size_t kSize = (std::size_t{24} << 20) + 777;
  QelTest::WriteFile(source, Pattern(kSize, 7));
  const std::string content = QelTest::ReadFile(source);
  struct Case {
    const char* name;
    int error;
    int after;  // clone pieces that pass first
  };
  const Case cases[] = {{"no room, third piece", ENOSPC, 2},
                        {"I/O error, second piece", EIO, 1},
                        {"refused, last piece", EOPNOTSUPP, 6},
                        {"I/O error, first piece", EIO, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string destination = (dir / "copy").string();
    std::error_code ignored;
    fs::remove(destination, ignored);
    Nolvar::Core::FileCopy::CloneRefusals refusals;
    Options options;
    options.cloneRefusals = &refusals;
    StagedCopy staged;
    I::Arm(I::kCopyFileRange, 0);
    I::Arm(I::kPwrite, 0);  // a short rest (the last piece's 777 bytes) is written
    I::Arm(I::kIoctl, 1, c.error, c.after);
    const int staging = staged.Stage(source, dir.string(), options);
    I::Disarm();
    EXPECT_EQ(I::Injected(I::kIoctl), 1);
    ASSERT_EQ(staging, 0);
    EXPECT_GT(I::Calls(I::kCopyFileRange) + I::Calls(I::kPwrite), 0) << "the rest was not copied";
    ASSERT_EQ(staged.PublishNoReplace(destination), 0);
    EXPECT_TRUE(QelTest::ReadFile(destination) == content);
    struct stat status {};
    ASSERT_EQ(::stat(source.c_str(), &status), 0);
    EXPECT_FALSE(refusals.Refused(status.st_dev, status.st_dev))
        << "a failure that is no refusal was remembered as one";
  }
}

// A write that stores nothing and reports no error (as a faulty FUSE server may answer) fails
// the copy with EIO instead of being repeated forever; nothing is left and an existing
// destination keeps its content. Run in a child that an alarm ends, so a loop fails the case.
TEST_F(CopyInterruptTest, WriteThatStoresNothingFailsTheCopyInsteadOfHanging) {
  std::string reason;
  const auto tmpfs = ScratchMount::Mount(ScratchMount::Kind::kTmpfs, root_ / "tmpfs", 0, &reason);
  if (!tmpfs) {
    GTEST_SKIP() << reason;  // written copies need a source the in-kernel copy refuses
  }
  const std::string source = (tmpfs->Path() / "source").string();
  QelTest::WriteFile(source, Pattern(std::size_t{3} << 20, 9));
  fs::create_directory(root_ / "target");
  QelTest::WriteFile(root_ / "target/copy", "the old destination");
  const std::string target = (root_ / "target").string();
  const int status = QelTest::RunInChild([&] {
    ::alarm(20);
    StagedCopy staged;
    I::Arm(I::kPwrite, 1000000, 0, 1);  // the second write and every one after store nothing
    const int error = staged.Stage(source, target, Options());
    I::Disarm();
    if (I::Calls(I::kPwrite) < 2) {
      return 3;  // the copy was not written: the case tested nothing
    }
    return error == EIO ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "1: another answer than EIO; 3: no write was made; -1: it hung";
  EXPECT_EQ(QelTest::ReadFile(root_ / "target/copy"), "the old destination");
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(root_ / "target")) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"copy"});
}

// A file cloned in pieces (the last one shorter) is cloned to its last byte: every piece is
// within the source, so no piece is refused and no byte is copied. A refused last piece would
// go unnoticed otherwise, the rest being copied and the copy whole.
TEST_F(CopyInterruptTest, AFileClonedInPiecesIsClonedToItsLastByte) {
  QEL_REQUIRE_LINUX_PLATFORM("the clone is a Linux facility");
  std::string reason;
  const auto xfs = ScratchMount::Mount(ScratchMount::Kind::kXfs, root_ / "xfs",
                                       std::uint64_t{320} << 20, &reason);
  if (!xfs) {
    GTEST_SKIP() << reason;
  }
  const fs::path dir = xfs->Path();
  constexpr std::size_t kPiece = std::size_t{4} << 20;  // the engine's piece
  for (const std::size_t size : {kPiece + 1, 6 * kPiece + 777, 2 * kPiece, kPiece - 4096}) {
    SCOPED_TRACE(size);
    const std::string source = (dir / "source").string();
    const std::string destination = (dir / "copy").string();
    std::error_code ignored;
    fs::remove(destination, ignored);
    QelTest::WriteFile(source, Pattern(size, 11));
    Nolvar::Core::FileCopy::CloneRefusals refusals;
    Options options;
    options.cloneRefusals = &refusals;
    StagedCopy staged;
    I::Arm(I::kCopyFileRange, 0);  // counted from here
    I::Arm(I::kPread, 0);
    I::Arm(I::kPwrite, 0);
    I::Arm(I::kIoctl, 0);
    ASSERT_EQ(staged.Stage(source, dir.string(), options), 0);
    EXPECT_EQ(I::Calls(I::kCopyFileRange) + I::Calls(I::kPread) + I::Calls(I::kPwrite), 0)
        << "a piece was refused and the rest copied";
    EXPECT_GE(I::Calls(I::kIoctl), static_cast<int>((size + kPiece - 1) / kPiece));
    ASSERT_EQ(staged.PublishNoReplace(destination), 0);
    EXPECT_TRUE(QelTest::ReadFile(destination) == QelTest::ReadFile(source));
  }
}

// A directory's fsync that a signal interrupts is made again: the store of a file from another
// file system syncs the key directory before the source goes, and an interrupted sync would
// leave the source behind, the store reported done.
TEST_F(CopyInterruptTest, ADirectorySyncThatASignalInterruptsIsRepeated) {
  fs::create_directory(root_ / "dir");
  Nolvar::Core::Posix::Directory dir;
  ASSERT_EQ(Nolvar::Core::Posix::Directory::Open((root_ / "dir").string(), &dir), 0);
  I::Arm(I::kFsync, 2);
  const int synced = dir.Sync();
  I::Disarm();
  EXPECT_EQ(synced, 0);
  EXPECT_EQ(I::Injected(I::kFsync), 2);
  EXPECT_EQ(I::Calls(I::kFsync), 3);

  std::string reason;
  const auto tmpfs = ScratchMount::Mount(ScratchMount::Kind::kTmpfs, root_ / "tmpfs", 0, &reason);
  if (!tmpfs) {
    GTEST_SKIP() << reason;  // the store's move needs a source on another file system
  }
  const std::string source = (tmpfs->Path() / "a.png").string();
  QelTest::WriteFile(source, "content");
  const Nolvar::Core::FileCache cache(ioPath((root_ / "cache").string()), ~0ull);
  // The store's first fsync is interrupted: the key directory's where the layer syncs data
  // with fdatasync (Linux), the data's otherwise.
  I::Arm(I::kFsync, 1);
  const bool stored = cache.PutRecord("0123456789abcdef0123456789abcdef", ioPath(source), 1000);
  const int interrupted = I::Injected(I::kFsync);
  I::Disarm();
  EXPECT_TRUE(stored);
  EXPECT_EQ(interrupted, 1);
  EXPECT_FALSE(fs::exists(source)) << "the store ended before the source went";
  EXPECT_TRUE(cache.FindRecord("0123456789abcdef0123456789abcdef").readLock);
}

// A data sync that fails (an I/O error) before a rename over a taken name fails the replacing
// publication with that error, and the name keeps what it held: the rename would otherwise make
// data that may never reach the disk the only version.
TEST_F(CopyInterruptTest, AFailingSyncBeforeReplacingKeepsTheOldFile) {
  QelTest::WriteFile(root_ / "source", "new content");
  QelTest::WriteFile(root_ / "copy", "the old destination");
  StagedCopy staged;
  ASSERT_EQ(staged.Stage((root_ / "source").string(), root_.string(), Options()), 0);
  I::Arm(I::kFdatasync, 1, EIO);
  I::Arm(I::kFsync, 1, EIO);
  const int error = staged.PublishReplacing((root_ / "copy").string());
  const int failed = I::Injected(I::kFdatasync) + I::Injected(I::kFsync);
  I::Disarm();
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(QelTest::ReadFile(root_ / "copy"), "the old destination");
  EXPECT_TRUE(staged.IsStaged());
}

// Descriptors open in this process now.
int OpenDescriptorCount() {
  int count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count - 1;  // the listing's own
}

// A staging name whose lock a leftover cleaner took first (the staging lock refused once, as
// such a cleaner makes it) is left to that cleaner: the copy closes what it opened there, makes
// another name and succeeds. On a volume without anonymous files, where staging files have names.
TEST_F(CopyInterruptTest, AStagingNameACleanerLockedFirstIsLeftToItAndAnotherMade) {
  std::string reason;
  const auto exfat =
      ScratchMount::Mount(ScratchMount::Kind::kExfat, root_ / "exfat", 64 << 20, &reason);
  if (!exfat) {
    GTEST_SKIP() << reason;
  }
  const std::string source = At("source");
  QelTest::WriteFile(source, Pattern(100000, 3));
  const std::string target = exfat->Path().string();
  const int before = OpenDescriptorCount();
  {
    StagedCopy staged;
    Options options;
    options.lockStaged = true;
    I::Arm(I::kFlock, 1, EWOULDBLOCK);
    const int error = staged.Stage(source, target, options);
    I::Disarm();
    ASSERT_EQ(error, 0);
    EXPECT_EQ(I::Injected(I::kFlock), 1);
    EXPECT_GE(I::Calls(I::kFlock), 2) << "no second name was locked";
    ASSERT_EQ(staged.PublishNoReplace(target + "/copy"), 0);
  }
  EXPECT_EQ(OpenDescriptorCount(), before) << "a descriptor of the name given up stayed open";
  EXPECT_EQ(QelTest::ReadFile(target + "/copy"), Pattern(100000, 3));
  std::set<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(target)) {
    left.insert(entry.path().filename().string());
  }
  ASSERT_EQ(left.size(), 2u) << "the copy and the name left to the cleaner";
  left.erase("copy");
  EXPECT_EQ(left.begin()->rfind(".qelcopy-", 0), 0u) << *left.begin();
}

}  // namespace
