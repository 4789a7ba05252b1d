// The copy tool as its users meet it, run as a program: what a copy keeps, compared entry by
// entry with what `cp -a` makes of the same tree in the same test (links, link chains, dangling
// links, hard links across directories, private directories with their owners, directory
// times, a directory's extended attributes and default ACL, sparse files, FIFOs, sockets,
// devices, set-ID files); the command-line forms and the situations a copy tool meets at its
// destination, each run with `cp -a` beside it where cp is the reference (exit status, the
// resulting tree entry by entry, and what is said); a racing process that swaps the destination's
// directories for links to a folder outside it; a tree deeper than the descriptor limit.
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
#include <optional>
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

// The outcome of one program run: its exit status (-1 when it did not exit), its standard
// output (when kept) and its standard error.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// How RunChild runs a program. Relative file names are taken from this process's directory.
struct ChildOptions {
  fs::path errFile;                      // receives standard error, which is read back
  fs::path outFile;                      // receives standard output, read back; empty: discarded
  fs::path inFile;                       // its standard input; empty: this process's
  fs::path directory;                    // where it runs; empty: this process's directory
  rlim_t descriptorLimit = 0;            // non-zero: the soft and hard limit of open descriptors
  std::vector<std::string> environment;  // "NAME=value" added to its environment
};

// Runs `argv` (no shell) in a child as `options` say and waits for it; a child that cannot be
// set up exits 127.
Outcome RunChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int in = options.inFile.empty() ? 0 : ::open(options.inFile.c_str(), O_RDONLY);
    const int out = ::open(options.outFile.empty() ? "/dev/null" : options.outFile.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(options.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || (in != 0 && ::dup2(in, 0) < 0) || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      ::_exit(127);
    }
    if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) {
      ::_exit(127);
    }
    if (options.descriptorLimit != 0) {
      const rlimit limit{options.descriptorLimit, options.descriptorLimit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ::_exit(127);
      }
    }
    for (const std::string& variable : options.environment) {
      const std::size_t equals = variable.find('=');
      // The child's one thread, before it runs the program.
      if (::setenv(variable.substr(0, equals).c_str(),  // NOLINT(concurrency-mt-unsafe)
                   variable.substr(equals + 1).c_str(), 1) != 0) {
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
  if (!options.outFile.empty()) {
    run.out = QelTest::ReadFile(options.outFile);
  }
  run.err = QelTest::ReadFile(options.errFile);
  return run;
}

// Runs `argv` (no shell) with standard output discarded and standard error kept; with
// `descriptorLimit` non-zero, under that soft and hard limit of open descriptors.
// With `directory` not empty, run from that directory.
Outcome RunProgram(const std::vector<std::string>& argv, const fs::path& errFile,
                   rlim_t descriptorLimit = 0, const fs::path& directory = {}) {
  ChildOptions options;
  options.errFile = errFile;
  options.directory = directory;
  options.descriptorLimit = descriptorLimit;
  return RunChild(argv, options);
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

namespace {

using QelTest::ScratchMount;

// cp -a is not the reference for this case: qelcopy differs on purpose (its --help says how).
constexpr int kNoReference = -1;

// What a row needs beyond the tool: root and the layer that reads and writes extended
// attributes and ACLs (only the linux layer does; the posix layer copies none and says nothing).
enum class Needs { kNothing, kRootAndAttributes };

// One situation of the command-line table: a small world of files, the paths given to both tools
// (relative to the world, as a user in it names them), and what comes of it.
struct FormCase {
  const char* name;
  std::function<void(const fs::path& world)> build;
  std::vector<std::string> args;  // after qelcopy's -q and cp's -a
  int status;                     // qelcopy's exit status
  // cp -a's exit status where cp is the reference: both tools then run on identical worlds,
  // and the worlds must agree entry by entry afterwards. kNoReference: `check` alone decides.
  int cpStatus;
  std::vector<std::string> says = {};  // each must be in qelcopy's standard error
  // What qelcopy's world must hold afterwards beyond the comparison with cp's: "" when it does,
  // else what is wrong.
  std::function<std::string(const fs::path& world)> check = nullptr;
  bool follow = false;                    // qelcopy -L beside cp -aL
  std::vector<std::string> untimed = {};  // directories that only receive entries: their mtimes
                                          // are the times of the runs, never compared
  std::optional<ScratchMount::Kind> mount = std::nullopt;  // a volume at world/mnt first
  Needs needs = Needs::kNothing;
};

void PrintTo(const FormCase& formCase, std::ostream* out) { *out << formCase.name; }

void Fifo(const fs::path& path) { Check(::mkfifo(path.c_str(), 0644), "mkfifo " + path.string()); }

// "" when `path` is a regular file (not a link) holding `content`, else what it is.
std::string HoldsFile(const fs::path& path, const std::string& content) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) {
    return path.filename().string() + " is no regular file";
  }
  const std::string held = QelTest::ReadFile(path);
  return held == content ? "" : path.filename().string() + " holds '" + held + "'";
}

// "" when the names `a` and `b` are one file.
std::string OneFile(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error) && !error
             ? ""
             : a.filename().string() + " and " + b.filename().string() + " are not one file";
}

