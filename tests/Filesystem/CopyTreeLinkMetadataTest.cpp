// Tests of the tree copy when setting a new link's (or special file's) owner or times fails:
// the test defines fchownat and utimensat itself, passing each call to the C library's unless a
// case armed a failure for entries of one kind, as volumes that apply these calls to a link's
// target answer (ENOENT for a dangling link, ELOOP for a loop) or as a failing volume does
// (EIO). A link always stays; a special file whose metadata failed does not.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "Filesystem/CopyTree.h"
#include "Filesystem/RecordingController.h"
#include "Support/TempDirTest.h"

namespace {

// What the wrappers below answer for entries of type `kind` (S_IFLNK, S_IFIFO; 0: none).
struct Armed {
  mode_t kind = 0;
  int ownerError = 0;
  int timesError = 0;
};
thread_local Armed armed;

bool Hit(int fd, const char* path, int flags) {
  struct stat status {};
  return armed.kind != 0 && (flags & AT_SYMLINK_NOFOLLOW) != 0 &&
         ::fstatat(fd, path, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         (status.st_mode & S_IFMT) == armed.kind;
}

template <typename Function>
Function Real(const char* name) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's own form
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's own
extern "C" int fchownat(int fd, const char* path, uid_t owner, gid_t group, int flags) noexcept {
  if (armed.ownerError != 0 && Hit(fd, path, flags)) {
    errno = armed.ownerError;
    return -1;
  }
  static const auto real = Real<int (*)(int, const char*, uid_t, gid_t, int)>("fchownat");
  return real(fd, path, owner, group, flags);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's own
extern "C" int utimensat(int fd, const char* path, const timespec times[2], int flags) noexcept {
  if (armed.timesError != 0 && Hit(fd, path, flags)) {
    errno = armed.timesError;
    return -1;
  }
  static const auto real = Real<int (*)(int, const char*, const timespec*, int)>("utimensat");
  return real(fd, path, times, flags);
}

namespace {

namespace fs = std::filesystem;
using Nolvar::ioPath;
using namespace Nolvar::Core;

struct CopyTreeLinkMetadataTest : QelTest::TempDirTest {
  void TearDown() override {
    armed = Armed();
    QelTest::TempDirTest::TearDown();
  }
};

TEST_F(CopyTreeLinkMetadataTest, ALinkStaysWhateverSettingItsMetadataAnswers) {
  struct Case {
    const char* name;
    Armed armed;
    bool completed;
    std::vector<std::string> failures;
    std::vector<CopyTreeNotHeld> notHeld;
    bool linkKept;
    bool fifoKept;
  };
  const Case cases[] = {
      {"a dangling link's owner: ENOENT",
       {S_IFLNK, ENOENT, 0},
       true,
       {},
       {CopyTreeNotHeld::kOwner},
       true,
       true},
      {"a link's times: ELOOP",
       {S_IFLNK, 0, ELOOP},
       true,
       {},
       {CopyTreeNotHeld::kTimes},
       true,
       true},
      {"a link's owner: EINVAL (an id the volume cannot map)",
       {S_IFLNK, EINVAL, 0},
       true,
       {},
       {CopyTreeNotHeld::kOwner},
       true,
       true},
      {"a link's owner: EIO",
       {S_IFLNK, EIO, 0},
       false,
       {"link: Input/output error"},
       {},
       true,
       true},
      {"a link's times: EIO",
       {S_IFLNK, 0, EIO},
       false,
       {"link: Input/output error"},
       {},
       true,
       true},
      {"a FIFO's owner: EIO",
       {S_IFIFO, EIO, 0},
       false,
       {"fifo: Input/output error"},
       {},
       true,
       false},
  };
  const fs::path src = root_ / "src";
  fs::create_directories(src);
  fs::create_symlink("nothing-here", src / "link");
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0640), 0);
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Into a directory the copy makes (the entries made at their names), and into one that holds
    // files at those names already (made under hidden names, then renamed over them).
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(existing ? "into an existing directory" : "into a new directory");
      const fs::path dest = root_ / ("dest" + std::to_string(run++));
      if (existing) {
        fs::create_directories(dest);
        QelTest::WriteFile(dest / "link", "theirs");
        QelTest::WriteFile(dest / "fifo", "theirs");
      }
      auto recorder = QelTest::MakeTreeRecorder();
      armed = c.armed;
      const bool completed =
          CopyTree({{ioPath(src.string()), ioPath(dest.string())}}, CopyTreeOptions(), recorder);
      armed = Armed();
      EXPECT_EQ(completed, c.completed);
      EXPECT_EQ(recorder->failureTexts, c.failures);
      EXPECT_EQ(recorder->notHeld, c.notHeld);
      std::error_code error;
      EXPECT_EQ(fs::read_symlink(dest / "link", error).string(), c.linkKept ? "nothing-here" : "")
          << error.message();
      struct stat fifo {};
      const bool fifoThere = ::lstat((dest / "fifo").c_str(), &fifo) == 0 && S_ISFIFO(fifo.st_mode);
      EXPECT_EQ(fifoThere, c.fifoKept);
      for (const auto& entry : fs::directory_iterator(dest)) {
        EXPECT_NE(entry.path().filename().string().rfind(".qelcopy-", 0), 0U) << entry.path();
      }
    }
  }
}

}  // namespace
