// MoveToTrash and GetApplicationDir over the fake platform steps (FakePlatform.cpp): what the
// logic asks of the platform, what it decides from the answers, and what it logs.
#include <cerrno>
#include <filesystem>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "Filesystem/FakePlatform.h"
#include "Filesystem/FileUtils.h"
#include "Filesystem/MoveToTrash.h"
#include "Support/LogCapture.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using Nolvar::ioPath;
using Nolvar::Core::GetApplicationDir;
using Nolvar::Core::MoveToTrash;
using QelTest::FakePlatform;

struct MoveToTrashFakeTest : QelTest::TempDirTest {
  void SetUp() override {
    TempDirTest::SetUp();
    QelTest::ResetFakePlatform();
    item_ = At("item.txt");
    QelTest::WriteFile(item_, "payload");
  }
  void TearDown() override {
    QelTest::ResetFakePlatform();
    TempDirTest::TearDown();
  }
  std::string item_;
};

TEST_F(MoveToTrashFakeTest, MovesAnExistingItemThroughBothStepsWithoutLogging) {
  QelTest::LogCapture logs;
  EXPECT_TRUE(MoveToTrash(ioPath(item_)));
  ASSERT_EQ(FakePlatform().referencePaths.size(), 1u);
  EXPECT_EQ(FakePlatform().referencePaths[0], item_);
  ASSERT_EQ(FakePlatform().trashPaths.size(), 1u);
  EXPECT_EQ(FakePlatform().trashPaths[0], item_);
  EXPECT_TRUE(logs.Records().empty());
}

TEST_F(MoveToTrashFakeTest, PassesTheTextOfALinkAndADirectoryUnchanged) {
  fs::create_directory(At("dir"));
  fs::create_symlink("item.txt", At("link"));
  const std::string cases[] = {At("link"), At("dir"), At("dir/"), At("./item.txt")};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    QelTest::ResetFakePlatform();
    EXPECT_TRUE(MoveToTrash(ioPath(text)));
    ASSERT_EQ(FakePlatform().trashPaths.size(), 1u);
    EXPECT_EQ(FakePlatform().referencePaths.at(0), text);
    EXPECT_EQ(FakePlatform().trashPaths[0], text);
  }
}

TEST_F(MoveToTrashFakeTest, NothingThereAsksNoStepAndLogsNothing) {
  fs::create_symlink("nowhere", At("dangling"));
  const std::string cases[] = {At("missing"), At("dangling"), At("item.txt/below"), ""};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    QelTest::ResetFakePlatform();
    QelTest::LogCapture logs;
    EXPECT_FALSE(MoveToTrash(ioPath(text)));
    EXPECT_TRUE(FakePlatform().referencePaths.empty());
    EXPECT_TRUE(FakePlatform().trashPaths.empty());
    EXPECT_TRUE(logs.Records().empty());
  }
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(At("dangling"))));
}

TEST_F(MoveToTrashFakeTest, FailedReferenceLogsItsCodeOnceAndMakesNoMove) {
  const int statuses[] = {ENOENT, EACCES, -43, 1};
  for (const int status : statuses) {
    SCOPED_TRACE(status);
    QelTest::ResetFakePlatform();
    FakePlatform().referenceStatus = status;
    FakePlatform().trashStatus = 0;
    QelTest::LogCapture logs;
    EXPECT_FALSE(MoveToTrash(ioPath(item_)));
    EXPECT_EQ(FakePlatform().referencePaths.size(), 1u);
    EXPECT_TRUE(FakePlatform().trashPaths.empty());
    const auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, google::GLOG_ERROR);
    EXPECT_EQ(records[0].file, "MoveToTrash.cpp");
    EXPECT_EQ(records[0].message, "Creating ref failed with code:" + std::to_string(status));
    EXPECT_EQ(QelTest::ReadFile(item_), "payload");
  }
}

TEST_F(MoveToTrashFakeTest, FailedMoveLogsItsCodeOnce) {
  const int statuses[] = {14, 15, -1, -2, -3};
  for (const int status : statuses) {
    SCOPED_TRACE(status);
    QelTest::ResetFakePlatform();
    FakePlatform().trashStatus = status;
    QelTest::LogCapture logs;
    EXPECT_FALSE(MoveToTrash(ioPath(item_)));
    EXPECT_EQ(FakePlatform().referencePaths.size(), 1u);
    EXPECT_EQ(FakePlatform().trashPaths.size(), 1u);
    const auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, google::GLOG_ERROR);
    EXPECT_EQ(records[0].file, "MoveToTrash.cpp");
    EXPECT_EQ(records[0].message, "Moving to trash failed with code:" + std::to_string(status));
  }
}

TEST_F(MoveToTrashFakeTest, FailedExistenceQueryRaisesAndAsksNoStep) {
  // A loop of links and an over-long name make stat fail with ELOOP and ENAMETOOLONG, which the
  // existence query raises; no permission is involved, so root sees the same.
  fs::create_symlink("loop-b", At("loop-a"));
  fs::create_symlink("loop-a", At("loop-b"));
  const std::string cases[] = {At("loop-a"), At(std::string(300, 'n'))};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    QelTest::ResetFakePlatform();
    QelTest::LogCapture logs;
    EXPECT_THROW(MoveToTrash(ioPath(text)), boost::filesystem::filesystem_error);
    EXPECT_TRUE(FakePlatform().referencePaths.empty());
    EXPECT_TRUE(FakePlatform().trashPaths.empty());
    EXPECT_TRUE(logs.Records().empty());
  }
}

TEST(GetApplicationDirFakeTest, AppendsContentsMacOSToTheBundlePathByPlainConcatenation) {
  struct Case {
    const char *bundle, *expected;
  };
  // None of these exists: nothing on disk is looked at.
  const Case cases[] = {
      {"/Applications/Example.app", "/Applications/Example.app/Contents/MacOS"},
      {"/opt/My App (deleted)", "/opt/My App (deleted)/Contents/MacOS"},
      {"/opt/trailing/", "/opt/trailing//Contents/MacOS"},
      {"relative/Thing.app", "relative/Thing.app/Contents/MacOS"},
      {"/", "//Contents/MacOS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    QelTest::ResetFakePlatform();
    FakePlatform().bundlePath = c.bundle;
    QelTest::LogCapture logs;
    const ioPath dir = GetApplicationDir();
    EXPECT_EQ(dir.utf8string(), c.expected);
    EXPECT_EQ(FakePlatform().bundleCalls, 1);
    EXPECT_TRUE(FakePlatform().referencePaths.empty());
    EXPECT_TRUE(logs.Records().empty());
  }
  QelTest::ResetFakePlatform();
}

TEST(GetApplicationDirFakeTest, NoBundlePathGivesTheEmptyPath) {
  QelTest::ResetFakePlatform();
  FakePlatform().bundlePath = "";
  EXPECT_TRUE(GetApplicationDir().empty());
  EXPECT_EQ(FakePlatform().bundleCalls, 1);
  QelTest::ResetFakePlatform();
}

}  // namespace
