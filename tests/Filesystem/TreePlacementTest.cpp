// Tests of the tree copy's placement (src/Filesystem/TreePlacement.h) on a real directory: how
// names are compared and refused, what Examine answers for each thing at a name, and how a
// directory made under a hidden name is published or abandoned.
#include "Filesystem/TreePlacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "Filesystem/CopyErrors.h"
#include "Filesystem/posix-common/Directory.h"
#include "Support/ForkedChild.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using Nolvar::Core::CopyErrc;
using Nolvar::Core::CopyTreeExisting;
using Nolvar::Core::Posix::Directory;
using namespace Nolvar::Core::TreePlacement;

std::error_code System(int error) { return {error, std::system_category()}; }

std::set<std::string> Entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

FileIdentity IdentityAt(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return Nolvar::Core::Posix::IdentityOf(status);
}

TEST(TreePlacementNamesTest, FoldingAndRefusedNames) {
  struct FoldCase {
    const char *left, *right;
    bool equal;
  };
  const FoldCase folds[] = {
      {"Report.txt", "report.txt", true},
      {"ABC", "abc", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"", "", true},
      {"xA", "xa", true},
      {"Ax", "ay", false},
      {"a\xc3\x84", "a\xc3\xa4", false},
      {"\x80", "\x80", true},
      {"a\x80", "A\x80", true},
      {"[", "{", false},
  };
  for (const FoldCase& c : folds) {
    SCOPED_TRACE(std::string(c.left) + " / " + c.right);
    EXPECT_EQ(FoldEqual(c.left, c.right), c.equal);
  }
  struct ErrorCase {
    int error;
    std::error_code name, create;
  };
  const std::error_code notHeld = make_error_code(CopyErrc::kNameNotHeld);
  const ErrorCase errors[] = {
      {ENOENT, notHeld, notHeld},
      {EILSEQ, notHeld, notHeld},
      {EINVAL, notHeld, notHeld},
      {EEXIST, System(EEXIST), make_error_code(CopyErrc::kFoldedName)},
      {EACCES, System(EACCES), System(EACCES)},
      {ENOSPC, System(ENOSPC), System(ENOSPC)},
  };
  for (const ErrorCase& c : errors) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Placement::NameError(c.error), c.name);
    EXPECT_EQ(Placement::CreateError(c.error), c.create);
  }
}

struct TreePlacementTest : QelTest::TempDirTest {
  void SetUp() override {
    QelTest::TempDirTest::SetUp();
    fs::create_directories(root_ / "target/dir");
    QelTest::WriteFile(root_ / "target/file", "f");
    fs::create_symlink("file", root_ / "target/link");
    QelTest::WriteFile(root_ / "source", "s");
    fs::create_hard_link(root_ / "source", root_ / "target/same");
    ASSERT_EQ(Directory::Open(At("target"), &target_), 0);
    ASSERT_EQ(Directory::Open(root_.string(), &sourceDir_), 0);
  }
  Directory target_;
  Directory sourceDir_;
};

// What Examine answers for what is at a name of a directory that was there before.
TEST_F(TreePlacementTest, ExamineAnswersForWhatIsThere) {
  const std::string sourceName = "source";
  const SourceEntry source{&sourceDir_, &sourceName, IdentityAt(root_ / "source"), false};
  struct Case {
    const char* name;
    bool forDirectory;
    CopyTreeExisting existing;
    bool madeByCall;  // the level was made by an earlier item
    std::error_code expected;
    bool taken;
  };
  const Case cases[] = {
      {"free", false, CopyTreeExisting::kReplace, false, {}, false},
      {"file", false, CopyTreeExisting::kReplace, false, {}, true},
      {"link", false, CopyTreeExisting::kReplace, false, {}, true},
      {"dir", false, CopyTreeExisting::kReplace, false, System(EISDIR), true},
      {"dir", true, CopyTreeExisting::kReplace, false, {}, true},
      {"dir", true, CopyTreeExisting::kReplace, true, {}, true},
      {"file", true, CopyTreeExisting::kReplace, false, System(ENOTDIR), true},
      {"link", true, CopyTreeExisting::kReplace, false, {}, true},
      {"file", false, CopyTreeExisting::kFail, false, System(EEXIST), true},
      {"link", true, CopyTreeExisting::kFail, false, System(EEXIST), true},
      {"same", false, CopyTreeExisting::kReplace, false, make_error_code(CopyErrc::kSameFile),
       false},
      {"file", false, CopyTreeExisting::kReplace, true, make_error_code(CopyErrc::kMadeByThisCall),
       false},
  };
  {
    SCOPED_TRACE("no source entry to compare");
    const Placement placement(CopyTreeExisting::kReplace, false);
    bool taken = false;
    struct stat there {};
    EXPECT_EQ(placement.Examine(TargetDirectory(), target_, "same", false, nullptr, &taken, &there),
              std::error_code());
    EXPECT_TRUE(taken);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.forDirectory ? " for a directory" : " for a file"));
    const Placement placement(c.existing, false);
    TargetDirectory level;
    level.madeByCall = c.madeByCall;
    bool taken = !c.taken;
    struct stat there {};
    EXPECT_EQ(placement.Examine(level, target_, c.name, c.forDirectory, &source, &taken, &there),
              c.expected);
    if (!c.expected) {
      EXPECT_EQ(taken, c.taken);
    }
  }
}

