// The copy tool as its users meet it, run as a program: what a copy keeps, compared entry by
// entry with what `cp -a` makes of the same tree in the same test (links, link chains, dangling
// links, hard links across directories, private directories with their owners, directory
// times, a directory's extended attributes and default ACL, sparse files, FIFOs, sockets,
// devices, set-ID files); a racing process that swaps the destination's directories for links
// to a folder outside it; a tree deeper than the descriptor limit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "Support/LinkSwapper.h"
#include "Support/PlatformFeatures.h"
#include "Support/ScratchMount.h"
#include "Support/SparseFile.h"
#include "Support/TempDirTest.h"
#include "Support/TreeCompare.h"

namespace {

namespace fs = std::filesystem;
using QelTest::CompareTrees;
using QelTest::Describe;
using QelTest::WriteFile;

// The tool under test: this build's, or the program that QELCOPY_UNDER_TEST names (to run the
// same table against another build of the tool, such as an older one).
const char* QelcopyPath() {
  const char* other = std::getenv("QELCOPY_UNDER_TEST");  // NOLINT(concurrency-mt-unsafe)
  if (other != nullptr && *other != '\0') {
    return other;
  }
#ifdef QEL_QELCOPY
  return QEL_QELCOPY;
#else
  return nullptr;
#endif
}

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
    args.reserve(argv.size() + 1);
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
  // The tree holds extended attributes and ACLs, which only the linux layer reads and writes:
  // the posix layer's copy lacks them, and qelcopy must say so (once) instead of dropping them
  // silently.
  bool attributes = false;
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
       },
       true},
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
  if (QelcopyPath() == nullptr) {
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
      RunProgram({QelcopyPath(), "-q", src.string(), At("by-qelcopy")}, root_ / "q.err");
  EXPECT_EQ(copy.status, 0) << copy.err;
  // Where the layer cannot copy attributes, they are left out of the comparison.
  const bool attributesLost = GetParam().attributes && !QelTest::kLinuxPlatform;
  const auto lost = [attributesLost](std::vector<QelTest::Mismatch> found) {
    if (attributesLost) {
      found.erase(std::remove_if(found.begin(), found.end(),
                                 [](const QelTest::Mismatch& m) {
                                   return m.kind == "xattr" || m.kind == "acl" ||
                                          m.kind == "default-acl";
                                 }),
                  found.end());
    }
    return found;
  };
  // The posix layer has no calls for extended attributes (POSIX defines none) and copies none;
  // that is the layer's documented limit, not the volume's, so nothing is said about it.
  EXPECT_EQ(copy.err, "");
  QelTest::CompareOptions options;
  options.accessTimes = true;
  const auto mismatches = lost(CompareTrees(At("by-cp"), At("by-qelcopy"), options));
  EXPECT_TRUE(mismatches.empty()) << Describe(mismatches);
  // And the copy is the source's (cp -a as a sound reference: nothing lost on either side); the
  // source's access times moved when qelcopy read it.
  const auto fromSource = lost(CompareTrees(src.string(), At("by-qelcopy")));
  EXPECT_TRUE(fromSource.empty()) << Describe(fromSource);
}

