// The POSIX helpers that the platform files share: repeating interrupted calls, owning a
// descriptor, opening close-on-exec, moves by hard link, file identities read from a status, and
// the cache's identity re-check that both layers take from the shared code.
#include "Filesystem/posix-common/PosixSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "Filesystem/CopyPlatform.h"
#include "Filesystem/FileIdentityPlatform.h"
#include "Filesystem/FileLockPlatform.h"
#include "Support/TempDirTest.h"

namespace {

namespace Posix = Nolvar::Core::Posix;
namespace Platform = Nolvar::Core::Platform;

// A call that fails with the errors in `errors`, one per call, and then returns `result`.
struct ScriptedCall {
  std::vector<int> errors;
  int result = 0;
  int calls = 0;
  int operator()() {
    const std::size_t index = static_cast<std::size_t>(calls++);
    if (index < errors.size()) {
      errno = errors[index];
      return -1;
    }
    return result;
  }
};

TEST(PosixSupportTest, RetryOnInterruptRepeatsOnlyWhileTheCallIsInterrupted) {
  struct Case {
    std::vector<int> errors;
    int result, calls, errnoAfter;
  };
  const Case cases[] = {
      {{}, 7, 1, 0},                    // success at once: one call
      {{EINTR, EINTR}, 7, 3, 0},        // interrupted twice, then the result
      {{EINTR, EAGAIN}, 7, 2, EAGAIN},  // another error ends the repetition
      {{ENOENT, EINTR}, 7, 1, ENOENT},  // as does a first error other than EINTR
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls);
    ScriptedCall call{c.errors, c.result};
    errno = 0;
    const int result = Posix::RetryOnInterrupt([&call] { return call(); });
    EXPECT_EQ(call.calls, c.calls);
    if (c.errnoAfter == 0) {
      EXPECT_EQ(result, c.result);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(errno, c.errnoAfter);
    }
  }
}

