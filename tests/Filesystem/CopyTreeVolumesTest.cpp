// Tests of Filesystem/CopyTree onto FUSE volumes that behave unlike a local file system, each
// beside a local volume as the control: sshfs, which numbers names rather than files (one name
// may show a new number later, and keeps its number when another directory is put there) and
// applies a link's owner and times to what it points to (failing for a dangling link).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "Filesystem/CopyErrors.h"
#include "Filesystem/CopyTree.h"
#include "Filesystem/RecordingController.h"
#include "Support/FuseVolumes.h"
#include "Support/ScratchMount.h"
#include "Support/TempDirTest.h"
#include "Support/TreeCompare.h"

namespace fs = std::filesystem;
using Nolvar::ioPath;
using namespace Nolvar::Core;

namespace {

using QelTest::ReadFile;
using QelTest::WriteFile;

struct stat Lstat(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path << ": " << errno;
  return status;
}

void SetLinkTimes(const fs::path& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Hidden staging names anywhere below `dir`.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename().string().rfind(".qelcopy-", 0) == 0) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// Makes the kernel forget the dentries and inodes nobody holds, so that a FUSE volume is asked
// again for every name (sshfs then gives each a new number). False where this process may not.
bool ForgetNames() {
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "2\n";
  drop.close();
  return static_cast<bool>(drop);
}

// A volume the copy goes to: `root` where the test reaches it through the volume, `beneath`
// the same folder as the machine's own file system has it (where the checks look, past the
// volume's caches).
struct Target {
  const char* name;
  fs::path root;
  fs::path beneath;
  bool linksTakeTheirOwnMetadata;
};

struct CopyTreeVolumesTest : QelTest::TempDirTest {
  // The targets: a local folder, and sshfs (given `options`) when it can be had here.
  std::vector<Target> Targets(const std::vector<std::string>& options = {}) {
    fs::create_directories(root_ / "local");
    std::vector<Target> targets = {{"local", root_ / "local", root_ / "local", true}};
    ssh_ = QelTest::SshfsOrReportSkip(root_ / "ssh", 1, options);
    if (ssh_) {
      targets.push_back({"sshfs", ssh_->Path(), ssh_->Served(), false});
    }
    return targets;
  }
  std::unique_ptr<QelTest::SshfsVolume> ssh_;
};

TEST_F(CopyTreeVolumesTest, LinksNeverChangeWhatTheyPointToAndADanglingLinkIsKept) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the source's links and files owners of their own";
  }
  const fs::path src = root_ / "src";
  fs::create_directories(src);
  WriteFile(src / "file", "content");
  ASSERT_EQ(::chown((src / "file").c_str(), 1111, 1111), 0);
  SetLinkTimes(src / "file", 1400000000);
  // "out" points out of the copy, at a file of the target volume that the copy must not touch.
  fs::create_symlink("../existing", src / "out");
  fs::create_symlink("nothing-here", src / "dangling");
  for (const char* link : {"out", "dangling"}) {
    ASSERT_EQ(::lchown((src / link).c_str(), 2222, 2222), 0);
    SetLinkTimes(src / link, 1300000000);
  }
  for (const Target& target : Targets()) {
    SCOPED_TRACE(target.name);
    WriteFile(target.root / "existing", "existing");
    SetLinkTimes(target.beneath / "existing", 1500000000);
    const struct stat before = Lstat(target.beneath / "existing");
    auto recorder = QelTest::MakeTreeRecorder();
    EXPECT_TRUE(CopyTree({{ioPath(src.string()), ioPath((target.root / "copy").string())}},
                         CopyTreeOptions(), recorder));
    EXPECT_EQ(recorder->failureTexts, std::vector<std::string>());

    const struct stat after = Lstat(target.beneath / "existing");
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    const fs::path copy = target.beneath / "copy";
    EXPECT_EQ(Lstat(copy / "file").st_uid, 1111U);
    EXPECT_EQ(Lstat(copy / "file").st_mtim.tv_sec, 1400000000);
    for (const auto& [link, text] : {std::pair<const char*, const char*>{"out", "../existing"},
                                     {"dangling", "nothing-here"}}) {
      SCOPED_TRACE(link);
      std::error_code error;
      EXPECT_EQ(fs::read_symlink(copy / link, error).string(), text) << error.message();
      if (target.linksTakeTheirOwnMetadata) {
        EXPECT_EQ(Lstat(copy / link).st_uid, 2222U);
        EXPECT_EQ(Lstat(copy / link).st_mtim.tv_sec, 1300000000);
      }
    }
    // Where links cannot take their own owner and times, that is said once for each kind.
    std::vector<CopyTreeNotHeld> expected;
    if (!target.linksTakeTheirOwnMetadata) {
      expected = {CopyTreeNotHeld::kOwner, CopyTreeNotHeld::kTimes};
    }
    std::sort(recorder->notHeld.begin(), recorder->notHeld.end());
    EXPECT_EQ(recorder->notHeld, expected);
    for (const std::error_code& error : recorder->notHeldErrors) {
      EXPECT_TRUE(error == std::errc::operation_not_supported) << error.message();
    }
    EXPECT_EQ(Leftovers(target.beneath), std::vector<std::string>());
  }
}

