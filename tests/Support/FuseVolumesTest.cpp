// The FUSE volumes over a folder that the other tests stand on: each shows the folder beneath
// it, is a FUSE mount and not the folder itself, shows the traits the library must cope with
// there (sshfs numbers names, not files, and applies a link's times and owner to its target),
// and leaves nothing running or mounted behind.
#include "Support/FuseVolumes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "Support/TempDirTest.h"

namespace {

using QelTest::ReadFile;
using QelTest::WriteFile;

constexpr long kFuseMagic = 0x65735546;  // statfs's f_type of every FUSE mount

long TypeOf(const std::filesystem::path& path) {
  struct statfs info {};
  return ::statfs(path.c_str(), &info) == 0 ? static_cast<long>(info.f_type) : -1;
}

struct stat Lstat(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path << ": " << errno;
  return info;
}

// True when something accepts a connection on 127.0.0.1:`port`.
bool Accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own form
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  (void)::close(fd);
  return connected;
}

struct FuseVolumesTest : QelTest::TempDirTest {};

TEST_F(FuseVolumesTest, TwoSshfsMountsShowOneFolderAndEachIsItsOwnFuseVolume) {
  auto volume = QelTest::SshfsOrReportSkip(root_ / "ssh", 2);
  if (!volume) {
    GTEST_SKIP() << "no sshfs volume here";
  }
  ASSERT_EQ(volume->Mounts(), 2U);
  EXPECT_TRUE(Accepts(volume->Port()));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(TypeOf(volume->Path(i)), kFuseMagic) << i;
  }
  EXPECT_NE(TypeOf(volume->Served()), kFuseMagic);
  EXPECT_NE(Lstat(volume->Path(0)).st_dev, Lstat(volume->Path(1)).st_dev);

  // Written through one mount: in the folder, and read through the other.
  WriteFile(volume->Path(0) / "first", "through the first");
  EXPECT_EQ(ReadFile(volume->Served() / "first"), "through the first");
  EXPECT_EQ(ReadFile(volume->Path(1) / "first"), "through the first");
  // Written into the folder: read through both.
  WriteFile(volume->Served() / "beneath", "beneath");
  EXPECT_EQ(ReadFile(volume->Path(0) / "beneath"), "beneath");
  EXPECT_EQ(ReadFile(volume->Path(1) / "beneath"), "beneath");
}

TEST_F(FuseVolumesTest, SshfsNumbersNamesNotFilesAndSetsALinksTimesAndOwnerOnItsTarget) {
  auto volume = QelTest::SshfsOrReportSkip(root_ / "ssh", 1);
  if (!volume) {
    GTEST_SKIP() << "no sshfs volume here";
  }
  const auto& mount = volume->Path();
  WriteFile(mount / "file", "content");
  ASSERT_EQ(::link((mount / "file").c_str(), (mount / "second").c_str()), 0) << errno;
  EXPECT_NE(Lstat(mount / "file").st_ino, Lstat(mount / "second").st_ino);
  EXPECT_EQ(Lstat(volume->Served() / "file").st_ino, Lstat(volume->Served() / "second").st_ino);

  ASSERT_EQ(::symlink("file", (mount / "link").c_str()), 0) << errno;
  const timespec times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, (mount / "link").c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << errno;
  EXPECT_EQ(Lstat(volume->Served() / "file").st_mtim.tv_sec, 946684800);
  EXPECT_NE(Lstat(volume->Served() / "link").st_mtim.tv_sec, 946684800);
  ASSERT_EQ(::fchownat(AT_FDCWD, (mount / "link").c_str(), 1234, 1234, AT_SYMLINK_NOFOLLOW), 0)
      << errno;
  EXPECT_EQ(Lstat(volume->Served() / "file").st_uid, 1234U);
  EXPECT_EQ(Lstat(volume->Served() / "link").st_uid, 0U);
  // A dangling link is kept, but its owner cannot be set: the call goes to its missing target.
  ASSERT_EQ(::symlink("nothing", (mount / "dangling").c_str()), 0) << errno;
  EXPECT_NE(::fchownat(AT_FDCWD, (mount / "dangling").c_str(), 0, 0, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(Lstat(volume->Served() / "dangling").st_mode));
}

TEST_F(FuseVolumesTest, SshfsLeavesNoServerAndNoMountBehind) {
  std::uint16_t port = 0;
  pid_t server = -1;
  {
    auto volume = QelTest::SshfsOrReportSkip(root_ / "ssh", 2);
    if (!volume) {
      GTEST_SKIP() << "no sshfs volume here";
    }
    port = volume->Port();
    server = volume->ServerPid();
    ASSERT_GT(server, 0);
    EXPECT_EQ(::kill(server, 0), 0);
  }
  EXPECT_FALSE(Accepts(port));
  EXPECT_NE(::kill(server, 0), 0);  // reaped, not a zombie
  EXPECT_EQ(errno, ESRCH);
  for (const char* mount : {"ssh/sshfs0", "ssh/sshfs1"}) {
    EXPECT_NE(TypeOf(root_ / mount), kFuseMagic) << mount;
  }
}

TEST_F(FuseVolumesTest, BindfsShowsTheFolderBeneathBothWaysAndUnmounts) {
  {
    auto view = QelTest::BindfsOrReportSkip(root_ / "bind");
    if (!view) {
      GTEST_SKIP() << "no bindfs view here";
    }
    EXPECT_EQ(TypeOf(view->Path()), kFuseMagic);
    EXPECT_NE(TypeOf(view->Under()), kFuseMagic);
    EXPECT_NE(Lstat(view->Path()).st_dev, Lstat(view->Under()).st_dev);
    WriteFile(view->Under() / "beneath", "beneath");
    EXPECT_EQ(ReadFile(view->Path() / "beneath"), "beneath");
    WriteFile(view->Path() / "through", "through");
    EXPECT_EQ(ReadFile(view->Under() / "through"), "through");
  }
  EXPECT_NE(TypeOf(root_ / "bind/bindfs"), kFuseMagic);
}

}  // namespace
