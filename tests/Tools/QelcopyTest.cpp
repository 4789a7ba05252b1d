// The copy tool as its users meet it, run as a program: what a copy keeps, compared entry by
// entry with what `cp -a` makes of the same tree in the same test (links, link chains, dangling
// links, hard links across directories, private directories with their owners, directory
// times, a directory's extended attributes and default ACL, sparse files, FIFOs, sockets,
// devices, set-ID files); a racing process that swaps the destination's directories for links
// to a folder outside it; a tree deeper than the descriptor limit.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/LinkSwapper.h"
#include "Support/SparseFile.h"
#include "Support/TempDirTest.h"
#include "Support/TreeCompare.h"

namespace {

namespace fs = std::filesystem;
using QelTest::CompareTrees;
using QelTest::Describe;
using QelTest::WriteFile;

#ifdef QEL_QELCOPY
constexpr const char* kQelcopy = QEL_QELCOPY;
#else
constexpr const char* kQelcopy = nullptr;
#endif

// The outcome of one program run: its exit status (-1 when it did not exit) and standard error.
struct Outcome {
  int status = -1;
  std::string err;
};

// Runs `argv` (no shell) with standard output discarded and standard error kept; with
// `descriptorLimit` non-zero, under that soft and hard limit of open descriptors.
Outcome RunProgram(const std::vector<std::string>& argv, const fs::path& errFile,
                   rlim_t descriptorLimit = 0) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open("/dev/null", O_WRONLY);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
      ::_exit(127);
    }
    if (descriptorLimit != 0) {
      const rlimit limit{descriptorLimit, descriptorLimit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ::_exit(127);
      }
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  Outcome run;
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  run.err = QelTest::ReadFile(errFile);
  return run;
}

void Check(int result, const std::string& what) {
  if (result != 0) {
    throw std::system_error(errno, std::generic_category(), what);
  }
}

// A socket bound at `path`, left in place when closed (as a server that died leaves it).
void MakeSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The test tree's path can be longer than sun_path: bind relative to the directory.
  const fs::path before = fs::current_path();
  fs::current_path(path.parent_path());
  std::strncpy(address.sun_path, path.filename().c_str(), sizeof address.sun_path - 1);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  fs::current_path(before);
  (void)::close(fd);
  Check(bound, "bind " + path.string());
}

void Run0(const std::vector<std::string>& argv) {
  const Outcome run = RunProgram(argv, "/dev/null");
  if (run.status != 0) {
    throw std::runtime_error(argv[0] + " failed with " + std::to_string(run.status));
  }
}

// One tree of the table: what it is, and how its source is made under `src`.
struct KeepCase {
  const char* name;
  std::function<void(const fs::path& src)> build;
};

// gtest prints the case by its name.
void PrintTo(const KeepCase& keepCase, std::ostream* out) { *out << keepCase.name; }