// An entry this level published is met again as a folded name, at any name of the level (within
// one item a name comes once; a second name of it is the volume folding names).
TEST_F(TreePlacementTest, APublishedEntryMetAtAnotherNameIsAFoldedName) {
  Placement placement(CopyTreeExisting::kReplace, false);
  TargetDirectory level;
  placement.Published(level, target_, "file");
  ASSERT_EQ(level.published.size(), 1U);
  fs::create_hard_link(root_ / "target/file", root_ / "target/FILE");
  bool taken = false;
  struct stat there {};
  EXPECT_EQ(placement.Examine(level, target_, "FILE", false, nullptr, &taken, &there),
            make_error_code(CopyErrc::kFoldedName));
  EXPECT_EQ(placement.Examine(level, target_, "file", false, nullptr, &taken, &there),
            make_error_code(CopyErrc::kFoldedName));
  EXPECT_FALSE(placement.MadeEarlier(IdentityAt(root_ / "target/file")))
      << "remembered for later items only when asked";
  placement.Remember(true);
  placement.Published(level, target_, "dir");
  EXPECT_TRUE(placement.MadeEarlier(IdentityAt(root_ / "target/dir")));
}

// Where a volume numbers each name anew (FUSE exFAT), a published entry is known at a name that
// folds onto its own by its kind, size and change time together; one that differs in any of them
// is another entry.
TEST_F(TreePlacementTest, ARenumberedEntryIsKnownByKindSizeAndChangeTime) {
  struct stat file {};
  ASSERT_EQ(::lstat(At("target/file").c_str(), &file), 0);
  struct Case {
    const char* label;
    const char* publishedName;
    mode_t type;
    off_t size;
    long nanoseconds;  // added to the change time
    bool folded;
  };
  const Case cases[] = {
      {"all alike", "FILE", S_IFREG, file.st_size, 0, true},
      {"another kind", "FILE", S_IFDIR, file.st_size, 0, false},
      {"another size", "FILE", S_IFREG, file.st_size + 1, 0, false},
      {"another change time", "FILE", S_IFREG, file.st_size, 1, false},
      {"a name that does not fold", "FILX", S_IFREG, file.st_size, 0, false},
      {"the same name", "file", S_IFREG, file.st_size, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Placement placement(CopyTreeExisting::kReplace, false);
    TargetDirectory level;
    timespec changed = file.st_ctim;
    changed.tv_nsec = (changed.tv_nsec + c.nanoseconds) % 1000000000L;
    level.published.push_back(
        {FileIdentity{1, 1}, c.publishedName, c.type, c.size, changed});  // another number
    bool taken = false;
    struct stat there {};
    EXPECT_EQ(placement.Examine(level, target_, "file", false, nullptr, &taken, &there),
              c.folded ? make_error_code(CopyErrc::kFoldedName) : std::error_code());
  }
}

// A directory made in one that was there before is filled under a hidden name beside an empty
// placeholder, and published over it; a placeholder that was replaced or removed meanwhile keeps
// what is there (or nothing) and the hidden copy goes; an abandoned one leaves nothing of its
// own, and another's directory put in the placeholder's place stays.
TEST_F(TreePlacementTest, AMadeDirectoryIsPublishedOverItsPlaceholderOrGoes) {
  enum class End { kPublish, kPlaceholderTaken, kPlaceholderGone, kAbandon, kAbandonReplaced };
  for (const End end : {End::kPublish, End::kPlaceholderTaken, End::kPlaceholderGone, End::kAbandon,
                        End::kAbandonReplaced}) {
    SCOPED_TRACE(static_cast<int>(end));
    Placement placement(CopyTreeExisting::kReplace, false);
    TargetDirectory parent;
    TargetDirectory made;
    Directory dir;
    ASSERT_FALSE(placement.MakeDirectory(parent, target_, "new", &made, &dir));
    EXPECT_TRUE(made.made && made.fresh);
    ASSERT_FALSE(made.hidden.empty());
    EXPECT_EQ(made.NameNow(), made.hidden);
    EXPECT_TRUE(fs::is_empty(root_ / "target/new")) << "the placeholder";
    EXPECT_EQ(IdentityAt(root_ / "target/new"), made.placeholder);
    QelTest::WriteFile(root_ / "target" / made.hidden / "inside", "i");
    dir = Directory();
    if (end == End::kAbandon || end == End::kAbandonReplaced) {
      fs::remove(root_ / "target" / made.hidden / "inside");
      if (end == End::kAbandonReplaced) {
        // Made while the placeholder still holds its inode: another directory, other times.
        fs::create_directory(root_ / "target/other");
        fs::remove(root_ / "target/new");
        fs::rename(root_ / "target/other", root_ / "target/new");
      }
      Placement::Abandon(target_, made);
      std::set<std::string> left{"dir", "file", "link", "same"};
      if (end == End::kAbandonReplaced) {
        left.insert("new");
      }
      EXPECT_EQ(Entries(root_ / "target"), left);
      fs::remove(root_ / "target/new");
      continue;
    }
    if (end == End::kPlaceholderGone) {
      fs::remove(root_ / "target/new");
      EXPECT_EQ(placement.Publish(parent, target_, made), System(ENOENT));
      EXPECT_EQ(Entries(root_ / "target"), (std::set<std::string>{"dir", "file", "link", "same"}));
      EXPECT_TRUE(parent.published.empty());
      continue;
    }
    if (end == End::kPlaceholderTaken) {
      // Made while the placeholder still holds its inode, so the number cannot come back.
      QelTest::WriteFile(root_ / "target/other", "somebody else's");
      fs::remove(root_ / "target/new");
      fs::rename(root_ / "target/other", root_ / "target/new");
    }
    const std::error_code published = placement.Publish(parent, target_, made);
    EXPECT_EQ(published, end == End::kPublish ? std::error_code() : System(EEXIST));
    EXPECT_EQ(Entries(root_ / "target"),
              (std::set<std::string>{"dir", "file", "link", "same", "new"}));
    if (end == End::kPublish) {
      EXPECT_EQ(QelTest::ReadFile(root_ / "target/new/inside"), "i");
      ASSERT_EQ(parent.published.size(), 1U);
      EXPECT_EQ(parent.published.back().name, "new");
    } else {
      EXPECT_EQ(QelTest::ReadFile(root_ / "target/new"), "somebody else's");
      EXPECT_TRUE(parent.published.empty());
    }
    fs::remove_all(root_ / "target/new");
  }
}

// Where a directory goes, a directory there is entered (made by an earlier item: so marked), a
// link there is replaced, a file there stays.
TEST_F(TreePlacementTest, WhereADirectoryGoesWhatIsThereDecides) {
  Placement placement(CopyTreeExisting::kReplace, true);
  placement.Remember(true);
  TargetDirectory earlier;
  placement.Published(earlier, target_, "dir");  // as if an earlier item made it
  TargetDirectory parent;
  TargetDirectory entered;
  Directory dir;
  ASSERT_FALSE(placement.MakeDirectory(parent, target_, "dir", &entered, &dir));
  EXPECT_FALSE(entered.made);
  EXPECT_TRUE(entered.madeByCall);
  EXPECT_TRUE(entered.takesMetadata);
  EXPECT_EQ(entered.id, IdentityAt(root_ / "target/dir"));
  TargetDirectory replaced;
  ASSERT_FALSE(placement.MakeDirectory(TargetDirectory(), target_, "link", &replaced, &dir));
  EXPECT_TRUE(replaced.made);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / "target/link")));
  TargetDirectory kept;
  Directory none;
  EXPECT_EQ(placement.MakeDirectory(TargetDirectory(), target_, "file", &kept, &none),
            System(ENOTDIR));
  EXPECT_EQ(QelTest::ReadFile(root_ / "target/file"), "f");
  EXPECT_FALSE(none.IsOpen());
}

