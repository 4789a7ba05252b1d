#include "Filesystem/Version.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(VersionTest, TextIsTheThreeNumbers) {
  const std::string expected = std::to_string(QEL_FILESYSTEM_VERSION_MAJOR) + "." +
                               std::to_string(QEL_FILESYSTEM_VERSION_MINOR) + "." +
                               std::to_string(QEL_FILESYSTEM_VERSION_PATCH);
  EXPECT_EQ(std::string(QEL_FILESYSTEM_VERSION), expected);
}

TEST(VersionTest, LibraryWasBuiltAsTheHeadersSayAndAsTheProject) {
  EXPECT_STREQ(Nolvar::Core::LibraryVersion(), QEL_FILESYSTEM_VERSION);
  // The version CMake gave the project (and so the package, the .pc files and the soname).
  EXPECT_STREQ(Nolvar::Core::LibraryVersion(), QEL_TEST_PROJECT_VERSION);
}

}  // namespace
