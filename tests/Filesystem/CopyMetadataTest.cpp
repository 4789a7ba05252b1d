// Tests of the copy's one metadata rule (src/Filesystem/CopyMetadata.h) on real entries: what each
// setting gives a file, a link and a special file, by descriptor and by directory and name, and
// the requests it refuses.
#include "Filesystem/CopyMetadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "Filesystem/CopyPlatform.h"
#include "Filesystem/FileCopy.h"
#include "Support/PlatformFeatures.h"
#include "Support/TempDirTest.h"

namespace {

// While set, every allocation of this process fails (test code only, set around one call).
bool& AllocationsFail() {
  static bool fail = false;
  return fail;
}

}  // namespace

// The program's allocation, failing on demand (see AllocationsFail).
void* operator new(std::size_t size) {
  if (AllocationsFail()) {
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) {  // NOLINT(*-no-malloc)
    return block;
  }
  throw std::bad_alloc();
}

// Never inlined: inlined into a caller's `delete`, an optimising GCC takes the pair of malloc and
// free for a mismatched new and delete (-Wmismatched-new-delete).
[[gnu::noinline]] void operator delete(void* block) noexcept {
  std::free(block);  // NOLINT(*-no-malloc)
}

[[gnu::noinline]] void operator delete(void* block, std::size_t /*size*/) noexcept {
  std::free(block);  // NOLINT(*-no-malloc)
}

