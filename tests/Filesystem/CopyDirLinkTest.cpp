// CopyDir and the links it meets. Links to directories that are no loop (siblings already
// copied, in the source or in the target) are copied like the directories they lead to.
// Another process may plant a link at the name of a directory CopyDir has just made, between
// the mkdir and the open that follows: the walk must never enter that link. And a link met where
// a directory goes may be swapped back for a directory before the walk looks at it again: the
// walk then enters that directory. The moments
// are reached through this executable's own mkdir, mkdirat, openat and fstatat, which forward to
// the C library's and, once armed for a name, move the directory just made aside and put a symbolic
// link to a folder outside the tree in its place, or put a directory in place of the link that
// an open without following links refused. Whatever CopyDir does then (fail that entry, or make
// the directory again), nothing outside the tree is created, changed or deleted.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Filesystem/FileUtils.h"
#include "Support/LinkSwapper.h"
#include "Support/TempDirTest.h"

namespace {

// The planting, armed for one directory name; test code only (one test thread).
struct Planting {
  std::string name;    // the last component of the directory to replace; empty: disarmed
  std::string target;  // what the planted link points at
  int planted = 0;     // how many links were planted
};

Planting& Plant() {
  static Planting planting;
  return planting;
}

// After `dir`/`path` was made: when armed for its last component, moves it aside (to the same
// name with ".made" appended) and plants the link in its place, once.
void AfterMade(int dir, const char* path) {
  Planting& p = Plant();
  if (p.name.empty() || std::filesystem::path(path).filename().string() != p.name) {
    return;
  }
  const std::string aside = std::string(path) + ".made";
  if (::renameat(dir, path, dir, aside.c_str()) == 0 &&
      ::symlinkat(p.target.c_str(), dir, path) == 0) {
    ++p.planted;
  }
  p.name.clear();
}

// A directory put in place of the link at one name, once an open that follows no link refused
// it; test code only.
struct Restoring {
  enum When { kAfterRefusedOpen, kAfterLinkSeen };
  When when = kAfterRefusedOpen;  // after an open without following refused the link, or after
                                  // a status that did not follow it showed it
  std::string name;               // the entry's name; empty: disarmed
  std::string from;  // the directory put there (the link removed), in the same directory
  int restored = 0;
};

Restoring& Restore() {
  static Restoring restoring;
  return restoring;
}

void AfterMeetingTheLink(Restoring::When when, int dir, const char* path) {
  const int error = errno;
  Restoring& r = Restore();
  if (!r.name.empty() && r.when == when &&
      std::filesystem::path(path).filename().string() == r.name && ::unlinkat(dir, path, 0) == 0 &&
      ::renameat(dir, r.from.c_str(), dir, path) == 0) {
    ++r.restored;
    r.name.clear();
  }
  errno = error;
}

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// NOLINTBEGIN: these replace libc functions and must keep their C names and signatures.
extern "C" {

int mkdirat(int dir, const char* path, mode_t mode) noexcept {
  static const auto real = Real<int (*)(int, const char*, mode_t)>("mkdirat");
  const int made = real(dir, path, mode);
  if (made == 0) {
    AfterMade(dir, path);
  }
  return made;
}

int mkdir(const char* path, mode_t mode) noexcept {
  static const auto real = Real<int (*)(const char*, mode_t)>("mkdir");
  const int made = real(path, mode);
  if (made == 0) {
    AfterMade(AT_FDCWD, path);
  }
  return made;
}

int openat(int dir, const char* path, int flags, ...) {
  static const auto real = Real<int (*)(int, const char*, int, ...)>("openat");
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  const int fd = real(dir, path, flags, mode);
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR) && (flags & O_NOFOLLOW) != 0) {
    AfterMeetingTheLink(Restoring::kAfterRefusedOpen, dir, path);
  }
  return fd;
}

int fstatat(int dir, const char* path, struct stat* status, int flags) noexcept {
  static const auto real = Real<int (*)(int, const char*, struct stat*, int)>("fstatat");
  const int result = real(dir, path, status, flags);
  if (result == 0 && (flags & AT_SYMLINK_NOFOLLOW) != 0 && S_ISLNK(status->st_mode)) {
    AfterMeetingTheLink(Restoring::kAfterLinkSeen, dir, path);
  }
  return result;
}

}  // extern "C"
// NOLINTEND

