// The copy engine on real files: a staged file is invisible until published and never left
// behind on failure, publishing never writes through a link, what a killed process leaves, the
// metadata of each mode, and the memory of refused clones. Built twice: over the configured
// platform layer, and over the portable POSIX copy layer (hidden names, no clone, no extended
// attributes), where the tests that need a Linux facility skip with their reason.
#include "Filesystem/FileCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Support/ForkedChild.h"
#include "Support/PlatformFeatures.h"
#include "Support/ScratchMount.h"
#include "Support/SparseFile.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using Nolvar::Core::FileCopy::CloneRefusals;
using Nolvar::Core::FileCopy::Metadata;
using Nolvar::Core::FileCopy::Observer;
using Nolvar::Core::FileCopy::Options;
using Nolvar::Core::FileCopy::StagedCopy;
using QelTest::Pattern;

std::set<std::string> Entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

bool IsHiddenName(const std::string& name) { return name.rfind(".qelcopy-", 0) == 0; }

// Lists the target directory at the first progress report, and stops the copy there when told.
class ListingObserver final : public Observer {
 public:
  ListingObserver(fs::path directory, bool stop) : directory_(std::move(directory)), stop_(stop) {}
  bool DataStarted() noexcept override { return true; }
  bool DataProgress(std::int64_t /*done*/) noexcept override {
    if (!listed_) {
      listed_ = true;
      seen_ = Entries(directory_);
    }
    return !stop_;
  }
  void DataFailed() noexcept override {}
  bool DataFinished() noexcept override { return true; }
  bool AttributeCopied() noexcept override { return true; }

  std::set<std::string> seen_;
  bool listed_ = false;

 private:
  const fs::path directory_;
  const bool stop_;
};

struct FileCopyTest : QelTest::TempDirTest {
  void SetUp() override {
    QelTest::TempDirTest::SetUp();
    fs::create_directory(root_ / "in");
    fs::create_directory(root_ / "out");
    QelTest::WriteFile(root_ / "in/source", std::string(300000, 's'));
  }
  std::string Source() const { return At("in/source"); }
  std::string Out() const { return At("out"); }
};

TEST_F(FileCopyTest, StagedFileIsInvisibleUntilPublished) {
  ListingObserver observer(root_ / "out", false);
  Options options;
  options.observer = &observer;
  StagedCopy staged;
  ASSERT_EQ(staged.Stage(Source(), Out(), options), 0);
  ASSERT_TRUE(observer.listed_);
  if (QelTest::kLinuxPlatform) {
    EXPECT_TRUE(observer.seen_.empty()) << "an anonymous file has no name";
  } else {
    ASSERT_EQ(observer.seen_.size(), 1u);
    EXPECT_TRUE(IsHiddenName(*observer.seen_.begin())) << *observer.seen_.begin();
  }
  EXPECT_TRUE(staged.IsStaged());
  EXPECT_EQ(staged.PublishNoReplace(At("out/copy")), 0);
  EXPECT_FALSE(staged.IsStaged());
  EXPECT_EQ(Entries(root_ / "out"), (std::set<std::string>{"copy"}));
  EXPECT_EQ(QelTest::ReadFile(At("out/copy")), std::string(300000, 's'));
}

TEST_F(FileCopyTest, FailedOrAbandonedStagesLeaveNothing) {
  ASSERT_EQ(::mkfifo(At("in/fifo").c_str(), 0644), 0);
  fs::create_directory(root_ / "in/dir");
  struct Case {
    const char* name;
    std::string source;
    bool stop;
    bool publish;
    int expected;
  };
  const Case cases[] = {
      {"stopped by the observer", Source(), true, false, ECANCELED},
      {"a FIFO, never waited on", At("in/fifo"), false, false, EINVAL},
      {"a directory", At("in/dir"), false, false, EISDIR},
      {"a missing source", At("in/missing"), false, false, ENOENT},
      {"staged but never published", Source(), false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ListingObserver observer(root_ / "out", c.stop);
      Options options;
      options.observer = &observer;
      StagedCopy staged;
      EXPECT_EQ(staged.Stage(c.source, Out(), options), c.expected);
      EXPECT_EQ(staged.IsStaged(), c.expected == 0);
    }
    EXPECT_TRUE(Entries(root_ / "out").empty());
  }
}