const std::vector<FormCase>& FormCases() {
  static const std::vector<FormCase> cases = {
      // "SRC/." and "SRC/sub/..": SRC's content goes into the existing DESTINATION, which then
      // takes SRC's own mode and times.
      {"ContentOfDotIntoExistingDirectory",
       [](const fs::path& w) {
         fs::create_directories(w / "src" / "sub");
         WriteFile(w / "src" / "a", "a");
         WriteFile(w / "src" / "sub" / "s", "s");
         Check(::chmod((w / "src").c_str(), 0750), "chmod");
         fs::create_directory(w / "ex");
         WriteFile(w / "ex" / "kept", "k");
         Check(::chmod((w / "ex").c_str(), 0700), "chmod");
       },
       {"src/.", "ex"},
       0,
       0,
       {},
       [](const fs::path& w) { return HoldsFile(w / "ex" / "sub" / "s", "s"); }},
      {"ContentOfDotDotIntoExistingDirectory",
       [](const fs::path& w) {
         fs::create_directories(w / "src" / "sub");
         WriteFile(w / "src" / "a", "a");
         fs::create_directory(w / "ex");
       },
       {"src/sub/..", "ex"},
       0,
       0,
       {},
       [](const fs::path& w) { return HoldsFile(w / "ex" / "a", "a"); }},
      // "DEST/": made as the copy of a directory; never a file's name, present or absent.
      {"SlashDestinationMadeForADirectory",
       [](const fs::path& w) {
         fs::create_directories(w / "d" / "sub");
         WriteFile(w / "d" / "sub" / "f", "f");
       },
       {"d", "e/"},
       0,
       0,
       {},
       [](const fs::path& w) { return HoldsFile(w / "e" / "sub" / "f", "f"); },
       false,
       {"."}},
      {"SlashDestinationNeverAFile",
       [](const fs::path& w) { WriteFile(w / "f", "f"); },
       {"f", "e/"},
       1,
       1,
       {"qelcopy: cannot copy f to e/: Not a directory\n"}},
      {"SlashDestinationThatIsAFile",
       [](const fs::path& w) {
         fs::create_directory(w / "d");
         WriteFile(w / "file", "file");
       },
       {"d", "file/"},
       1,
       1,
       {"qelcopy: cannot copy d to file/: Not a directory\n"}},
      // Hard links stay one file across the SOURCEs of one run, and under -L a link and its
      // target in the copy stay one file.
      {"HardLinksAcrossSources",
       [](const fs::path& w) {
         fs::create_directories(w / "a");
         fs::create_directories(w / "d" / "deeper");
         fs::create_directory(w / "c");
         WriteFile(w / "a" / "f", "shared");
         fs::create_hard_link(w / "a" / "f", w / "d" / "deeper" / "g");
       },
       {"a/f", "d", "c"},
       0,
       0,
       {},
       [](const fs::path& w) { return OneFile(w / "c" / "f", w / "c" / "d" / "deeper" / "g"); },
       false,
       {"c"}},
      {"FollowedLinkAndItsTargetStayOneFile",
       [](const fs::path& w) {
         fs::create_directories(w / "src" / "sub");
         WriteFile(w / "src" / "f", "f");
         fs::create_symlink("f", w / "src" / "l");
         fs::create_symlink("../f", w / "src" / "sub" / "up");
       },
       {"src", "dst"},
       0,
       0,
       {},
       [](const fs::path& w) {
         const std::string one = OneFile(w / "dst" / "f", w / "dst" / "l");
         return one.empty() ? OneFile(w / "dst" / "f", w / "dst" / "sub" / "up") : one;
       },
       true,
       {"."}},
      // An existing directory takes the source's mode and times once its content is in.
      {"ExistingDirectoriesTakeTheSourcesMetadata",
       [](const fs::path& w) {
         fs::create_directories(w / "src" / "sub");
         WriteFile(w / "src" / "sub" / "f", "new");
         Check(::chmod((w / "src").c_str(), 0750), "chmod");
         Check(::chmod((w / "src" / "sub").c_str(), 0705), "chmod");
         fs::create_directories(w / "dst" / "src" / "sub");
         WriteFile(w / "dst" / "src" / "sub" / "f", "old");
         WriteFile(w / "dst" / "src" / "other", "other");
         Check(::chmod((w / "dst" / "src").c_str(), 0777), "chmod");
         Check(::chmod((w / "dst" / "src" / "sub").c_str(), 0700), "chmod");
       },
       {"src", "dst"},
       0,
       0,
       {},
       [](const fs::path& w) {
         struct stat status {};
         Check(::stat((w / "dst" / "src").c_str(), &status), "stat");
         return (status.st_mode & 07777) == 0750 ? HoldsFile(w / "dst" / "src" / "sub" / "f", "new")
                                                 : "dst/src kept its own mode";
       }},
      // A link where the file goes is replaced, whatever it leads to: nothing, itself, a file.
      // cp refuses the first two and writes through the third; qelcopy replaces each, as its
      // --help says.
      {"DanglingDestinationLinkIsReplaced",
       [](const fs::path& w) {
         WriteFile(w / "f", "f");
         fs::create_symlink("nowhere", w / "dang");
       },
       {"f", "dang"},
       0,
       kNoReference,
       {},
       [](const fs::path& w) {
         return fs::exists(fs::symlink_status(w / "nowhere")) ? "the link was written through"
                                                              : HoldsFile(w / "dang", "f");
       }},
      {"LoopingDestinationLinkIsReplaced",
       [](const fs::path& w) {
         WriteFile(w / "f", "f");
         fs::create_symlink("loop", w / "loop");
       },
       {"f", "loop"},
       0,
       kNoReference,
       {},
       [](const fs::path& w) { return HoldsFile(w / "loop", "f"); }},
      {"LoopingLinkAsANamedDestinationIsReplaced",
       [](const fs::path& w) {
         fs::create_directory(w / "d");
         WriteFile(w / "d" / "f", "f");
         fs::create_symlink("loop", w / "loop");
       },
       {"d/f", "loop"},
       0,
       kNoReference,
       {},
       [](const fs::path& w) { return HoldsFile(w / "loop", "f"); }},
      {"DestinationLinkToAFileIsReplacedNotWrittenThrough",
       [](const fs::path& w) {
         WriteFile(w / "f", "f");
         WriteFile(w / "other", "other");
         fs::create_symlink("other", w / "to-other");
       },
       {"f", "to-other"},
       0,
       kNoReference,
       {},
       [](const fs::path& w) {
         const std::string other = HoldsFile(w / "other", "other");
         return other.empty() ? HoldsFile(w / "to-other", "f") : other;
       }},
      // An existing FIFO where the file goes is replaced; cp would write into it and wait for a
      // reader, so it is not run.
      {"DestinationFifoIsReplaced",
       [](const fs::path& w) {
         WriteFile(w / "f", "f");
         Fifo(w / "pipe");
       },
       {"f", "pipe"},
       0,
       kNoReference,
       {},
       [](const fs::path& w) { return HoldsFile(w / "pipe", "f"); }},
      // A SOURCE that is its destination's file, through a link on either side or a hard link:
      // refused, nothing changed.
      {"SameFileThroughTheSourceLink",
       [](const fs::path& w) {
         WriteFile(w / "foo", "data");
         fs::create_symlink("foo", w / "sl");
       },
       {"sl", "foo"},
       1,
       1,
       {"qelcopy: cannot copy sl to foo: they are the same file\n"},
       [](const fs::path& w) { return HoldsFile(w / "foo", "data"); }},
      {"SameFileThroughTheDestinationLink",
       [](const fs::path& w) {
         WriteFile(w / "foo", "data");
         fs::create_symlink("foo", w / "sl");
       },
       {"foo", "sl"},
       1,
       1,
       {"qelcopy: cannot copy foo to sl: they are the same file\n"}},
      {"SameFileThroughADestinationLinkBesideAnotherSource",
       [](const fs::path& w) {
         WriteFile(w / "foo", "data");
         WriteFile(w / "g", "g");
         fs::create_directory(w / "d");
         fs::create_symlink("../foo", w / "d" / "foo");
       },
       {"foo", "g", "d"},
       1,
       1,
       {"qelcopy: cannot copy foo to d/foo: they are the same file\n"},
       [](const fs::path& w) { return HoldsFile(w / "d" / "g", "g"); },
       false,
       {"d"}},
      {"SameFileAsHardLink",
       [](const fs::path& w) {
         WriteFile(w / "foo", "data");
         fs::create_hard_link(w / "foo", w / "hard");
       },
       {"foo", "hard"},
       1,
       1,
       {"qelcopy: cannot copy foo to hard: they are the same file\n"}},
      {"SameFileThroughALinkOnTheWay",
       [](const fs::path& w) {
         fs::create_directory(w / "x");
         WriteFile(w / "x" / "f", "data");
         fs::create_directory_symlink("x", w / "lx");
       },
       {"lx/f", "x"},
       1,
       1,
       {"qelcopy: cannot copy lx/f to x/f: they are the same file\n"}},
      {"SameFileThroughALinkOnAnotherVolume",
       [](const fs::path& w) {
         WriteFile(w / "foo", "data");
         fs::create_symlink("../foo", w / "mnt" / "sl");
       },
       {"mnt/sl", "foo"},
       1,
       1,
       {"qelcopy: cannot copy mnt/sl to foo: they are the same file\n"},
       [](const fs::path& w) { return HoldsFile(w / "foo", "data"); },
       false,
       {"mnt"},
       ScratchMount::Kind::kTmpfs},
      {"SameFileInsideTheTree",
       [](const fs::path& w) {
         fs::create_directories(w / "src");
         fs::create_directories(w / "dst" / "src");
         WriteFile(w / "src" / "f", "data");
         WriteFile(w / "src" / "g", "g");
         fs::create_hard_link(w / "src" / "f", w / "dst" / "src" / "f");
       },
       {"src", "dst"},
       1,
       1,
       {"qelcopy: cannot copy src/f to dst/src/f: they are the same file\n"},
       [](const fs::path& w) { return HoldsFile(w / "dst" / "src" / "g", "g"); }},
      // What one SOURCE made is never replaced by a later one of the same run; a directory that
      // one made is merged into by the next, as cp -a merges it.
      {"DirectoriesOfTwoSourcesMerge",
       [](const fs::path& w) {
         fs::create_directories(w / "a" / "d");
         fs::create_directories(w / "b" / "d");
         fs::create_directory(w / "c");
         WriteFile(w / "a" / "d" / "x", "x");
         WriteFile(w / "b" / "d" / "y", "y");
       },
       {"a/d", "b/d", "c"},
       0,
       0,
       {},
       [](const fs::path& w) {
         const std::string x = HoldsFile(w / "c" / "d" / "x", "x");
         return x.empty() ? HoldsFile(w / "c" / "d" / "y", "y") : x;
       },
       false,
       {"c"}},
      // What one SOURCE made is never replaced by a later one of the same run.
      // Inside a directory that two SOURCEs merge into, a file the first made is kept as well:
      // the second fails there and its other entries are copied. (cp replaces that file.)
      {"FileInsideADirectoryMergedByTwoSourcesIsKept",
       [](const fs::path& w) {
         fs::create_directories(w / "a" / "d");
         fs::create_directories(w / "b" / "d");
         fs::create_directory(w / "c");
         WriteFile(w / "a" / "d" / "f", "A");
         WriteFile(w / "b" / "d" / "f", "B");
         WriteFile(w / "b" / "d" / "y", "y");
       },
       {"a/d", "b/d", "c"},
       1,
       kNoReference,
       {"qelcopy: cannot copy b/d/f to c/d/f: will not overwrite what this copy has just "
        "created\n"},
       [](const fs::path& w) {
         const std::string f = HoldsFile(w / "c" / "d" / "f", "A");
         return f.empty() ? HoldsFile(w / "c" / "d" / "y", "y") : f;
       }},
      {"MadeByThisRunIsNotReplaced",
       [](const fs::path& w) {
         fs::create_directories(w / "a");
         fs::create_directories(w / "b");
         fs::create_directory(w / "c");
         WriteFile(w / "a" / "f", "A");
         WriteFile(w / "b" / "f", "B");
       },
       {"a/f", "b/f", "c"},
       1,
       1,
       {"qelcopy: cannot copy b/f to c/f: "},
       [](const fs::path& w) { return HoldsFile(w / "c" / "f", "A"); },
       false,
       {"c"}},
      {"LinkMadeByThisRunIsNotReplaced",
       [](const fs::path& w) {
         fs::create_directories(w / "a");
         fs::create_directories(w / "b");
         fs::create_directory(w / "c");
         fs::create_symlink("nowhere", w / "a" / "1");
         WriteFile(w / "b" / "1", "B");
       },
       {"a/1", "b/1", "c"},
       1,
       1,
       {"qelcopy: cannot copy b/1 to c/1: "},
       [](const fs::path& w) {
         return fs::is_symlink(w / "c" / "1") &&
                        !fs::exists(fs::symlink_status(w / "c" / "nowhere"))
                    ? ""
                    : "c/1 is not the link a/1";
       },
       false,
       {"c"}},
      // The caller's own links on the way to DESTINATION are followed, for every SOURCE.
      {"DestinationThroughTheCallersOwnLink",
       [](const fs::path& w) {
         fs::create_directories(w / "a");
         fs::create_directories(w / "b");
         fs::create_directory(w / "c");
         fs::create_symlink("c", w / "toc");
         WriteFile(w / "a" / "f", "A");
         WriteFile(w / "b" / "g", "B");
       },
       {"a/f", "b/g", "toc/"},
       0,
       0,
       {},
       [](const fs::path& w) {
         const std::string f = HoldsFile(w / "c" / "f", "A");
         return f.empty() ? HoldsFile(w / "c" / "g", "B") : f;
       },
       false,
       {"c"}},
      // A later SOURCE never goes through a link an earlier one made: here the first replaces
      // c/l, which DESTINATION passes through, by a link that leads to c/e/inner. (cp looks
      // DESTINATION up once, at its start, and puts f in c; qelcopy names each copy by its path,
      // so it refuses rather than follow the new link into c/e.)
      {"NoWayThroughALinkThisRunMade",
       [](const fs::path& w) {
         fs::create_directories(w / "a");
         fs::create_directories(w / "b");
         fs::create_directories(w / "c" / "sub");
         fs::create_directories(w / "c" / "e" / "inner");
         fs::create_symlink("sub", w / "c" / "l");
         fs::create_symlink("e/inner", w / "a" / "l");
         WriteFile(w / "b" / "f", "B");
       },
       {"a/l", "b/f", "c/l/.."},
       1,
       kNoReference,
       {"qelcopy: cannot copy b/f to c/l/../f: will not overwrite what this copy has just "
        "created\n"},
       [](const fs::path& w) {
         std::error_code error;
         if (fs::read_symlink(w / "c" / "l", error) != "e/inner") {
           return std::string("c/l is not the link a/l");
         }
         for (const char* where : {"c/f", "c/e/f", "c/sub/f"}) {
           if (fs::exists(fs::symlink_status(w / where, error))) {
             return std::string(where) + " was made";
           }
         }
         return std::string();
       }},
      // A SOURCE named twice is copied once, with a warning, and the run succeeds.
      {"FileNamedTwiceIsCopiedOnce",
       [](const fs::path& w) {
         fs::create_directories(w / "a");
         fs::create_directory(w / "c");
         WriteFile(w / "a" / "f", "A");
       },
       {"a/f", "./a/f", "c"},
       0,
       0,
       {"qelcopy: warning: ./a/f: named more than once: copied once\n"},
       nullptr,
       false,
       {"c"}},
      {"DirectoryNamedTwiceIsCopiedOnce",
       [](const fs::path& w) {
         fs::create_directories(w / "d");
         fs::create_directory(w / "c");
         WriteFile(w / "d" / "x", "x");
       },
       {"d", "./d/", "c"},
       0,
       0,
       {"qelcopy: warning: ./d/: named more than once: copied once\n"},
       nullptr,
       false,
       {"c"}},
      // A link keeps its own extended attributes (trusted.*: the namespace a link may carry).
      {"LinkKeepsItsOwnAttributes",
       [](const fs::path& w) {
         fs::create_directory(w / "s");
         fs::create_symlink("nowhere", w / "s" / "l");
         Run0({"setfattr", "-h", "-n", "trusted.origin", "-v", "here", (w / "s" / "l").string()});
       },
       {"s", "c"},
       0,
       0,
       {},
       nullptr,
       false,
       {"."},
       std::nullopt,
       Needs::kRootAndAttributes},
      // Onto a volume without ACLs, an entry whose owning group has no rights under its ACL
      // keeps none: the group bits are narrowed to the owning group's, for a directory as for a
      // file, and that is said once. cp keeps the ACL's mask as the group bits there (wider than
      // the source) and exits 1; qelcopy is never more open than its source.
      {"NoWiderThanItsSourceOnAVolumeWithoutAcls",
       [](const fs::path& w) {
         fs::create_directory(w / "d");
         WriteFile(w / "d" / "f", "f");
         WriteFile(w / "g", "g");
         Check(::chmod((w / "d").c_str(), 0755), "chmod");
         Check(::chmod((w / "g").c_str(), 0644), "chmod");
         for (const char* entry : {"d", "g"}) {
           Run0({"setfacl", "-m", "u:nobody:rwx,g::---,m::rwx", (w / entry).string()});
         }
       },
       {"d", "g", "mnt"},
       0,
       kNoReference,
       {"qelcopy: the volume of mnt/d cannot hold ACLs ("},
       [](const fs::path& w) {
         struct stat d {};
         struct stat g {};
         Check(::lstat((w / "mnt" / "d").c_str(), &d), "lstat");
         Check(::lstat((w / "mnt" / "g").c_str(), &g), "lstat");
         const std::string f = HoldsFile(w / "mnt" / "d" / "f", "f");
         return (d.st_mode & 07777) != 0705   ? "mnt/d is wider than its source"
                : (g.st_mode & 07777) != 0604 ? "mnt/g is wider than its source"
                                              : f;
       },
       false,
       {"mnt"},
       ScratchMount::Kind::kRamfs,
       Needs::kRootAndAttributes},
      // Messages name the paths as given: the SOURCE and its destination, not a name below them.
      {"DirectoryOntoAFileIsNamedAsGiven",
       [](const fs::path& w) {
         fs::create_directory(w / "dir");
         WriteFile(w / "dir" / "inside", "i");
         WriteFile(w / "file", "file");
       },
       {"dir", "file"},
       1,
       1,
       {"qelcopy: cannot copy dir to file: "}},
      {"VolumeWithoutAttributesIsNamedAsGiven",
       [](const fs::path& w) {
         WriteFile(w / "a", "a");
         Run0({"setfattr", "-n", "user.origin", "-v", "here", (w / "a").string()});
       },
       {"a", "mnt"},
       0,
       0,
       {"qelcopy: the volume of mnt/a cannot hold extended attributes ("},
       [](const fs::path& w) { return HoldsFile(w / "mnt" / "a", "a"); },
       false,
       {"mnt"},
       ScratchMount::Kind::kRamfs,
       Needs::kRootAndAttributes},
  };
  return cases;
}

