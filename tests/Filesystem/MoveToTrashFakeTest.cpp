// MoveToTrash over the fake trash steps (FakeTrashPlatform.cpp): what the logic asks of the
// platform, what it decides from the answers, and what it logs.
#include <cerrno>
#include <filesystem>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "Filesystem/FakeTrashPlatform.h"
#include "Filesystem/MoveToTrash.h"
#include "Support/LogCapture.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using Nolvar::ioPath;
using Nolvar::Core::MoveToTrash;
using QelTest::FakeTrash;

// Runs MoveToTrash against a fake platform that records the path given to each of its two steps,
// creating a reference and then moving, and answers with the status a test sets. Each test sets
// the answers, calls MoveToTrash on real files in a temporary directory, then compares its result,
// the recorded paths and the captured log. The fake's state is shared by the whole process, so it
// is reset around each test and again for each case in a loop.
struct MoveToTrashFakeTest : QelTest::TempDirTest {
  void SetUp() override {
    TempDirTest::SetUp();
    QelTest::ResetFakeTrash();
    item_ = At("item.txt");
    QelTest::WriteFile(item_, "payload");
  }
  void TearDown() override {
    QelTest::ResetFakeTrash();
    TempDirTest::TearDown();
  }
  std::string item_;
};

TEST_F(MoveToTrashFakeTest, MovesAnExistingItemThroughBothStepsWithoutLogging) {
  QelTest::LogCapture logs;
  EXPECT_TRUE(MoveToTrash(ioPath(item_)));
  ASSERT_EQ(FakeTrash().referencePaths.size(), 1u);
  EXPECT_EQ(FakeTrash().referencePaths[0], item_);
  ASSERT_EQ(FakeTrash().trashPaths.size(), 1u);
  EXPECT_EQ(FakeTrash().trashPaths[0], item_);
  EXPECT_TRUE(logs.Records().empty());
}

TEST_F(MoveToTrashFakeTest, PassesTheTextOfALinkAndADirectoryUnchanged) {
  fs::create_directory(At("dir"));
  fs::create_symlink("item.txt", At("link"));
  // The trailing slash and the "./" would be lost if the path were normalised, and the link's name
  // if it were resolved. The comparisons below are on plain text, so any such change fails.
  const std::string cases[] = {At("link"), At("dir"), At("dir/"), At("./item.txt")};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // Without this the recorded paths would pile up, and the second case would find two entries
    // instead of one.
    QelTest::ResetFakeTrash();
    EXPECT_TRUE(MoveToTrash(ioPath(text)));
    ASSERT_EQ(FakeTrash().trashPaths.size(), 1u);
    EXPECT_EQ(FakeTrash().referencePaths.at(0), text);
    EXPECT_EQ(FakeTrash().trashPaths[0], text);
  }
}

TEST_F(MoveToTrashFakeTest, NothingThereAsksNoStepAndLogsNothing) {
  fs::create_symlink("nowhere", At("dangling"));
  // The existence query follows links, so a link to nowhere counts as absent, as does a name below
  // a regular file.
  const std::string cases[] = {At("missing"), At("dangling"), At("item.txt/below"), ""};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    QelTest::ResetFakeTrash();
    QelTest::LogCapture logs;
    EXPECT_FALSE(MoveToTrash(ioPath(text)));
    EXPECT_TRUE(FakeTrash().referencePaths.empty());
    EXPECT_TRUE(FakeTrash().trashPaths.empty());
    EXPECT_TRUE(logs.Records().empty());
  }
  // symlink_status looks at the link itself; a query that follows it would report nothing there
  // even though the link was kept.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(At("dangling"))));
}

TEST_F(MoveToTrashFakeTest, FailedReferenceLogsItsCodeOnceAndMakesNoMove) {
  // Positive and negative codes alike count as failure; only 0 lets the move go ahead.
  const int statuses[] = {ENOENT, EACCES, -43, 1};
  for (const int status : statuses) {
    SCOPED_TRACE(status);
    QelTest::ResetFakeTrash();
    FakeTrash().referenceStatus = status;
    // The move would succeed if it were asked for, so the false result can only come from the
    // failed reference.
    FakeTrash().trashStatus = 0;
    QelTest::LogCapture logs;
    EXPECT_FALSE(MoveToTrash(ioPath(item_)));
    EXPECT_EQ(FakeTrash().referencePaths.size(), 1u);
    EXPECT_TRUE(FakeTrash().trashPaths.empty());
    const auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, google::GLOG_ERROR);
    EXPECT_EQ(records[0].file, "MoveToTrash.cpp");
    EXPECT_EQ(records[0].message, "Creating ref failed with code:" + std::to_string(status));
    EXPECT_EQ(QelTest::ReadFile(item_), "payload");
  }
}

TEST_F(MoveToTrashFakeTest, FailedMoveLogsItsCodeOnce) {
  const int statuses[] = {14, 15, -1, -2, -3, -5};
  for (const int status : statuses) {
    SCOPED_TRACE(status);
    QelTest::ResetFakeTrash();
    // The reset leaves the reference step succeeding, so both steps are reached and only the move
    // fails.
    FakeTrash().trashStatus = status;
    QelTest::LogCapture logs;
    EXPECT_FALSE(MoveToTrash(ioPath(item_)));
    EXPECT_EQ(FakeTrash().referencePaths.size(), 1u);
    EXPECT_EQ(FakeTrash().trashPaths.size(), 1u);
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
  // 300 characters exceed the usual limit of 255 bytes for one name.
  const std::string cases[] = {At("loop-a"), At(std::string(300, 'n'))};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    QelTest::ResetFakeTrash();
    QelTest::LogCapture logs;
    EXPECT_THROW(MoveToTrash(ioPath(text)), boost::filesystem::filesystem_error);
    // The exception leaves MoveToTrash before either step is asked, and nothing is logged on the
    // way out.
    EXPECT_TRUE(FakeTrash().referencePaths.empty());
    EXPECT_TRUE(FakeTrash().trashPaths.empty());
    EXPECT_TRUE(logs.Records().empty());
  }
}

}  // namespace