// A link where a directory goes that this process may not remove (another user's, in a sticky
// directory) fails the directory with the system's refusal, and stays as it was.
TEST_F(TreePlacementTest, ALinkThatCannotBeRemovedFailsTheDirectoryAndStays) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "another user's link in a sticky directory needs root to make";
  }
  fs::create_directory(root_ / "target/sticky");
  ASSERT_EQ(::chmod(At("target/sticky").c_str(), 01777), 0);
  fs::create_symlink("elsewhere", root_ / "target/sticky/name");  // root's
  Directory sticky;
  ASSERT_EQ(Directory::Open(At("target/sticky"), &sticky), 0);  // the child goes on from it
  const int status = QelTest::RunInChild(
      [&] {
        Placement placement(CopyTreeExisting::kReplace, false);
        TargetDirectory made;
        Directory dir;
        const std::error_code error =
            placement.MakeDirectory(TargetDirectory(), sticky, "name", &made, &dir);
        // The reason says why ("Operation not permitted"), not that the name did not settle.
        return error == std::error_code(EPERM, std::system_category()) && !dir.IsOpen() ? 0 : 1;
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0) << "1: the directory was made, or failed for another reason";
  EXPECT_EQ(fs::read_symlink(root_ / "target/sticky/name"), "elsewhere");
  EXPECT_EQ(Entries(root_ / "target/sticky"), (std::set<std::string>{"name"}));
}

