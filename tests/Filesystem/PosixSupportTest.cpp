// The POSIX helpers that the platform files share: repeating interrupted calls, owning a
// descriptor, and file identities read from a status.
#include "Filesystem/posix/PosixSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "Filesystem/FileIdentityPlatform.h"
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

}  // namespace