class QelcopyFormsTest : public QelTest::TempDirTest,
                         public ::testing::WithParamInterface<FormCase> {
 protected:
  // Makes the world `name` of this case: its volume first, when it has one, then its files,
  // their times stamped. False, with `*skip` saying why, when the volume cannot be mounted.
  bool MakeWorld(const std::string& name, std::string* skip) {
    const fs::path world = root_ / name;
    fs::create_directory(world);
    if (GetParam().mount) {
      auto mount = ScratchMount::Mount(*GetParam().mount, world, 16 << 20, skip);
      if (!mount) {
        return false;
      }
      mounts_.push_back(std::move(mount));
    }
    GetParam().build(world);
    QelTest::StampTimes(world.string());
    return true;
  }

  std::vector<std::unique_ptr<ScratchMount>> mounts_;
};

// Each situation run by qelcopy, and by cp -a on an identical world where cp is the reference:
// the exit statuses are the table's, the two worlds agree entry by entry afterwards (the times
// of directories that only received entries aside), qelcopy says what the row says in its own
// words, one "qelcopy: " line each, never a library's exception text, and its world holds what
// the row checks.
TEST_P(QelcopyFormsTest, AsCpADoes) {
  const FormCase& c = GetParam();
  if (QelcopyPath() == nullptr) {
    GTEST_SKIP() << "built without the tool (QEL_BUILD_TOOLS=OFF)";
  }
  if (c.mount && ::geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount " << ScratchMount::Name(*c.mount);
  }
  if (c.needs == Needs::kRootAndAttributes && (::geteuid() != 0 || !QelTest::kLinuxPlatform)) {
    GTEST_SKIP() << (::geteuid() != 0 ? "needs root (trusted.* attributes, a mount)"
                                      : "posix platform layer: it copies no extended attributes "
                                        "or ACLs, so it has none to lose and says nothing");
  }
  std::string skip;
  if (!MakeWorld("q", &skip) || (c.cpStatus != kNoReference && !MakeWorld("cp", &skip))) {
    GTEST_SKIP() << skip;
  }
  std::vector<std::string> argv = {QelcopyPath(), c.follow ? "-qL" : "-q"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const Outcome copy = RunProgram(argv, root_ / "q.err", 0, root_ / "q");
  EXPECT_EQ(copy.status, c.status) << copy.err;
  for (const std::string& part : c.says) {
    EXPECT_NE(copy.err.find(part), std::string::npos) << "not said: " << part << "\nsaid:\n"
                                                      << copy.err;
  }
  if (c.says.empty()) {
    EXPECT_EQ(copy.err, "");
  }
  for (std::size_t at = 0; at < copy.err.size(); at = copy.err.find('\n', at) + 1) {
    const std::string line = copy.err.substr(at, copy.err.find('\n', at) - at);
    EXPECT_EQ(line.rfind("qelcopy: ", 0), 0u) << line;
    for (const char* foreign : {"boost::", "std::", "filesystem_error", "[system:"}) {
      EXPECT_EQ(line.find(foreign), std::string::npos) << line;
    }
  }
  if (c.check) {
    EXPECT_EQ(c.check(root_ / "q"), "");
  }
  if (c.cpStatus == kNoReference) {
    return;
  }
  std::vector<std::string> cp = {"cp", c.follow ? "-aL" : "-a"};
  cp.insert(cp.end(), c.args.begin(), c.args.end());
  const Outcome reference = RunProgram(cp, root_ / "cp.err", 0, root_ / "cp");
  EXPECT_EQ(reference.status, c.cpStatus) << "cp said: " << reference.err;
  std::vector<QelTest::Mismatch> mismatches = CompareTrees(At("cp"), At("q"));
  mismatches.erase(std::remove_if(mismatches.begin(), mismatches.end(),
                                  [&c](const QelTest::Mismatch& m) {
                                    return m.kind == "mtime" &&
                                           (m.path == "." ||
                                            std::find(c.untimed.begin(), c.untimed.end(), m.path) !=
                                                c.untimed.end());
                                  }),
                   mismatches.end());
  EXPECT_TRUE(mismatches.empty()) << Describe(mismatches) << "\ncp said: " << reference.err
                                  << "qelcopy said: " << copy.err;
}

INSTANTIATE_TEST_SUITE_P(Situations, QelcopyFormsTest, ::testing::ValuesIn(FormCases()),
                         [](const ::testing::TestParamInfo<FormCase>& param) {
                           return std::string(param.param.name);
                         });

// Runs `argv` (no shell) from `directory` with `input` as its standard input, the variables
// `environment` ("NAME=value") added to its environment; `files` names the files that hold
// what it reads and writes (files + ".in", ".out", ".err").
Outcome RunTalking(const std::vector<std::string>& argv, const fs::path& directory,
                   const std::string& files, const std::string& input,
                   const std::vector<std::string>& environment = {}) {
  WriteFile(files + ".in", input);
  ChildOptions options;
  options.inFile = files + ".in";
  options.outFile = files + ".out";
  options.errFile = files + ".err";
  options.directory = directory;
  options.environment = environment;
  return RunChild(argv, options);
}

// The world most rows of the flags table copy: a tree `src` whose copy is partly in `dst`
// already, with older content, and an empty directory `out`.
//   src/a "new a"   src/b "new b"   src/sub/c "new c"
//   dst/src/a "old a"   dst/src/sub/c "old c"
void SourceAndOlderCopy(const fs::path& w) {
  fs::create_directories(w / "src" / "sub");
  WriteFile(w / "src" / "a", "new a");
  WriteFile(w / "src" / "b", "new b");
  WriteFile(w / "src" / "sub" / "c", "new c");
  fs::create_directories(w / "dst" / "src" / "sub");
  WriteFile(w / "dst" / "src" / "a", "old a");
  WriteFile(w / "dst" / "src" / "sub" / "c", "old c");
  fs::create_directory(w / "out");
}

// A tree of what cp -r and cp -a keep apart: a file only its owner may write (0600) owned by
// nobody, a group-writable one (0664, which the umask narrows), a hard-link pair, a symbolic
// link, a file with an extended attribute, a private directory.
void KeptApart(const fs::path& w) {
  fs::create_directories(w / "src" / "private");
  WriteFile(w / "src" / "mine", "mine");
  Check(::chmod((w / "src" / "mine").c_str(), 0600), "chmod");
  Check(::chown((w / "src" / "mine").c_str(), 65534, 65534), "chown");
  WriteFile(w / "src" / "shared", "shared");
  Check(::chmod((w / "src" / "shared").c_str(), 0664), "chmod");
  fs::create_hard_link(w / "src" / "shared", w / "src" / "private" / "also");
  fs::create_symlink("shared", w / "src" / "link");
  WriteFile(w / "src" / "tagged", "tagged");
  if (QelTest::kLinuxPlatform) {  // (the posix layer copies no extended attributes)
    Run0({"setfattr", "-n", "user.origin", "-v", "here", (w / "src" / "tagged").string()});
  }
  Check(::chmod((w / "src" / "private").c_str(), 0700), "chmod");
}

// A directory with a link in it, and a link to that directory: what -H, -L and -P tell apart.
//   d/f "f"   d/l -> f   named -> d
void NamedLink(const fs::path& w) {
  fs::create_directory(w / "d");
  WriteFile(w / "d" / "f", "f");
  fs::create_symlink("f", w / "d" / "l");
  fs::create_symlink("d", w / "named");
}

// Sets the modification (and access) time of `path` to `seconds` since the epoch.
void SetTime(const fs::path& path, long seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  Check(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), "utimensat");
}