TEST_F(CopyTreeVolumesTest, ATreeIsPublishedAndItsHardLinksKeptWhenItsNamesShowNewNumbers) {
  const fs::path src = root_ / "src";
  fs::create_directories(src / "sub");
  WriteFile(src / "a", "alpha");
  WriteFile(src / "sub/b", "beta");
  fs::create_hard_link(src / "a", src / "sub/hard");
  fs::create_symlink("a", src / "link");
  QelTest::CompareOptions compare;
  compare.ownership = ::geteuid() == 0;
  compare.modificationTimes = false;  // sshfs keeps whole seconds
  compare.allocation = false;
  for (const Target& target : Targets()) {
    SCOPED_TRACE(target.name);
    // At each stop check during the copy (a bounded number), the volume is made to forget every
    // name nobody holds open, as it does when memory is short: sshfs then numbers them anew, the
    // top's placeholder and the first copy of the hard-linked file among them.
    const fs::path top = target.root / "copy";
    bool renumbered = false;
    int forgets = 0;
    auto recorder = QelTest::MakeTreeRecorder();
    recorder->onCheck = [&] {
      struct stat first {};
      if (forgets >= 64 || ::lstat(top.c_str(), &first) != 0) {
        return;
      }
      ++forgets;
      if (!ForgetNames()) {
        forgets = 64;
        return;
      }
      struct stat now {};
      renumbered = renumbered || (::lstat(top.c_str(), &now) == 0 && now.st_ino != first.st_ino);
    };
    EXPECT_TRUE(
        CopyTree({{ioPath(src.string()), ioPath(top.string())}}, CopyTreeOptions(), recorder));
    EXPECT_EQ(recorder->failureTexts, std::vector<std::string>());
    const auto mismatches =
        QelTest::CompareTrees(src.string(), (target.beneath / "copy").string(), compare);
    EXPECT_TRUE(mismatches.empty()) << QelTest::Describe(mismatches);
    EXPECT_EQ(Leftovers(target.beneath), std::vector<std::string>());
    if (ssh_ && target.root == ssh_->Path() && !renumbered) {
      std::cout << "sshfs kept the placeholder's number (forgetting names needs root and a "
                   "writable /proc/sys/vm/drop_caches): the case was not met\n";
    }
  }
}

TEST_F(CopyTreeVolumesTest, AnEmptyDirectoryPutInThePlaceholdersPlaceStays) {
  // Another client of the volume removes the placeholder and makes its own directory there:
  // sshfs shows it under the placeholder's number, so only its other traits tell them apart.
  // (Mounted without caches, so that this client sees the other's change at once.)
  const fs::path src = root_ / "src";
  fs::create_directories(src);
  WriteFile(src / "a", "alpha");
  for (const Target& target :
       Targets({"dir_cache=no", "attr_timeout=0", "entry_timeout=0", "negative_timeout=0"})) {
    SCOPED_TRACE(target.name);
    const fs::path top = target.root / "copy";
    const fs::path beneath = target.beneath / "copy";
    bool replaced = false;
    auto recorder = QelTest::MakeTreeRecorder();
    recorder->onCheck = [&] {
      struct stat placeholder {};
      if (replaced || ::lstat(top.c_str(), &placeholder) != 0) {
        return;
      }
      replaced = ::rmdir(beneath.c_str()) == 0 && ::mkdir(beneath.c_str(), 0750) == 0;
      SetLinkTimes(beneath, 1200000000);  // theirs: not made now
    };
    EXPECT_FALSE(
        CopyTree({{ioPath(src.string()), ioPath(top.string())}}, CopyTreeOptions(), recorder));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(recorder->failureTexts, std::vector<std::string>{": File exists"});
    EXPECT_EQ(Lstat(beneath).st_mtim.tv_sec, 1200000000);
    EXPECT_TRUE(fs::is_empty(beneath));
    EXPECT_EQ(Leftovers(target.beneath), std::vector<std::string>());
  }
}