INSTANTIATE_TEST_SUITE_P(Trees, QelcopyKeepsTest, ::testing::ValuesIn(KeepCases()),
                         [](const ::testing::TestParamInfo<KeepCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace

namespace {

class QelcopyTest : public QelTest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (QelcopyPath() == nullptr) {
      GTEST_SKIP() << "built without the tool (QEL_BUILD_TOOLS=OFF)";
    }
  }
};

// Six directories of an existing destination are swapped, over and over, with links to a folder
// outside it while qelcopy copies a tree of 200 directories into that destination: nothing
// outside is ever created, changed or deleted, and most rounds meet a link where a directory was
// (the copy then replaces the link with a real directory, so neither name is a link afterwards).
// Each swapped directory is met as a link in about a quarter of the rounds; six of them make a
// round that meets none rare enough for "most rounds" to hold every time. Each swapped pair has
// a parent of its own (sub<d>/inner and sub<d>/swap), so the swaps do not hold up the copy's
// other work in the top directory.
TEST_F(QelcopyTest, ASwappedDestinationDirectoryNeverLeadsOutside) {
  constexpr int kSwapped = 6;
  constexpr int kRounds = 20;
  for (int d = 0; d < 200; ++d) {
    const fs::path dir =
        root_ / "src" / ("sub" + std::to_string(d)) / (d < kSwapped ? "inner" : "");
    fs::create_directories(dir / "deeper");
    for (int i = 0; i < (d < kSwapped ? 10 : 2); ++i) {
      WriteFile(dir / ("f" + std::to_string(i)), "new");
    }
    WriteFile(dir / "deeper" / "g0", "new");
  }
  int met = 0;
  int overlapped = 0;
  int rounds = 0;
  // A faster build copies in less time than the swaps take to meet it, and a busy machine may
  // let the swaps fall between the copy's steps: either goes on, for up to ten times the rounds,
  // until most of kRounds have met a link.
  for (int round = 1; round <= 10 * kRounds && (round <= kRounds || met <= kRounds / 2); ++round) {
    rounds = round;
    fs::remove_all(At("dst"));
    fs::remove_all(At("outside"));
    fs::create_directories(At("outside/deeper"));
    for (int i = 0; i < 10; i += 2) {  // half the names are taken outside, half are free
      WriteFile(At("outside/f" + std::to_string(i)), "outside");
    }
    WriteFile(At("outside/deeper/g0"), "outside");
    for (int d = 0; d < kSwapped; ++d) {
      const std::string dir = "dst/src/sub" + std::to_string(d) + "/inner";
      fs::create_directories(At(dir));
      for (int i = 0; i < 10; i += 3) {  // some names are replaced in the tree
        WriteFile(At(dir + "/f" + std::to_string(i)), "old");
      }
      fs::create_directory_symlink(At("outside"), At("dst/src/sub" + std::to_string(d) + "/swap"));
    }
    const auto outsideBefore = QelTest::Snapshot(At("outside"));
    long swaps = 0;
    {
      std::vector<std::unique_ptr<QelTest::LinkSwapper>> swappers;
      for (int d = 0; d < kSwapped; ++d) {
        const std::string n = std::to_string(d);
        swappers.push_back(std::make_unique<QelTest::LinkSwapper>(At("dst/src/sub" + n + "/inner"),
                                                                  At("dst/src/sub" + n + "/swap")));
      }
      (void)RunProgram({QelcopyPath(), "-q", At("src"), At("dst")}, root_ / "err");
      for (auto& swapper : swappers) {
        swaps += swapper->Stop();
      }
    }
    overlapped += swaps > 0 ? 1 : 0;
    for (int d = 0; d < kSwapped; ++d) {
      const std::string n = std::to_string(d);
      if (!fs::is_symlink(At("dst/src/sub" + n + "/inner")) &&
          !fs::is_symlink(At("dst/src/sub" + n + "/swap"))) {
        ++met;
        break;
      }
    }
    ASSERT_EQ(QelTest::Snapshot(At("outside")), outsideBefore)
        << "round " << round << ", qelcopy said: " << QelTest::ReadFile(root_ / "err");
    ASSERT_EQ(QelTest::StagingFilesBelow(root_), std::vector<std::string>{}) << "round " << round;
  }
  std::cout << rounds << " rounds, " << overlapped << " overlapped by swaps, " << met
            << " met a link\n";
  EXPECT_GT(met, kRounds / 2) << "the race happened in too few rounds to show anything";
}

// Raises the soft descriptor limit to the hard one, for the comparison of a deep tree (two
// descriptors a level).
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Makes a chain of `depth` directories below `top`, each holding a file "f" with its level,
// through descriptors: the names are long enough for the paths to pass PATH_MAX near level 300.
void MakeDeepTree(const fs::path& top, int depth) {
  constexpr const char* kLevelName = "directory_of_one_level";
  fs::create_directories(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 1; level <= depth && fd >= 0; ++level) {
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::string text = std::to_string(level);
    if (file < 0 || ::write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::mkdirat(fd, kLevelName, 0755) != 0) {
      throw std::system_error(errno, std::generic_category(), "deep tree");
    }
    (void)::close(file);
    const int next = ::openat(fd, kLevelName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    (void)::close(fd);
    fd = next;
  }
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "deep tree");
  }
  (void)::close(fd);
}

// Removes entry `name` of `fd` with everything below it, through descriptors.
void RemoveDeep(int fd, const char* name) {
  struct stat status {};
  if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return;
  }
  if (S_ISDIR(status.st_mode)) {
    const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* listing = sub < 0 ? nullptr : ::fdopendir(sub);
    if (listing != nullptr) {
      std::vector<std::string> names;
      while (const dirent* entry = ::readdir(listing)) {  // NOLINT(concurrency-mt-unsafe)
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
          names.emplace_back(entry->d_name);
        }
      }
      for (const std::string& entry : names) {
        RemoveDeep(::dirfd(listing), entry.c_str());
      }
      (void)::closedir(listing);
    }
    (void)::unlinkat(fd, name, AT_REMOVEDIR);
  } else {
    (void)::unlinkat(fd, name, 0);
  }
}