// A stage into a directory that is missing or not open fails with that error and stages
// nothing; a second Stage of a staged copy, by any of its forms, is refused with EBUSY and the
// first copy stays staged and publishable.
TEST_F(FileCopyTest, StagesOutOfTurnOrIntoNoDirectoryAreRefused) {
  using Nolvar::Core::Posix::Directory;
  Directory in;
  Directory out;
  ASSERT_EQ(Directory::Open(At("in"), &in), 0);
  ASSERT_EQ(Directory::Open(Out(), &out), 0);
  const Directory closed;
  {
    StagedCopy staged;
    EXPECT_EQ(staged.Stage(Source(), At("missing"), Options()), ENOENT);
    EXPECT_EQ(staged.Stage(Source(), closed, Options()), EBADF);
    EXPECT_EQ(staged.Stage(in, "source", closed, Options()), EBADF);
    EXPECT_EQ(staged.StageUsing(Source(), closed, Options()), EBADF);
    EXPECT_FALSE(staged.IsStaged());
  }
  QelTest::WriteFile(At("in/other"), "other");
  StagedCopy staged;
  ASSERT_EQ(staged.Stage(Source(), out, Options()), 0);
  EXPECT_EQ(staged.Stage(At("in/other"), Out(), Options()), EBUSY);
  EXPECT_EQ(staged.Stage(At("in/other"), out, Options()), EBUSY);
  EXPECT_EQ(staged.Stage(in, "other", out, Options()), EBUSY);
  EXPECT_EQ(staged.StageUsing(At("in/other"), out, Options()), EBUSY);
  EXPECT_TRUE(staged.IsStaged());
  EXPECT_EQ(staged.PublishNoReplace("copy"), 0);
  EXPECT_EQ(QelTest::ReadFile(At("out/copy")), std::string(300000, 's'));
  EXPECT_EQ(Entries(root_ / "out"), (std::set<std::string>{"copy"}));
}

// A destination given relative to the working directory, in a directory whose name is one
// character long, names the directory staged in: its parent is that directory, not the root.
TEST_F(FileCopyTest, RelativeDestinationInAOneLetterDirectoryIsPublished) {
  fs::create_directory(root_ / "o");
  const fs::path root = root_;
  const int status = QelTest::RunInChild([&] {
    if (::chdir(root.c_str()) != 0) {
      return 1;
    }
    StagedCopy staged;
    if (staged.Stage(Source(), "o", Options()) != 0) {
      return 2;
    }
    return staged.PublishNoReplace("o/copy") == 0 ? 0 : 3;
  });
  EXPECT_EQ(status, 0) << "2: not staged; 3: not published";
  EXPECT_EQ(QelTest::ReadFile(root_ / "o/copy"), std::string(300000, 's'));
}

// Extended attributes whose list and values outgrow the first buffer read are copied whole
// with full metadata: a list of 25 names (over 400 bytes) and a value of 1200 bytes.
TEST_F(FileCopyTest, ExtendedAttributesLargerThanTheFirstReadAreCopiedWhole) {
  QEL_REQUIRE_LINUX_PLATFORM("the posix layer copies no extended attributes");
  const std::string value(1200, 'v');
  if (::setxattr(Source().c_str(), "user.big", value.data(), value.size(), 0) != 0) {
    GTEST_SKIP() << "no user extended attributes here";
  }
  for (int i = 0; i < 24; ++i) {
    const std::string name = "user.attribute-" + std::to_string(i);
    ASSERT_EQ(::setxattr(Source().c_str(), name.c_str(), "x", 1, 0), 0) << name;
  }
  Options options;
  options.metadata = Metadata::Full;
  StagedCopy staged;
  ASSERT_EQ(staged.Stage(Source(), Out(), options), 0);
  ASSERT_EQ(staged.PublishNoReplace("copy"), 0);
  const std::string copy = At("out/copy");
  std::string got(4096, '\0');
  const ssize_t n = ::getxattr(copy.c_str(), "user.big", got.data(), got.size());
  ASSERT_GE(n, 0) << "the large value was not copied";
  EXPECT_TRUE(got.substr(0, static_cast<std::size_t>(n)) == value);
  char one = 0;
  EXPECT_EQ(::getxattr(copy.c_str(), "user.attribute-23", &one, 1), 1);
}

