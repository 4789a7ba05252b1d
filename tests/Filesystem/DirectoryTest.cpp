// The directory held open: every call names one entry of the open directory, never follows a
// link found there, and keeps the descriptors it makes above the standard ones.
#include "Filesystem/posix-common/Directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Filesystem/posix-common/ListingPlatform.h"
#include "Filesystem/posix-common/PosixSupport.h"
#include "Support/ForkedChild.h"
#include "Support/TempDirTest.h"

namespace {

using Nolvar::Core::Posix::Directory;
namespace fs = std::filesystem;

struct DirectoryTest : QelTest::TempDirTest {
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(root_ / "tree/sub");
    fs::create_directories(root_ / "outside");
    QelTest::WriteFile(root_ / "tree/file", "data");
    QelTest::WriteFile(root_ / "outside/victim", "keep");
    fs::create_directory_symlink(root_ / "outside", root_ / "tree/link");
    ASSERT_EQ(Directory::Open(At("tree"), &tree_), 0);
  }
  Directory tree_;
};

// A name holding a NUL byte would reach the system cut short, naming another entry ("file"
// for "file\0x"): refused like the names that leave the directory.
TEST_F(DirectoryTest, NamesThatLeaveTheDirectoryAreRefused) {
  const std::string names[] = {"",
                               ".",
                               "..",
                               "sub/x",
                               "../outside",
                               "/etc",
                               std::string("sub\0x", 5),
                               std::string("file\0", 5),
                               std::string("\0", 1)};
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    Directory child;
    struct stat st {};
    int fd = -1;
    EXPECT_EQ(tree_.OpenChild(name, &child), EINVAL);
    EXPECT_EQ(tree_.OpenChildFollowing(name, &child), EINVAL);
    EXPECT_EQ(tree_.MakeChild(name, 0700), EINVAL);
    EXPECT_EQ(tree_.StatusOf(name, &st), EINVAL);
    EXPECT_EQ(tree_.StatusOfFollowing(name, &st), EINVAL);
    EXPECT_EQ(tree_.OpenFile(name, O_RDONLY, 0, &fd), EINVAL);
    EXPECT_EQ(tree_.OpenFileFollowing(name, O_RDONLY, &fd), EINVAL);
    EXPECT_EQ(tree_.RemoveFile(name), EINVAL);
    EXPECT_EQ(tree_.RemoveChildDirectory(name), EINVAL);
    EXPECT_EQ(tree_.RenameTo(name, tree_, "renamed"), EINVAL);
    EXPECT_EQ(tree_.RenameTo("file", tree_, name), EINVAL);
    EXPECT_EQ(tree_.LinkTo("file", tree_, name), EINVAL);
    EXPECT_FALSE(child.IsOpen());
    EXPECT_EQ(fd, -1);
  }
  EXPECT_EQ(Directory::Open(At("tree") + std::string("\0/outside", 9), &tree_), EINVAL);
  Directory none;
  EXPECT_EQ(Directory::Open("", &none), ENOENT);  // as open("") answers
  EXPECT_FALSE(none.IsOpen());
  EXPECT_TRUE(fs::exists(root_ / "outside/victim"));
  EXPECT_EQ(QelTest::ReadFile(root_ / "tree/file"), "data");
  EXPECT_TRUE(fs::is_directory(root_ / "tree/sub"));
  EXPECT_FALSE(fs::exists(root_ / "tree/renamed"));
}

TEST_F(DirectoryTest, ALinkWhereADirectoryGoesIsNeverEntered) {
  Directory child;
  const int error = tree_.OpenChild("link", &child);
  EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << error;
  EXPECT_FALSE(child.IsOpen());
  EXPECT_NE(tree_.OpenOrMakeChild("link", 0700, &child), 0);
  EXPECT_EQ(tree_.OpenChild("file", &child), ENOTDIR);
  int fd = -1;
  EXPECT_EQ(tree_.OpenFile("link", O_RDONLY, 0, &fd), ELOOP);
  // The link goes, never what it points at.
  EXPECT_EQ(tree_.RemoveFile("link"), 0);
  EXPECT_FALSE(fs::is_symlink(root_ / "tree/link"));
  EXPECT_EQ(QelTest::ReadFile(root_ / "outside/victim"), "keep");
}