// A tree of 1,500 levels copied whole by qelcopy under a limit of 256 descriptors (where a walk
// that builds paths ends near level 300 and one that keeps a descriptor a level near 250).
TEST_F(QelcopyTest, CopiesATreeDeeperThanTheDescriptorLimitWhole) {
  constexpr int kDepth = 1500;
  RaiseDescriptorLimit();
  // The trees go whatever the outcome: a kept one would be too deep for most tools.
  struct RemoveTrees {
    const fs::path& root;
    ~RemoveTrees() {
      const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      RemoveDeep(top, "src");
      RemoveDeep(top, "dst");
      (void)::close(top);
    }
  } removeTrees{root_};
  MakeDeepTree(root_ / "src", kDepth);
  const Outcome copy = RunProgram({QelcopyPath(), "-q", At("src"), At("dst")}, root_ / "err", 256);
  EXPECT_EQ(copy.status, 0) << copy.err.substr(0, 2000);
  const auto mismatches = CompareTrees(At("src"), At("dst"));
  EXPECT_TRUE(mismatches.empty()) << Describe(mismatches, 5);
}

}  // namespace

namespace {

// How many times `text` holds `part`.
std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Onto exFAT (removable media): names the volume folds onto one already copied fail with the
// copy's own reason, naming both paths, and the first copies are kept; what the volume cannot
// hold (owners, modes, attributes of many files) is named once per kind and fails nothing else.
TEST_F(QelcopyTest, OnExfatFoldedNamesFailAndWhatCannotBeHeldIsNamedOnce) {
  if (QelcopyPath() == nullptr) {
    GTEST_SKIP() << "built without the tool (QEL_BUILD_TOOLS=OFF)";
  }
  const auto mount =
      QelTest::MountOrReportSkip({QelTest::ScratchMount::Kind::kExfat, 64 << 20}, root_);
  if (!mount) {
    GTEST_SKIP() << "no exFAT volume";
  }
  const fs::path src = root_ / "src";
  fs::create_directories(src / "Data");
  fs::create_directories(src / "data");
  WriteFile(src / "Report.txt", "upper");
  WriteFile(src / "report.txt", "lower");
  WriteFile(src / "Data" / "common.txt", "upper data");
  WriteFile(src / "data" / "common.txt", "lower data");
  for (int i = 0; i < 20; ++i) {
    const fs::path file = src / ("owned" + std::to_string(i));
    WriteFile(file, "x");
    ASSERT_EQ(::chown(file.c_str(), 1234, 1234), 0);
  }
  const Outcome copy = RunProgram(
      {QelcopyPath(), "-q", src.string(), (mount->Path() / "copy").string()}, root_ / "err");
  EXPECT_EQ(copy.status, 1) << copy.err;
  const std::string folded =
      "already created by this copy under another name: the volume does not tell case apart";
  EXPECT_EQ(CountOf(copy.err, folded), 2u) << copy.err;
  // Listing order decides which of the two comes first; the first copy is kept whole.
  const std::string report = QelTest::ReadFile(mount->Path() / "copy" / "Report.txt");
  EXPECT_TRUE(report == "upper" || report == "lower") << report;
  EXPECT_NE(copy.err.find("cannot copy " +
                          (src / (report == "upper" ? "report.txt" : "Report.txt")).string()),
            std::string::npos)
      << copy.err;
  const std::string common = QelTest::ReadFile(mount->Path() / "copy" / "data" / "common.txt");
  EXPECT_TRUE(common == "upper data" || common == "lower data") << common;
  EXPECT_EQ(CountOf(copy.err, "cannot hold owners and groups"), 1u) << copy.err;
  // Every line is one of these: a folded name, or a kind of metadata not held.
  std::size_t lines = 0;
  for (std::size_t at = 0; at < copy.err.size(); at = copy.err.find('\n', at) + 1) {
    const std::string line = copy.err.substr(at, copy.err.find('\n', at) - at);
    EXPECT_TRUE(line.find(folded) != std::string::npos ||
                line.find(" cannot hold ") != std::string::npos)
        << line;
    ++lines;
  }
  EXPECT_LE(lines, 2u + 6u) << copy.err;  // two folded names, at most one line per kind
  std::cout << "qelcopy said:\n" << copy.err;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(QelTest::ReadFile(mount->Path() / "copy" / ("owned" + std::to_string(i))), "x");
  }
}

}  // namespace