TEST_F(FileCopyTest, PublishNoReplaceKeepsTheFileStagedWhileTheNameIsTaken) {
  QelTest::WriteFile(At("out/name"), "somebody else's");
  StagedCopy staged;
  ASSERT_EQ(staged.Stage(Source(), Out(), Options()), 0);
  EXPECT_EQ(staged.PublishNoReplace(At("out/name")), EEXIST);
  EXPECT_TRUE(staged.IsStaged());
  EXPECT_EQ(QelTest::ReadFile(At("out/name")), "somebody else's");
  fs::remove(At("out/name"));
  StagedCopy moved(std::move(staged));  // the staged file goes with the object
  EXPECT_FALSE(staged.IsStaged());      // NOLINT(bugprone-use-after-move): moved-from state
  EXPECT_EQ(moved.PublishNoReplace(At("out/name")), 0);
  EXPECT_EQ(QelTest::ReadFile(At("out/name")), std::string(300000, 's'));
  EXPECT_EQ(Entries(root_ / "out"), (std::set<std::string>{"name"}));
  EXPECT_EQ(moved.PublishNoReplace(At("out/again")), EBADF);
}

TEST_F(FileCopyTest, PublishReplacingReplacesLinksNeverWritingThroughThem) {
  QelTest::WriteFile(At("victim"), "outside");
  fs::create_symlink("../victim", At("out/symbolic"));
  fs::create_hard_link(At("victim"), At("out/hard"));
  fs::create_symlink("../nowhere", At("out/dangling"));
  for (const char* name : {"symbolic", "hard", "dangling"}) {
    SCOPED_TRACE(name);
    StagedCopy staged;
    ASSERT_EQ(staged.Stage(Source(), Out(), Options()), 0);
    EXPECT_EQ(staged.PublishReplacing(At(std::string("out/") + name)), 0);
    EXPECT_FALSE(fs::is_symlink(At(std::string("out/") + name)));
    EXPECT_EQ(QelTest::ReadFile(At(std::string("out/") + name)), std::string(300000, 's'));
  }
  EXPECT_EQ(QelTest::ReadFile(At("victim")), "outside");
  EXPECT_FALSE(fs::exists(At("nowhere")));
  EXPECT_EQ(Entries(root_ / "out"), (std::set<std::string>{"dangling", "hard", "symbolic"}));
}

TEST_F(FileCopyTest, KilledProcessLeavesAHiddenFileOnlyWhereThereAreNoAnonymousFiles) {
  // The child stages a copy and dies without running any destructor.
  const int status = QelTest::RunInChild([&] {
    StagedCopy staged;
    if (staged.Stage(Source(), Out(), Options()) != 0) {
      return 1;
    }
    ::_exit(0);
  });
  ASSERT_EQ(status, 0);
  const std::set<std::string> left = Entries(root_ / "out");
  if (QelTest::kLinuxPlatform) {
    EXPECT_TRUE(left.empty()) << "an anonymous file goes with its process";
  } else {
    ASSERT_EQ(left.size(), 1u) << "the hidden-name fallback leaves its file after a crash";
    EXPECT_TRUE(IsHiddenName(*left.begin())) << *left.begin();
  }
}

