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
  bool ownerRefused = false;  // a change of owner answers EPERM; the group alone is taken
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
  if (TheScript().ownerRefused && owner != static_cast<uid_t>(-1)) {
    return Refused(EPERM);
  }
  return TheScript().chownError != 0 ? Refused(TheScript().chownError) : ::fchown(fd, owner, group);
}

int ScriptedFutimens(int fd, const struct timespec times[2]) {
  return TheScript().timesError != 0 ? Refused(TheScript().timesError) : ::futimens(fd, times);
}

// The same for entries named in a directory (links, special files).
int ScriptedFchmodat(int dir, const char* name, mode_t mode, int flags) {
  return TheScript().chmodError != 0 ? Refused(TheScript().chmodError)
                                     : ::fchmodat(dir, name, mode, flags);
}

int ScriptedFchownat(int dir, const char* name, uid_t owner, gid_t group, int flags) {
  if (TheScript().ownerRefused && owner != static_cast<uid_t>(-1)) {
    return Refused(EPERM);
  }
  return TheScript().chownError != 0 ? Refused(TheScript().chownError)
                                     : ::fchownat(dir, name, owner, group, flags);
}

int ScriptedUtimensat(int dir, const char* name, const struct timespec times[2], int flags) {
  return TheScript().timesError != 0 ? Refused(TheScript().timesError)
                                     : ::utimensat(dir, name, times, flags);
}

}  // namespace

#define fchmod ScriptedFchmod
#define fchown ScriptedFchown
#define futimens ScriptedFutimens
#define fchmodat ScriptedFchmodat
#define fchownat ScriptedFchownat
#define utimensat ScriptedUtimensat
#include QEL_POSIX_SUPPORT_SOURCE  // NOLINT(bugprone-suspicious-include)
#undef fchmod
#undef fchown
#undef futimens
#undef fchmodat
#undef fchownat
#undef utimensat

#include <gtest/gtest.h>

#include "Filesystem/CopyTree.h"
#include "Filesystem/FileCopy.h"
#include "Filesystem/TreeCopier.h"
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

// What a tree copy tells about its entries, for the cases below.
class RecordingSink final : public Nolvar::Core::TreeCopying::Sink {
 public:
  void Failed(std::size_t /*item*/, const std::string& relativePath, std::error_code error,
              Nolvar::Core::TreeCopying::Where /*where*/) noexcept override {
    failed[relativePath] = error.value();
  }
  void NotHeld(Nolvar::Core::CopyTreeNotHeld kind, std::size_t /*item*/,
               const std::string& /*relativePath*/, std::error_code /*error*/) noexcept override {
    ++notHeld[static_cast<int>(kind)];
  }
  bool Stop() noexcept override { return false; }
  void Progress(std::int64_t /*bytes*/) noexcept override {}

  std::map<std::string, int> failed;
  std::map<int, int> notHeld;  // kind -> times said
};

// Every kind of entry of a tree copy (a directory, a file, a link, a FIFO) goes through one
// metadata rule: a refused owner keeps the group and drops the set-ID bits, refused metadata
// fails nothing and is said once per kind, the copy is never wider than its source, and a real
// error still fails the entry.
TEST_F(CopyMetadataSeamTest, EveryKindOfEntryKeepsWhatTheVolumeAllows) {
  using Nolvar::Core::CopyTreeNotHeld;
  using Nolvar::Core::CopyTreeOptions;
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving entries another owner needs root";
  }
  const uid_t owner = 1234;
  const gid_t group = 2345;
  fs::create_directories(root_ / "src/dir");
  QelTest::WriteFile(root_ / "src/dir/file", "data");
  fs::create_symlink("file", root_ / "src/dir/link");
  ASSERT_EQ(::mkfifo(At("src/dir/pipe").c_str(), 0640), 0);
  for (const char* entry : {"src/dir", "src/dir/file", "src/dir/link", "src/dir/pipe"}) {
    ASSERT_EQ(::lchown(At(entry).c_str(), owner, group), 0) << entry;
  }
  ASSERT_EQ(::chmod(At("src/dir").c_str(), 02750), 0);
  ASSERT_EQ(::chmod(At("src/dir/file").c_str(), 04754), 0);
  const std::map<std::string, mode_t> sourceModes = {
      {"dir", 02750}, {"dir/file", 04754}, {"dir/pipe", 0640}};
  const std::string entries[] = {"dir", "dir/file", "dir/link", "dir/pipe"};
  struct Case {
    const char* label;
    Script script;
    bool ownerKept;  // the copy's entries have the source's owner
    bool groupKept;  // and its group
    std::map<std::string, int> failed;
    std::set<CopyTreeNotHeld> said;
  };
  const Case cases[] = {
      {"owner refused, group taken", {0, 0, 0, true}, false, true, {}, {CopyTreeNotHeld::kOwner}},
      {"everything refused",
       {EPERM, EPERM, EPERM, false},
       false,
       false,
       {},
       {CopyTreeNotHeld::kOwner, CopyTreeNotHeld::kMode, CopyTreeNotHeld::kTimes}},
      {"a real error of the owner fails the entries",
       {0, EIO, 0, false},
       false,
       false,
       {{"", EIO}, {"dir", EIO}, {"dir/file", EIO}, {"dir/link", EIO}, {"dir/pipe", EIO}},
       {}},
      {"a real error of the mode fails the entries",
       {EIO, 0, 0, false},
       true,
       true,
       {{"", EIO}, {"dir", EIO}, {"dir/file", EIO}, {"dir/pipe", EIO}},
       {}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string copy = "copy" + std::to_string(index++);
    TheScript() = c.script;
    RecordingSink sink;
    CopyTreeOptions options;
    const auto outcome = Nolvar::Core::TreeCopying::Run(
        {{Nolvar::ioPath(At("src")), Nolvar::ioPath(At(copy))}}, options, sink);
    TheScript() = Script();
    EXPECT_EQ(outcome, c.failed.empty() ? Nolvar::Core::TreeCopying::Outcome::kCompleted
                                        : Nolvar::Core::TreeCopying::Outcome::kFailed);
    EXPECT_EQ(sink.failed, c.failed);
    std::set<CopyTreeNotHeld> said;
    for (const auto& [kind, times] : sink.notHeld) {
      EXPECT_EQ(times, 1) << "kind " << kind << " said more than once";
      said.insert(static_cast<CopyTreeNotHeld>(kind));
    }
    EXPECT_EQ(said, c.said);
    for (const std::string& entry : entries) {
      SCOPED_TRACE(entry);
      struct stat status {};
      std::string relative = copy;
      relative.append("/").append(entry);
      if (c.failed.count(entry) != 0 || ::lstat(At(relative).c_str(), &status) != 0) {
        continue;  // a failed file is not published
      }
      EXPECT_EQ(status.st_uid == owner, c.ownerKept);
      EXPECT_EQ(status.st_gid == group, c.groupKept);
      if (!c.ownerKept) {
        EXPECT_EQ(status.st_mode & 06000, 0U) << "set-ID bits on a copy whose owner was not kept";
      }
      if (sourceModes.count(entry) != 0) {
        EXPECT_EQ(status.st_mode & 0777 & ~sourceModes.at(entry), 0U) << "wider than the source";
      }
    }
    // A link whose own metadata could not be set is reported but stays: its target is all the
    // data it has, and removing it would lose what the copy did make.
    EXPECT_EQ(fs::read_symlink(At(copy + "/dir/link")), "file");
  }
}

}  // namespace
