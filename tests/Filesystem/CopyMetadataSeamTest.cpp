// The copy engine on a volume that refuses metadata (FAT through the kernel, some FUSE file
// systems): the shared POSIX part of the layers is compiled here with fchmod, fchown and futimens
// routed through wrappers that refuse as such a volume does. A copy whose data is complete
// succeeds, and the new file is never more open than the source; a real failure still fails.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace {

// What the wrappers answer (0: the real call); test code only, set by each case.
struct Script {
  int chmodError = 0;
  int chownError = 0;
  int timesError = 0;
};

Script& TheScript() {
  static Script script;
  return script;
}

int Refused(int error) {
  errno = error;
  return -1;
}

int ScriptedFchmod(int fd, mode_t mode) {
  return TheScript().chmodError != 0 ? Refused(TheScript().chmodError) : ::fchmod(fd, mode);
}

int ScriptedFchown(int fd, uid_t owner, gid_t group) {
  return TheScript().chownError != 0 ? Refused(TheScript().chownError) : ::fchown(fd, owner, group);
}

int ScriptedFutimens(int fd, const struct timespec times[2]) {
  return TheScript().timesError != 0 ? Refused(TheScript().timesError) : ::futimens(fd, times);
}

}  // namespace

#define fchmod ScriptedFchmod
#define fchown ScriptedFchown
#define futimens ScriptedFutimens
#include QEL_POSIX_SUPPORT_SOURCE  // NOLINT(bugprone-suspicious-include)
#undef fchmod
#undef fchown
#undef futimens

#include <gtest/gtest.h>

#include "Filesystem/FileCopy.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using Nolvar::Core::FileCopy::Metadata;
using Nolvar::Core::FileCopy::Options;
using Nolvar::Core::FileCopy::StagedCopy;

struct CopyMetadataSeamTest : QelTest::TempDirTest {
  void TearDown() override {
    TheScript() = Script();
    QelTest::TempDirTest::TearDown();
  }
};

TEST_F(CopyMetadataSeamTest, MetadataTheVolumeRefusesDoesNotFailACompleteCopy) {
  fs::create_directory(root_ / "out");
  const std::string source = At("source");
  QelTest::WriteFile(source, std::string(50000, 'm'));
  // Set-user-ID, group-writable: a copy that keeps neither owner nor mode must not be wider.
  ASSERT_EQ(::chmod(source.c_str(), 04674), 0);
  struct Case {
    const char* label;
    Script script;
    Metadata metadata;
    int expected;
  };
  const Case cases[] = {
      {"mode refused (EPERM), data and mode", {EPERM, 0, 0}, Metadata::DataAndMode, 0},
      {"mode refused (EOPNOTSUPP), full", {EOPNOTSUPP, 0, 0}, Metadata::Full, 0},
      {"owner and mode refused, full", {EPERM, EPERM, 0}, Metadata::Full, 0},
      {"times refused, full", {0, 0, EPERM}, Metadata::Full, 0},
      {"everything refused, full", {EPERM, EPERM, EPERM}, Metadata::Full, 0},
      {"a real error of the mode still fails", {EIO, 0, 0}, Metadata::DataAndMode, EIO},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "copy" + std::to_string(index++);
    TheScript() = c.script;
    Options options;
    options.metadata = c.metadata;
    StagedCopy staged;
    EXPECT_EQ(staged.Stage(source, At("out"), options), c.expected);
    TheScript() = Script();
    if (c.expected != 0) {
      EXPECT_FALSE(staged.IsStaged());
      continue;
    }
    ASSERT_EQ(staged.PublishNoReplace(At("out/" + name)), 0);
    EXPECT_EQ(QelTest::ReadFile(At("out/" + name)), std::string(50000, 'm'));
    struct stat status {};
    ASSERT_EQ(::stat(At("out/" + name).c_str(), &status), 0);
    if (c.script.chmodError != 0 || c.script.chownError != 0) {
      EXPECT_EQ(status.st_mode & 07000, 0u) << "set-ID bits on a copy whose owner was not kept";
    }
    EXPECT_EQ(status.st_mode & 0777 & ~0674u, 0u) << "wider than the source";
  }
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(root_ / "out")) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"copy0", "copy1", "copy2", "copy3", "copy4"}));
}

}  // namespace