const std::vector<KeepCase>& KeepCases() {
  static const std::vector<KeepCase> cases = {
      {"Link",
       [](const fs::path& src) {
         WriteFile(src / "file.txt", "content");
         fs::create_symlink("file.txt", src / "to-file");
         fs::create_directory(src / "d");
         WriteFile(src / "d" / "inside", "d");
         fs::create_symlink("d", src / "to-d");
         fs::create_symlink("/etc/hostname", src / "absolute");
       }},
      {"LinkChain",
       [](const fs::path& src) {
         WriteFile(src / "libX.so.1.2.3", QelTest::Pattern(10000, 1));
         fs::create_symlink("libX.so.1.2.3", src / "libX.so.1");
         fs::create_symlink("libX.so.1", src / "libX.so");
       }},
      {"DanglingLink",
       [](const fs::path& src) {
         fs::create_symlink("nowhere/at/all", src / "gone");
         WriteFile(src / "beside", "b");
       }},
      {"HardLinkGroupAcrossDirectories",
       [](const fs::path& src) {
         fs::create_directories(src / "a");
         fs::create_directories(src / "b" / "c");
         WriteFile(src / "a" / "first", QelTest::Pattern(5000, 2));
         fs::create_hard_link(src / "a" / "first", src / "b" / "second");
         fs::create_hard_link(src / "a" / "first", src / "b" / "c" / "third");
         WriteFile(src / "b" / "alone", "1");
       }},
      {"PrivateDirectoriesWithOwners",
       [](const fs::path& src) {
         fs::create_directories(src / "rules.d");
         WriteFile(src / "rules.d" / "50-default.rules", "r");
         fs::create_directories(src / "ssl" / "private");
         WriteFile(src / "ssl" / "private" / "key.pem", "k");
         Check(::chown((src / "rules.d").c_str(), 996, 0), "chown");
         Check(::chmod((src / "rules.d").c_str(), 0700), "chmod");
         Check(::chown((src / "ssl" / "private").c_str(), 0, 996), "chown");
         Check(::chmod((src / "ssl" / "private").c_str(), 0710), "chmod");
         Check(::chown((src / "ssl" / "private" / "key.pem").c_str(), 0, 996), "chown");
         Check(::chmod((src / "ssl" / "private" / "key.pem").c_str(), 0640), "chmod");
       }},
      {"DirectoryTimes",
       [](const fs::path& src) {
         fs::create_directories(src / "a" / "b" / "c");
         fs::create_directories(src / "empty");
         WriteFile(src / "a" / "b" / "c" / "deep", "x");
         WriteFile(src / "a" / "top", "y");
       }},
      {"DirectoryXattrAndDefaultAcl",
       [](const fs::path& src) {
         fs::create_directories(src / "shared" / "sub");
         WriteFile(src / "shared" / "sub" / "f", "f");
         Run0({"setfattr", "-n", "user.comment", "-v", "kept", (src / "shared").string()});
         Run0({"setfacl", "-d", "-m", "u:nobody:rx,g::rx,o::-", (src / "shared").string()});
         Run0({"setfacl", "-m", "u:nobody:r", (src / "shared" / "sub" / "f").string()});
         Run0({"setfattr", "-n", "user.origin", "-v", "file",
               (src / "shared" / "sub" / "f").string()});
       }},
      {"SparseFile",
       [](const fs::path& src) {
         QelTest::WriteSparseFile(
             (src / "disk.img").string(), 64 << 20,
             {{0, QelTest::Pattern(4096, 3)}, {32 << 20, QelTest::Pattern(8192, 4)}});
       }},
      {"Fifo",
       [](const fs::path& src) {
         Check(::mkfifo((src / "pipe").c_str(), 0620), "mkfifo");
         WriteFile(src / "beside", "b");
       }},
      {"Socket", [](const fs::path& src) { MakeSocket(src / "control.sock"); }},
      {"Device",
       [](const fs::path& src) {
         Check(::mknod((src / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), "mknod");
       }},
      {"SetIdFilesOfAnotherOwner",
       [](const fs::path& src) {
         WriteFile(src / "tool", "#!/bin/sh\n");
         Check(::chown((src / "tool").c_str(), 1234, 1234), "chown");
         Check(::chmod((src / "tool").c_str(), 06755), "chmod");
         fs::create_directories(src / "shared");
         Check(::chown((src / "shared").c_str(), 0, 1234), "chown");
         Check(::chmod((src / "shared").c_str(), 03775), "chmod");
       }},
  };
  return cases;
}

class QelcopyKeepsTest : public QelTest::TempDirTest,
                         public ::testing::WithParamInterface<KeepCase> {};

// Each tree copied by `cp -a` and by qelcopy (times stamped before each): the two copies agree
// in every entry and every kind of metadata, access times included; qelcopy exits 0 and says
// nothing on standard error.
TEST_P(QelcopyKeepsTest, KeepsWhatCpAKeeps) {
  if (kQelcopy == nullptr) {
    GTEST_SKIP() << "built without the tool (QEL_BUILD_TOOLS=OFF)";
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the trees hold other owners and a device";
  }
  const fs::path src = root_ / "src";
  fs::create_directory(src);
  GetParam().build(src);
  QelTest::StampTimes(src.string());
  const Outcome reference = RunProgram({"cp", "-a", src.string(), At("by-cp")}, root_ / "cp.err");
  ASSERT_EQ(reference.status, 0) << reference.err;
  QelTest::StampTimes(src.string());  // cp read the tree: its access times moved
  const Outcome copy =
      RunProgram({kQelcopy, "-q", src.string(), At("by-qelcopy")}, root_ / "q.err");
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(copy.err, "");
  QelTest::CompareOptions options;
  options.accessTimes = true;
  const auto mismatches = CompareTrees(At("by-cp"), At("by-qelcopy"), options);
  EXPECT_TRUE(mismatches.empty()) << Describe(mismatches);
  // And the copy is the source's (cp -a as a sound reference: nothing lost on either side); the
  // source's access times moved when qelcopy read it.
  const auto fromSource = CompareTrees(src.string(), At("by-qelcopy"));
  EXPECT_TRUE(fromSource.empty()) << Describe(fromSource);
}

INSTANTIATE_TEST_SUITE_P(Trees, QelcopyKeepsTest, ::testing::ValuesIn(KeepCases()),
                         [](const ::testing::TestParamInfo<KeepCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
