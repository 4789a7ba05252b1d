// Tests of the layer's probe of a target volume (CopyPlatform::ProbeVolume, TryVolumeTraits):
// what it finds on a local volume and on FUSE volumes that number names (sshfs), do not
// (bindfs) or have no hard links to tell by (exFAT), that it leaves nothing behind, that the linux
// layer makes nothing where the kind of file system tells, and that a directory it may not write
// answers an error and no trait.
#include "Filesystem/CopyPlatform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Filesystem/FileCopy.h"
#include "Support/ForkedChild.h"
#include "Support/FuseVolumes.h"
#include "Support/PlatformFeatures.h"
#include "Support/ScratchMount.h"
#include "Support/TempDirTest.h"

namespace {

namespace CP = Nolvar::Core::CopyPlatform;

// An open directory, closed in the destructor.
class OpenDirectory {
 public:
  explicit OpenDirectory(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~OpenDirectory() {
    if (fd_ >= 0) {
      (void)::close(fd_);
    }
  }
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

std::vector<std::string> Names(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

struct CopyPlatformTest : QelTest::TempDirTest {};

TEST_F(CopyPlatformTest, ProbeTellsWhichVolumesNumberNamesAndSetALinksMetadataOnItsTarget) {
  struct Case {
    const char* name;
    std::filesystem::path directory;  // where to probe; empty: not made here (skipped)
    bool namesNumbered;
    bool linkMetadataReachesTarget;
  };
  auto ssh = QelTest::SshfsOrReportSkip(root_ / "ssh", 1);
  auto bind = QelTest::BindfsOrReportSkip(root_ / "bind");
  // exFAT through FUSE: no hard links to tell by, no symbolic links to set.
  auto exfat = QelTest::MountOrReportSkip(QelTest::ScratchMount::Kind::kExfat, root_ / "exfat",
                                          16 << 20, "exFAT");
  std::filesystem::create_directories(root_ / "local");
  const Case cases[] = {
      {"local", root_ / "local", false, false},
      {"sshfs", ssh ? ssh->Path() : std::filesystem::path(), true, true},
      {"bindfs", bind ? bind->Path() : std::filesystem::path(), false, false},
      {"exfat", exfat ? exfat->Path() : std::filesystem::path(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.directory.empty()) {
      continue;
    }
    // A file already there, so that "nothing left behind" means more than an empty listing.
    QelTest::WriteFile(c.directory / "kept", "kept");
    OpenDirectory directory(c.directory);
    ASSERT_GE(directory.Get(), 0) << errno;
    for (bool tried : {false, true}) {
      SCOPED_TRACE(tried ? "TryVolumeTraits" : "ProbeVolume");
      CP::VolumeTraits traits;
      traits.namesNumbered = !c.namesNumbered;  // each answer must be written, not left
      traits.linkMetadataReachesTarget = !c.linkMetadataReachesTarget;
      const int error = tried ? CP::TryVolumeTraits(directory.Get(), &traits)
                              : CP::ProbeVolume(directory.Get(), &traits);
      EXPECT_EQ(error, 0);
      EXPECT_EQ(traits.namesNumbered, c.namesNumbered);
      EXPECT_EQ(traits.linkMetadataReachesTarget, c.linkMetadataReachesTarget);
      EXPECT_EQ(Names(c.directory), std::vector<std::string>{"kept"});
    }
  }
}

TEST_F(CopyPlatformTest, LinuxLayerMakesNothingOnAKernelFileSystem) {
  QEL_REQUIRE_LINUX_PLATFORM("the posix layer cannot tell the kind of file system: it tries");
  const auto dir = root_ / "local";
  std::filesystem::create_directories(dir);
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), old, 0), 0);
  OpenDirectory directory(dir);
  CP::VolumeTraits traits;
  ASSERT_EQ(CP::ProbeVolume(directory.Get(), &traits), 0);
  struct stat after {};
  ASSERT_EQ(::stat(dir.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000);  // no entry was made and removed there
  // The trial itself does write there, so the check above can see it.
  ASSERT_EQ(CP::TryVolumeTraits(directory.Get(), &traits), 0);
  ASSERT_EQ(::stat(dir.c_str(), &after), 0);
  EXPECT_NE(after.st_mtim.tv_sec, 1000);
}

TEST_F(CopyPlatformTest, ADirectoryThatCannotBeWrittenAnswersItsErrorAndNoTrait) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop to an unprivileged user";
  }
  // root's directory, mode 0755: the unprivileged child may read it but not make an entry.
  const auto dir = root_ / "closed";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const int status = QelTest::RunInChild(
      [&] {
        OpenDirectory directory(dir);
        if (directory.Get() < 0) {
          return 1;
        }
        CP::VolumeTraits traits;
        traits.namesNumbered = traits.linkMetadataReachesTarget = true;
        const int error = CP::TryVolumeTraits(directory.Get(), &traits);
        if (traits.namesNumbered || traits.linkMetadataReachesTarget) {
          return 2;
        }
        return error == EACCES ? 0 : 3;
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0);
}

TEST_F(CopyPlatformTest, AClosedDescriptorAnswersEbadfAndNoTrait) {
  for (bool tried : {false, true}) {
    SCOPED_TRACE(tried ? "TryVolumeTraits" : "ProbeVolume");
    CP::VolumeTraits traits;
    traits.namesNumbered = traits.linkMetadataReachesTarget = true;
    EXPECT_EQ(tried ? CP::TryVolumeTraits(-1, &traits) : CP::ProbeVolume(-1, &traits), EBADF);
    EXPECT_FALSE(traits.namesNumbered);
    EXPECT_FALSE(traits.linkMetadataReachesTarget);
  }
}

TEST_F(CopyPlatformTest, ARunsVolumeFactsProbeEachDeviceOnceAndKeepItsOwnAnswer) {
  auto ssh = QelTest::SshfsOrReportSkip(root_ / "ssh", 1);
  if (!ssh) {
    GTEST_SKIP() << "needs two volumes with different answers";
  }
  std::filesystem::create_directories(root_ / "local");
  OpenDirectory local(root_ / "local");
  OpenDirectory remote(ssh->Path());
  struct stat localStatus {};
  struct stat remoteStatus {};
  ASSERT_EQ(::fstat(local.Get(), &localStatus), 0);
  ASSERT_EQ(::fstat(remote.Get(), &remoteStatus), 0);
  Nolvar::Core::FileCopy::VolumeFacts facts;
  EXPECT_FALSE(facts.TraitsOf(localStatus.st_dev, local.Get()).namesNumbered);
  EXPECT_TRUE(facts.TraitsOf(remoteStatus.st_dev, remote.Get()).namesNumbered);
  // Asked again with no directory to probe in: the answers remembered, each for its device.
  for (int round = 0; round < 2; ++round) {
    const CP::VolumeTraits remembered = facts.TraitsOf(remoteStatus.st_dev, -1);
    EXPECT_TRUE(remembered.namesNumbered);
    EXPECT_TRUE(remembered.linkMetadataReachesTarget);
    EXPECT_FALSE(facts.TraitsOf(localStatus.st_dev, -1).namesNumbered);
  }
}

}  // namespace