TEST(PosixSupportTest, ErrorOfGivesZeroOrTheErrno) {
  errno = EACCES;
  EXPECT_EQ(Posix::ErrorOf(0), 0);
  EXPECT_EQ(Posix::ErrorOf(-1), EACCES);
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct PosixSupportFileTest : QelTest::TempDirTest {
  int Open() {
    const int fd = ::open(At("file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << errno;
    return fd;
  }
};

TEST_F(PosixSupportFileTest, DescriptorClosesWhatItOwnsExactlyOnce) {
  int fd = -1;
  {
    const Posix::Descriptor owner(Open());
    fd = owner.Get();
    EXPECT_TRUE(owner.IsOpen());
    EXPECT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd));

  Posix::Descriptor first(Open());
  const int held = first.Get();
  Posix::Descriptor second(std::move(first));
  EXPECT_FALSE(first.IsOpen());  // NOLINT(bugprone-use-after-move): moved-from holds nothing
  EXPECT_EQ(second.Get(), held);
  EXPECT_TRUE(IsOpen(held));

  Posix::Descriptor third(Open());
  const int replaced = third.Get();
  third = std::move(second);  // closes what `third` held and takes `held`
  EXPECT_FALSE(IsOpen(replaced));
  EXPECT_EQ(third.Get(), held);
  EXPECT_TRUE(IsOpen(held));

  const int released = third.Release();
  EXPECT_EQ(released, held);
  EXPECT_FALSE(third.IsOpen());
  third.Reset();
  EXPECT_TRUE(IsOpen(released));  // released: not closed by its former owner
  EXPECT_EQ(::close(released), 0);
}

TEST_F(PosixSupportFileTest, IdentitiesOfANameAndItsDescriptorAgree) {
  const Posix::Descriptor fd(Open());
  ASSERT_EQ(::link(At("file").c_str(), At("hard").c_str()), 0);
  ASSERT_EQ(::symlink("file", At("soft").c_str()), 0);
  QelTest::WriteFile(At("other"), "other");

  Platform::FileIdentity byDescriptor;
  ASSERT_EQ(Platform::IdentityOfDescriptor(fd.Get(), byDescriptor), 0);
  struct stat status {};
  ASSERT_EQ(::fstat(fd.Get(), &status), 0);
  EXPECT_EQ(Posix::IdentityOf(status), byDescriptor);
  for (const char* name : {"file", "hard", "soft"}) {
    SCOPED_TRACE(name);
    Platform::FileIdentity byName;
    ASSERT_EQ(Platform::IdentityOfPath(At(name), byName), 0);
    EXPECT_EQ(byName, byDescriptor);
  }
  Platform::FileIdentity other;
  ASSERT_EQ(Platform::IdentityOfPath(At("other"), other), 0);
  EXPECT_NE(other, byDescriptor);

  // Failures give their error number and leave the identity alone.
  Platform::FileIdentity untouched = other;
  EXPECT_EQ(Platform::IdentityOfPath(At("missing"), untouched), ENOENT);
  EXPECT_EQ(Platform::IdentityOfPath(At("other/below"), untouched), ENOTDIR);
  EXPECT_EQ(Platform::IdentityOfDescriptor(-1, untouched), EBADF);
  EXPECT_EQ(untouched, other);
}

TEST_F(PosixSupportFileTest, OpenIsCloseOnExecAndLeavesTheDescriptorAloneOnFailure) {
  int fd = -1;
  ASSERT_EQ(Posix::Open(At("file"), O_RDWR | O_CREAT | O_EXCL, 0600, fd), 0);
  const Posix::Descriptor owner(fd);
  EXPECT_NE(::fcntl(owner.Get(), F_GETFD) & FD_CLOEXEC, 0);
  struct stat status {};
  ASSERT_EQ(::fstat(owner.Get(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  struct Case {
    const char* name;
    int flags;
    int error;
  };
  const Case cases[] = {
      {"file", O_RDWR | O_CREAT | O_EXCL, EEXIST},
      {"missing", O_RDONLY, ENOENT},
      {"file/below", O_RDONLY, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int untouched = 12345;
    EXPECT_EQ(Posix::Open(At(c.name), c.flags, 0600, untouched), c.error);
    EXPECT_EQ(untouched, 12345);
  }
}

TEST_F(PosixSupportFileTest, MovesByLinkNeverReplace) {
  QelTest::WriteFile(At("from"), "moved");
  QelTest::WriteFile(At("taken"), "kept");
  ASSERT_EQ(::mkdir(At("dir").c_str(), 0700), 0);

  EXPECT_EQ(Posix::LinkThenUnlink(At("from"), At("taken")), EEXIST);
  EXPECT_EQ(Posix::MoveByLinkOrExdev(At("from"), At("taken")), EEXIST);
  EXPECT_EQ(QelTest::ReadFile(At("from")), "moved");
  EXPECT_EQ(QelTest::ReadFile(At("taken")), "kept");

  // A directory cannot be hard-linked (EPERM): the mover that copies instead hears EXDEV.
  EXPECT_EQ(Posix::LinkThenUnlink(At("dir"), At("dir2")), EPERM);
  EXPECT_EQ(Posix::MoveByLinkOrExdev(At("dir"), At("dir2")), EXDEV);
  EXPECT_EQ(Posix::MoveByLinkOrExdev(At("missing"), At("to")), ENOENT);

  EXPECT_EQ(Posix::LinkThenUnlink(At("from"), At("to")), 0);
  EXPECT_EQ(QelTest::ReadFile(At("to")), "moved");
  EXPECT_EQ(::access(At("from").c_str(), F_OK), -1);
  EXPECT_EQ(Posix::MoveByLinkOrExdev(At("to"), At("again")), 0);
  EXPECT_EQ(QelTest::ReadFile(At("again")), "moved");
  EXPECT_EQ(::access(At("to").c_str(), F_OK), -1);
}

// The cache's re-check that a held descriptor is still the file its name leads to.
TEST_F(PosixSupportFileTest, NamesSameFileComparesTheNamedFileWithTheHeldOne) {
  const Posix::Descriptor fd(Open());
  ASSERT_EQ(Platform::SetFileTimes(At("file"), 1000000), 0);
  ASSERT_EQ(::link(At("file").c_str(), At("hard").c_str()), 0);
  ASSERT_EQ(::symlink("file", At("soft").c_str()), 0);
  QelTest::WriteFile(At("other"), "other");

  struct Case {
    std::string name;
    int result;
    bool same;
  };
  const Case cases[] = {
      {"file", 0, true},
      {"hard", 0, true},
      {"soft", 0, true},
      {"other", 0, false},
      {"missing", 0, false},                        // the name leads nowhere any more
      {"other/below", 0, false},                    // nor does a name below a file
      {std::string(300, 'n'), ENAMETOOLONG, true},  // a failure leaves the outputs alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 16));
    bool same = c.result == 0 ? !c.same : c.same;  // a success must set it, a failure must not
    std::int64_t modified = -1;
    EXPECT_EQ(Platform::NamesSameFile(At(c.name), fd.Get(), same, &modified), c.result);
    EXPECT_EQ(same, c.same);
    EXPECT_EQ(modified, c.result == 0 ? 1000000 : -1);
  }

  // A name that another file took over no longer names the held one.
  ASSERT_EQ(::rename(At("other").c_str(), At("file").c_str()), 0);
  bool same = true;
  EXPECT_EQ(Platform::NamesSameFile(At("file"), fd.Get(), same, nullptr), 0);
  EXPECT_FALSE(same);
  EXPECT_EQ(Platform::NamesSameFile(At("file"), -1, same, nullptr), EBADF);
}

// The copy engine reads from a status how much of a file is allocated, to tell a file with
// holes (look for them) from one without (copy it straight). A wrong unit (a block count taken
// as bytes, or times the preferred I/O size) makes a sparse file look whole or a whole one look
// sparse; so the figure must be the allocation in bytes, whichever call made the status.
TEST_F(PosixSupportFileTest, StatusTellsTheBytesAllocatedToTheFile) {
  namespace CP = Nolvar::Core::CopyPlatform;
  const std::string dense = At("dense");
  QelTest::WriteFile(dense, std::string(std::size_t{1} << 20, 'd'));
  const std::string sparse = At("sparse");
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "x", 1, off_t{32} << 20), 1);
    ASSERT_EQ(::fsync(fd), 0);
    (void)::close(fd);
  }
  const std::string empty = At("empty");
  QelTest::WriteFile(empty, "");
  struct Case {
    const char* name;
    std::string path;
  };
  for (const Case& c : {Case{"dense", dense}, Case{"sparse", sparse}, Case{"empty", empty}}) {
    SCOPED_TRACE(c.name);
    struct stat reference {};
    ASSERT_EQ(::stat(c.path.c_str(), &reference), 0);
    const std::int64_t bytes = static_cast<std::int64_t>(reference.st_blocks) * 512;
    CP::FileStatus byPath;
    ASSERT_EQ(CP::Status(c.path, true, &byPath), 0);
    EXPECT_EQ(byPath.allocated, bytes);
    const Posix::Descriptor held(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.IsOpen());
    CP::FileStatus byDescriptor;
    ASSERT_EQ(CP::DescriptorStatus(held.Get(), &byDescriptor), 0);
    EXPECT_EQ(byDescriptor.allocated, bytes);
    int fd = -1;
    CP::FileStatus opened;
    ASSERT_EQ(CP::OpenForReading(c.path, &fd, &opened), 0);
    CP::Close(fd);
    EXPECT_EQ(opened.allocated, bytes);
    EXPECT_EQ(opened.size, reference.st_size);
  }
  CP::FileStatus status;
  ASSERT_EQ(CP::Status(dense, true, &status), 0);
  EXPECT_GE(status.allocated, status.size) << "a file written whole has no holes";
  ASSERT_EQ(CP::Status(sparse, true, &status), 0);
  if (status.allocated < (std::int64_t{1} << 20)) {  // the test directory keeps holes
    EXPECT_LT(status.allocated, status.size) << "a file of one byte at 32 MiB is mostly hole";
  }
}

}  // namespace