namespace {

namespace fs = std::filesystem;
using Nolvar::ioPath;

struct CopyDirLinkTest : QelTest::TempDirTest {
  void TearDown() override {
    Plant() = Planting();
    Restore() = Restoring();
    TempDirTest::TearDown();
  }
};

// The link is planted in place of a directory of the first level and of a deeper one, into a
// target that exists and into one CopyDir makes itself.
TEST_F(CopyDirLinkTest, ALinkPlantedWhereADirectoryWasJustMadeIsNeverEntered) {
  struct Case {
    const char* name;  // the directory replaced
    bool targetExists;
  };
  const Case cases[] = {{"sub", true}, {"deeper", true}, {"sub", false}, {"deeper", false}};
  fs::create_directories(At("src/sub/deeper"));
  QelTest::WriteFile(At("src/sub/file"), "in sub");
  QelTest::WriteFile(At("src/sub/deeper/g"), "in deeper");
  QelTest::WriteFile(At("src/top"), "top");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.targetExists ? ", target exists" : ", target made"));
    fs::remove_all(At("dst"));
    fs::remove_all(At("outside"));
    fs::create_directories(At("outside/deeper"));
    QelTest::WriteFile(At("outside/kept"), "outside");
    if (c.targetExists) {
      fs::create_directory(At("dst"));
    }
    const auto outsideBefore = QelTest::Snapshot(At("outside"));
    Plant().name = c.name;
    Plant().target = At("outside");
    const bool copied = Nolvar::Core::CopyDir(ioPath(At("src")), ioPath(At("dst")));
    const int planted = Plant().planted;
    Plant() = Planting();
    ASSERT_EQ(planted, 1) << "CopyDir made no directory of that name";
    EXPECT_EQ(QelTest::Snapshot(At("outside")), outsideBefore) << "the planted link was entered";
    EXPECT_EQ(QelTest::ReadFile(At("dst/top")), "top");
    // Either the entry failed, or the walk made a real directory again and copied into it.
    if (copied) {
      EXPECT_EQ(QelTest::ReadFile(At("dst/sub/deeper/g")), "in deeper");
      EXPECT_FALSE(fs::is_symlink(At("dst/sub")));
      EXPECT_FALSE(fs::is_symlink(At("dst/sub/deeper")));
    }
  }
}

// Links to sibling directories, of the source and of the target, are no loop: each is copied
// as the directory it leads to, in whatever order the listing gives them (several pairs, so
// that some link comes after the directory it names, which the walk has left by then).
TEST_F(CopyDirLinkTest, LinksToSiblingsAlreadyCopiedAreNoLoop) {
  constexpr int kPairs = 6;
  for (int i = 0; i < kPairs; ++i) {
    const std::string n = std::to_string(i);
    fs::create_directories(At("src/d" + n + "/inner"));
    QelTest::WriteFile(At("src/d" + n + "/inner/f"), "d" + n);
    fs::create_directories(At("dst/d" + n));  // there already: the copy goes into it
    fs::create_directory_symlink(At("src/d" + n), At("src/s" + n));  // to the source's sibling
    fs::create_directory_symlink(At("dst/d" + n), At("src/t" + n));  // to the target's
  }
  EXPECT_TRUE(Nolvar::Core::CopyDir(ioPath(At("src")), ioPath(At("dst"))));
  for (int i = 0; i < kPairs; ++i) {
    const std::string n = std::to_string(i);
    SCOPED_TRACE(n);
    for (const char* kind : {"d", "s"}) {
      const std::string copy = At("dst/" + std::string(kind) + n);
      EXPECT_FALSE(fs::is_symlink(copy));
      EXPECT_EQ(QelTest::ReadFile(copy + "/inner/f"), "d" + n);
    }
    // What the target's directory held when the link was met: all or nothing of it yet.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(At("dst/t" + n))));
  }
}

// A link where a directory of the target goes, swapped back for a directory by another process
// after the walk met it (between its look at the entry and the link's removal), is a directory
// again: the walk opens it on its next look and
// copies into it (what it held stays), never giving up the entry.
TEST_F(CopyDirLinkTest, ADirectoryBackInPlaceOfALinkIsEnteredOnTheNextLook) {
  struct Case {
    const char* name;
    Restoring::When when;
  };
  // The copy looks at a target entry before it opens it, so the link is met by that look; a
  // refused open comes only when the entry changes between the two (kAfterRefusedOpen is kept
  // for such an order of calls).
  const Case cases[] = {{"after the look", Restoring::kAfterLinkSeen}};
  fs::create_directories(At("src/sub"));
  QelTest::WriteFile(At("src/sub/file"), "in sub");
  fs::create_directories(At("outside"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(At("dst"));
    fs::create_directories(At("dst/sub.real"));
    QelTest::WriteFile(At("dst/sub.real/kept"), "kept");
    fs::create_directory_symlink(At("outside"), At("dst/sub"));
    Restore().when = c.when;
    Restore().name = "sub";
    Restore().from = "sub.real";
    EXPECT_TRUE(Nolvar::Core::CopyDir(ioPath(At("src")), ioPath(At("dst"))));
    const int restored = Restore().restored;
    Restore() = Restoring();
    ASSERT_EQ(restored, 1) << "the walk never met the link";
    EXPECT_FALSE(fs::is_symlink(At("dst/sub")));
    EXPECT_EQ(QelTest::ReadFile(At("dst/sub/file")), "in sub");
    EXPECT_EQ(QelTest::ReadFile(At("dst/sub/kept")), "kept");
    EXPECT_TRUE(fs::is_empty(At("outside")));
  }
}

}  // namespace