// "" when `path` is a symbolic link whose text is `target`.
std::string LinksTo(const fs::path& path, const std::string& target) {
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(path, error))) {
    return path.filename().string() + " is no symbolic link";
  }
  const std::string text = fs::read_symlink(path, error).string();
  return text == target ? "" : path.filename().string() + " leads to '" + text + "'";
}

// "" when `path` is a real directory (not a link) holding exactly `names`.
std::string DirectoryHolding(const fs::path& path, std::vector<std::string> names) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(path, error))) {
    return path.filename().string() + " is no directory";
  }
  std::vector<std::string> held;
  for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
    held.push_back(entry.path().filename().string());
  }
  std::sort(held.begin(), held.end());
  std::sort(names.begin(), names.end());
  std::string said;
  for (const std::string& name : held) {
    said += " " + name;
  }
  return held == names ? "" : path.filename().string() + " holds" + said;
}

// The first of several checks that says something, or "".
std::string FirstOf(std::initializer_list<std::string> checks) {
  for (const std::string& check : checks) {
    if (!check.empty()) {
      return check;
    }
  }
  return "";
}

// One row of the flags table: a world, qelcopy's options and paths, cp's where cp has the
// options, and what comes of it.
struct FlagCase {
  const char* name;
  std::function<void(const fs::path& world)> build;
  std::vector<std::string> args;    // qelcopy's, after its -q
  std::vector<std::string> cpArgs;  // cp's whole command line after "cp"; empty: no reference
  int status;                       // the exit status of qelcopy, and of cp where it runs
  // What qelcopy's standard output must be where its status is 0 (the -v lines), and whether
  // cp prints the very same.
  std::string out = "";
  bool cpSaysTheSame = true;
  std::vector<std::string> says = {};  // each must be in qelcopy's standard error
  // What qelcopy's world must hold afterwards beyond the comparison with cp's ("" when it
  // does), with what it said on standard error.
  std::function<std::string(const fs::path& world, const std::string& err)> check = nullptr;
  std::string input = "";                                      // the standard input of both
  std::vector<std::string> environment = {};                   // added to the environment of both
  std::function<void(const fs::path& world)> after = nullptr;  // once the times are stamped
  bool keepsTimes = true;  // false: copies made with the times of their making (cp -r)
  std::optional<ScratchMount::Kind> mount = std::nullopt;  // a volume at world/mountIn/mnt
  const char* mountIn = ".";
  // False: the worlds are not compared (cp leaves a part-made file where qelcopy leaves none).
  bool sameWorld = true;
  // The lines of `out` in any order (a directory's entries come in the order of its listing,
  // which the two tools read differently).
  bool anyOrder = false;
};

// The lines of `text`, sorted.
std::string SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? end : end - at + 1));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string& line : lines) {
    sorted += line;
  }
  return sorted;
}

void PrintTo(const FlagCase& flagCase, std::ostream* out) { *out << flagCase.name; }

std::vector<std::string> Cp(std::initializer_list<std::string> args) {
  std::vector<std::string> line = {"cp"};
  line.insert(line.end(), args);
  return line;
}

