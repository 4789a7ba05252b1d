// The linux layer's trash with GIO loaded from a library the test names: a library that is not
// there, or is there but is not GIO, leaves the item untouched and says kTrashUnavailable; GIO
// itself moves it. GIO keeps $HOME once read, so each move runs in a forked child that points
// $HOME and $XDG_DATA_HOME into this test's directory first.
#include "Filesystem/TrashPlatform.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Filesystem/linux/GioTrash.h"
#include "Support/ForkedChild.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
namespace Platform = Nolvar::Core::Platform;

using TrashPlatformTest = QelTest::TempDirTest;

TEST_F(TrashPlatformTest, MovesThroughGioOnlyWhenTheLibraryIsGio) {
  struct Case {
    const char* library;
    int status;  // what MoveItemToTrashThrough returns
  };
  const Case cases[] = {
      {"libqel-test-absent-gio.so.0", Platform::kTrashUnavailable},  // not installed
      {"libc.so.6", Platform::kTrashUnavailable},                    // loads, has no GIO calls
      {"libglib-2.0.so.0", Platform::kTrashUnavailable},             // part of it only
      {Platform::kGioLibrary, 0},
  };
  fs::create_directories(root_ / "home");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    const fs::path item = root_ / "item.txt";
    QelTest::WriteFile(item, c.library);
    const std::string home = At("home");
    const std::string data = At("data");
    const int code = QelTest::RunInChild([&]() {
      if (!QelTest::SetEnvironmentInChild("HOME", home) ||
          !QelTest::SetEnvironmentInChild("XDG_DATA_HOME", data)) {
        return 124;
      }
      const int status = Platform::MoveItemToTrashThrough(c.library, item.string());
      return status == 0 ? 0 : status == Platform::kTrashUnavailable ? 1 : 2;
    });
    ASSERT_NE(code, 124);
    EXPECT_EQ(code, c.status == 0 ? 0 : 1) << "2: another failure";
    if (c.status == 0) {
      EXPECT_FALSE(fs::exists(item));
      EXPECT_EQ(QelTest::ReadFile(root_ / "data" / "Trash" / "files" / "item.txt"), c.library);
    } else {
      EXPECT_EQ(QelTest::ReadFile(item), c.library);  // untouched
      EXPECT_FALSE(fs::exists(root_ / "data")) << "a trash was made without GIO";
    }
  }
}

TEST_F(TrashPlatformTest, MoveItemToTrashLoadsTheInstalledGio) {
  const fs::path item = root_ / "item.txt";
  QelTest::WriteFile(item, "payload");
  fs::create_directories(root_ / "home");
  const std::string home = At("home");
  const std::string data = At("data");
  const int code = QelTest::RunInChild([&]() {
    if (!QelTest::SetEnvironmentInChild("HOME", home) ||
        !QelTest::SetEnvironmentInChild("XDG_DATA_HOME", data)) {
      return 124;
    }
    return Platform::MoveItemToTrash(item.string()) == 0 ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(item));
  EXPECT_EQ(QelTest::ReadFile(root_ / "data" / "Trash" / "files" / "item.txt"), "payload");
}

}  // namespace
