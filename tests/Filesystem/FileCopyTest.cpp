// The copy engine on real files: a staged file is invisible until published and never left
// behind on failure, publishing never writes through a link, what a killed process leaves, the
// metadata of each mode, and the memory of refused clones. Built twice: over the configured
// platform layer, and over the portable POSIX copy layer (hidden names, no clone, no extended
// attributes), where the tests that need a Linux facility skip with their reason.
#include "Filesystem/FileCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "Support/ForkedChild.h"
#include "Support/PlatformFeatures.h"
#include "Support/ScratchMount.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using Nolvar::Core::FileCopy::CloneRefusals;
using Nolvar::Core::FileCopy::Metadata;
using Nolvar::Core::FileCopy::Observer;
using Nolvar::Core::FileCopy::Options;
using Nolvar::Core::FileCopy::StagedCopy;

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

}  // namespace