// Where a directory goes, a directory there that this process may not open, a link there that it
// may not remove, or a free name in a directory it may not write fails the directory with the
// system's reason; what is there stays.
TEST_F(TreePlacementTest, WhatCannotBeEnteredOrReplacedFailsWithItsReason) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "entries the process may not use need root to make";
  }
  fs::create_directory(root_ / "target/locked");
  ASSERT_EQ(::chmod(At("target/locked").c_str(), 0), 0);
  fs::create_directory(root_ / "target/readonly");
  fs::create_symlink("elsewhere", root_ / "target/readonly/link");
  ASSERT_EQ(::chmod(At("target/readonly").c_str(), 0555), 0);
  Directory readonly;
  ASSERT_EQ(Directory::Open(At("target/readonly"), &readonly), 0);
  struct Case {
    const char* label;
    const Directory* parent;
    const char* name;
  };
  const Case cases[] = {
      {"a directory it may not open", &target_, "locked"},
      {"a link it may not remove", &readonly, "link"},
      {"a free name in a directory it may not write", &readonly, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The child acts through the directories opened here, as the user it drops to; it answers
    // the error number.
    const int status = QelTest::RunInChild(
        [&] {
          Placement placement(CopyTreeExisting::kReplace, false);
          TargetDirectory made;
          Directory dir;
          const std::error_code error =
              placement.MakeDirectory(TargetDirectory(), *c.parent, c.name, &made, &dir);
          return error.category() == std::system_category() && !dir.IsOpen() ? error.value() : 255;
        },
        QelTest::kNobody);
    EXPECT_EQ(status, EACCES);
  }
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / "target/locked")));
  EXPECT_EQ(fs::read_symlink(root_ / "target/readonly/link"), "elsewhere");
  ASSERT_EQ(::chmod(At("target/locked").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(At("target/readonly").c_str(), 0755), 0);
  EXPECT_EQ(Entries(root_ / "target/readonly"), (std::set<std::string>{"link"}));
}

// A directory made at its name in a fresh parent (no placeholder, no hidden name) goes when it is
// abandoned.
TEST_F(TreePlacementTest, AnAbandonedDirectoryOfAFreshParentGoes) {
  Placement placement(CopyTreeExisting::kReplace, false);
  TargetDirectory parent;
  parent.fresh = true;
  TargetDirectory made;
  Directory dir;
  ASSERT_FALSE(placement.MakeDirectory(parent, target_, "new", &made, &dir));
  EXPECT_TRUE(made.made && made.hidden.empty());
  EXPECT_TRUE(fs::is_directory(root_ / "target/new"));
  dir = Directory();
  Placement::Abandon(target_, made);
  EXPECT_EQ(Entries(root_ / "target"), (std::set<std::string>{"dir", "file", "link", "same"}));
}

