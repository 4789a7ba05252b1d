// Tests of Filesystem/FileUtils.
#include "Filesystem/FileUtils.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Support/TempDirTest.h"

namespace fs = std::filesystem;
using Nolvar::ioPath;
using namespace Nolvar::Core;

namespace {

using FileUtilsTest = QelTest::TempDirTest;

TEST_F(FileUtilsTest, RemoveFileRemovesRegularFilesOnly) {
  QelTest::WriteFile(At("f.txt"), "x");
  fs::create_directory(At("dir"));
  EXPECT_TRUE(RemoveFile(At("f.txt")));
  EXPECT_FALSE(fs::exists(At("f.txt")));
  EXPECT_FALSE(RemoveFile(At("f.txt")));
  EXPECT_FALSE(RemoveFile(At("dir")));
  EXPECT_TRUE(fs::is_directory(At("dir")));
  EXPECT_FALSE(RemoveFile(ioPath()));
}

TEST_F(FileUtilsTest, FileExistsFollowsLinks) {
  QelTest::WriteFile(At("f"), "x");
  fs::create_directory(At("dir"));
  fs::create_symlink(At("missing"), At("dangling"));
  EXPECT_TRUE(FileExists(At("f")));
  EXPECT_TRUE(FileExists(At("dir")));
  EXPECT_FALSE(FileExists(At("dangling")));
  EXPECT_FALSE(FileExists(At("missing")));
}

}  // namespace