// sshfs over a volume that folds ASCII case (exFAT): a name folded onto one the copy made is
// still told apart from a file that was there, though sshfs gives the two names two numbers.
TEST_F(CopyTreeVolumesTest, NamesFoldedOnAVolumeBehindSshfsKeepTheFirstAndNameTheClash) {
  const fs::path src = root_ / "src";
  fs::create_directories(src / "Data");
  fs::create_directories(src / "data");
  WriteFile(src / "Report.txt", "upper");
  WriteFile(src / "report.txt", "lower");
  WriteFile(src / "Data/common.txt", "Data's");
  WriteFile(src / "data/common.txt", "data's");
  WriteFile(src / "plain", "plain");
  const auto exfat = QelTest::MountOrReportSkip(QelTest::ScratchMount::Kind::kExfat,
                                                root_ / "exfat", 64 << 20, "exFAT");
  if (!exfat) {
    GTEST_SKIP() << "no exFAT volume to serve";
  }
  auto ssh = QelTest::SshfsOrReportSkip(root_ / "ssh", 1, {}, exfat->Path());
  if (!ssh) {
    GTEST_SKIP() << "no sshfs volume here";
  }
  for (const bool intoExisting : {false, true}) {
    SCOPED_TRACE(intoExisting ? "into an existing directory" : "into a new directory");
    const std::string name = intoExisting ? "existing" : "new";
    if (intoExisting) {
      fs::create_directories(ssh->Path() / name);
    }
    CopyTreeOptions options;
    options.metadata = CopyTreeMetadata::kDataAndMode;
    auto recorder = QelTest::MakeTreeRecorder();
    EXPECT_FALSE(CopyTree({{ioPath(src.string()), ioPath((ssh->Path() / name).string())}}, options,
                          recorder));
    const fs::path copy = exfat->Path() / name;
    ASSERT_TRUE(fs::exists(copy / "Report.txt"))
        << ::testing::PrintToString(recorder->failureTexts);
    const std::string firstFile = ReadFile(copy / "Report.txt");
    const std::string firstDir = ReadFile(copy / "data/common.txt");
    const std::string folded = make_error_code(CopyErrc::kFoldedName).message();
    std::vector<std::string> expected = {
        std::string(firstDir == "Data's" ? "data" : "Data") + ": " + folded,
        std::string(firstFile == "upper" ? "report.txt" : "Report.txt") + ": " + folded};
    std::sort(expected.begin(), expected.end());
    std::sort(recorder->failureTexts.begin(), recorder->failureTexts.end());
    EXPECT_EQ(recorder->failureTexts, expected);
    EXPECT_TRUE(firstFile == "upper" || firstFile == "lower") << firstFile;
    EXPECT_EQ(ReadFile(copy / "plain"), "plain");
    EXPECT_EQ(Leftovers(copy), std::vector<std::string>());
  }
}

TEST_F(CopyTreeVolumesTest, AHardLinkIsNeverMadeToAFileThatReplacedTheFirstCopy) {
  const fs::path src = root_ / "src";
  fs::create_directories(src / "sub");
  WriteFile(src / "a", "alpha");
  fs::create_hard_link(src / "a", src / "sub/hard");
  for (const Target& target : Targets()) {
    SCOPED_TRACE(target.name);
    // Once the first of the two names is copied (inside the hidden directory the copy fills),
    // another file of another size is renamed over it, before the second name is met.
    const fs::path top = target.root / "copy";
    bool replaced = false;
    auto recorder = QelTest::MakeTreeRecorder();
    recorder->onCheck = [&] {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(target.root, error)) {
        const std::string name = entry.path().filename().string();
        if (replaced || name.rfind(".qelcopy-", 0) != 0) {
          continue;
        }
        for (const char* first : {"a", "sub/hard"}) {
          if (!replaced && fs::is_regular_file(entry.path() / first, error)) {
            WriteFile(entry.path() / "foreign", "a foreign file");
            replaced =
                ::rename((entry.path() / "foreign").c_str(), (entry.path() / first).c_str()) == 0;
          }
        }
      }
    };
    EXPECT_TRUE(
        CopyTree({{ioPath(src.string()), ioPath(top.string())}}, CopyTreeOptions(), recorder));
    ASSERT_TRUE(replaced);
    const fs::path copy = target.beneath / "copy";
    const bool aReplaced = ReadFile(copy / "a") == "a foreign file";
    // The other name is a copy of its own.
    EXPECT_EQ(ReadFile(copy / (aReplaced ? "sub/hard" : "a")), "alpha");
    EXPECT_NE(Lstat(copy / "a").st_ino, Lstat(copy / "sub/hard").st_ino);
  }
}

}  // namespace
