// The scratch file systems the other tests stand on: each kind mounts, keeps a file, and shows
// the facility its media lack (hard links on exFAT), so a test that relies on a kind is not
// silently run on another.
#include "Support/ScratchMount.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "Support/TempDirTest.h"

namespace {

using QelTest::ScratchMount;

struct ScratchMountTest : QelTest::TempDirTest {};

TEST_F(ScratchMountTest, EachKindMountsKeepsAFileAndShowsWhetherItHasHardLinks) {
  struct Case {
    ScratchMount::Kind kind;
    std::uint64_t bytes;
    bool hardLinks;
  };
  const Case cases[] = {
      {ScratchMount::Kind::kExt4, 16 << 20, true},   {ScratchMount::Kind::kXfs, 300 << 20, true},
      {ScratchMount::Kind::kBtrfs, 128 << 20, true}, {ScratchMount::Kind::kTmpfs, 0, true},
      {ScratchMount::Kind::kRamfs, 0, true},         {ScratchMount::Kind::kExfat, 16 << 20, false},
      {ScratchMount::Kind::kNtfs, 16 << 20, true}};
  int mounted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(ScratchMount::Name(c.kind));
    std::string reason;
    const auto dir = root_ / ScratchMount::Name(c.kind);
    auto mount = ScratchMount::Mount(c.kind, dir, c.bytes, &reason);
    if (!mount) {
      std::cout << "not mounted: " << ScratchMount::Name(c.kind) << ": " << reason << '\n';
      continue;
    }
    ++mounted;
    struct statfs on {
    }, beside{};
    ASSERT_EQ(::statfs(mount->Path().c_str(), &on), 0);
    ASSERT_EQ(::statfs(root_.c_str(), &beside), 0);
    EXPECT_FALSE(on.f_fsid.__val[0] == beside.f_fsid.__val[0] &&
                 on.f_fsid.__val[1] == beside.f_fsid.__val[1] && on.f_type == beside.f_type);
    const auto file = mount->Path() / "file";
    QelTest::WriteFile(file, "content");
    EXPECT_EQ(QelTest::ReadFile(file), "content");
    const int linked = ::link(file.c_str(), (mount->Path() / "second").c_str());
    EXPECT_EQ(linked == 0, c.hardLinks) << errno;
  }
  if (mounted == 0) {
    GTEST_SKIP() << "no scratch file system could be mounted here";
  }
}

}  // namespace
