// GetApplicationDir over the fake bundle path (FakeAppDirPlatform.cpp): how it builds the
// directory from the platform's answer, and that it looks at nothing on disk.
#include <gtest/gtest.h>

#include "Filesystem/FakeAppDirPlatform.h"
#include "Filesystem/FileUtils.h"
#include "Support/LogCapture.h"

namespace {

using Nolvar::ioPath;
using Nolvar::Core::GetApplicationDir;
using QelTest::FakeAppDir;

TEST(FileUtilsApplicationDirFakeTest, AppendsContentsMacOSToTheBundlePathByPlainConcatenation) {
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
    QelTest::ResetFakeAppDir();
    FakeAppDir().bundlePath = c.bundle;
    QelTest::LogCapture logs;
    const ioPath dir = GetApplicationDir();
    EXPECT_EQ(dir.utf8string(), c.expected);
    EXPECT_EQ(FakeAppDir().bundleCalls, 1);
    EXPECT_TRUE(logs.Records().empty());
  }
  QelTest::ResetFakeAppDir();
}

TEST(FileUtilsApplicationDirFakeTest, NoBundlePathGivesTheEmptyPath) {
  QelTest::ResetFakeAppDir();
  FakeAppDir().bundlePath = "";
  EXPECT_TRUE(GetApplicationDir().empty());
  EXPECT_EQ(FakeAppDir().bundleCalls, 1);
  QelTest::ResetFakeAppDir();
}

}  // namespace