// A hard link to an earlier copy goes to a free name at once, over what may be replaced through a
// hidden name (never left behind), and never over what may not; each link made is remembered as
// published by this call.
TEST_F(TreePlacementTest, AHardLinkGoesToItsNameOrOverWhatMayBeReplaced) {
  QelTest::WriteFile(root_ / "target/copy", "c");  // the earlier copy
  struct Case {
    const char* label;
    const char* name;
    CopyTreeExisting existing;
    std::error_code expected;
  };
  const Case cases[] = {
      {"a free name", "free", CopyTreeExisting::kReplace, {}},
      {"a file that may be replaced", "file", CopyTreeExisting::kReplace, {}},
      {"a link that may be replaced", "link", CopyTreeExisting::kReplace, {}},
      {"a file that may not be replaced", "file", CopyTreeExisting::kFail, System(EEXIST)},
      {"a directory", "dir", CopyTreeExisting::kReplace, System(EISDIR)},
  };
  const FileIdentity copy = IdentityAt(root_ / "target/copy");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Placement placement(c.existing, false);
    placement.Remember(true);
    TargetDirectory level;  // was there before
    Conflict conflict;
    EXPECT_EQ(placement.Link(target_, "copy", level, target_, c.name, nullptr, &conflict),
              c.expected);
    const fs::path at = root_ / "target" / c.name;
    std::set<std::string> names{"copy", "dir", "file", "link", "same"};
    if (!c.expected) {
      EXPECT_EQ(IdentityAt(at), copy);
      ASSERT_EQ(level.published.size(), 1U);
      EXPECT_EQ(level.published[0].name, c.name);
      EXPECT_TRUE(placement.MadeEarlier(copy));
      names.insert(c.name);
    } else {
      EXPECT_NE(IdentityAt(at), copy);
      EXPECT_TRUE(level.published.empty());
    }
    EXPECT_EQ(Entries(root_ / "target"), names) << "a hidden name left behind";
    // What was there, back for the next case.
    fs::remove(root_ / "target/free");
    fs::remove(root_ / "target/file");
    QelTest::WriteFile(root_ / "target/file", "f");
    fs::remove(root_ / "target/link");
    fs::create_symlink("file", root_ / "target/link");
  }
}

// The placeholder is told by its kind, both its times and its identity (its times alone where the
// volume's numbers name names).
TEST_F(TreePlacementTest, APlaceholderIsKnownByKindTimesAndIdentity) {
  TargetDirectory made;
  ASSERT_EQ(::lstat(At("target/dir").c_str(), &made.placeholderStatus), 0);
  made.placeholder = Nolvar::Core::Posix::IdentityOf(made.placeholderStatus);
  struct Case {
    const char* label;
    mode_t type;
    long mtimeShift, ctimeShift;  // nanoseconds added
    bool otherIdentity;
    bool namesNumbered;
    bool placeholder;
  };
  const Case cases[] = {
      {"itself", S_IFDIR, 0, 0, false, false, true},
      {"a file with its times", S_IFREG, 0, 0, false, false, false},
      {"another modification time", S_IFDIR, 1, 0, false, false, false},
      {"another change time", S_IFDIR, 0, 1, false, false, false},
      {"another identity", S_IFDIR, 0, 0, true, false, false},
      {"another number where numbers name names", S_IFDIR, 0, 0, true, true, true},
      {"a file where numbers name names", S_IFREG, 0, 0, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    struct stat there = made.placeholderStatus;
    there.st_mode = c.type | (there.st_mode & 07777);
    there.st_mtim.tv_nsec = (there.st_mtim.tv_nsec + c.mtimeShift) % 1000000000L;
    there.st_ctim.tv_nsec = (there.st_ctim.tv_nsec + c.ctimeShift) % 1000000000L;
    if (c.otherIdentity) {
      there.st_ino += 1;
    }
    made.namesNumbered = c.namesNumbered;
    EXPECT_EQ(IsPlaceholder(made, there), c.placeholder);
  }
}

// A tree this call made is removed with what it holds; a directory at its name that is not it
// (another identity) stays, unless the volume's numbers name names.
TEST_F(TreePlacementTest, AMadeTreeIsRemovedOnlyWhenItIsIt) {
  struct Case {
    const char* label;
    bool sameIdentity;
    bool namesNumbered;
    bool removed;
  };
  const Case cases[] = {
      {"the tree made", true, false, true},
      {"another directory", false, false, false},
      {"another number where numbers name names", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(root_ / "target/made/inner");
    QelTest::WriteFile(root_ / "target/made/inner/file", "x");
    FileIdentity id = IdentityAt(root_ / "target/made");
    if (!c.sameIdentity) {
      id.inode += 1;
    }
    RemoveMadeTree(target_, "made", id, c.namesNumbered);
    EXPECT_EQ(fs::exists(root_ / "target/made"), !c.removed);
    fs::remove_all(root_ / "target/made");
  }
}

}  // namespace