const std::vector<FlagCase>& FlagCases() {
  static const std::vector<FlagCase> cases = {
      // -n keeps whatever is there and copies only what is missing; the run succeeds.
      {"NoClobberKeepsWhatIsThere", SourceAndOlderCopy, {"-n", "src", "dst"},
       Cp({"-an", "src", "dst"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return FirstOf({HoldsFile(w / "dst" / "src" / "a", "old a"),
                         HoldsFile(w / "dst" / "src" / "b", "new b"),
                         HoldsFile(w / "dst" / "src" / "sub" / "c", "old c")});
       }},
      {"NoClobberLongAndAfterThePaths", SourceAndOlderCopy, {"src", "dst", "--no-clobber"},
       Cp({"-a", "src", "dst", "--no-clobber"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a", "old a");
       }},
      {"NoClobberAbbreviated", SourceAndOlderCopy, {"--no-c", "src", "dst"},
       Cp({"-a", "--no-c", "src", "dst"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "sub" / "c", "old c");
       }},
      // -n after -i: the last of the two counts, as in cp.
      {"NoClobberAfterInteractiveAsksNothing", SourceAndOlderCopy, {"-i", "-n", "src", "dst"},
       Cp({"-a", "-i", "-n", "src", "dst"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a", "old a");
       },
       "y\ny\n"},
      // -u replaces only what is older than its source.
      {"UpdateReplacesOnlyOlder", SourceAndOlderCopy, {"-u", "src", "dst"},
       Cp({"-au", "src", "dst"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return FirstOf({HoldsFile(w / "dst" / "src" / "a", "new a"),
                         HoldsFile(w / "dst" / "src" / "sub" / "c", "old c"),
                         HoldsFile(w / "dst" / "src" / "b", "new b")});
       },
       "", {},
       [](const fs::path& w) {
         SetTime(w / "src" / "a", 1600000000);
         SetTime(w / "dst" / "src" / "a", 1500000000);
         SetTime(w / "src" / "sub" / "c", 1500000000);
         SetTime(w / "dst" / "src" / "sub" / "c", 1600000000);
       }},
      // -n beside -u: nothing is replaced.
      {"NoClobberBesideUpdateSkips", SourceAndOlderCopy, {"-un", "src", "dst"},
       Cp({"-aun", "src", "dst"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a", "old a");
       },
       "", {}, [](const fs::path& w) { SetTime(w / "src" / "a", 1600000000); }},
      // Backups: simple, numbered, existing; the kind from --backup or VERSION_CONTROL, the
      // suffix from -S or SIMPLE_BACKUP_SUFFIX.
      {"BackupSimple", SourceAndOlderCopy, {"-b", "src", "dst"}, Cp({"-ab", "src", "dst"}), 0,
       "", true, {},
       [](const fs::path& w, const std::string&) {
         return FirstOf({HoldsFile(w / "dst" / "src" / "a~", "old a"),
                         HoldsFile(w / "dst" / "src" / "a", "new a"),
                         HoldsFile(w / "dst" / "src" / "sub" / "c~", "old c")});
       }},
      {"BackupNumberedAfterTheHighest",
       [](const fs::path& w) {
         SourceAndOlderCopy(w);
         WriteFile(w / "dst" / "src" / "a.~3~", "third");
       },
       {"--backup=numbered", "src", "dst"}, Cp({"-a", "--backup=numbered", "src", "dst"}), 0, "",
       true, {},
       [](const fs::path& w, const std::string&) {
         return FirstOf({HoldsFile(w / "dst" / "src" / "a.~4~", "old a"),
                         HoldsFile(w / "dst" / "src" / "a.~3~", "third"),
                         HoldsFile(w / "dst" / "src" / "sub" / "c.~1~", "old c")});
       }},
      {"BackupExistingNumbersOnlyWhatHasNumbers",
       [](const fs::path& w) {
         SourceAndOlderCopy(w);
         WriteFile(w / "dst" / "src" / "a.~1~", "first");
       },
       {"--backup=existing", "src", "dst"}, Cp({"-a", "--backup=existing", "src", "dst"}), 0, "",
       true, {},
       [](const fs::path& w, const std::string&) {
         return FirstOf({HoldsFile(w / "dst" / "src" / "a.~2~", "old a"),
                         HoldsFile(w / "dst" / "src" / "sub" / "c~", "old c")});
       }},
      {"BackupKindAbbreviated", SourceAndOlderCopy, {"--backup=nu", "src", "dst"},
       Cp({"-a", "--backup=nu", "src", "dst"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a.~1~", "old a");
       }},
      {"BackupNoneReplaces", SourceAndOlderCopy, {"--backup=off", "src", "dst"},
       Cp({"-a", "--backup=off", "src", "dst"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a", "new a");
       }},
      {"BackupKindFromVersionControl", SourceAndOlderCopy, {"-b", "src", "dst"},
       Cp({"-ab", "src", "dst"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a.~1~", "old a");
       },
       "", {"VERSION_CONTROL=t"}},
      {"BackupKindOfTheOptionOverVersionControl", SourceAndOlderCopy,
       {"--backup=simple", "src/a", "dst/src/a"},
       Cp({"-a", "--backup=simple", "src/a", "dst/src/a"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a~", "old a");
       },
       "", {"VERSION_CONTROL=numbered"}},
      // Simple backups of a tree's entries go beside what they replace (cp 9.1 puts those of
      // --backup=simple into the source's directories: no reference here).
      {"SimpleBackupsOfATreeGoBesideWhatTheyReplace", SourceAndOlderCopy,
       {"--backup=simple", "src", "dst"}, {}, 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return FirstOf({HoldsFile(w / "dst" / "src" / "a~", "old a"),
                         HoldsFile(w / "dst" / "src" / "sub" / "c~", "old c"),
                         DirectoryHolding(w / "src", {"a", "b", "sub"}),
                         DirectoryHolding(w / "src" / "sub", {"c"})});
       }},
      {"SuffixImpliesBackup", SourceAndOlderCopy, {"-S", ".old", "src", "dst"},
       Cp({"-a", "-S", ".old", "src", "dst"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a.old", "old a");
       }},
      {"SuffixGivenTogether", SourceAndOlderCopy, {"-bS.bak", "src", "dst"},
       Cp({"-abS.bak", "src", "dst"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a.bak", "old a");
       }},
      {"SuffixLong", SourceAndOlderCopy, {"--suffix=.bak", "src", "dst"},
       Cp({"-a", "--suffix=.bak", "src", "dst"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "sub" / "c.bak", "old c");
       }},
      {"SuffixFromTheEnvironment", SourceAndOlderCopy, {"-b", "src", "dst"},
       Cp({"-ab", "src", "dst"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a.env", "old a");
       },
       "", {"SIMPLE_BACKUP_SUFFIX=.env"}},
      // A suffix that would put the backup elsewhere is taken as "~", as cp takes it.
      {"SuffixWithASlashIsTilde", SourceAndOlderCopy, {"-S", "/../../away", "src", "dst"},
       Cp({"-a", "-S", "/../../away", "src", "dst"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a~", "old a");
       }},
      // --keep-both: what is there stays, the copy takes the next free " (N)" name.
      {"KeepBothTakesTheNextFreeName",
       [](const fs::path& w) {
         WriteFile(w / "report.txt", "new");
         fs::create_directory(w / "dst");
         WriteFile(w / "dst" / "report.txt", "old");
         WriteFile(w / "dst" / "report (1).txt", "older");
       },
       {"--keep-both", "report.txt", "dst"}, {}, 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return FirstOf({HoldsFile(w / "dst" / "report.txt", "old"),
                         HoldsFile(w / "dst" / "report (1).txt", "older"),
                         HoldsFile(w / "dst" / "report (2).txt", "new"),
                         DirectoryHolding(w / "dst",
                                          {"report.txt", "report (1).txt", "report (2).txt"})});
       }},
      // -i: cp's question, the answer from standard input: y replaces, anything else skips.
      {"InteractiveYesReplaces", SourceAndOlderCopy, {"-i", "src/a", "dst/src/a"},
       Cp({"-ai", "src/a", "dst/src/a"}), 0, "", true, {"qelcopy: overwrite 'dst/src/a'? "},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a", "new a");
       },
       "yes\n"},
      {"InteractiveCapitalYReplaces", SourceAndOlderCopy, {"-i", "src/a", "dst/src/a"},
       Cp({"-ai", "src/a", "dst/src/a"}), 0, "", true, {"qelcopy: overwrite 'dst/src/a'? "},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a", "new a");
       },
       "Y\n"},
      {"InteractiveNoKeeps", SourceAndOlderCopy, {"--interactive", "src/a", "dst/src/a"},
       Cp({"-a", "--interactive", "src/a", "dst/src/a"}), 0, "", true,
       {"qelcopy: overwrite 'dst/src/a'? "},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a", "old a");
       },
       "n\n"},
      {"InteractiveAnswerMustBeginWithY", SourceAndOlderCopy, {"-i", "src/a", "dst/src/a"},
       Cp({"-ai", "src/a", "dst/src/a"}), 0, "", true, {"qelcopy: overwrite 'dst/src/a'? "},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a", "old a");
       },
       " y\n"},
      {"InteractiveEndOfInputKeeps", SourceAndOlderCopy, {"-i", "src/a", "dst/src/a"},
       Cp({"-ai", "src/a", "dst/src/a"}), 0, "", true, {"qelcopy: overwrite 'dst/src/a'? "},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a", "old a");
       }},
      // One question per taken name, each answered by its own line: the first asked is kept,
      // the second replaced; the free name is copied without a question.
      {"InteractiveOneLinePerQuestion", SourceAndOlderCopy, {"-i", "src", "dst"}, {}, 0, "", true,
       {},
       [](const fs::path& w, const std::string& err) {
         const std::string a = "qelcopy: overwrite 'dst/src/a'? ";
         const std::string c = "qelcopy: overwrite 'dst/src/sub/c'? ";
         if (err != a + c && err != c + a) {
           return "asked: " + err;
         }
         const bool aFirst = err.rfind(a, 0) == 0;
         return FirstOf({HoldsFile(w / "dst" / "src" / "a", aFirst ? "old a" : "new a"),
                         HoldsFile(w / "dst" / "src" / "sub" / "c", aFirst ? "new c" : "old c"),
                         HoldsFile(w / "dst" / "src" / "b", "new b")});
       },
       "n\ny\n"},
      // -v: one line per entry on standard output, as cp prints it.
      {"VerboseFile", SourceAndOlderCopy, {"-v", "src/b", "copy"}, Cp({"-av", "src/b", "copy"}),
       0, "'src/b' -> 'copy'\n"},
      {"VerboseGivenTogether", SourceAndOlderCopy, {"-av", "src/sub", "copy"},
       Cp({"-av", "src/sub", "copy"}), 0, "'src/sub' -> 'copy'\n'src/sub/c' -> 'copy/c'\n"},
      {"VerboseBackup", SourceAndOlderCopy, {"--verbose", "-b", "src/a", "dst/src/a"},
       Cp({"-a", "--verbose", "-b", "src/a", "dst/src/a"}), 0,
       "'src/a' -> 'dst/src/a' (backup: 'dst/src/a~')\n"},
      {"VerboseReplace", SourceAndOlderCopy, {"-v", "src/a", "dst/src/a"},
       Cp({"-av", "src/a", "dst/src/a"}), 0, "'src/a' -> 'dst/src/a'\n"},
      // Into a copy that is there: a directory merged into is not named, what is made is.
      {"VerboseIntoAnExistingCopy", SourceAndOlderCopy, {"-v", "src", "dst"},
       Cp({"-av", "src", "dst"}), 0,
       "'src/a' -> 'dst/src/a'\n'src/b' -> 'dst/src/b'\n'src/sub/c' -> 'dst/src/sub/c'\n", true,
       {}, nullptr, "", {}, nullptr, true, std::nullopt, ".", true, true},
      {"VerboseNewTree", NamedLink, {"-v", "d", "copy"}, Cp({"-av", "d", "copy"}), 0,
       "'d' -> 'copy'\n'd/f' -> 'copy/f'\n'd/l' -> 'copy/l'\n", true, {}, nullptr, "", {},
       nullptr, true, std::nullopt, ".", true, true},
      {"VerboseWithWorkers", NamedLink, {"-v", "-j", "4", "d", "copy"}, Cp({"-av", "d", "copy"}),
       0, "'d' -> 'copy'\n'd/f' -> 'copy/f'\n'd/l' -> 'copy/l'\n", true, {}, nullptr, "", {},
       nullptr, true, std::nullopt, ".", true, true},
      {"VerboseHardLinks", SourceAndOlderCopy, {"-lv", "src/a", "src/b", "out"},
       Cp({"-alv", "src/a", "src/b", "out"}), 0, "'src/a' -> 'out/a'\n'src/b' -> 'out/b'\n"},
      {"VerboseKeepBoth",
       [](const fs::path& w) {
         WriteFile(w / "report.txt", "new");
         fs::create_directory(w / "dst");
         WriteFile(w / "dst" / "report.txt", "old");
       },
       {"-v", "--keep-both", "report.txt", "dst"}, {}, 0,
       "'report.txt' -> 'dst/report (1).txt'\n"},
      // (cp 9.1 says nothing of a skipped entry; later cp says it so.)
      {"VerboseSkip", SourceAndOlderCopy, {"-vn", "src/a", "dst/src/a"},
       Cp({"-avn", "src/a", "dst/src/a"}), 0, "skipped 'dst/src/a'\n", false},
      // -t names the directory first; -T makes DESTINATION the copy's own name.
      {"TargetDirectory", SourceAndOlderCopy, {"-t", "out", "src/a", "src/b"},
       Cp({"-a", "-t", "out", "src/a", "src/b"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return DirectoryHolding(w / "out", {"a", "b"});
       }},
      {"TargetDirectoryLong", SourceAndOlderCopy, {"--target-directory=out", "src"},
       Cp({"-a", "--target-directory=out", "src"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "out" / "src" / "sub" / "c", "new c");
       }},
      {"TargetDirectoryLongAsTwoWords", SourceAndOlderCopy, {"--target-directory", "out", "src"},
       Cp({"-a", "--target-directory", "out", "src"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "out" / "src" / "a", "new a");
       }},
      {"NoTargetDirectoryMergesIntoIt", SourceAndOlderCopy, {"-T", "src", "dst"},
       Cp({"-aT", "src", "dst"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return FirstOf({HoldsFile(w / "dst" / "a", "new a"),
                         HoldsFile(w / "dst" / "src" / "a", "old a")});
       }},
      {"NoTargetDirectoryFileOntoADirectory", SourceAndOlderCopy,
       {"--no-target-directory", "src/a", "out"},
       Cp({"-a", "--no-target-directory", "src/a", "out"}), 1, "", true,
       {"qelcopy: cannot copy src/a to out: "},
       [](const fs::path& w, const std::string&) { return DirectoryHolding(w / "out", {}); }},
      // --parents: each SOURCE's whole path below DIRECTORY, the directories on the way made
      // as copies of theirs.
      {"ParentsMakeThePathBelow", SourceAndOlderCopy, {"--parents", "./src/sub/c", "out"},
       Cp({"-a", "--parents", "./src/sub/c", "out"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return FirstOf({HoldsFile(w / "out" / "src" / "sub" / "c", "new c"),
                         DirectoryHolding(w / "out" / "src", {"sub"})});
       },
       "", {}, [](const fs::path& w) { Check(::chmod((w / "src" / "sub").c_str(), 0750), "chmod"); }},
      {"ParentsOfCpR",
       [](const fs::path& w) {
         KeptApart(w);
         fs::create_directory(w / "out");
       },
       {"-r", "--parents", "src/private/also", "out"},
       Cp({"-r", "--parents", "src/private/also", "out"}), 0, "", true, {}, nullptr, "", {},
       nullptr, false},
      {"ParentsGoUpThroughNoDotDot", SourceAndOlderCopy, {"--parents", "src/../src/a", "out"}, {},
       1, "", true, {"qelcopy: cannot copy src/../src/a to out: with --parents, a SOURCE goes up through no "
        "'..'\n"},
       [](const fs::path& w, const std::string&) { return DirectoryHolding(w / "out", {}); }},
      // -l and -s: links in place of copies.
      {"HardLinksInsteadOfCopies", SourceAndOlderCopy, {"-l", "src", "out"},
       Cp({"-al", "src", "out"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return FirstOf({OneFile(w / "src" / "a", w / "out" / "src" / "a"),
                         OneFile(w / "src" / "sub" / "c", w / "out" / "src" / "sub" / "c")});
       }},
      // The existing-entry choice holds for links made in place of copies too.
      {"HardLinksKeepWhatIsThereUnderNoClobber", SourceAndOlderCopy, {"-ln", "src", "dst"},
       Cp({"-aln", "src", "dst"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return FirstOf({HoldsFile(w / "dst" / "src" / "a", "old a"),
                         OneFile(w / "src" / "b", w / "dst" / "src" / "b")});
       }},
      {"HardLinksBackUpWhatTheyReplace", SourceAndOlderCopy, {"-lb", "src/a", "dst/src/a"},
       Cp({"-alb", "src/a", "dst/src/a"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return FirstOf({HoldsFile(w / "dst" / "src" / "a~", "old a"),
                         OneFile(w / "src" / "a", w / "dst" / "src" / "a")});
       }},
      {"SymbolicLinksInsteadOfCopies", SourceAndOlderCopy, {"--symbolic-link", "src/a", "l"},
       Cp({"-a", "--symbolic-link", "src/a", "l"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) { return LinksTo(w / "l", "src/a"); }},
      {"RelativeSymbolicLinkOnlyInTheCurrentDirectory", SourceAndOlderCopy,
       {"-s", "src/a", "out/l"}, Cp({"-as", "src/a", "out/l"}), 1, "", true,
       {"qelcopy: cannot copy src/a to out/l: "},
       [](const fs::path& w, const std::string&) { return DirectoryHolding(w / "out", {}); }},
      // -H follows a SOURCE that is a link, and only that; -L every link; -P none.
      {"FollowNamedLinksOnly", NamedLink, {"-H", "named", "copy"}, Cp({"-aH", "named", "copy"}),
       0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return FirstOf({DirectoryHolding(w / "copy", {"f", "l"}), LinksTo(w / "copy" / "l", "f")});
       }},
      {"FollowEveryLink", NamedLink, {"--dereference", "named", "copy"},
       Cp({"-a", "--dereference", "named", "copy"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) { return HoldsFile(w / "copy" / "l", "f"); }},
      {"FollowNoLink", NamedLink, {"-L", "-P", "named", "copy"},
       Cp({"-a", "-L", "-P", "named", "copy"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) { return LinksTo(w / "copy", "d"); }},
      {"NoDereferenceLong", NamedLink, {"-H", "--no-dereference", "named", "copy"},
       Cp({"-aH", "--no-dereference", "named", "copy"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) { return LinksTo(w / "copy", "d"); }},
      // -x: a directory on another file system is made, not entered.
      {"OneFileSystem",
       [](const fs::path& w) {
         WriteFile(w / "src" / "mnt" / "inside", "inside");
         WriteFile(w / "src" / "here", "here");
       },
       {"-x", "src", "copy"}, Cp({"-ax", "src", "copy"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return FirstOf({DirectoryHolding(w / "copy" / "mnt", {}),
                         HoldsFile(w / "copy" / "here", "here")});
       },
       "", {}, nullptr, true, ScratchMount::Kind::kTmpfs, "src"},
      // -r without -a keeps what cp -r keeps; -p, --preserve and --no-preserve change the set.
      {"RecursiveKeepsWhatCpRKeeps", KeptApart, {"-r", "src", "copy"}, Cp({"-r", "src", "copy"}),
       0, "", true, {},
       [](const fs::path& w, const std::string&) {
         struct stat status {};
         Check(::lstat((w / "copy" / "mine").c_str(), &status), "lstat");
         struct stat source {};
         Check(::lstat((w / "src" / "mine").c_str(), &source), "lstat");
         return status.st_uid != 0                   ? std::string("copy/mine kept its owner")
                : status.st_mtime == source.st_mtime ? std::string("copy/mine kept its time")
                                                     : "";
       },
       "", {}, nullptr, false},
      {"RecursiveLong", KeptApart, {"--recursive", "src", "copy"},
       Cp({"--recursive", "src", "copy"}), 0, "", true, {}, nullptr, "", {}, nullptr, false},
      {"RecursiveWithP", KeptApart, {"-Rp", "src", "copy"}, Cp({"-Rp", "src", "copy"}), 0},
      {"RecursiveWithD", KeptApart, {"-rd", "src", "copy"}, Cp({"-rd", "src", "copy"}), 0, "",
       true, {},
       [](const fs::path& w, const std::string&) {
         return OneFile(w / "copy" / "shared", w / "copy" / "private" / "also");
       },
       "", {}, nullptr, false},
      {"RecursivePreserveList", KeptApart, {"-r", "--preserve=mode,timestamps", "src", "copy"},
       Cp({"-r", "--preserve=mode,timestamps", "src", "copy"}), 0},
      {"RecursivePreserveAll", KeptApart, {"-r", "--preserve=all", "src", "copy"},
       Cp({"-r", "--preserve=all", "src", "copy"}), 0},
      {"RecursiveThenArchive", KeptApart, {"-r", "-a", "src", "copy"},
       Cp({"-r", "-a", "src", "copy"}), 0},
      {"Archive", KeptApart, {"--archive", "src", "copy"}, Cp({"--archive", "src", "copy"}), 0},
      {"NoPreserveOwnership", KeptApart, {"--no-preserve=ownership", "src", "copy"},
       Cp({"-a", "--no-preserve=ownership", "src", "copy"}), 0},
      {"NoPreserveLinksAndXattr", KeptApart, {"--no-preserve=links,xattr", "src", "copy"},
       Cp({"-a", "--no-preserve=links,xattr", "src", "copy"}), 0},
      // Not kept by --no-preserve, the mode is the default one less the umask (0600 gives
      // 0644); not kept by -r alone, it is the source's less the umask (0600 stays).
      {"NoPreserveModeGivesTheDefaultMode", KeptApart, {"--no-preserve=mode", "src", "copy"},
       Cp({"-a", "--no-preserve=mode", "src", "copy"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         struct stat status {};
         Check(::lstat((w / "copy" / "mine").c_str(), &status), "lstat");
         return (status.st_mode & 0044) != 0 ? "" : std::string("copy/mine kept its 0600");
       }},
      {"RecursiveNoPreserveMode", KeptApart, {"-r", "--no-preserve=mode", "src", "copy"},
       Cp({"-r", "--no-preserve=mode", "src", "copy"}), 0, "", true, {}, nullptr, "", {}, nullptr,
       false},
      {"NoPreserveAll", KeptApart, {"--no-preserve=all", "src", "copy"},
       Cp({"-a", "--no-preserve=all", "src", "copy"}), 0, "", true, {}, nullptr, "", {}, nullptr,
       false},
      {"NoPreserveModeThenPreserveMode", KeptApart,
       {"--no-preserve=mode", "--preserve=mode", "src", "copy"},
       Cp({"-a", "--no-preserve=mode", "--preserve=mode", "src", "copy"}), 0},
      {"NoPreserveTimestamps", KeptApart, {"--no-preserve=timestamps", "src", "copy"},
       Cp({"-a", "--no-preserve=timestamps", "src", "copy"}), 0, "", true, {}, nullptr, "", {},
       nullptr, false},
      {"PreserveAfterNoPreserve", KeptApart,
       {"--no-preserve=ownership", "--preserve=ownership", "src", "copy"},
       Cp({"-a", "--no-preserve=ownership", "--preserve=ownership", "src", "copy"}), 0},
      {"ArchiveAfterNoPreserveKeepsAgain", KeptApart, {"--no-preserve=ownership", "-a", "src", "copy"},
       Cp({"--no-preserve=ownership", "-a", "src", "copy"}), 0},
      // What the volume cannot hold: named and the copy goes on (-d as -a), but an entry fails
      // where --preserve named it, as cp fails it.
      {"LinksKeptByDNeedNothingHeld",
       [](const fs::path& w) {
         WriteFile(w / "a", "a");
         Run0({"setfattr", "-n", "user.origin", "-v", "here", (w / "a").string()});
       },
       {"-d", "a", "mnt"}, Cp({"-ad", "a", "mnt"}), 0, "", true,
       {"qelcopy: the volume of mnt/a cannot hold extended attributes ("}, nullptr, "", {},
       nullptr, true, ScratchMount::Kind::kRamfs},
      {"ArchiveNeedsNothingHeld",
       [](const fs::path& w) {
         WriteFile(w / "a", "a");
         Run0({"setfattr", "-n", "user.origin", "-v", "here", (w / "a").string()});
       },
       {"--archive", "a", "mnt"}, Cp({"--archive", "a", "mnt"}), 0, "", true,
       {"qelcopy: the volume of mnt/a cannot hold extended attributes ("}, nullptr, "", {},
       nullptr, true, ScratchMount::Kind::kRamfs},
      {"PreservedModeOverArchiveNeedsNoAttributesHeld",
       [](const fs::path& w) {
         WriteFile(w / "a", "a");
         Run0({"setfattr", "-n", "user.origin", "-v", "here", (w / "a").string()});
       },
       {"-p", "a", "mnt"}, Cp({"-a", "-p", "a", "mnt"}), 0, "", true,
       {"qelcopy: the volume of mnt/a cannot hold extended attributes ("}, nullptr, "", {},
       nullptr, true, ScratchMount::Kind::kRamfs},
      {"PreservedXattrMustBeHeld",
       [](const fs::path& w) {
         WriteFile(w / "a", "a");
         Run0({"setfattr", "-n", "user.origin", "-v", "here", (w / "a").string()});
       },
       {"--preserve=xattr", "a", "mnt"}, Cp({"-a", "--preserve=xattr", "a", "mnt"}), 1, "", true,
       {"qelcopy: cannot copy a to mnt/a: "},
       // (cp leaves the file without its attribute; qelcopy puts none in place.)
       [](const fs::path& w, const std::string&) { return DirectoryHolding(w / "mnt", {}); }, "",
       {}, nullptr, true, ScratchMount::Kind::kRamfs, ".", false},
      // Holes and clones.
      {"SparseAlwaysMakesHolesOfZeros",
       [](const fs::path& w) {
         WriteFile(w / "zeros", std::string(1 << 20, '\0') + "end");
       },
       {"--sparse=always", "zeros", "copy"}, Cp({"-a", "--sparse=always", "zeros", "copy"}), 0},
      {"SparseNeverFillsHoles",
       [](const fs::path& w) {
         const int fd = ::open((w / "holes").c_str(), O_WRONLY | O_CREAT, 0644);
         Check(fd < 0 ? -1 : 0, "open");
         Check(::ftruncate(fd, 1 << 20), "ftruncate");
         Check(::pwrite(fd, "end", 3, 1 << 20) == 3 ? 0 : -1, "pwrite");
         (void)::close(fd);
       },
       {"--sparse", "never", "holes", "copy"}, Cp({"-a", "--sparse", "never", "holes", "copy"}),
       0},
      {"ReflinkAutoAndSparseAutoAsTheDefaults", SourceAndOlderCopy,
       {"--reflink=auto", "--sparse=auto", "src", "copy"},
       Cp({"-a", "--reflink=auto", "--sparse=auto", "src", "copy"}), 0},
      {"ReflinkNeverCopies", SourceAndOlderCopy, {"--reflink=never", "src", "copy"},
       Cp({"-a", "--reflink=never", "src", "copy"}), 0},
      {"ReflinkAlwaysShares",
       [](const fs::path& w) { WriteFile(w / "mnt" / "a", std::string(1 << 16, 'a')); },
       {"--reflink", "mnt/a", "mnt/b"}, Cp({"-a", "--reflink", "mnt/a", "mnt/b"}), 0, "", true,
       {}, nullptr, "", {}, nullptr, true, ScratchMount::Kind::kXfs},
      {"ReflinkAlwaysFailsWhereNothingIsShared",
       [](const fs::path& w) { WriteFile(w / "mnt" / "a", std::string(1 << 16, 'a')); },
       {"--reflink=always", "mnt/a", "mnt/b"}, Cp({"-a", "--reflink=always", "mnt/a", "mnt/b"}),
       1, "", true, {"qelcopy: cannot copy mnt/a to mnt/b: "},
       [](const fs::path& w, const std::string&) { return DirectoryHolding(w / "mnt", {"a"}); },
       "", {}, nullptr, true, ScratchMount::Kind::kTmpfs, ".", false},
      // What is in the way is replaced (--remove-destination and -f say what qelcopy does anyway).
      {"RemoveDestination", SourceAndOlderCopy, {"--remove-destination", "src", "dst"},
       Cp({"-a", "--remove-destination", "src", "dst"}), 0},
      {"ForceUndoesNoClobberNot", SourceAndOlderCopy, {"-n", "-f", "src", "dst"},
       Cp({"-a", "-n", "-f", "src", "dst"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return HoldsFile(w / "dst" / "src" / "a", "old a");
       }},
      {"Force", SourceAndOlderCopy, {"-f", "src", "dst"}, Cp({"-af", "src", "dst"}), 0},
      // --attributes-only: empty files with their sources' metadata.
      {"AttributesOnly", KeptApart, {"--attributes-only", "src", "copy"},
       Cp({"-a", "--attributes-only", "src", "copy"}), 0, "", true, {},
       [](const fs::path& w, const std::string&) {
         return fs::file_size(w / "copy" / "mine") == 0 ? "" : "copy/mine has data";
       }},
  };
  return cases;
}

class QelcopyFlagsTest : public QelTest::TempDirTest,
                         public ::testing::WithParamInterface<FlagCase> {
 protected:
  bool MakeWorld(const std::string& name, std::string* skip) {
    const fs::path world = root_ / name;
    fs::create_directory(world);
    if (GetParam().mount) {
      fs::create_directories(world / GetParam().mountIn);
      auto mount =
          ScratchMount::Mount(*GetParam().mount, world / GetParam().mountIn, 320 << 20, skip);
      if (!mount) {
        return false;
      }
      mounts_.push_back(std::move(mount));
    }
    GetParam().build(world);
    QelTest::StampTimes(world.string());
    if (GetParam().after) {
      GetParam().after(world);
    }
    return true;
  }

  std::vector<std::unique_ptr<ScratchMount>> mounts_;
};

// Each flag run by qelcopy, and by cp with the same flag on an identical world where cp has
// it: the exit statuses are the row's, the two worlds agree entry by entry afterwards (times
// aside where the copy keeps none), qelcopy prints the row's lines on standard output (cp the
// same where it prints them so), says what the row says on standard error, one "qelcopy: "
// line each, and its world holds what the row checks.
TEST_P(QelcopyFlagsTest, AsCpDoes) {
  const FlagCase& c = GetParam();
  if (QelcopyPath() == nullptr) {
    GTEST_SKIP() << "built without the tool (QEL_BUILD_TOOLS=OFF)";
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the worlds hold files of other owners, some a mount";
  }
  if (c.mount == ScratchMount::Kind::kRamfs && !QelTest::kLinuxPlatform) {
    GTEST_SKIP() << "posix platform layer: it copies no extended attributes, so a volume "
                    "without them is nothing to it";
  }
  if (c.mount == ScratchMount::Kind::kXfs && !QelTest::kLinuxPlatform) {
    GTEST_SKIP() << "posix platform layer: it makes no clones (the XFS row shares data)";
  }
  std::string skip;
  if (!MakeWorld("q", &skip) || (!c.cpArgs.empty() && !MakeWorld("cp", &skip))) {
    GTEST_SKIP() << skip;
  }
  std::vector<std::string> argv = {QelcopyPath(), "-q"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const Outcome copy =
      RunTalking(argv, root_ / "q", (root_ / "q-run").string(), c.input, c.environment);
  EXPECT_EQ(copy.status, c.status) << copy.err;
  const auto ordered = [&c](const std::string& text) {
    return c.anyOrder ? SortedLines(text) : text;
  };
  if (c.status == 0) {
    EXPECT_EQ(ordered(copy.out), ordered(c.out));
  }
  for (const std::string& part : c.says) {
    EXPECT_NE(copy.err.find(part), std::string::npos) << "not said: " << part << "\nsaid:\n"
                                                      << copy.err;
  }
  if (c.says.empty() && !c.check) {
    EXPECT_EQ(copy.err, "");
  }
  for (std::size_t at = 0; at < copy.err.size(); at = copy.err.find('\n', at) + 1) {
    const std::string line = copy.err.substr(at, copy.err.find('\n', at) - at);
    EXPECT_EQ(line.rfind("qelcopy: ", 0), 0u) << line;
    if (copy.err.find('\n', at) == std::string::npos) {
      break;
    }
  }
  if (c.check) {
    EXPECT_EQ(c.check(root_ / "q", copy.err), "");
  }
  if (c.cpArgs.empty()) {
    return;
  }
  const Outcome reference =
      RunTalking(c.cpArgs, root_ / "cp", (root_ / "cp-run").string(), c.input, c.environment);
  EXPECT_EQ(reference.status, c.status) << "cp said: " << reference.err;
  if (c.status == 0 && c.cpSaysTheSame) {
    EXPECT_EQ(ordered(reference.out), ordered(c.out)) << "cp printed otherwise";
  }
  if (!c.sameWorld) {
    return;
  }
  QelTest::CompareOptions options;
  options.modificationTimes = c.keepsTimes;
  std::vector<QelTest::Mismatch> mismatches = CompareTrees(At("cp"), At("q"), options);
  // Directories that received entries have the times of the runs; a volume's image is its own.
  mismatches.erase(std::remove_if(mismatches.begin(), mismatches.end(),
                                  [](const QelTest::Mismatch& m) {
                                    const char* const received[] = {
                                        ".", "dst", "dst/src", "dst/src/sub", "out", "mnt", "src"};
                                    return m.path == "fs.img" ||
                                           (m.kind == "mtime" &&
                                            std::find(std::begin(received), std::end(received),
                                                      m.path) != std::end(received));
                                  }),
                   mismatches.end());
  EXPECT_TRUE(mismatches.empty()) << Describe(mismatches) << "\ncp said: " << reference.err
                                  << "qelcopy said: " << copy.err;
}

INSTANTIATE_TEST_SUITE_P(Flags, QelcopyFlagsTest, ::testing::ValuesIn(FlagCases()),
                         [](const ::testing::TestParamInfo<FlagCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace

namespace {

// Whether cp refuses the same command line (with its own exit status for wrong use, 1).
enum class CpToo { kRefuses, kNotTheReference };

// One command line qelcopy refuses before it copies anything.
struct WrongUse {
  std::vector<std::string> args;
  std::string message;  // qelcopy's first line on standard error, after "qelcopy: "
  CpToo cp;
  std::vector<std::string> environment = {};
  bool usage = true;  // the usage follows (wrong options and operands; not a wrong DIRECTORY)
};

// A listing of everything below `top`: each entry's path, type and, for files, content.
std::string Everything(const fs::path& top) {
  std::vector<std::string> lines;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top)) {
    std::string line = fs::relative(entry.path(), top).string();
    if (entry.is_symlink()) {
      line += " -> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      line += ": " + QelTest::ReadFile(entry.path());
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& line : lines) {
    all += line + '\n';
  }
  return all;
}

// Each command line of the table is refused with exit status 2, its reason in one line, then
// the usage on standard error, nothing on standard output and nothing made or changed; cp,
// where it is the reference, refuses the same (with its status, 1).
TEST_F(QelcopyTest, RefusesWrongUseAsCpDoes) {
  const std::string kCombine = "cannot be combined in qelcopy";
  const WrongUse cases[] = {
      {{"-n", "-b", "a", "dst"},
       "options --backup and --no-clobber are mutually exclusive",
       CpToo::kRefuses},
      {{"-bn", "a", "dst"},
       "options --backup and --no-clobber are mutually exclusive",
       CpToo::kRefuses},
      {{"--backup=none", "-n", "a", "dst"},
       "options --backup and --no-clobber are mutually exclusive",
       CpToo::kRefuses},
      {{"-S", "x", "-n", "a", "dst"},
       "options --backup and --no-clobber are mutually exclusive",
       CpToo::kRefuses},
      {{"-i", "-n", "--backup", "a", "dst"},
       "options --backup and --no-clobber are mutually exclusive",
       CpToo::kRefuses},
      {{"-l", "-s", "a", "dst"}, "cannot make both hard and symbolic links", CpToo::kRefuses},
      {{"-sl", "a", "dst"}, "cannot make both hard and symbolic links", CpToo::kRefuses},
      {{"-t", "dst", "-T", "a"},
       "cannot combine --target-directory (-t) and --no-target-directory (-T)",
       CpToo::kRefuses},
      {{"-Tt", "dst", "a"},
       "cannot combine --target-directory (-t) and --no-target-directory (-T)",
       CpToo::kRefuses},
      {{"-t", "dst", "--target-directory=dst", "a"},
       "multiple target directories specified",
       CpToo::kRefuses},
      {{"--reflink=always", "--sparse=never", "a", "dst"},
       "--reflink can be used only with --sparse=auto",
       CpToo::kRefuses},
      {{"--reflink", "--sparse=always", "a", "dst"},
       "--reflink can be used only with --sparse=auto",
       CpToo::kRefuses},
      {{"--backup=bogus", "a", "dst"},
       "invalid argument 'bogus' for '--backup'; valid arguments are 'none', 'off', 'simple', "
       "'never', 'existing', 'nil', 'numbered', 't'",
       CpToo::kRefuses},
      {{"--backup=n", "a", "dst"},
       "ambiguous argument 'n' for '--backup'; valid arguments are 'none', 'off', 'simple', "
       "'never', 'existing', 'nil', 'numbered', 't'",
       CpToo::kRefuses},
      {{"-b", "a", "dst"},
       "invalid argument 'sometimes' for '$VERSION_CONTROL'; valid arguments are 'none', 'off', "
       "'simple', 'never', 'existing', 'nil', 'numbered', 't'",
       CpToo::kRefuses,
       {"VERSION_CONTROL=sometimes"}},
      {{"--sparse=sometimes", "a", "dst"},
       "invalid argument 'sometimes' for '--sparse'; valid arguments are 'never', 'auto', "
       "'always'",
       CpToo::kRefuses},
      {{"--reflink=a", "a", "dst"},
       "ambiguous argument 'a' for '--reflink'; valid arguments are 'auto', 'always', 'never'",
       CpToo::kRefuses},
      {{"--preserve=mode,bogus", "a", "dst"},
       "invalid argument 'bogus' for '--preserve'; valid arguments are 'mode', 'timestamps', "
       "'ownership', 'links', 'xattr', 'all'",
       CpToo::kRefuses},
      {{"--no-preserve=owner,", "a", "dst"},
       "invalid argument '' for '--no-preserve'; valid arguments are 'mode', 'timestamps', "
       "'ownership', 'links', 'xattr', 'all'",
       CpToo::kRefuses},
      {{"--preserve=context", "a", "dst"},
       "security contexts are not kept: --preserve=context cannot be met",
       CpToo::kNotTheReference},
      {{"--bogus", "a", "dst"}, "unknown option '--bogus'", CpToo::kRefuses},
      {{"--bogus=3", "a", "dst"}, "unknown option '--bogus=3'", CpToo::kRefuses},
      {{"-y", "a", "dst"}, "unknown option '-y'", CpToo::kRefuses},
      {{"-ay", "a", "dst"}, "unknown option '-y'", CpToo::kRefuses},
      {{"--verbose=3", "a", "dst"}, "option '--verbose' takes no value", CpToo::kRefuses},
      {{"--no-", "a", "dst"},
       "ambiguous option '--no-'; it may be '--no-clobber', '--no-dereference', "
       "'--no-preserve', '--no-target-directory'",
       CpToo::kRefuses},
      {{"a", "dst", "-S"}, "option -S/--suffix needs a value", CpToo::kRefuses},
      {{"a", "dst", "--sparse"}, "option --sparse needs a value", CpToo::kRefuses},
      {{"a", "dst", "--no-preserve"}, "option --no-preserve needs a value", CpToo::kRefuses},
      {{"a", "dst", "-t"}, "option -t/--target-directory needs a value", CpToo::kRefuses},
      {{"a", "dst", "-j"}, "option -j needs a value", CpToo::kNotTheReference},
      {{"-j", "65", "a", "dst"},
       "-j takes a number of files at once from 1 to 64, not '65'",
       CpToo::kNotTheReference},
      {{}, "missing file operand", CpToo::kRefuses},
      {{"a"}, "missing destination file operand after 'a'", CpToo::kRefuses},
      {{"-t", "dst"}, "missing file operand", CpToo::kRefuses},
      {{"-T", "a", "dst", "a"}, "extra operand 'a'", CpToo::kRefuses},
      {{"-t", "a", "dst"}, "target directory 'a': Not a directory", CpToo::kRefuses, {}, false},
      {{"-t", "absent", "a"},
       "target directory 'absent': No such file or directory",
       CpToo::kRefuses,
       {},
       false},
      {{"--parents", "-T", "a", "dst"},
       "with --parents, the destination must be a directory",
       CpToo::kNotTheReference},
      {{"--parents", "a", "dst/a"},
       "with --parents, the destination must be a directory",
       CpToo::kRefuses,
       {},
       false},
      // qelcopy's own option, and what qelcopy cannot combine (cp can).
      {{"--keep-both", "-n", "a", "dst"},
       "options --keep-both and --no-clobber are mutually exclusive",
       CpToo::kNotTheReference},
      {{"--keep-both", "-i", "a", "dst"},
       "options --keep-both and --interactive are mutually exclusive",
       CpToo::kNotTheReference},
      {{"--keep-both", "-u", "a", "dst"},
       "options --keep-both and --update are mutually exclusive",
       CpToo::kNotTheReference},
      {{"--keep-b", "-b", "a", "dst"},
       "options --keep-both and --backup are mutually exclusive",
       CpToo::kNotTheReference},
      {{"--keep-both", "--remove-destination", "a", "dst"},
       "options --keep-both and --remove-destination are mutually exclusive",
       CpToo::kNotTheReference},
      {{"-u", "-b", "a", "dst"},
       "options --backup and --update " + kCombine,
       CpToo::kNotTheReference},
      {{"-n", "-i", "-S", "~", "a", "dst"},
       "options --backup and --interactive " + kCombine,
       CpToo::kNotTheReference},
      {{"-iu", "a", "dst"},
       "options --interactive and --update " + kCombine,
       CpToo::kNotTheReference},
      {{"--attributes-only", "-l", "a", "dst"},
       "--attributes-only makes files, not links: it does not go with --link",
       CpToo::kNotTheReference},
      {{"--attributes-only", "-s", "a", "dst"},
       "--attributes-only makes files, not links: it does not go with --symbolic-link",
       CpToo::kNotTheReference},
  };
  for (const char* world : {"q", "cp"}) {
    fs::create_directories(root_ / world / "dst");
    WriteFile(root_ / world / "a", "a");
    WriteFile(root_ / world / "dst" / "a", "old");
  }
  const std::string before = Everything(root_ / "q");
  for (const WrongUse& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) {
      line += " " + arg;
    }
    SCOPED_TRACE("qelcopy" + line);
    std::vector<std::string> argv = {QelcopyPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome run =
        RunTalking(argv, root_ / "q", (root_ / "run").string(), "y\n", c.environment);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), "qelcopy: " + c.message + "\n");
    if (c.usage) {
      EXPECT_EQ(run.err.substr(run.err.find('\n') + 1).rfind("Usage: qelcopy ", 0), 0u) << run.err;
    } else {
      EXPECT_EQ(run.err, "qelcopy: " + c.message + "\n");
    }
    EXPECT_EQ(Everything(root_ / "q"), before);
    if (c.cp == CpToo::kRefuses) {
      std::vector<std::string> cp = {"cp", "-a"};
      cp.insert(cp.end(), c.args.begin(), c.args.end());
      const Outcome reference =
          RunTalking(cp, root_ / "cp", (root_ / "cp-run").string(), "y\n", c.environment);
      EXPECT_EQ(reference.status, 1) << reference.err;
      EXPECT_EQ(Everything(root_ / "cp"), before) << reference.err;
    }
  }
}

}  // namespace