// The calls for a tree read through its links (a copy's source) follow a link at the name, and
// only those; a duplicate is a second, independent descriptor of the same directory.
TEST_F(DirectoryTest, FollowingCallsReadThroughALinkAndADuplicateOutlivesItsOriginal) {
  fs::create_symlink(root_ / "nowhere", root_ / "tree/dangling");
  Directory through;
  ASSERT_EQ(tree_.OpenChildFollowing("link", &through), 0);
  struct stat st {};
  EXPECT_EQ(through.StatusOf("victim", &st), 0) << "the link's directory was opened";
  EXPECT_EQ(tree_.StatusOfFollowing("link", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(tree_.StatusOf("link", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(tree_.StatusOfFollowing("dangling", &st), ENOENT);
  EXPECT_EQ(tree_.OpenChildFollowing("dangling", &through), ENOENT);
  EXPECT_EQ(tree_.OpenChildFollowing("file", &through), ENOTDIR);
  EXPECT_EQ(tree_.OpenChildFollowing("..", &through), EINVAL);
  EXPECT_EQ(tree_.StatusOfFollowing("../outside", &st), EINVAL);

  Directory copy;
  ASSERT_EQ(tree_.Duplicate(&copy), 0);
  EXPECT_NE(copy.Get(), tree_.Get());
  EXPECT_GT(copy.Get(), 2);
  EXPECT_NE(::fcntl(copy.Get(), F_GETFD) & FD_CLOEXEC, 0);
  tree_ = Directory();  // the original goes; the duplicate still names the directory
  EXPECT_EQ(copy.StatusOf("file", &st), 0);
}

TEST_F(DirectoryTest, OpenOrMakeChildMakesOnceAndTakesWhatIsThere) {
  Directory made;
  bool wasMade = false;
  ASSERT_EQ(tree_.OpenOrMakeChild("new", 0700, &made, &wasMade), 0);
  EXPECT_TRUE(wasMade);
  EXPECT_TRUE(fs::is_directory(root_ / "tree/new"));
  Directory again;
  ASSERT_EQ(tree_.OpenOrMakeChild("new", 0700, &again, &wasMade), 0);
  EXPECT_FALSE(wasMade);
  struct stat a {
  }, b{};
  ASSERT_EQ(made.Status(&a), 0);
  ASSERT_EQ(again.Status(&b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(DirectoryTest, ListingSeesEveryEntryWithItsTypeAndLeavesTheHandleUsable) {
  // The layer's listing, which the tree walker reads, over a directory opened for it.
  Directory listed;
  ASSERT_EQ(Directory::Open((root_ / "tree").string(), &listed), 0);
  Nolvar::Core::Posix::DirectoryListing listing;
  ASSERT_EQ(listing.Start(listed), 0);
  std::set<std::string> names;
  int links = 0;
  const char* name = nullptr;
  unsigned char type = 0;
  while (listing.Next(&name, &type) == 0 && name != nullptr) {
    names.insert(name);
    links += type == DT_LNK ? 1 : 0;
  }
  EXPECT_EQ(name, nullptr) << "the listing ended on an error";
  EXPECT_EQ(names, (std::set<std::string>{"file", "link", "sub"}));
  EXPECT_EQ(links, 1);
  listing.Close();
  EXPECT_EQ(listing.Next(&name, &type), EBADF);
  // Moved by renameat between two handles, then removed.
  Directory sub;
  ASSERT_EQ(tree_.OpenChild("sub", &sub), 0);
  ASSERT_EQ(tree_.RenameTo("file", sub, "moved"), 0);
  EXPECT_EQ(QelTest::ReadFile(root_ / "tree/sub/moved"), "data");
  EXPECT_EQ(sub.LinkTo("moved", tree_, "again"), 0);
  EXPECT_EQ(sub.LinkTo("moved", tree_, "again"), EEXIST);
  EXPECT_EQ(sub.RemoveFile("moved"), 0);
  EXPECT_EQ(tree_.RemoveChildDirectory("sub"), 0);
  EXPECT_FALSE(fs::exists(root_ / "tree/sub"));
}

// In a child with the standard descriptors `closed`, opens through each call that makes a
// descriptor, and expects every descriptor made above 2 and close-on-exec.
void DescriptorsAboveTwo(const std::string& tree, const std::vector<int>& closed) {
  const int status = QelTest::RunInChild([&] {
    for (const int fd : closed) {
      ::close(fd);
    }
    Directory opened;
    if (Directory::Open(tree, &opened) != 0 || opened.Get() <= 2) {
      return 1;
    }
    int fd = -1;
    if (opened.OpenFile("made", O_WRONLY | O_CREAT | O_EXCL, 0600, &fd) != 0 || fd <= 2) {
      return 2;
    }
    int other = -1;
    if (Nolvar::Core::Posix::Open(tree + "/file", O_RDONLY, 0, other) != 0 || other <= 2) {
      return 3;
    }
    Directory child;
    if (opened.OpenChild("sub", &child) != 0 || child.Get() <= 2) {
      return 5;
    }
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? 0 : 4;
  });
  EXPECT_EQ(status, 0) << "1 to 3, 5: a descriptor at or below 2; 4: no close-on-exec";
}

// Each standard descriptor closed alone, and all three: the one free below 3 is the one the
// system hands out first, and it is never kept.
TEST_F(DirectoryTest, DescriptorsStayAboveTheStandardOnesWhenThoseAreClosed) {
  const std::string tree = At("tree");
  for (const std::vector<int>& closed : std::vector<std::vector<int>>{{0, 1, 2}, {0}, {1}, {2}}) {
    SCOPED_TRACE(testing::PrintToString(closed));
    DescriptorsAboveTwo(tree, closed);
    fs::remove(root_ / "tree/made");
  }
}

}  // namespace
