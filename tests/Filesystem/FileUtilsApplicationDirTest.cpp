// GetApplicationDir on the real platform layer. On linux the bundle is found from the running
// executable, B for an executable at B/Contents/MacOS/<name>, else its own directory; on posix it
// cannot be known and the answer is the empty path. Besides the test program itself, a small
// probe program (ApplicationDirProbe, built beside this test) is copied into bundle layouts and
// run there; it prints GetApplicationDir().
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Filesystem/FileUtils.h"
#include "Support/PlatformFeatures.h"
#include "Support/TempDirTest.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Nolvar::Core::GetApplicationDir;

// This program's own directory, found from the name it was started by (not from /proc).
fs::path ProgramDirectory() {
  return fs::canonical(fs::absolute(program_invocation_name)).parent_path();
}

struct ProgramRun {
  int status = -1;  // exit code, -1 when it did not exit normally
  std::string output;
};

// Runs `program` with `args` (argv[0] is `program` itself) and collects its standard output.
ProgramRun RunProgram(const fs::path& program, const std::vector<std::string>& args = {}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << errno;
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> texts = {program.string()};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  (void)::close(fds[1]);  // the child holds its own copy
  ProgramRun run;
  if (spawned != 0) {
    (void)::close(fds[0]);
    ADD_FAILURE() << "posix_spawn " << program << ": " << spawned;
    return run;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  (void)::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

constexpr const char* kNeedsExecutablePath = "the running executable's path comes from /proc";

TEST(FileUtilsApplicationDirTest, TestProgramGetsItsOwnDirectoryPlusContentsMacOS) {
  QEL_REQUIRE_LINUX_PLATFORM(kNeedsExecutablePath);
  EXPECT_EQ(GetApplicationDir().utf8string(), ProgramDirectory().string() + "/Contents/MacOS");
}

struct ApplicationDirProbeTest : QelTest::TempDirTest {
  void SetUp() override {
    TempDirTest::SetUp();
    probe_ = ProgramDirectory() / "ApplicationDirProbe";
    ASSERT_TRUE(fs::is_regular_file(probe_)) << probe_;
  }
  // Copies the probe to root_/relative, making the directories on the way.
  fs::path Place(const std::string& relative) {
    fs::path target = root_ / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(probe_, target);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return target;
  }
  fs::path probe_;
};

TEST_F(ApplicationDirProbeTest, BundleLayoutsAndBareDirectories) {
  QEL_REQUIRE_LINUX_PLATFORM(kNeedsExecutablePath);
  struct Case {
    const char *placed, *expected;
  };
  const Case cases[] = {
      // Inside a bundle: the bundle is B, and the result B/Contents/MacOS.
      {"My App.app/Contents/MacOS/probe", "My App.app/Contents/MacOS"},
      {"nested/B.app/Contents/MacOS/probe", "nested/B.app/Contents/MacOS"},
      // A name that really ends in " (deleted)" is just a name.
      {"Del.app/Contents/MacOS/probe (deleted)", "Del.app/Contents/MacOS"},
      // Bare executables: the bundle is their own directory.
      {"plain/probe", "plain/Contents/MacOS"},
      {"MacOS/probe", "MacOS/Contents/MacOS"},
      {"Other/Contents/Resources/probe", "Other/Contents/Resources/Contents/MacOS"},
      {"Contents/MacOS/probe", "Contents/MacOS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.placed);
    const fs::path placed = Place(c.placed);
    const ProgramRun run = RunProgram(placed);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, (root_ / c.expected).string() + "\n");
  }
}

TEST_F(ApplicationDirProbeTest, StartedThroughASymbolicLinkTheRealFileCounts) {
  QEL_REQUIRE_LINUX_PLATFORM(kNeedsExecutablePath);
  const fs::path placed = Place("Linked.app/Contents/MacOS/probe");
  fs::create_directory(root_ / "bin");
  fs::create_symlink(placed, root_ / "bin" / "probe");
  const ProgramRun run = RunProgram(root_ / "bin" / "probe");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, (root_ / "Linked.app/Contents/MacOS").string() + "\n");
}

TEST_F(ApplicationDirProbeTest, ExecutableRemovedWhileRunningStillFindsItsBundle) {
  QEL_REQUIRE_LINUX_PLATFORM(kNeedsExecutablePath);
  const fs::path placed = Place("Gone.app/Contents/MacOS/probe");
  const ProgramRun run = RunProgram(placed, {"--unlink-self"});
  EXPECT_EQ(run.status, 0) << "3: the probe could not remove itself";
  EXPECT_FALSE(fs::exists(fs::symlink_status(placed)));
  EXPECT_EQ(run.output, (root_ / "Gone.app/Contents/MacOS").string() + "\n");
}

#if defined(QEL_PLATFORM_POSIX)
// POSIX names no call that gives the running executable's path: the posix layer answers the
// empty path, in a bundle layout as anywhere else, and the program still runs.
TEST_F(ApplicationDirProbeTest, PosixLayerCannotKnowTheDirectory) {
  EXPECT_TRUE(GetApplicationDir().empty());
  const ProgramRun run = RunProgram(Place("Posix.app/Contents/MacOS/probe"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "\n");
}
#endif

}  // namespace