TEST_F(FileCopyTest, MetadataOfEachModeAndTheStamp) {
  const std::string source = Source();
  ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
  const timespec old[2] = {{1000000, 5}, {2000000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), old, 0), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(source.c_str(), QelTest::kNobody, QelTest::kNobody), 0);
  }
  struct Case {
    const char* name;
    Metadata metadata;
    bool stamp;
  };
  const Case cases[] = {{"data and mode", Metadata::DataAndMode, false},
                        {"full", Metadata::Full, false},
                        {"data and mode, stamped", Metadata::DataAndMode, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.metadata = c.metadata;
    options.durable = true;
    if (c.stamp) {
      options.stampTime = 1234567890;
    }
    StagedCopy staged;
    ASSERT_EQ(staged.Stage(source, Out(), options), 0);
    ASSERT_EQ(staged.PublishReplacing(At("out/copy")), 0);
    struct stat status {};
    ASSERT_EQ(::stat(At("out/copy").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    if (c.stamp) {
      EXPECT_EQ(status.st_mtim.tv_sec, 1234567890);
      EXPECT_EQ(status.st_atim.tv_sec, 1234567890);
    } else if (c.metadata == Metadata::Full) {
      EXPECT_EQ(status.st_mtim.tv_sec, 2000000);
      EXPECT_EQ(status.st_mtim.tv_nsec, 7);
    } else {
      EXPECT_NE(status.st_mtim.tv_sec, 2000000) << "data and mode keep no times";
    }
    if (root) {
      EXPECT_EQ(status.st_uid, c.metadata == Metadata::Full ? QelTest::kNobody : 0u);
    }
  }
}

TEST_F(FileCopyTest, RefusedCloneIsRememberedForThePairOfFileSystems) {
  QEL_REQUIRE_LINUX_PLATFORM("the clone (FICLONE) is a Linux facility");
  struct stat in {};
  ASSERT_EQ(::stat(Source().c_str(), &in), 0);
  CloneRefusals refusals;
  Options options;
  options.cloneRefusals = &refusals;
  std::string reason;
  const auto xfs = QelTest::ScratchMount::Mount(QelTest::ScratchMount::Kind::kXfs, root_ / "xfs",
                                                std::uint64_t{320} << 20, &reason);
  if (!xfs) {
    GTEST_SKIP() << reason;
  }
  // Between the test directory and XFS nothing can be shared: remembered.
  StagedCopy across;
  ASSERT_EQ(across.Stage(Source(), xfs->Path().string(), options), 0);
  struct stat xfsStatus {};
  ASSERT_EQ(::stat(xfs->Path().c_str(), &xfsStatus), 0);
  EXPECT_TRUE(refusals.Refused(in.st_dev, xfsStatus.st_dev));
  // Within one XFS (reflinks are on by default) the clone works: nothing is remembered.
  QelTest::WriteFile(xfs->Path() / "source", std::string(300000, 'x'));
  StagedCopy within;
  ASSERT_EQ(within.Stage((xfs->Path() / "source").string(), xfs->Path().string(), options), 0);
  ASSERT_EQ(within.PublishNoReplace((xfs->Path() / "copy").string()), 0);
  EXPECT_FALSE(refusals.Refused(xfsStatus.st_dev, xfsStatus.st_dev));
  EXPECT_EQ(QelTest::ReadFile(xfs->Path() / "copy"), std::string(300000, 'x'));
}

// Records every progress value, truncates the source at the `shrinkAt`-th report when told, and
// stops at the `stopAt`-th when told.
class ProgressRecorder final : public Observer {
 public:
  bool DataStarted() noexcept override { return true; }
  bool DataProgress(std::int64_t done) noexcept override {
    values_.push_back(done);
    if (shrinkAt_ == values_.size()) {
      shrunk_ = ::truncate(shrinkPath_.c_str(), shrinkTo_) == 0;
    }
    return stopAt_ != values_.size();
  }
  void DataFailed() noexcept override { ++failures_; }
  bool DataFinished() noexcept override {
    finished_ = true;
    return true;
  }
  bool AttributeCopied() noexcept override { return true; }

  std::vector<std::int64_t> values_;
  std::size_t stopAt_ = 0;  // 0: never
  std::size_t shrinkAt_ = 0;
  std::string shrinkPath_;
  off_t shrinkTo_ = 0;
  bool shrunk_ = false;
  int failures_ = 0;
  bool finished_ = false;
};

// Every step is at most 4 MiB, the values rise, and the last one is `size`.
void ExpectStepsUpTo(const std::vector<std::int64_t>& values, std::int64_t size) {
  constexpr std::int64_t kLargestStep = std::int64_t{4} << 20;
  ASSERT_FALSE(values.empty());
  std::int64_t before = 0;
  for (const std::int64_t value : values) {
    EXPECT_GT(value, before);
    EXPECT_LE(value - before, kLargestStep) << "a step from " << before << " to " << value;
    before = value;
  }
  EXPECT_EQ(values.back(), size) << "the last progress value is the size";
}

std::uint64_t FreeBytes(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// A clone (XFS and btrfs share extents between files) is made and reported in pieces of at most
// 4 MiB, and a stop between two pieces ends it there, leaving nothing.
TEST_F(FileCopyTest, CloneIsReportedInPiecesAndStopsBetweenThem) {
  QEL_REQUIRE_LINUX_PLATFORM("the clone is a Linux facility");
  for (const auto kind : {QelTest::ScratchMount::Kind::kXfs, QelTest::ScratchMount::Kind::kBtrfs}) {
    const char* name = QelTest::ScratchMount::Name(kind);
    SCOPED_TRACE(name);
    const auto mount =
        QelTest::MountOrReportSkip(kind, root_ / name, std::uint64_t{400} << 20, name);
    if (!mount) {
      continue;
    }
    const fs::path dir = mount->Path();
    constexpr off_t kSize = (off_t{64} << 20) + 12345;  // the last piece ends unaligned
    const std::string content = Pattern(static_cast<std::size_t>(kSize), 3);
    QelTest::WriteFile(dir / "source", content);
    ::sync();
    const std::uint64_t freeBefore = FreeBytes(dir);
    {
      ProgressRecorder recorder;
      Options options;
      options.observer = &recorder;
      StagedCopy staged;
      ASSERT_EQ(staged.Stage((dir / "source").string(), dir.string(), options), 0);
      ASSERT_EQ(staged.PublishNoReplace((dir / "copy").string()), 0);
      ExpectStepsUpTo(recorder.values_, kSize);
      EXPECT_GE(recorder.values_.size(), 17u);
      EXPECT_TRUE(recorder.finished_);
    }
    ::sync();
    const std::uint64_t freeAfter = FreeBytes(dir);
    EXPECT_LT(freeBefore - std::min(freeBefore, freeAfter), std::uint64_t{8} << 20)
        << "the copy took its own space: it was not cloned";
    EXPECT_TRUE(QelTest::ReadFile(dir / "copy") == content);
    // A stop at the third piece: ECANCELED, only the first pieces were reported, nothing stays.
    ProgressRecorder stopping;
    stopping.stopAt_ = 3;
    Options options;
    options.observer = &stopping;
    StagedCopy staged;
    EXPECT_EQ(staged.Stage((dir / "source").string(), dir.string(), options), ECANCELED);
    EXPECT_EQ(stopping.values_.size(), 3u);
    EXPECT_FALSE(stopping.finished_);
    EXPECT_FALSE(staged.IsStaged());
    std::set<std::string> left = Entries(dir);
    left.erase("lost+found");
    EXPECT_EQ(left, (std::set<std::string>{"copy", "source"}));
  }
}

// The places a sparse copy is made: within the test directory (in-kernel copy of the data
// segments), within tmpfs, and where a clone shares the extents (XFS, btrfs).
struct SparsePlace {
  const char* name;
  std::optional<QelTest::ScratchMount::Kind> kind;  // the target's; none: the test directory
  bool fromTestDirectory;                           // else the source is beside the target
};
const SparsePlace kSparsePlaces[] = {
    {"test directory", std::nullopt, false},
    {"tmpfs", QelTest::ScratchMount::Kind::kTmpfs, false},
    {"xfs", QelTest::ScratchMount::Kind::kXfs, false},
    {"btrfs", QelTest::ScratchMount::Kind::kBtrfs, false},
    {"test directory into xfs (written)", QelTest::ScratchMount::Kind::kXfs, true}};

// Makes `root`/work, and for a place on a volume of its own mounts that volume (kept in
// `*mount`). Returns the directory the place's copies go to: `root`/work or the mount point;
// none, with a line saying why, where the volume cannot be made.
std::optional<fs::path> Prepare(const SparsePlace& place, const fs::path& root,
                                std::unique_ptr<QelTest::ScratchMount>* mount) {
  fs::create_directories(root / "work");
  if (!place.kind) {
    return root / "work";
  }
  *mount = QelTest::MountOrReportSkip(*place.kind, root / place.name, std::uint64_t{400} << 20,
                                      place.name);
  if (!*mount) {
    return std::nullopt;
  }
  return (*mount)->Path();
}

// A sparse source that ends in a hole: the progress ends at the size, the copy is as long as
// the source, equal to it, and allocates no more than it (plus a little).
TEST_F(FileCopyTest, SparseSourceEndingInAHoleIsCopiedWholeAndStaysSparse) {
  constexpr off_t kSize = off_t{40} << 20;
  for (const SparsePlace& place : kSparsePlaces) {
    SCOPED_TRACE(place.name);
    std::unique_ptr<QelTest::ScratchMount> mount;
    const std::optional<fs::path> placeDir = Prepare(place, root_, &mount);
    if (!placeDir) {
      continue;
    }
    const fs::path& dir = *placeDir;
    const fs::path sourceDir = place.fromTestDirectory ? root_ / "work" : dir;
    const std::string source = (sourceDir / "sparse").string();
    QelTest::WriteSparseFile(source, kSize,
                             {{off_t{1} << 20, Pattern(std::size_t{1} << 20, 1)},
                              {off_t{9} << 20, Pattern(std::size_t{2} << 20, 2)}});
    const std::int64_t sourceAllocated = QelTest::AllocatedBytes(source);
    if (sourceAllocated >= (std::int64_t{8} << 20)) {
      std::printf("skipped on %s: it keeps no holes\n", place.name);
      continue;
    }
    ProgressRecorder recorder;
    Options options;
    options.observer = &recorder;
    StagedCopy staged;
    ASSERT_EQ(staged.Stage(source, dir.string(), options), 0);
    ASSERT_EQ(staged.PublishNoReplace((dir / "copy").string()), 0);
    ExpectStepsUpTo(recorder.values_, kSize);
    EXPECT_EQ(fs::file_size(dir / "copy"), static_cast<std::uintmax_t>(kSize));
    EXPECT_TRUE(QelTest::ReadFile(dir / "copy") == QelTest::ReadFile(source));
    EXPECT_LE(QelTest::AllocatedBytes((dir / "copy").string()), sourceAllocated + (256 << 10))
        << "the source allocates " << sourceAllocated;
  }
}

// A sparse source that shrinks while it is copied (into its trailing hole, or into its data)
// fails with ENODATA, is told as a data failure, and leaves nothing; an existing destination
// keeps its content.
TEST_F(FileCopyTest, SparseSourceThatShrinksWhileCopiedFailsAndLeavesNothing) {
  constexpr off_t kSize = off_t{40} << 20;
  struct Shrink {
    const char* name;
    off_t to;
  };
  const Shrink shrinks[] = {{"into the trailing hole", off_t{30} << 20},
                            {"into the data", (off_t{10} << 20) + 100}};
  for (const SparsePlace& place : kSparsePlaces) {
    SCOPED_TRACE(place.name);
    std::unique_ptr<QelTest::ScratchMount> mount;
    const std::optional<fs::path> placeDir = Prepare(place, root_, &mount);
    if (!placeDir) {
      continue;
    }
    const fs::path& dir = *placeDir;
    for (const Shrink& shrink : shrinks) {
      SCOPED_TRACE(shrink.name);
      const fs::path sourceDir = place.fromTestDirectory ? root_ / "work" : dir;
      const std::string source = (sourceDir / "sparse").string();
      QelTest::WriteSparseFile(source, kSize,
                               {{off_t{1} << 20, Pattern(std::size_t{1} << 20, 1)},
                                {off_t{9} << 20, Pattern(std::size_t{2} << 20, 2)}});
      QelTest::WriteFile(dir / "dest", "the old destination");
      ProgressRecorder recorder;
      recorder.shrinkAt_ = 1;
      recorder.shrinkPath_ = source;
      recorder.shrinkTo_ = shrink.to;
      Options options;
      options.observer = &recorder;
      StagedCopy staged;
      EXPECT_EQ(staged.Stage(source, dir.string(), options), ENODATA);
      EXPECT_TRUE(recorder.shrunk_);
      EXPECT_EQ(recorder.failures_, 1);
      EXPECT_FALSE(recorder.finished_);
      EXPECT_FALSE(staged.IsStaged());
      EXPECT_EQ(staged.PublishReplacing((dir / "dest").string()), EBADF);
      const std::string kept = QelTest::ReadFile(dir / "dest");
      EXPECT_TRUE(kept == "the old destination")
          << "the destination holds " << kept.size() << " bytes";
      std::set<std::string> left = Entries(dir);
      left.erase("lost+found");
      if (place.fromTestDirectory) {
        left.insert("sparse");
      }
      EXPECT_EQ(left, (std::set<std::string>{"dest", "sparse"}));
    }
  }
}

}  // namespace

namespace {

using Nolvar::Core::FileCopy::VolumeFacts;
using Kind = QelTest::ScratchMount::Kind;

// Every staging or hidden name anywhere below `directory`.
std::vector<std::string> HiddenFilesBelow(const fs::path& directory) {
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
    if (IsHiddenName(entry.path().filename().string())) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// The engine on each kind of volume a user meets: a new name, a taken name, a replaced file,
// full metadata, with nothing staged left behind, and what the volume lacks learned once.
TEST_F(FileCopyTest, PublishesOnEveryKindOfVolume) {
  const QelTest::ScratchVolume cases[] = {{Kind::kExt4, 64 << 20},  {Kind::kXfs, 320 << 20},
                                          {Kind::kTmpfs, 0},        {Kind::kRamfs, 0},
                                          {Kind::kExfat, 64 << 20}, {Kind::kNtfs, 64 << 20},
                                          {Kind::kBtrfs, 128 << 20}};
  ASSERT_EQ(::chmod(Source().c_str(), 0640), 0);
  int mounted = 0;
  for (const QelTest::ScratchVolume& c : cases) {
    SCOPED_TRACE(QelTest::ScratchMount::Name(c.kind));
    const auto mount = QelTest::MountOrReportSkip(c, root_);
    if (!mount) {
      continue;
    }
    ++mounted;
    const fs::path dir = mount->Path() / "d";
    fs::create_directory(dir);
    VolumeFacts facts;
    for (Metadata metadata : {Metadata::DataAndMode, Metadata::Full}) {
      SCOPED_TRACE(metadata == Metadata::Full ? "full metadata" : "data and mode");
      Options options;
      options.metadata = metadata;
      options.volumeFacts = &facts;
      fs::remove_all(dir);
      fs::create_directory(dir);
      // A new name, given as a path and as a bare entry name.
      StagedCopy first;
      ASSERT_EQ(first.Stage(Source(), dir.string(), options), 0);
      ASSERT_EQ(first.PublishNoReplace((dir / "new").string()), 0);
      StagedCopy second;
      ASSERT_EQ(second.Stage(Source(), dir.string(), options), 0);
      ASSERT_EQ(second.PublishNoReplace("bare"), 0);
      EXPECT_EQ(QelTest::ReadFile(dir / "new"), std::string(300000, 's'));
      EXPECT_EQ(QelTest::ReadFile(dir / "bare"), std::string(300000, 's'));
      // A taken name stays as it is.
      QelTest::WriteFile(dir / "taken", "somebody else's");
      StagedCopy third;
      ASSERT_EQ(third.Stage(Source(), dir.string(), options), 0);
      EXPECT_EQ(third.PublishNoReplace("taken"), EEXIST);
      EXPECT_EQ(QelTest::ReadFile(dir / "taken"), "somebody else's");
      // ... and is replaced when asked.
      EXPECT_EQ(third.PublishReplacing("taken"), 0);
      EXPECT_EQ(QelTest::ReadFile(dir / "taken"), std::string(300000, 's'));
      EXPECT_EQ(Entries(dir), (std::set<std::string>{"bare", "new", "taken"}));
      // Never more open than the source, where the volume keeps modes at all.
      struct stat status {};
      ASSERT_EQ(::stat((dir / "new").c_str(), &status), 0);
      if (c.kind != Kind::kExfat && c.kind != Kind::kNtfs) {  // these give every file one mode
        EXPECT_EQ(status.st_mode & 0777, 0640u);
      }
    }
    EXPECT_TRUE(HiddenFilesBelow(mount->Path()).empty());
    struct stat place {};
    ASSERT_EQ(::stat(dir.c_str(), &place), 0);
    if (c.kind == Kind::kExfat) {
      EXPECT_TRUE(facts.PublishChecksThenRenames(place.st_dev)) << "learned";
    } else if (c.kind != Kind::kNtfs) {
      EXPECT_FALSE(facts.PublishChecksThenRenames(place.st_dev));
    }
  }
  if (mounted == 0) {
    GTEST_SKIP() << "no scratch volume could be mounted";
  }
}

// One run's facts keep each device apart: what one volume lacks is never taken for another,
// neither by the facts themselves nor by copies that go to a volume without hard links or a
// no-replace rename (exFAT) and then to one with both.
TEST_F(FileCopyTest, WhatOneVolumeLacksIsLearnedForThatDeviceAlone) {
  VolumeFacts table;
  table.Learn(1, VolumeFacts::kNoHardLinks);
  table.Learn(1, VolumeFacts::kNoNoReplaceRename);
  table.Learn(2, VolumeFacts::kNoAnonymousFiles);
  table.Remember(1, 2);
  EXPECT_TRUE(table.PublishChecksThenRenames(1));
  EXPECT_FALSE(table.PublishChecksThenRenames(2));
  EXPECT_FALSE(table.Lacks(1, VolumeFacts::kNoAnonymousFiles));
  EXPECT_TRUE(table.Lacks(2, VolumeFacts::kNoAnonymousFiles));
  EXPECT_FALSE(table.Lacks(2, VolumeFacts::kNoHardLinks));
  EXPECT_FALSE(table.Lacks(3, VolumeFacts::kNoAnonymousFiles));
  EXPECT_TRUE(table.Refused(1, 2));
  EXPECT_FALSE(table.Refused(2, 1));
  EXPECT_FALSE(table.Refused(1, 3));

  const auto exfat =
      QelTest::MountOrReportSkip(QelTest::ScratchVolume{Kind::kExfat, 64 << 20}, root_);
  if (!exfat) {
    GTEST_SKIP() << "no exFAT volume";
  }
  const auto deviceOf = [](const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_dev;
  };
  const std::string onExfat = exfat->Path().string();
  ASSERT_NE(deviceOf(onExfat), deviceOf(Out()));
  VolumeFacts facts;
  Options options;
  options.volumeFacts = &facts;
  for (const std::string& dir : {onExfat, Out(), onExfat, Out()}) {
    SCOPED_TRACE(dir);
    for (const char* name : {"first", "second"}) {
      StagedCopy staged;
      ASSERT_EQ(staged.Stage(Source(), dir, options), 0);
      const int published = staged.PublishNoReplace(name);
      EXPECT_TRUE(published == 0 || published == EEXIST) << published;  // the second round
    }
  }
  EXPECT_TRUE(facts.PublishChecksThenRenames(deviceOf(onExfat)));
  EXPECT_FALSE(facts.Lacks(deviceOf(Out()), VolumeFacts::kNoHardLinks));
  EXPECT_FALSE(facts.PublishChecksThenRenames(deviceOf(Out())));
  if (QelTest::kLinuxPlatform) {  // the posix layer has no rename that refuses to replace
    EXPECT_FALSE(facts.Lacks(deviceOf(Out()), VolumeFacts::kNoNoReplaceRename));
  }
  EXPECT_EQ(Entries(root_ / "out"), (std::set<std::string>{"first", "second"}));
}

// The staged file never takes descriptor 0, 1 or 2 (a process started with them closed would
// print into it), and is close-on-exec (a program started meanwhile must not hold it).
TEST_F(FileCopyTest, StagedDescriptorIsAboveTwoAndCloseOnExec) {
  const std::string out = Out();
  // Stages into `out`, checks every descriptor that leads there, publishes at `name`. 0 or the
  // reason it failed.
  const auto stageAndCheck = [&out, this](const std::string& name) {
    StagedCopy staged;
    if (staged.Stage(Source(), out, Options()) != 0) {
      return 1;
    }
    int found = 0;
    for (int fd = 0; fd < 64; ++fd) {
      char target[4096] = {};
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = ::readlink(self.c_str(), target, sizeof target - 1);
      if (n <= 0 || std::string(target, static_cast<std::size_t>(n)).rfind(out, 0) != 0) {
        continue;
      }
      ++found;
      if (fd <= 2) {
        return 2;  // a standard descriptor
      }
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0 || (flags & FD_CLOEXEC) == 0) {
        return 3;  // would survive an exec
      }
    }
    if (found < 2) {
      return 4;  // the test missed the staged file or its directory
    }
    return staged.PublishNoReplace(name) == 0 ? 0 : 5;
  };
  const int status = QelTest::RunInChild([&] {
    // First as a process normally starts (descriptors 0-2 open: the new ones come above them
    // by themselves, so only close-on-exec is tested), then with 0-2 closed.
    if (const int failed = stageAndCheck("copy"); failed != 0) {
      return failed;
    }
    (void)::close(0);
    (void)::close(1);
    (void)::close(2);
    const int failed = stageAndCheck("second");
    return failed == 0 ? 0 : 10 + failed;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(QelTest::ReadFile(At("out/copy")), std::string(300000, 's'));
  EXPECT_EQ(QelTest::ReadFile(At("out/second")), std::string(300000, 's'));
}

// The staged file is made, published and discarded in the directory held when it was staged:
// renaming that directory away and putting a link to another one at its path changes nothing.
TEST_F(FileCopyTest, PublishesIntoTheDirectoryItStagedInWhateverThePathNowNames) {
  fs::create_directory(At("outside"));
  QelTest::WriteFile(At("outside/name"), "outside");
  struct Case {
    const char* label;
    bool replacing;
    bool publish;  // false: abandoned
  };
  const Case cases[] = {
      {"no replace", false, true}, {"replacing", true, true}, {"abandoned", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(At("out"));
    fs::remove_all(At("moved"));
    fs::create_directory(At("out"));
    QelTest::WriteFile(At("out/name"), "old");
    {
      StagedCopy staged;
      ASSERT_EQ(staged.Stage(Source(), Out(), Options()), 0);
      fs::rename(At("out"), At("moved"));
      fs::create_directory_symlink(At("outside"), At("out"));
      if (c.publish) {
        // By entry name: relative to the directory held.
        fs::remove(At("moved/name"));
        QelTest::WriteFile(At("moved/name"), "old");
        EXPECT_EQ(c.replacing ? staged.PublishReplacing("name") : staged.PublishNoReplace("name"),
                  c.replacing ? 0 : EEXIST);
        // By a path whose directory is no longer the one held: refused.
        EXPECT_EQ(staged.PublishReplacing(At("out/name")), c.replacing ? EBADF : EXDEV);
      }
    }
    EXPECT_EQ(QelTest::ReadFile(At("outside/name")), "outside");
    EXPECT_EQ(Entries(root_ / "outside"), std::set<std::string>{"name"});
    EXPECT_EQ(Entries(root_ / "moved"), std::set<std::string>{"name"});
    EXPECT_EQ(QelTest::ReadFile(At("moved/name")),
              c.replacing ? std::string(300000, 's') : std::string("old"));
    fs::remove(At("out"));
  }
}

}  // namespace