namespace {

namespace fs = std::filesystem;
namespace CM = Nolvar::Core::CopyMetadata;
namespace CP = Nolvar::Core::CopyPlatform;
using Nolvar::Core::FileCopy::Metadata;

struct stat Lstat(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

using CopyMetadataTest = QelTest::TempDirTest;

// A request without a source status, or with no target to act on, is refused and changes nothing.
TEST_F(CopyMetadataTest, RequestsWithoutASourceOrATargetAreRefused) {
  QelTest::WriteFile(root_ / "source", "s");
  QelTest::WriteFile(root_ / "target", "t");
  ASSERT_EQ(::chmod(At("source").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(At("target").c_str(), 0644), 0);
  const CP::FileStatus source = CP::StatusFrom(Lstat(root_ / "source"));
  const int directory = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  const std::string name = "target";
  CM::Entry noName;
  noName.directory = directory;
  struct Case {
    const char* label;
    const CP::FileStatus* source;
    CM::Entry to;
    int expected;
  };
  const Case cases[] = {
      {"no source status", nullptr, CM::Entry::Named(directory, name), EINVAL},
      {"no target", &source, CM::Entry(), EINVAL},
      {"a directory without a name", &source, noName, EINVAL},
      {"a target by name", &source, CM::Entry::Named(directory, name), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(::chmod(At("target").c_str(), 0644), 0);
    CM::Request request;
    request.kind = CM::Kind::kFile;
    request.source = c.source;
    EXPECT_EQ(CM::Copy(CM::Entry(), c.to, request), c.expected);
    EXPECT_EQ(Lstat(root_ / "target").st_mode & 07777, c.expected == 0 ? 0600U : 0644U);
  }
  ::close(directory);
}

// A link named in its directory gets its own times under Full and nothing under DataAndMode; the
// file it leads to is never touched. A FIFO by name gets its mode under either, its times under
// Full.
TEST_F(CopyMetadataTest, LinksAndSpecialFilesByNameKeepWhatTheirKindHas) {
  QelTest::WriteFile(root_ / "file", "f");
  ASSERT_EQ(::chmod(At("file").c_str(), 0640), 0);
  fs::create_symlink("file", root_ / "source-link");
  fs::create_symlink("file", root_ / "link");
  ASSERT_EQ(::mkfifo(At("source-pipe").c_str(), 0604), 0);
  ASSERT_EQ(::mkfifo(At("pipe").c_str(), 0600), 0);
  const timespec old[2] = {{1000000000, 5}, {1000000001, 7}};
  for (const char* entry : {"source-link", "source-pipe"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, At(entry).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  }
  const int directory = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  const struct stat fileBefore = Lstat(root_ / "file");
  struct Case {
    const char* label;
    CM::Kind kind;
    const char* source;
    const char* target;
    Metadata keep;
    bool timesKept;
    mode_t mode;  // the target's permission bits after (links: not looked at)
  };
  const Case cases[] = {
      {"a link, full", CM::Kind::kLink, "source-link", "link", Metadata::Full, true, 0},
      {"a link, data and mode", CM::Kind::kLink, "source-link", "link", Metadata::DataAndMode,
       false, 0},
      {"a FIFO, full", CM::Kind::kSpecial, "source-pipe", "pipe", Metadata::Full, true, 0604},
      {"a FIFO, data and mode", CM::Kind::kSpecial, "source-pipe", "pipe", Metadata::DataAndMode,
       false, 0604},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const timespec now[2] = {{2000000000, 0}, {2000000000, 0}};
    ASSERT_EQ(::utimensat(directory, c.target, now, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::chmod(At("pipe").c_str(), 0600), 0);
    const CP::FileStatus source = CP::StatusFrom(Lstat(root_ / c.source));
    const std::string from = c.source;
    const std::string to = c.target;
    CM::Request request;
    request.kind = c.kind;
    request.keep = c.keep;
    request.source = &source;
    Nolvar::Core::FileCopy::NotHeld notHeld;
    request.notHeld = &notHeld;
    EXPECT_EQ(CM::Copy(CM::Entry::Named(directory, from), CM::Entry::Named(directory, to), request),
              0);
    const struct stat after = Lstat(root_ / c.target);
    EXPECT_EQ(after.st_mtim.tv_sec == 1000000001 && after.st_mtim.tv_nsec == 7, c.timesKept);
    if (c.kind == CM::Kind::kSpecial) {
      EXPECT_EQ(after.st_mode & 07777, c.mode);
    }
    EXPECT_EQ(notHeld.mode, 0) << "a link's mode is not asked for";
    const struct stat file = Lstat(root_ / "file");
    EXPECT_EQ(file.st_mode, fileBefore.st_mode) << "the link's file changed";
    EXPECT_EQ(file.st_mtim.tv_sec, fileBefore.st_mtim.tv_sec) << "the link's file changed";
  }
  ::close(directory);
}

// A process whose standard input is closed is given descriptor 0 for the next file or directory
// it opens: an end at descriptor 0, or named in a directory open at 0, is an end like any other.
TEST_F(CopyMetadataTest, AnEndAtDescriptorZeroIsAnEnd) {
  QelTest::WriteFile(root_ / "source", "s");
  ASSERT_EQ(::chmod(At("source").c_str(), 0640), 0);
  if (::setxattr(At("source").c_str(), "user.kept", "v", 1, 0) != 0) {
    GTEST_SKIP() << "no user attributes here: "
                 << std::error_code(errno, std::system_category()).message();
  }
  const timespec old[2] = {{1000000000, 5}, {1000000001, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, At("source").c_str(), old, 0), 0);
  const CP::FileStatus source = CP::StatusFrom(Lstat(root_ / "source"));
  enum class AtZero { kTarget, kSource, kTargetsDirectory, kSourcesDirectory };
  struct Case {
    const char* label;
    AtZero atZero;
  };
  const Case cases[] = {
      {"the target", AtZero::kTarget},
      {"the source", AtZero::kSource},
      {"the directory the target is named in", AtZero::kTargetsDirectory},
      {"the directory the source is named in", AtZero::kSourcesDirectory},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string targetName = "target" + std::to_string(index++);
    QelTest::WriteFile(root_ / targetName, "t");
    ASSERT_EQ(::chmod(At(targetName).c_str(), 0600), 0);
    int from = ::open(At("source").c_str(), O_RDONLY);
    int to = ::open(At(targetName).c_str(), O_RDWR);
    int directory = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(from >= 0 && to >= 0 && directory >= 0);
    // The chosen descriptor moves to 0; standard input comes back after the call.
    int* moved = c.atZero == AtZero::kTarget   ? &to
                 : c.atZero == AtZero::kSource ? &from
                                               : &directory;
    const int input = ::dup(0);
    ASSERT_GE(input, 0);
    ASSERT_EQ(::dup2(*moved, 0), 0);
    ::close(*moved);
    *moved = 0;
    const std::string sourceName = "source";
    const CM::Entry fromEnd = c.atZero == AtZero::kSourcesDirectory
                                  ? CM::Entry::Named(directory, sourceName)
                                  : CM::Entry::Opened(from);
    const CM::Entry toEnd = c.atZero == AtZero::kTargetsDirectory
                                ? CM::Entry::Named(directory, targetName)
                                : CM::Entry::Opened(to);
    CM::Request request;
    request.kind = CM::Kind::kFile;
    request.keep = Metadata::Full;
    request.source = &source;
    const int copied = CM::Copy(fromEnd, toEnd, request);
    ASSERT_EQ(::dup2(input, 0), 0);
    for (const int fd : {input, from, to, directory}) {
      if (fd != 0) {
        ::close(fd);
      }
    }
    EXPECT_EQ(copied, 0);
    const struct stat after = Lstat(root_ / targetName);
    EXPECT_EQ(after.st_mode & 07777, 0640U);
    EXPECT_TRUE(after.st_mtim.tv_sec == 1000000001 && after.st_mtim.tv_nsec == 7);
    if (QelTest::kLinuxPlatform) {  // the posix layer copies no extended attributes
      char value[8] = {};
      EXPECT_EQ(::getxattr(At(targetName).c_str(), "user.kept", value, sizeof value), 1);
      EXPECT_EQ(value[0], 'v');
    }
  }
}

// A target whose owner and group are both the source's already (its status given as made) is not
// given them again; one that has only one of them is given both.
TEST_F(CopyMetadataTest, AMadeTargetTakesTheSourcesOwnerAndGroupUnlessItHasBoth) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file another owner needs root";
  }
  QelTest::WriteFile(root_ / "source", "s");
  const struct stat mine = Lstat(root_ / "source");
  const uid_t other = 1234;
  const gid_t otherGroup = 2345;
  struct Case {
    const char* label;
    uid_t owner;
    gid_t group;
  };
  const Case cases[] = {
      {"another owner and group", other, otherGroup},
      {"another owner, the same group", other, mine.st_gid},
      {"the same owner, another group", mine.st_uid, otherGroup},
      {"the same owner and group", mine.st_uid, mine.st_gid},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(::chown(At("source").c_str(), c.owner, c.group), 0);
    const std::string targetName = "target" + std::to_string(index++);
    QelTest::WriteFile(root_ / targetName, "t");
    const CP::FileStatus source = CP::StatusFrom(Lstat(root_ / "source"));
    const CP::FileStatus made = CP::StatusFrom(Lstat(root_ / targetName));
    const int from = ::open(At("source").c_str(), O_RDONLY);
    const int to = ::open(At(targetName).c_str(), O_RDWR);
    ASSERT_TRUE(from >= 0 && to >= 0);
    CM::Request request;
    request.kind = CM::Kind::kFile;
    request.keep = Metadata::Full;
    request.source = &source;
    request.made = &made;
    EXPECT_EQ(CM::Copy(CM::Entry::Opened(from), CM::Entry::Opened(to), request), 0);
    ::close(from);
    ::close(to);
    const struct stat after = Lstat(root_ / targetName);
    EXPECT_EQ(after.st_uid, c.owner);
    EXPECT_EQ(after.st_gid, c.group);
  }
}

// An observer that answers false after an attribute ends the call there with ECANCELED: no other
// attribute, and neither the mode nor the times, are given. An allocation that fails ends it with
// ENOMEM and never raises.
TEST_F(CopyMetadataTest, AStoppingObserverOrAFailedAllocationEndsTheCall) {
  if (!QelTest::kLinuxPlatform) {
    GTEST_SKIP() << "the posix layer copies no extended attributes";
  }
  QelTest::WriteFile(root_ / "source", "s");
  ASSERT_EQ(::chmod(At("source").c_str(), 0640), 0);
  for (const char* name : {"user.a", "user.b"}) {
    if (::setxattr(At("source").c_str(), name, "v", 1, 0) != 0) {
      GTEST_SKIP() << "no user attributes here: "
                   << std::error_code(errno, std::system_category()).message();
    }
  }
  const CP::FileStatus source = CP::StatusFrom(Lstat(root_ / "source"));
  class Stopping final : public Nolvar::Core::FileCopy::Observer {
   public:
    bool DataStarted() noexcept override { return true; }
    bool DataProgress(std::int64_t /*done*/) noexcept override { return true; }
    void DataFailed() noexcept override {}
    bool DataFinished() noexcept override { return true; }
    bool AttributeCopied() noexcept override {
      ++copied;
      return false;
    }
    int copied = 0;
  };
  struct Case {
    const char* label;
    bool stop;  // else: allocations fail
    int expected;
  };
  const Case cases[] = {{"the observer stops", true, ECANCELED},
                        {"allocations fail", false, ENOMEM}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string targetName = "target" + std::to_string(index++);
    QelTest::WriteFile(root_ / targetName, "t");
    ASSERT_EQ(::chmod(At(targetName).c_str(), 0600), 0);
    const int from = ::open(At("source").c_str(), O_RDONLY);
    const int to = ::open(At(targetName).c_str(), O_RDWR);
    ASSERT_TRUE(from >= 0 && to >= 0);
    Stopping observer;
    CM::Request request;
    request.kind = CM::Kind::kFile;
    request.keep = Metadata::Full;
    request.source = &source;
    request.observer = c.stop ? &observer : nullptr;
    AllocationsFail() = !c.stop;
    const int copied = CM::Copy(CM::Entry::Opened(from), CM::Entry::Opened(to), request);
    AllocationsFail() = false;
    ::close(from);
    ::close(to);
    EXPECT_EQ(copied, c.expected);
    EXPECT_EQ(Lstat(root_ / targetName).st_mode & 07777, 0600U) << "the mode was given";
    if (c.stop) {
      EXPECT_EQ(observer.copied, 1);
      const int a = ::getxattr(At(targetName).c_str(), "user.a", nullptr, 0) >= 0 ? 1 : 0;
      const int b = ::getxattr(At(targetName).c_str(), "user.b", nullptr, 0) >= 0 ? 1 : 0;
      EXPECT_EQ(a + b, 1) << "one attribute, then the stop";
    }
  }
}

// A target whose status is given as made is given the source's permission bits unless it has
// exactly those already, whichever bit differs and for a source without any.
TEST_F(CopyMetadataTest, AMadeTargetTakesTheSourcesModeUnlessItHasItAlready) {
  struct Case {
    mode_t source;
    mode_t made;
  };
  const Case cases[] = {{0640, 0641}, {0640, 0740}, {0000, 0644}, {0640, 0640}, {0751, 0750}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.source) + " over " + std::to_string(c.made));
    const std::string sourceName = "source" + std::to_string(index);
    const std::string targetName = "target" + std::to_string(index++);
    QelTest::WriteFile(root_ / sourceName, "s");
    QelTest::WriteFile(root_ / targetName, "t");
    ASSERT_EQ(::chmod(At(sourceName).c_str(), c.source), 0);
    ASSERT_EQ(::chmod(At(targetName).c_str(), c.made), 0);
    const CP::FileStatus source = CP::StatusFrom(Lstat(root_ / sourceName));
    const CP::FileStatus made = CP::StatusFrom(Lstat(root_ / targetName));
    const int to = ::open(At(targetName).c_str(), O_RDONLY);
    ASSERT_GE(to, 0);
    CM::Request request;
    request.kind = CM::Kind::kFile;
    request.source = &source;
    request.made = &made;
    EXPECT_EQ(CM::Copy(CM::Entry(), CM::Entry::Opened(to), request), 0);
    ::close(to);
    EXPECT_EQ(Lstat(root_ / targetName).st_mode & 07777, c.source);
  }
}

}  // namespace
