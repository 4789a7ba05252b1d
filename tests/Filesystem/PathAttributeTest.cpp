/*
 * Asks SetPathAttribute for each listed attribute on a file, a directory, a missing path and an
 * empty one, and expects false each time with nothing logged. The file's status is read before and
 * after all the calls, so a change to its mode or times shows even if its content stays the same.
 */
#include "Filesystem/PathAttribute.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Support/LogCapture.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using Nolvar::ioPath;
using Nolvar::Core::PathAttribute;
using Nolvar::Core::SetPathAttribute;

struct PathAttributeTest : QelTest::TempDirTest {};

TEST_F(PathAttributeTest, DeclinesEveryAttributeOnAnyPathAndTouchesNothing) {
  const fs::path file = root_ / "file.txt";
  QelTest::WriteFile(file, "content");
  fs::create_directory(root_ / "dir");
  struct ::stat before {};
  // Read after the file is written, so that the write's own effect on the times is already in the
  // baseline.
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  const PathAttribute attributes[] = {PathAttribute::Hidden, PathAttribute::ExcludedFromBackup,
                                      PathAttribute::ExcludedFromIndexing};
  const std::string paths[] = {file.string(), (root_ / "dir").string(),
                               (root_ / "missing").string(), ""};
  QelTest::LogCapture logs;
  for (const std::string& path : paths) {
    for (const PathAttribute attribute : attributes) {
      SCOPED_TRACE(path + " / " + std::to_string(static_cast<int>(attribute)));
      EXPECT_FALSE(SetPathAttribute(ioPath(path), attribute));
    }
  }
  EXPECT_TRUE(logs.Records().empty());
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  EXPECT_EQ(QelTest::ReadFile(file), "content");
  struct ::stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The change time also moves when only metadata such as extended attributes is set, which the
  // modification time would not show.
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

}  // namespace
