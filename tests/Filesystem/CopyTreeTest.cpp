// Tests of Filesystem/CopyTree: what each setting keeps, progress and stop, per-entry outcomes,
// names a volume folds or refuses, a racing swapper and a deep tree under a low descriptor limit.
#include "Filesystem/CopyTree.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "Filesystem/CopyErrors.h"
#include "Filesystem/FileUtils.h"
#include "Pointer/IRefCountable.h"
#include "Support/Executors.h"
#include "Support/ForkedChild.h"
#include "Support/LinkSwapper.h"
#include "Support/PlatformFeatures.h"
#include "Support/ScratchMount.h"
#include "Support/SparseFile.h"
#include "Support/TempDirTest.h"

namespace fs = std::filesystem;
using Nolvar::ioPath;
using namespace Nolvar::Core;

namespace {

// What the next directory made under a hidden name becomes, right after it is made and before
// the copy opens it (a racing process's act at the worst moment): a symbolic link to this target
// in its place. Empty: nothing happens. Test code only, on the test's one thread.
std::string& LinkAfterNextHiddenDirectory() {
  static std::string target;
  return target;
}

}  // namespace

// mkdirat as the library calls it, with the planted link above; every other call is the C
// library's own.
extern "C" int mkdirat(int dir, const char* name, mode_t mode) {
  using Real = int (*)(int, const char*, mode_t);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "mkdirat"));
  const int made = real(dir, name, mode);
  std::string& target = LinkAfterNextHiddenDirectory();
  if (made == 0 && !target.empty() && std::string(name).rfind(".qelcopy-", 0) == 0) {
    const std::string to = std::exchange(target, std::string());
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 || ::symlinkat(to.c_str(), dir, name) != 0) {
      std::abort();  // the test's own step failed: nothing it checks would mean anything
    }
  }
  return made;
}

namespace {

using QelTest::ReadFile;
using QelTest::WriteFile;

// A controller that records what CopyTree tells it, and stops on request or after `stopAfter`
// increments.
class Recorder final : public virtual IProgressController,
                       public ICopyTreeObserver,
                       public ICopyTreeWarnings {
 public:
  std::int32_t AddRef() const override { return count_.AddRefImpl(); }
  std::int32_t GetRefCount() const override { return count_.GetRefCountImpl(); }
  std::int32_t Release() const override {
    const std::int32_t remaining = count_.ReleaseImpl();
    if (remaining == 0) {
      delete this;
    }
    return remaining;
  }
  void Notify(NotifyEvent event) override { events.push_back(event); }
  void SetMaximum(long long value) override {
    maximum = value;
    ++maximumCalls;
  }
  void SetProgress(long long /*progress*/) override { ++setProgressCalls; }
  void IncProgress(long long increment) override {
    progress += increment;
    ++increments;
    if (((stopAfter >= 0 && increments >= stopAfter) ||
         (stopAtBytes >= 0 && progress >= stopAtBytes)) &&
        !stop) {
      stop = true;
      progressAtStop = progress;
    }
  }
  bool CheckForStop() const override { return stop; }

  void EntryFailed(std::size_t item, const std::string& relativePath,
                   std::error_code error) override {
    // Item number and path form one key, such as "0:sub/pipe". An item that fails as a whole has
    // an empty path and so gets the key "0:".
    failures.emplace_back(std::to_string(item) + ":" + relativePath, error);
  }
  void CannotHold(CopyTreeNotHeld kind, std::size_t /*item*/, const std::string& relativePath,
                  std::error_code /*error*/) override {
    // The item and the error are dropped, since the tests only count how often each kind is
    // reported.
    notHeld.emplace_back(kind, relativePath);
  }

  void Warning(std::size_t item, const std::string& relativePath, std::error_code what) override {
    warnings.emplace_back(std::to_string(item) + ":" + relativePath, what);
  }

  // "item:path" -> error, for lookups.
  std::map<std::string, std::error_code> FailureMap() const {
    // Building a map from the list keeps the first error of a repeated key and drops later ones.
    // Tests that need the exact number of reports use the size of `failures` itself.
    return {failures.begin(), failures.end()};
  }

  std::vector<NotifyEvent> events;
  long long maximum = -1;
  int maximumCalls = 0;
  int setProgressCalls = 0;
  long long progress = 0;
  long long increments = 0;
  long long stopAfter = -1;
  long long stopAtBytes = -1;  // or once this many bytes were told (files in flight sum theirs)
  long long progressAtStop = -1;
  bool stop = false;
  std::vector<std::pair<std::string, std::error_code>> failures;
  std::vector<std::pair<CopyTreeNotHeld, std::string>> notHeld;
  std::vector<std::pair<std::string, std::error_code>> warnings;

 private:
  Nolvar::RefCountImpl count_;
};

// The intrusive pointer takes a reference on the raw object, and dropping the last such pointer
// deletes it, so callers have nothing to free.
boost::intrusive_ptr<Recorder> MakeRecorder() { return {new Recorder()}; }

// Links are described themselves and not followed. A failure marks the test as failed but does not
// end it; the status was zeroed beforehand, so the comparisons that follow do not read
// uninitialised fields.
struct stat Lstat(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// Nanoseconds count too: a copy that rounded times to whole seconds would fail here.
bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The modification time is made 7 seconds and 3 nanoseconds later than the access time, so a copy
// that exchanged the two is noticed: 1000000000 s and 123456789 ns give a modification time of
// 1000000007 s and 123456792 ns. The flag sets the times of a link itself, which a dangling one
// needs. The nanoseconds passed in must leave room for the added 3 below one thousand million.
void SetTimes(const fs::path& path, long seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds + 7, nanoseconds + 3}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string Xattr(const fs::path& path, const char* name) {
  char value[256] = {};
  const ssize_t got = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return got < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(got));
}

// Every entry below `dir` (relative paths; '/' after directories, '@' after links, '|' after
// FIFOs).
std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  // With an error code the walk does not throw: a missing directory gives an empty set and an
  // error on the way ends the listing early. Links to directories are listed but not entered,
  // which is the iterator's default.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::string name = it->path().lexically_relative(dir).string();
    // The status of the entry itself is needed, and the link test comes first: with a following
    // status, a link to a directory would be listed as a directory and a dangling link would get
    // no mark.
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      name += "@";
    } else if (fs::is_directory(status)) {
      name += "/";
    } else if (fs::is_fifo(status)) {
      name += "|";
    }
    names.insert(name);
  }
  return names;
}

// Names of hidden staging entries anywhere below `dir`.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // rfind with position 0 can only match at the start of the name, so this is a prefix test.
    // Only entries below `dir` are looked at; a hidden entry beside it is found by passing the
    // parent directory instead.
    if (it->path().filename().string().rfind(".qelcopy-", 0) == 0) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// Who copies the files: every test runs with each (a table of executors). kNone is the call
// without an executor; the others hand the files out to a pool of four threads, to one thread
// that takes the newest task first (files end out of their order), or to the calling thread at
// once. Each call gets an executor of its own, made in the process that calls (a forked child
// makes its own), so no thread is left between calls.
enum class Workers { kNone, kPool, kNewestFirst, kInline };
constexpr std::size_t kPoolThreads = 4;

std::unique_ptr<ICopyExecutor> MakeExecutor(Workers workers) {
  switch (workers) {
    case Workers::kNone:
      return nullptr;
    case Workers::kPool:
      return std::make_unique<QelTest::ThreadPoolExecutor>(kPoolThreads);
    case Workers::kNewestFirst:
      return std::make_unique<QelTest::ThreadPoolExecutor>(1, true);
    case Workers::kInline:
      return std::make_unique<QelTest::InlineExecutor>();
  }
  return nullptr;
}

class CopyTreeTest : public QelTest::TempDirTest, public ::testing::WithParamInterface<Workers> {
 protected:
  // CopyTree with this test's executor.
  bool Tree(const std::vector<std::pair<ioPath, ioPath>>& items, const CopyTreeOptions& options,
            const boost::intrusive_ptr<IProgressController>& controller) const {
    const std::unique_ptr<ICopyExecutor> executor = MakeExecutor(GetParam());
    return CopyTree(items, options, controller, executor.get());
  }
  // True when the files go to an executor.
  bool Handed() const { return GetParam() != Workers::kNone; }
  // The threads of this test's executor (0: the files are copied on the calling thread).
  std::size_t Threads() const {
    return GetParam() == Workers::kPool          ? kPoolThreads
           : GetParam() == Workers::kNewestFirst ? 1
                                                 : 0;
  }

  // A tree with every kind the settings treat differently.
  void MakeRichTree() {
    const fs::path src = At("src");
    fs::create_directories(src / "sub/deeper");
    fs::create_directories(src / "private");
    fs::create_directories(src / "group");
    WriteFile(src / "a.txt", "alpha");
    WriteFile(src / "sub/b.txt", std::string(10000, 'b'));
    WriteFile(src / "sub/deeper/c.txt", "gamma");
    WriteFile(src / "private/key", "secret");
    // The link texts are relative, so the copied links resolve inside the copy. "chain" reaches
    // a.txt through "link", which takes two steps when links are followed, and "dangling" has no
    // target, which makes following it fail.
    fs::create_symlink("a.txt", src / "link");
    fs::create_symlink("link", src / "chain");
    fs::create_symlink("missing", src / "dangling");
    // The two names lie in different directories, so a copy can only keep the group if it
    // remembers the inode beyond the directory it is working in.
    fs::create_hard_link(src / "a.txt", src / "sub/deeper/hard");
    // The process umask applies to this mode, and the checks expect exactly 0640, so the umask
    // must leave these bits alone.
    ASSERT_EQ(::mkfifo((src / "sub/pipe").c_str(), 0640), 0);
    // The sizes 3 and 4 leave out the terminating zero, so the values read back are exactly "dir"
    // and "file". The test ends here if the temporary volume has no user attributes.
    ASSERT_EQ(::setxattr((src / "sub").c_str(), "user.note", "dir", 3, 0), 0);
    ASSERT_EQ(::setxattr((src / "a.txt").c_str(), "user.note", "file", 4, 0), 0);
    ::chmod((src / "private").c_str(), 0700);
    ::chmod((src / "group").c_str(), 0710);
    ::chmod((src / "sub/b.txt").c_str(), 04751);
    // The file is 32 MiB long and holds only the six bytes of "middle" at 16 MiB, with a hole
    // before them and one after. A copy that writes out either hole allocates about 16 MiB, far
    // above the limit the check sets.
    QelTest::WriteSparseFile(src / "sparse", off_t{32} << 20, {{off_t{16} << 20, "middle"}});
    // A default ACL on a directory (where the volume and the tools have them).
    (void)QelTest::RunProgram({"setfacl", "-d", "-m", "u:1234:rx", (src / "sub").string()});
    // The fixed times lie in the year 2001, so a copy that left its own creation time in place
    // cannot match by chance. Each entry gets a different second, which also reveals a time put on
    // the wrong entry.
    SetTimes(src / "sub/deeper/c.txt", 1000000000, 123456789);
    SetTimes(src / "dangling", 1000000100, 5);
    // Directories last: their content is settled.
    SetTimes(src / "sub/deeper", 1000000200, 987654321);
    SetTimes(src / "sub", 1000000300, 42);
    SetTimes(src / "private", 1000000400, 0);
  }

  bool Copy(const std::string& from, const std::string& to, const CopyTreeOptions& options,
            const boost::intrusive_ptr<Recorder>& recorder) {
    return Tree({{ioPath(At(from)), ioPath(At(to))}}, options, recorder);
  }
};

// --- The settings, as a table --------------------------------------------------------------

struct SettingCase {
  const char* name;
  // Changes a default-constructed set of options in place, so each case states only what differs
  // from the defaults.
  std::function<void(CopyTreeOptions*)> set;
  bool copied;                   // CopyTree's answer
  std::set<std::string> failed;  // relative paths of failed entries
  // Runs last, after the result, the failed entries and the staging leftovers have been checked in
  // the same way for every case.
  std::function<void(const fs::path& src, const fs::path& dst)> check;
};

TEST_P(CopyTreeTest, EachSettingKeepsWhatItSays) {
  const SettingCase cases[] = {
      {"defaults: what cp -a keeps",
       [](CopyTreeOptions*) {},
       true,
       {},
       [](const fs::path& src, const fs::path& dst) {
         EXPECT_EQ(fs::read_symlink(dst / "link"), "a.txt");
         EXPECT_EQ(fs::read_symlink(dst / "chain"), "link");
         EXPECT_EQ(fs::read_symlink(dst / "dangling"), "missing");
         EXPECT_TRUE(SameTime(Lstat(dst / "dangling").st_mtim, Lstat(src / "dangling").st_mtim));
         EXPECT_EQ(Lstat(dst / "a.txt").st_ino, Lstat(dst / "sub/deeper/hard").st_ino)
             << "a hard-link group across directories stays one file";
         EXPECT_EQ(Lstat(dst / "a.txt").st_nlink, 2U);
         EXPECT_TRUE(S_ISFIFO(Lstat(dst / "sub/pipe").st_mode));
         EXPECT_EQ(Lstat(dst / "sub/pipe").st_mode & 07777, 0640U);
         EXPECT_EQ(Lstat(dst / "sub/b.txt").st_mode & 07777, 04751U) << "set-ID kept with owner";
         for (const char* dir : {"sub", "sub/deeper", "private", "group"}) {
           SCOPED_TRACE(dir);
           EXPECT_EQ(Lstat(dst / dir).st_mode & 07777, Lstat(src / dir).st_mode & 07777);
           EXPECT_TRUE(SameTime(Lstat(dst / dir).st_mtim, Lstat(src / dir).st_mtim))
               << "a directory's time is set after its content";
         }
         EXPECT_TRUE(SameTime(Lstat(dst / "sub/deeper/c.txt").st_mtim,
                              Lstat(src / "sub/deeper/c.txt").st_mtim));
         EXPECT_LT(QelTest::AllocatedBytes(dst / "sparse"), std::int64_t{4} << 20) << "holes";
         EXPECT_EQ(fs::file_size(dst / "sparse"), std::uintmax_t{32} << 20);
         if (QelTest::kLinuxPlatform) {  // the posix layer has no extended attributes
           EXPECT_EQ(Xattr(dst / "sub", "system.posix_acl_default"),
                     Xattr(src / "sub", "system.posix_acl_default"));
           EXPECT_NE(Xattr(src / "sub", "system.posix_acl_default"), "<none>");
           EXPECT_EQ(Xattr(dst / "sub", "user.note"), "dir");
           EXPECT_EQ(Xattr(dst / "a.txt", "user.note"), "file");
         }
       }},
      {"links followed",
       [](CopyTreeOptions* o) { o->links = CopyTreeLinks::kFollow; },
       false,
       {"0:dangling"},
       [](const fs::path&, const fs::path& dst) {
         EXPECT_FALSE(fs::is_symlink(dst / "link"));
         EXPECT_EQ(ReadFile(dst / "link"), "alpha");
         EXPECT_EQ(ReadFile(dst / "chain"), "alpha");
         EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "dangling")));
         EXPECT_EQ(ReadFile(dst / "sub/deeper/c.txt"), "gamma") << "the run went on";
       }},
      {"hard links not kept",
       [](CopyTreeOptions* o) { o->keepHardLinks = false; },
       true,
       {},
       [](const fs::path&, const fs::path& dst) {
         EXPECT_NE(Lstat(dst / "a.txt").st_ino, Lstat(dst / "sub/deeper/hard").st_ino);
         EXPECT_EQ(ReadFile(dst / "sub/deeper/hard"), "alpha");
       }},
      {"data and mode only",
       [](CopyTreeOptions* o) { o->metadata = CopyTreeMetadata::kDataAndMode; },
       true,
       {},
       [](const fs::path& src, const fs::path& dst) {
         EXPECT_FALSE(SameTime(Lstat(dst / "sub").st_mtim, Lstat(src / "sub").st_mtim));
         EXPECT_FALSE(SameTime(Lstat(dst / "sub/deeper/c.txt").st_mtim,
                               Lstat(src / "sub/deeper/c.txt").st_mtim));
         EXPECT_EQ(Xattr(dst / "sub", "user.note"), "<none>");
         EXPECT_EQ(Lstat(dst / "sub/b.txt").st_mode & 07777, 0751U) << "no set-ID bits";
         EXPECT_EQ(Lstat(dst / "private").st_mode & 07777, 0700U);
         EXPECT_EQ(Lstat(dst / "group").st_mode & 07777, 0710U);
       }},
      {"special files fail",
       [](CopyTreeOptions* o) { o->specials = CopyTreeSpecials::kFail; },
       false,
       {"0:sub/pipe"},
       [](const fs::path&, const fs::path& dst) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "sub/pipe")));
         EXPECT_EQ(ReadFile(dst / "sub/b.txt"), std::string(10000, 'b'));
       }},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    MakeRichTree();
    CopyTreeOptions options;
    c.set(&options);
    const auto recorder = MakeRecorder();
    EXPECT_EQ(Copy("src", "dst", options, recorder), c.copied);
    std::set<std::string> failed;
    for (const auto& [path, error] : recorder->failures) {
      failed.insert(path);
    }
    EXPECT_EQ(failed, c.failed);
    if (c.failed.count("0:sub/pipe") != 0) {
      EXPECT_EQ(recorder->FailureMap()["0:sub/pipe"],
                std::error_code(EINVAL, std::system_category()));
    }
    if (c.failed.count("0:dangling") != 0) {
      EXPECT_EQ(recorder->FailureMap()["0:dangling"],
                std::error_code(ENOENT, std::system_category()));
    }
    EXPECT_TRUE(Leftovers(At("dst")).empty());
    c.check(At("src"), At("dst"));
  }
}

// The default copy against what `cp -a` makes of the same tree: the same entries, kinds, modes,
// owners, link texts, times and hard-link groups.
TEST_P(CopyTreeTest, DefaultsMatchCpArchive) {
  MakeRichTree();
  fs::create_directories(At("owned"));
  WriteFile(At("owned/f"), "x");
  ASSERT_EQ(::chown(At("owned/f").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chown(At("owned").c_str(), 1234, 5678), 0);
  fs::rename(At("owned"), At("src/owned"));
  ASSERT_EQ(QelTest::RunProgram({"cp", "-a", At("src"), At("by-cp")}), 0);
  const auto recorder = MakeRecorder();
  ASSERT_TRUE(Copy("src", "dst", CopyTreeOptions{}, recorder));
  const auto listing = Listing(At("by-cp"));
  EXPECT_EQ(Listing(At("dst")), listing);
  std::map<ino_t, std::string> cpGroups;
  std::map<ino_t, std::string> ourGroups;
  for (std::string name : listing) {
    if (name.back() == '/' || name.back() == '@' || name.back() == '|') {
      name.pop_back();
    }
    SCOPED_TRACE(name);
    const struct stat cp = Lstat(At("by-cp/" + name));
    const struct stat ours = Lstat(At("dst/" + name));
    EXPECT_EQ(ours.st_mode, cp.st_mode);
    EXPECT_EQ(ours.st_uid, cp.st_uid);
    EXPECT_EQ(ours.st_gid, cp.st_gid);
    EXPECT_EQ(ours.st_nlink, cp.st_nlink);
    EXPECT_TRUE(SameTime(ours.st_mtim, cp.st_mtim));
    if (S_ISLNK(cp.st_mode)) {
      EXPECT_EQ(fs::read_symlink(At("dst/" + name)), fs::read_symlink(At("by-cp/" + name)));
    } else if (S_ISREG(cp.st_mode)) {
      EXPECT_EQ(ReadFile(At("dst/" + name)), ReadFile(At("by-cp/" + name)));
      // Hard-link groups: the first name of each group stands for it.
      cpGroups.emplace(cp.st_ino, name);
      ourGroups.emplace(ours.st_ino, name);
    }
  }
  std::set<std::string> cpFirst;
  std::set<std::string> ourFirst;
  for (const auto& [inode, name] : cpGroups) {
    cpFirst.insert(name);
  }
  for (const auto& [inode, name] : ourGroups) {
    ourFirst.insert(name);
  }
  EXPECT_EQ(ourFirst, cpFirst);
}

// --- Items, progress, stop -------------------------------------------------------------------

TEST_P(CopyTreeTest, FilesLinksAndDirectoriesAsItemsWithOneProgress) {
  fs::create_directories(At("tree/d"));
  WriteFile(At("tree/d/x"), std::string(3000, 'x'));
  WriteFile(At("file"), std::string(5000, 'f'));
  fs::create_symlink("file", At("alink"));
  fs::create_directories(At("out/existing"));
  const auto recorder = MakeRecorder();
  const std::vector<std::pair<ioPath, ioPath>> items = {
      {ioPath(At("tree")), ioPath(At("out/tree"))},
      {ioPath(At("file")), ioPath(At("out/copy"))},
      {ioPath(At("alink")), ioPath(At("out/alink"))},
      {ioPath(At("tree")), ioPath(At("out/existing"))},  // into a directory that is there
  };
  EXPECT_TRUE(Tree(items, CopyTreeOptions{}, recorder));
  EXPECT_EQ(ReadFile(At("out/tree/d/x")), std::string(3000, 'x'));
  EXPECT_EQ(ReadFile(At("out/copy")), std::string(5000, 'f'));
  EXPECT_EQ(fs::read_symlink(At("out/alink")), "file");
  EXPECT_EQ(ReadFile(At("out/existing/d/x")), std::string(3000, 'x'));
  EXPECT_EQ(recorder->events, (std::vector<IProgressController::NotifyEvent>{
                                  IProgressController::Started, IProgressController::Completed}));
  EXPECT_EQ(recorder->maximumCalls, 1);
  EXPECT_EQ(recorder->maximum, 3000 + 5000 + 3000);
  EXPECT_EQ(recorder->progress, recorder->maximum);
  EXPECT_EQ(recorder->setProgressCalls, 0);
  EXPECT_TRUE(recorder->failures.empty());
}

TEST_P(CopyTreeTest, RefusedItemsFailWithTheirReasonAndTheOthersAreCopied) {
  fs::create_directories(At("tree/in"));
  WriteFile(At("file"), "f");
  WriteFile(At("plain"), "p");
  const auto recorder = MakeRecorder();
  const std::vector<std::pair<ioPath, ioPath>> items = {
      {ioPath(At("missing")), ioPath(At("out1"))},
      {ioPath(At("tree")), ioPath(At("tree/in/copy"))},  // into itself
      {ioPath(At("file")), ioPath(At("no/such/dir/f"))},
      {ioPath(At("file")), ioPath(At("good"))},
      {ioPath(At("tree")), ioPath(At("plain"))},   // a directory onto a file: named as the item
      {ioPath(At("file")), ioPath(At("tree"))},    // a file onto a directory
      {ioPath(At("file")), ioPath(At("tree/."))},  // a file with no name to go to
  };
  EXPECT_FALSE(Tree(items, CopyTreeOptions{}, recorder));
  const auto failures = recorder->FailureMap();
  EXPECT_EQ(failures.at("0:"), std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(failures.at("1:"), std::error_code(EINVAL, std::system_category()));
  EXPECT_EQ(failures.at("2:"), std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(failures.at("4:"), std::error_code(ENOTDIR, std::system_category()));
  EXPECT_EQ(failures.at("5:"), std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(failures.at("6:"), std::error_code(EINVAL, std::system_category()));
  EXPECT_EQ(failures.size(), 6U);
  EXPECT_EQ(Listing(At("tree")), (std::set<std::string>{"in/"}));
  EXPECT_FALSE(fs::exists(At("tree/in/copy")));
  EXPECT_EQ(ReadFile(At("good")), "f");
  EXPECT_EQ(recorder->events.back(), IProgressController::Failed);
}

// --- One file by two names, what the call made --------------------------------------------

using Items = std::vector<std::pair<ioPath, ioPath>>;

// The device, inode, type and content of a file, to see that nothing changed.
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t type = 0;
  nlink_t links = 0;
  std::string content;
  bool operator==(const FileState& other) const {
    return device == other.device && inode == other.inode && type == other.type &&
           links == other.links && content == other.content;
  }
};

FileState StateOf(const fs::path& path) {
  FileState state;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return state;
  }
  state.device = status.st_dev;
  state.inode = status.st_ino;
  state.type = status.st_mode & S_IFMT;
  state.links = status.st_nlink;
  state.content = S_ISLNK(status.st_mode)   ? "-> " + fs::read_symlink(path).string()
                  : S_ISREG(status.st_mode) ? ReadFile(path)
                                            : "";
  return state;
}

// An item whose source and destination are one file fails as such and changes nothing: the file
// is never replaced by a link to itself, nor by a copy of itself.
TEST_P(CopyTreeTest, ASourceThatIsItsDestinationFailsAndChangesNothing) {
  WriteFile(At("foo"), "data");
  fs::create_symlink("foo", At("sl"));
  fs::create_hard_link(At("foo"), At("hl"));
  fs::create_directories(At("d"));
  WriteFile(At("d/f"), "in d");
  fs::create_symlink("d", At("e"));
  fs::create_directories(At("tree"));
  fs::create_directories(At("into"));
  WriteFile(At("tree/f"), "tree's");
  fs::create_hard_link(At("tree/f"), At("into/f"));
  WriteFile(At("tree/g"), "other");
  fs::create_symlink("f", At("tree/lf"));
  fs::create_hard_link(At("tree/f"), At("into/lf"));
  struct Case {
    const char* name;
    std::string source, destination;
    CopyTreeLinks links;
    std::set<std::string> failed;  // the entries that fail
    std::string watched;           // what must stay as it was
  };
  const Case cases[] = {
      {"the link the source is leads to the destination",
       At("sl"),
       At("foo"),
       CopyTreeLinks::kAsLinks,
       {"0:"},
       At("foo")},
      {"the followed link leads to the destination",
       At("sl"),
       At("foo"),
       CopyTreeLinks::kFollow,
       {"0:"},
       At("foo")},
      {"a hard link of the source", At("foo"), At("hl"), CopyTreeLinks::kAsLinks, {"0:"}, At("hl")},
      {"the same entry through a link on the way",
       At("d/f"),
       At("e/f"),
       CopyTreeLinks::kAsLinks,
       {"0:"},
       At("d/f")},
      // into/f and into/lf are names of tree/f; tree/lf is a link to it.
      {"entries of a tree: a hard link of one, the file a link leads to",
       At("tree"),
       At("into"),
       CopyTreeLinks::kAsLinks,
       {"0:f", "0:lf"},
       At("into/f")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileState before = StateOf(c.watched);
    CopyTreeOptions options;
    options.links = c.links;
    const auto recorder = MakeRecorder();
    EXPECT_FALSE(Tree({{ioPath(c.source), ioPath(c.destination)}}, options, recorder));
    std::map<std::string, std::error_code> expected;
    for (const std::string& entry : c.failed) {
      expected[entry] = make_error_code(CopyErrc::kSameFile);
    }
    EXPECT_EQ(recorder->FailureMap(), expected);
    EXPECT_TRUE(StateOf(c.watched) == before) << "changed: " << c.watched;
    EXPECT_EQ(ReadFile(At("foo")), "data");
  }
  EXPECT_EQ(ReadFile(At("into/g")), "other");  // the rest of the tree went in
}

// The same across two file systems: a link on one that leads to the destination on the other.
TEST_P(CopyTreeTest, ASourceLinkToItsDestinationOnAnotherVolumeFailsAndChangesNothing) {
  std::string reason;
  const auto mount = QelTest::ScratchMount::Mount(QelTest::ScratchMount::Kind::kTmpfs,
                                                  root_ / "tmpfs", 0, &reason);
  if (!mount) {
    GTEST_SKIP() << "no tmpfs to mount: " << reason;
  }
  const fs::path target = mount->Path() / "foo";
  WriteFile(target, "data");
  fs::create_symlink(target, At("sl"));
  const FileState before = StateOf(target);
  for (const CopyTreeLinks links : {CopyTreeLinks::kAsLinks, CopyTreeLinks::kFollow}) {
    SCOPED_TRACE(links == CopyTreeLinks::kAsLinks ? "as links" : "followed");
    CopyTreeOptions options;
    options.links = links;
    const auto recorder = MakeRecorder();
    EXPECT_FALSE(Tree({{ioPath(At("sl")), ioPath(target.string())}}, options, recorder));
    EXPECT_EQ(recorder->FailureMap()["0:"], make_error_code(CopyErrc::kSameFile));
    EXPECT_TRUE(StateOf(target) == before);
  }
}

// A later item never replaces what an earlier item of the same call made; directories merge, as
// cp -a merges them; an item named twice is copied once, with a warning.
TEST_P(CopyTreeTest, WhatTheCallMadeIsNeverReplacedByALaterItem) {
  fs::create_directories(At("a"));
  fs::create_directories(At("b"));
  WriteFile(At("a/f"), "A");
  WriteFile(At("b/f"), "B");
  fs::create_symlink("nowhere", At("a/1"));
  fs::create_symlink("sub", At("a/todir"));  // leads to c/sub, there before each case
  fs::create_symlink("c", At("toc"));        // the caller's own links on the way
  fs::create_symlink("c/d/s", At("tos"));    // (into what an item makes)
  WriteFile(At("b/1"), "file");
  fs::create_directories(At("x1/d"));
  fs::create_directories(At("x2/d"));
  WriteFile(At("x1/d/f"), "1");
  WriteFile(At("x1/d/same"), "first");
  WriteFile(At("x2/d/g"), "2");
  WriteFile(At("x2/d/same"), "second");
  // A tree with entries two levels down, and two others that meet them there.
  fs::create_directories(At("deep/d/s"));
  WriteFile(At("deep/d/s/f"), "deep");
  fs::create_hard_link(At("deep/d/s/f"), At("deep/d/s/h"));
  fs::create_symlink("nowhere", At("deep/d/s/1"));
  fs::create_symlink("../../sub", At("deep/d/s/todir"));  // in the copy: leads to c/sub
  fs::create_directories(At("deep2/s"));
  WriteFile(At("deep2/s/f"), "other");
  WriteFile(At("deep2/s/g"), "g");
  fs::create_directories(At("deep3/d/s"));
  WriteFile(At("deep3/d/s/f"), "other");
  WriteFile(At("deep3/d/s/g"), "g");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> items;  // below the case's "c"
    bool copied;
    std::map<std::string, std::error_code> failed;
    std::map<std::string, std::string> expected;  // entry of "c": content, or "-> target"
    std::set<std::string> warned;
  };
  const std::error_code justMade = make_error_code(CopyErrc::kMadeByThisCall);
  const Case cases[] = {
      {"two files to one name",
       {{"a/f", "c/f"}, {"b/f", "c/f"}},
       false,
       {{"1:", justMade}},
       {{"f", "A"}},
       {}},
      {"a file where the call made a dangling link",
       {{"a/1", "c/1"}, {"b/1", "c/1"}},
       false,
       {{"1:", justMade}},
       {{"1", "-> nowhere"}},
       {}},
      {"two trees' content into one directory",
       {{"x1/d", "c"}, {"x2/d", "c"}},
       false,
       {{"1:same", justMade}},
       {{"f", "1"}, {"g", "2"}, {"same", "first"}},
       {}},
      {"two trees to one new name merge",
       {{"x1/d", "c/d"}, {"x2/d", "c/d"}},
       false,
       {{"1:same", justMade}},
       {{"d/f", "1"}, {"d/g", "2"}, {"d/same", "first"}},
       {}},
      {"a tree where the call made a link to a directory",
       {{"a/todir", "c/l"}, {"x1/d", "c/l"}},
       false,
       {{"1:", justMade}},
       {{"l", "-> sub"}},
       {}},
      {"a file deep in a tree the call made",
       {{"deep/d", "c/d"}, {"b/f", "c/d/s/f"}},
       false,
       {{"1:", justMade}},
       {{"d/s/f", "deep"}},
       {}},
      {"a hard link deep in a tree the call made",
       {{"deep/d", "c/d"}, {"b/f", "c/d/s/h"}},
       false,
       {{"1:", justMade}},
       {{"d/s/h", "deep"}, {"d/s/f", "deep"}},
       {}},
      {"a link deep in a tree the call made",
       {{"deep/d", "c/d"}, {"b/1", "c/d/s/1"}},
       false,
       {{"1:", justMade}},
       {{"d/s/1", "-> nowhere"}},
       {}},
      {"a tree through a link to a directory deep in a tree the call made",
       {{"deep/d", "c/d"}, {"x1/d", "c/d/s/todir"}},
       false,
       {{"1:", justMade}},
       {{"d/s/todir", "-> ../../sub"}},
       {}},
      // The way to a later item's destination never goes through a link the call made.
      {"a file through a link to a directory the call made",
       {{"a/todir", "c/l"}, {"b/f", "c/l/f"}},
       false,
       {{"1:", justMade}},
       {{"l", "-> sub"}},
       {}},
      {"a tree through a link to a directory the call made",
       {{"a/todir", "c/l"}, {"x1/d", "c/l/d"}},
       false,
       {{"1:", justMade}},
       {{"l", "-> sub"}},
       {}},
      {"a tree to a link to a directory the call made, named with a slash",
       {{"a/todir", "c/l"}, {"x1/d", "c/l/"}},
       false,
       {{"1:", justMade}},
       {{"l", "-> sub"}},
       {}},
      {"a file through a link deep in a tree the call made",
       {{"deep/d", "c/d"}, {"b/f", "c/d/s/todir/f"}},
       false,
       {{"1:", justMade}},
       {{"d/s/todir", "-> ../../sub"}},
       {}},
      {"a file into a directory deep in a tree the call made",
       {{"deep/d", "c/d"}, {"b/f", "c/d/s/g"}},
       true,
       {},
       {{"d/s/f", "deep"}, {"d/s/g", "B"}},
       {}},
      {"a file through the caller's own link, then a link the call made",
       {{"a/todir", "c/l"}, {"b/f", "toc/l/f"}},
       false,
       {{"1:", justMade}},
       {{"l", "-> sub"}},
       {}},
      {"a file through the caller's own link into a tree the call made, then a link in it",
       {{"deep/d", "c/d"}, {"b/f", "tos/todir/f"}},
       false,
       {{"1:", justMade}},
       {{"d/s/todir", "-> ../../sub"}},
       {}},
      {"a file through the caller's own link into a directory the call made",
       {{"x1/d", "c/d"}, {"b/f", "toc/d/g"}},
       true,
       {},
       {{"d/f", "1"}, {"d/g", "B"}},
       {}},
      {"a tree merged into a directory deep in a tree the call made",
       {{"deep/d", "c/d"}, {"deep2/s", "c/d/s"}},
       false,
       {{"1:f", justMade}},
       {{"d/s/f", "deep"}, {"d/s/h", "deep"}, {"d/s/g", "g"}},
       {}},
      {"a tree merged at the top of one the call made, meeting a file below",
       {{"deep/d", "c/d"}, {"deep3/d", "c/d"}},
       false,
       {{"1:s/f", justMade}},
       {{"d/s/f", "deep"}, {"d/s/h", "deep"}, {"d/s/g", "g"}},
       {}},
      {"an item named twice", {{"a/f", "c/f"}, {"a/f", "c/f"}}, true, {}, {{"f", "A"}}, {"1:"}},
      {"an item named twice, once through the caller's link",
       {{"a/f", "c/f"}, {"a/f", "toc/f"}},
       true,
       {},
       {{"f", "A"}},
       {"1:"}},
      {"one source to the same name in two directories",
       {{"a/f", "c/f"}, {"x2/d", "c/d"}, {"a/f", "c/d/f"}},
       true,
       {},
       {{"f", "A"}, {"d/f", "A"}, {"d/g", "2"}},
       {}},
      {"an item named twice, then another",
       {{"a/f", "c/f"}, {"a/f", "c/f"}, {"b/f", "c/g"}},
       true,
       {},
       {{"f", "A"}, {"g", "B"}},
       {"1:"}},
      {"a tree named twice",
       {{"x1/d", "c/d"}, {"x1/d", "c/d"}},
       true,
       {},
       {{"d/f", "1"}, {"d/same", "first"}},
       {"1:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(At("c"));
    fs::create_directories(At("c/sub"));
    Items items;
    for (const auto& [from, to] : c.items) {
      items.emplace_back(ioPath(At(from)), ioPath(At(to)));
    }
    const auto recorder = MakeRecorder();
    EXPECT_EQ(Tree(items, CopyTreeOptions{}, recorder), c.copied);
    EXPECT_TRUE(fs::is_empty(At("c/sub"))) << "a later item went through a link the call made";
    EXPECT_EQ(recorder->FailureMap(), c.failed);
    for (const auto& [entry, content] : c.expected) {
      EXPECT_EQ(StateOf(At("c/" + entry)).content, content) << entry;
    }
    std::set<std::string> warned;
    for (const auto& [where, what] : recorder->warnings) {
      EXPECT_EQ(what, make_error_code(CopyErrc::kNamedTwice));
      warned.insert(where);
    }
    EXPECT_EQ(warned, c.warned);
    EXPECT_TRUE(Leftovers(At("c")).empty());
  }
}

// Names of one file given as separate items stay one file in the copy, and so do a file and a
// link to it when links are followed; a name whose file has one name is its own file otherwise.
TEST_P(CopyTreeTest, HardLinksAreKeptAcrossItemsAndThroughFollowedLinks) {
  fs::create_directories(At("t"));
  WriteFile(At("a"), "one file");
  fs::create_hard_link(At("a"), At("b"));
  WriteFile(At("t/f"), "in t");
  fs::create_symlink("f", At("t/l"));
  fs::create_symlink("t/f", At("lf"));
  // Names of one file in a directory and below it, in two directories, and in another tree.
  fs::create_directories(At("t2/s1"));
  fs::create_directories(At("t2/s2"));
  fs::create_directories(At("t3/s1/s2"));
  fs::create_directories(At("t4/s1"));
  WriteFile(At("t3/s1/h"), "h");
  fs::create_hard_link(At("t3/s1/h"), At("t3/s1/s2/h"));
  fs::create_hard_link(At("t3/s1/h"), At("t4/s1/h"));
  WriteFile(At("t2/s1/h"), "h2");
  fs::create_hard_link(At("t2/s1/h"), At("t2/s2/h"));
  // A file of two names and a link to it: followed, three names of one file.
  fs::create_directories(At("t5"));
  WriteFile(At("t5/f"), "f");
  fs::create_hard_link(At("t5/f"), At("t5/g"));
  fs::create_symlink("f", At("t5/l"));
  struct Case {
    const char* name;
    CopyTreeLinks links;
    bool keep;
    std::vector<std::pair<std::string, std::string>> items;
    std::vector<std::pair<std::string, std::string>> oneFile;  // pairs of the copy
    std::vector<std::pair<std::string, std::string>> twoFiles;
  };
  const Case cases[] = {
      {"hard links as two items",
       CopyTreeLinks::kAsLinks,
       true,
       {{"a", "c/a"}, {"b", "c/b"}},
       {{"c/a", "c/b"}},
       {}},
      {"hard links as two items into two directories",
       CopyTreeLinks::kAsLinks,
       true,
       {{"a", "c/a"}, {"t", "c/t"}, {"b", "c/t/b"}},
       {{"c/a", "c/t/b"}},
       {}},
      {"names in a directory and below it, into an existing directory",
       CopyTreeLinks::kAsLinks,
       true,
       {{"t3", "c"}},
       {{"c/s1/h", "c/s1/s2/h"}},
       {}},
      {"names in the same directories of two items, into existing ones",
       CopyTreeLinks::kAsLinks,
       true,
       {{"t3", "c"}, {"t4", "c2"}},
       {{"c/s1/h", "c2/s1/h"}},
       {}},
      {"names in two directories of a later item that is made",
       CopyTreeLinks::kAsLinks,
       true,
       {{"a", "c/a"}, {"t2", "c/t2"}},
       {{"c/t2/s1/h", "c/t2/s2/h"}},
       {}},
      // Every name of the file met in the first copy: the second copy's names are a file of
      // their own.
      {"one tree twice as two items",
       CopyTreeLinks::kAsLinks,
       true,
       {{"t2", "c/t2"}, {"t2", "c2/t2"}},
       {{"c/t2/s1/h", "c/t2/s2/h"}, {"c2/t2/s1/h", "c2/t2/s2/h"}},
       {{"c/t2/s1/h", "c2/t2/s1/h"}}},
      {"not kept",
       CopyTreeLinks::kAsLinks,
       false,
       {{"a", "c/a"}, {"b", "c/b"}},
       {},
       {{"c/a", "c/b"}}},
      {"a file and a link to it, followed",
       CopyTreeLinks::kFollow,
       true,
       {{"t", "c/t"}},
       {{"c/t/f", "c/t/l"}},
       {}},
      {"a tree and a link into it as items, followed",
       CopyTreeLinks::kFollow,
       true,
       {{"t", "c/t"}, {"lf", "c/lf"}},
       {{"c/t/f", "c/lf"}, {"c/t/l", "c/lf"}},
       {}},
      // Followed, a file has more names than its link count: its copy is kept for the call.
      {"a file with two names and a link to it, followed",
       CopyTreeLinks::kFollow,
       true,
       {{"t5", "c/t5"}},
       {{"c/t5/f", "c/t5/g"}, {"c/t5/f", "c/t5/l"}},
       {}},
      {"a file and a link to it, followed, not kept",
       CopyTreeLinks::kFollow,
       false,
       {{"t", "c/t"}},
       {},
       {{"c/t/f", "c/t/l"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(At("c"));
    fs::remove_all(At("c2"));
    fs::create_directories(At("c"));
    fs::create_directories(At("c2"));
    Items items;
    for (const auto& [from, to] : c.items) {
      items.emplace_back(ioPath(At(from)), ioPath(At(to)));
    }
    CopyTreeOptions options;
    options.links = c.links;
    options.keepHardLinks = c.keep;
    const auto recorder = MakeRecorder();
    EXPECT_TRUE(Tree(items, options, recorder));
    EXPECT_TRUE(recorder->failures.empty());
    for (const auto& [left, right] : c.oneFile) {
      EXPECT_EQ(Lstat(At(left)).st_ino, Lstat(At(right)).st_ino) << left << " " << right;
    }
    for (const auto& [left, right] : c.twoFiles) {
      EXPECT_NE(Lstat(At(left)).st_ino, Lstat(At(right)).st_ino) << left << " " << right;
      EXPECT_EQ(ReadFile(At(left)), ReadFile(At(right)));
    }
  }
}

// A link that dangles or loops where a file, a link or a directory goes is replaced, never
// followed.
TEST_P(CopyTreeTest, ADanglingOrLoopingDestinationLinkIsReplaced) {
  WriteFile(At("file"), "file");
  fs::create_symlink("file", At("link"));
  fs::create_directories(At("dir"));
  WriteFile(At("dir/x"), "x");
  struct Case {
    const char* name;
    const char* source;
    const char* linkTarget;  // of the destination link
    const char* expected;    // what "dst" is then: content, "-> target", or "dir"
  };
  const Case cases[] = {
      {"a file onto a dangling link", "file", "nowhere", "file"},
      {"a file onto a looping link", "file", "dst", "file"},
      {"a link onto a looping link", "link", "dst", "-> file"},
      {"a directory onto a dangling link", "dir", "nowhere", ""},
      {"a directory onto a looping link", "dir", "dst", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(At("dst"));
    fs::create_symlink(c.linkTarget, At("dst"));
    const auto recorder = MakeRecorder();
    EXPECT_TRUE(Copy(c.source, "dst", CopyTreeOptions{}, recorder));
    EXPECT_TRUE(recorder->failures.empty());
    EXPECT_EQ(StateOf(At("dst")).content, c.expected);
    EXPECT_FALSE(fs::exists(At(c.linkTarget)) && std::string(c.linkTarget) == "nowhere");
    if (std::string(c.source) == "dir") {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(At("dst"))));
      EXPECT_EQ(ReadFile(At("dst/x")), "x");
    }
  }
}

// An existing directory takes its source's metadata after its content under kFull (as cp -a
// gives it), and keeps its own when asked to or under kDataAndMode.
TEST_P(CopyTreeTest, AnExistingDirectoryTakesTheSourcesMetadataWhenAsked) {
  fs::create_directories(At("src/sub"));
  WriteFile(At("src/sub/f"), "f");
  ASSERT_EQ(::chmod(At("src/sub").c_str(), 0751), 0);
  ASSERT_EQ(::chmod(At("src").c_str(), 0755), 0);
  ASSERT_EQ(::setxattr(At("src/sub").c_str(), "user.note", "source", 6, 0), 0);
  SetTimes(At("src/sub"), 1000000300, 42);
  SetTimes(At("src"), 1000000400, 7);
  struct Case {
    const char* name;
    CopyTreeMetadata metadata;
    CopyTreeExistingDirectories existing;
    bool takes;
  };
  const Case cases[] = {
      {"full, take the source's", CopyTreeMetadata::kFull, CopyTreeExistingDirectories::kTakeSource,
       true},
      {"full, keep their own", CopyTreeMetadata::kFull, CopyTreeExistingDirectories::kKeepTheirs,
       false},
      {"data and mode", CopyTreeMetadata::kDataAndMode, CopyTreeExistingDirectories::kTakeSource,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(At("dst"));
    fs::create_directories(At("dst/sub"));
    ASSERT_EQ(::chmod(At("dst/sub").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(At("dst").c_str(), 0700), 0);
    CopyTreeOptions options;
    EXPECT_EQ(options.existingDirectories, CopyTreeExistingDirectories::kKeepTheirs);
    options.metadata = c.metadata;
    options.existingDirectories = c.existing;
    const auto recorder = MakeRecorder();
    EXPECT_TRUE(Copy("src", "dst", options, recorder));
    EXPECT_EQ(ReadFile(At("dst/sub/f")), "f");
    const struct stat sub = Lstat(At("dst/sub"));
    const struct stat top = Lstat(At("dst"));
    EXPECT_EQ(sub.st_mode & 07777, c.takes ? 0751U : 0700U);
    EXPECT_EQ(top.st_mode & 07777, c.takes ? 0755U : 0700U);
    EXPECT_EQ(SameTime(sub.st_mtim, {1000000307, 45}), c.takes);
    EXPECT_EQ(SameTime(top.st_mtim, {1000000407, 10}), c.takes);
    if (QelTest::kLinuxPlatform) {  // the posix layer copies no extended attributes
      EXPECT_EQ(Xattr(At("dst/sub"), "user.note"), c.takes ? "source" : "<none>");
    }
  }
}

TEST_P(CopyTreeTest, StopPublishesWhatWasMadeAndLeavesNoStaging) {
  for (int d = 0; d < 5; ++d) {
    fs::create_directories(At("src/d" + std::to_string(d)));
    for (int i = 0; i < 20; ++i) {
      WriteFile(At("src/d" + std::to_string(d) + "/f" + std::to_string(i)), std::string(1000, 'z'));
    }
  }
  ::chmod(At("src/d0").c_str(), 0750);
  const auto recorder = MakeRecorder();
  recorder->stopAtBytes = 30LL * 1000;
  EXPECT_FALSE(Copy("src", "dst", CopyTreeOptions{}, recorder));
  EXPECT_EQ(recorder->events.back(), IProgressController::Stopped);
  EXPECT_TRUE(recorder->failures.empty());
  EXPECT_TRUE(fs::is_directory(At("dst"))) << "the partial copy is published under its name";
  EXPECT_TRUE(Leftovers(At("dst")).empty());
  EXPECT_TRUE(Leftovers(root_).empty());
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(At("dst"))) {
    if (entry.is_regular_file()) {
      ++files;
      EXPECT_EQ(ReadFile(entry.path()), std::string(1000, 'z')) << "no partial file";
    } else {
      EXPECT_EQ(Lstat(entry.path()).st_mode & 07777,
                Lstat(At("src") / entry.path().lexically_relative(At("dst"))).st_mode & 07777)
          << "metadata applied to what was made";
    }
  }
  EXPECT_GE(files, 29U);
  // Every byte counted is of a file kept, but the one under way when the stop came, which the
  // calling thread discards after its last byte; a worker keeps a file whose last byte it copied.
  EXPECT_EQ(recorder->progress, static_cast<long long>(files) * 1000 + (Handed() ? 0 : 1000));
  // On the calling thread the run ends at the 30th file (a job run there asks after each file);
  // workers may finish what they have under way before they hear the stop (the bound of that is
  // the next test's, with files of several pieces).
  if (Threads() == 0) {
    EXPECT_EQ(files, Handed() ? 30U : 29U);
  } else {
    EXPECT_GE(files, 30U);
  }
}

// A stop asked while large files are copied ends each copy within a piece (at most 4 MiB): no
// file is published, and no file gets a piece past the stop. One file in each of three
// directories, so that workers copy them at once.
TEST_P(CopyTreeTest, AStopDuringLargeFilesEndsThemWithinAPiece) {
  constexpr long long kSize = 12LL << 20;
  constexpr long long kPiece = 4LL << 20;
  constexpr int kFiles = 3;
  for (int d = 0; d < kFiles; ++d) {
    fs::create_directories(At("src/d" + std::to_string(d)));
    WriteFile(At("src/d" + std::to_string(d) + "/big"),
              std::string(static_cast<std::size_t>(kSize), static_cast<char>('q' + d)));
  }
  {
    // Unstopped, every piece of every file is counted once.
    const auto recorder = MakeRecorder();
    EXPECT_TRUE(Copy("src", "whole", CopyTreeOptions{}, recorder));
    EXPECT_EQ(recorder->progress, kFiles * kSize);
    EXPECT_EQ(ReadFile(At("whole/d2/big")), std::string(static_cast<std::size_t>(kSize), 'q' + 2));
  }
  const auto recorder = MakeRecorder();
  recorder->stopAfter = 1;
  EXPECT_FALSE(Copy("src", "dst", CopyTreeOptions{}, recorder));
  EXPECT_EQ(recorder->events.back(), IProgressController::Stopped);
  // Each worker waits at each piece for the answer: at most the first piece of each file.
  EXPECT_LE(recorder->progress, (Handed() ? kFiles : 1) * kPiece) << "a piece past the stop";
  for (int d = 0; d < kFiles; ++d) {
    EXPECT_FALSE(fs::exists(At("dst/d" + std::to_string(d) + "/big"))) << d;
  }
  EXPECT_TRUE(Leftovers(root_).empty());
}

// A directory given as an item that this process may not read fails as the item, and nothing is
// made for it.
TEST_P(CopyTreeTest, AnUnreadableDirectoryItemFailsAndMakesNothing) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the unprivileged case runs in a child that drops root";
  }
  fs::create_directories(At("locked/inner"));
  ASSERT_EQ(::chmod(At("locked").c_str(), 0), 0);
  fs::create_directories(At("out"));
  ASSERT_EQ(::chown(At("out").c_str(), QelTest::kNobody, QelTest::kNobody), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // reached by the unprivileged child
  const int status = QelTest::RunInChild(
      [&] {
        const auto recorder = MakeRecorder();
        const bool copied =
            Tree({{ioPath(At("locked")), ioPath(At("out/copy"))}}, CopyTreeOptions{}, recorder);
        const auto failed = recorder->FailureMap();
        const auto top = failed.find("0:");
        return !copied && failed.size() == 1 && top != failed.end() &&
                       top->second == std::error_code(EACCES, std::system_category())
                   ? 0
                   : 1;
      },
      QelTest::kNobody);
  ASSERT_EQ(::chmod(At("locked").c_str(), 0755), 0);
  EXPECT_EQ(status, 0) << "1: copied, or failed otherwise than once with EACCES";
  EXPECT_TRUE(fs::is_empty(At("out")));
}

// Stopping at the first failure ends the items after the failed one: they are not copied.
TEST_P(CopyTreeTest, StopAtFirstFailureLeavesTheLaterItems) {
  WriteFile(At("file"), "f");
  fs::create_directories(At("c"));
  CopyTreeOptions options;
  options.failures = CopyTreeFailures::kStop;
  const auto recorder = MakeRecorder();
  EXPECT_FALSE(Tree({{ioPath(At("missing")), ioPath(At("c/missing"))},
                     {ioPath(At("file")), ioPath(At("c/file"))}},
                    options, recorder));
  EXPECT_EQ(recorder->failures.size(), 1U);
  EXPECT_FALSE(fs::exists(At("c/file"))) << "an item after the failure was copied";
}

TEST_P(CopyTreeTest, StopAtFirstFailureEndsTheRun) {
  fs::create_directories(At("src"));
  for (int i = 0; i < 30; ++i) {
    fs::create_symlink("missing", At("src/dangling" + std::to_string(i)));
  }
  CopyTreeOptions options;
  options.links = CopyTreeLinks::kFollow;
  options.failures = CopyTreeFailures::kStop;
  auto recorder = MakeRecorder();
  EXPECT_FALSE(Copy("src", "dst", options, recorder));
  EXPECT_EQ(recorder->failures.size(), 1U);
  options.failures = CopyTreeFailures::kGoOn;
  recorder = MakeRecorder();
  EXPECT_FALSE(Copy("src", "dst2", options, recorder));
  EXPECT_EQ(recorder->failures.size(), 30U);
}

// The counting pass reads the tree as the copy does: with links followed, a file reached only
// through a link to a directory counts; with links kept as links, it does not.
// With links followed, a link back up to a directory being copied is a cycle of the tree
// (kLeadsBack) and a link that only loops on itself or through another link gives the system's
// ELOOP: two different faults, told apart for the message; the rest of the tree is copied.
TEST_P(CopyTreeTest, AFollowedLinkBackUpIsACycleAndALinkLoopIsTheSystemsELOOP) {
  fs::create_directories(At("src/d"));
  WriteFile(At("src/d/f"), "f");
  fs::create_directory_symlink("..", At("src/d/up"));
  fs::create_symlink("self", At("src/self"));
  fs::create_symlink("ping", At("src/pong"));
  fs::create_symlink("pong", At("src/ping"));
  CopyTreeOptions options;
  options.links = CopyTreeLinks::kFollow;
  const auto recorder = MakeRecorder();
  EXPECT_FALSE(Copy("src", "dst", options, recorder));
  const std::map<std::string, std::error_code> failed(recorder->failures.begin(),
                                                      recorder->failures.end());
  const std::map<std::string, std::error_code> expected = {
      {"0:d/up", make_error_code(Nolvar::Core::CopyErrc::kLeadsBack)},
      {"0:self", std::error_code(ELOOP, std::system_category())},
      {"0:ping", std::error_code(ELOOP, std::system_category())},
      {"0:pong", std::error_code(ELOOP, std::system_category())},
  };
  EXPECT_EQ(failed, expected);
  EXPECT_EQ(ReadFile(At("dst/d/f")), "f");
}

TEST_P(CopyTreeTest, TheCountingPassFollowsLinksWhenTheCopyDoes) {
  fs::create_directories(At("data"));
  WriteFile(At("data/only-file"), std::string(12345, 'c'));
  fs::create_directories(At("src"));
  fs::create_directory_symlink(At("data"), At("src/through"));
  struct Case {
    CopyTreeLinks links;
    long long maximum;
  };
  for (const Case& c : {Case{CopyTreeLinks::kFollow, 12345}, Case{CopyTreeLinks::kAsLinks, 0}}) {
    SCOPED_TRACE(c.links == CopyTreeLinks::kFollow ? "followed" : "as links");
    fs::remove_all(At("dst"));
    CopyTreeOptions options;
    options.links = c.links;
    options.countFirst = true;
    const auto recorder = MakeRecorder();
    EXPECT_TRUE(Copy("src", "dst", options, recorder));
    EXPECT_EQ(recorder->maximumCalls, 1);
    EXPECT_EQ(recorder->maximum, c.maximum) << "announced before the copy";
    EXPECT_EQ(recorder->progress, c.maximum);
    EXPECT_EQ(fs::is_symlink(At("dst/through")), c.links == CopyTreeLinks::kAsLinks);
  }
}

// The counting pass goes on past an item that is not there, and reads a named link to a file as
// the copy does: followed, its file counts; kept as a link, it does not. Without the pass the
// total told is 0.
TEST_P(CopyTreeTest, TheCountingPassGoesPastAMissingItemAndFollowsANamedLinkWhenTheCopyDoes) {
  WriteFile(At("file"), std::string(100, 'f'));
  fs::create_symlink("file", At("named"));
  struct Case {
    const char* name;
    CopyTreeLinks links;
    std::vector<std::string> sources;
    long long maximum;
    bool countFirst = true;
  };
  const Case cases[] = {
      {"a missing item first", CopyTreeLinks::kAsLinks, {"missing", "file"}, 100},
      {"a named link, followed", CopyTreeLinks::kFollowNamed, {"named"}, 100},
      {"a named link, kept", CopyTreeLinks::kAsLinks, {"named"}, 0},
      {"no counting pass", CopyTreeLinks::kAsLinks, {"file"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(At("c"));
    fs::create_directories(At("c"));
    Items items;
    for (const std::string& source : c.sources) {
      items.emplace_back(ioPath(At(source)), ioPath(At("c/" + source)));
    }
    CopyTreeOptions options;
    options.links = c.links;
    options.countFirst = c.countFirst;
    const auto recorder = MakeRecorder();
    (void)Tree(items, options, recorder);  // the missing item fails the run
    EXPECT_EQ(recorder->maximumCalls, 1);
    EXPECT_EQ(recorder->maximum, c.maximum);
  }
}

// A stop asked while one directory's entries are made is seen before the next entry, not only
// at the next directory: 50 links in one directory and a stop asked once the first is there
// give at most one more.
TEST_P(CopyTreeTest, AStopAmongTheEntriesOfOneDirectoryEndsTheRunAtTheNextEntry) {
  fs::create_directories(At("src"));
  for (int i = 0; i < 50; ++i) {
    fs::create_symlink("target" + std::to_string(i), At("src/link" + std::to_string(i)));
  }
  // Asks to stop once the destination holds an entry of the copy.
  class StopOnceMade final : public virtual IProgressController, public ICopyTreeObserver {
   public:
    explicit StopOnceMade(fs::path dst) : dst_(std::move(dst)) {}
    std::int32_t AddRef() const override { return count_.AddRefImpl(); }
    std::int32_t GetRefCount() const override { return count_.GetRefCountImpl(); }
    std::int32_t Release() const override {
      const std::int32_t remaining = count_.ReleaseImpl();
      if (remaining == 0) {
        delete this;
      }
      return remaining;
    }
    void Notify(NotifyEvent event) override { last = event; }
    void SetMaximum(long long /*maximum*/) override {}
    void SetProgress(long long /*progress*/) override {}
    void IncProgress(long long /*increment*/) override {}
    bool CheckForStop() const override {
      for (const auto& entry : fs::directory_iterator(dst_)) {
        if (entry.path().filename().string().rfind("link", 0) == 0) {
          return true;
        }
      }
      return false;
    }
    void EntryFailed(std::size_t, const std::string&, std::error_code) override { ++failures; }
    void CannotHold(CopyTreeNotHeld, std::size_t, const std::string&, std::error_code) override {}
    NotifyEvent last = Started;
    int failures = 0;

   private:
    fs::path dst_;
    Nolvar::RefCountImpl count_;
  };
  fs::create_directories(At("dst"));  // links go in at their names here, as they are made
  const boost::intrusive_ptr<StopOnceMade> controller(new StopOnceMade(At("dst")));
  EXPECT_FALSE(Tree({{ioPath(At("src")), ioPath(At("dst"))}}, CopyTreeOptions{}, controller));
  EXPECT_EQ(controller->last, IProgressController::Stopped);
  EXPECT_EQ(controller->failures, 0);
  const auto made = Listing(At("dst"));
  EXPECT_GE(made.size(), 1U);
  EXPECT_LE(made.size(), 2U) << made.size() << " links made after the stop was asked";
}

TEST_P(CopyTreeTest, ExistingEntriesAreReplacedOrKeptAsAsked) {
  fs::create_directories(At("src/d"));
  WriteFile(At("src/d/f"), "new");
  fs::create_symlink("f", At("src/d/l"));
  struct Case {
    CopyTreeExisting existing;
    bool copied;
    const char* file;
    std::string link;
  };
  for (const Case& c : {Case{CopyTreeExisting::kReplace, true, "new", "f"},
                        Case{CopyTreeExisting::kFail, false, "old", "elsewhere"}}) {
    fs::remove_all(At("dst"));
    fs::create_directories(At("dst/d"));
    WriteFile(At("dst/d/f"), "old");
    WriteFile(At("dst/d/other"), "kept");
    fs::create_symlink("elsewhere", At("dst/d/l"));
    CopyTreeOptions options;
    options.existing = c.existing;
    const auto recorder = MakeRecorder();
    EXPECT_EQ(Copy("src", "dst", options, recorder), c.copied);
    EXPECT_EQ(ReadFile(At("dst/d/f")), c.file);
    EXPECT_EQ(fs::read_symlink(At("dst/d/l")).string(), c.link);
    EXPECT_EQ(ReadFile(At("dst/d/other")), "kept");
    if (!c.copied) {
      EXPECT_EQ(recorder->FailureMap()["0:d/f"], std::error_code(EEXIST, std::system_category()));
    }
  }
}

// Names of one file in different directories of the copy stay one file, whether the copy's
// directories are made in a new destination (at their names) or in an existing one (filled
// under a hidden name until done, so an earlier name is reached by the name it has now). Every
// name lies below a/, which an existing destination gets under a hidden name.
TEST_P(CopyTreeTest, HardLinksAcrossDirectoriesStayOneFileInANewOrAnExistingDestination) {
  fs::create_directories(At("src/a/b/c"));
  WriteFile(At("src/a/x"), "one file");
  fs::create_hard_link(At("src/a/x"), At("src/a/b/y"));
  fs::create_hard_link(At("src/a/x"), At("src/a/b/c/z"));
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "into an existing destination" : "into a new destination");
    fs::remove_all(At("dst"));
    if (existing) {
      fs::create_directories(At("dst"));
    }
    const auto recorder = MakeRecorder();
    EXPECT_TRUE(Copy("src", "dst", CopyTreeOptions{}, recorder));
    EXPECT_TRUE(recorder->failures.empty());
    const ino_t first = Lstat(At("dst/a/x")).st_ino;
    for (const char* name : {"dst/a/b/y", "dst/a/b/c/z"}) {
      EXPECT_EQ(Lstat(At(name)).st_ino, first) << name << " became a file of its own";
    }
    EXPECT_EQ(Lstat(At("dst/a/x")).st_nlink, 3U);
    EXPECT_EQ(ReadFile(At("dst/a/b/c/z")), "one file");
    EXPECT_TRUE(Leftovers(At("dst")).empty());
  }
}

// Set-user-ID and set-group-ID bits go with the owner: a process that cannot keep the owner (an
// unprivileged one copying root's files) drops them from directories and files alike, and
// keeps the sticky bit and the rest of the mode.
TEST_P(CopyTreeTest, SetIdBitsAreDroppedWhereTheOwnerCannotBeKept) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to make root-owned sources and drop to an unprivileged user";
  }
  struct Case {
    const char* name;
    bool directory;
    mode_t mode;
    mode_t copied;
  };
  const Case cases[] = {{"group-shared", true, 02775, 0775},
                        {"both-ids", true, 06755, 0755},
                        {"sticky", true, 01777, 01777},
                        {"setuid-file", false, 04755, 0755},
                        {"setgid-file", false, 02755, 0755}};
  // The test's directory is owner-only: the unprivileged copy needs to pass through it.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  fs::create_directories(At("src"));
  for (const Case& c : cases) {
    if (c.directory) {
      fs::create_directories(At("src/" + std::string(c.name)));
    } else {
      WriteFile(At("src/" + std::string(c.name)), "x");
    }
    ASSERT_EQ(::chmod(At("src/" + std::string(c.name)).c_str(), c.mode), 0) << c.name;
  }
  fs::create_directories(At("out"));
  ASSERT_EQ(::chown(At("out").c_str(), QelTest::kNobody, QelTest::kNobody), 0);
  const int status = QelTest::RunInChild(
      [&] {
        CopyTreeOptions options;
        options.metadata = CopyTreeMetadata::kFull;
        const auto recorder = MakeRecorder();
        (void)Tree({{ioPath(At("src")), ioPath(At("out/copy"))}}, options, recorder);
        return recorder->failures.empty() ? 0 : 1;
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0) << "1: an entry failed";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const struct stat copied = Lstat(At("out/copy/" + std::string(c.name)));
    EXPECT_EQ(copied.st_uid, QelTest::kNobody);
    EXPECT_EQ(copied.st_mode & 07777, c.copied);
  }
}

// An item that is a file or a link needs only the search right on its directory, as for cp: a
// directory the user may pass through but not list (0311) still gives its named entries.
TEST_P(CopyTreeTest, AnEntryOfADirectoryThatCanOnlyBeSearchedIsCopied) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to make a root-owned directory and drop to an unprivileged user";
  }
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  fs::create_directories(At("src"));
  WriteFile(At("src/f"), "searched");
  ASSERT_EQ(::chmod(At("src/f").c_str(), 0644), 0);
  fs::create_symlink("f", At("src/l"));
  ASSERT_EQ(::chmod(At("src").c_str(), 0311), 0);
  fs::create_directories(At("out"));
  ASSERT_EQ(::chown(At("out").c_str(), QelTest::kNobody, QelTest::kNobody), 0);
  const int status = QelTest::RunInChild(
      [&] {
        const auto recorder = MakeRecorder();
        (void)Tree({{ioPath(At("src/f")), ioPath(At("out/f"))},
                    {ioPath(At("src/l")), ioPath(At("out/l"))}},
                   CopyTreeOptions{}, recorder);
        return recorder->failures.empty() ? 0 : 1;
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0) << "1: an entry failed";
  EXPECT_EQ(ReadFile(At("out/f")), "searched");
  EXPECT_EQ(fs::read_symlink(At("out/l")), "f");
}

// A directory this call makes is never more open than its source, even while it is filled.
TEST_P(CopyTreeTest, MadeDirectoriesAreOwnerOnlyUntilFilled) {
  fs::create_directories(At("src/open"));
  ::chmod(At("src/open").c_str(), 0777);
  WriteFile(At("src/open/f"), std::string(100000, 'o'));
  // The controller looks at the target while the file is copied.
  class Looking final : public virtual IProgressController, public ICopyTreeObserver {
   public:
    explicit Looking(std::string dst) : dst_(std::move(dst)) {}
    std::int32_t AddRef() const override { return count_.AddRefImpl(); }
    std::int32_t GetRefCount() const override { return count_.GetRefCountImpl(); }
    std::int32_t Release() const override {
      const std::int32_t remaining = count_.ReleaseImpl();
      if (remaining == 0) {
        delete this;
      }
      return remaining;
    }
    void Notify(NotifyEvent /*event*/) override {}
    void SetMaximum(long long /*maximum*/) override {}
    void SetProgress(long long /*progress*/) override {}
    void IncProgress(long long /*increment*/) override {
      for (const auto& entry : fs::recursive_directory_iterator(dst_)) {
        if (entry.is_directory()) {
          widest = std::max<unsigned>(widest, Lstat(entry.path()).st_mode & 077);
        }
      }
      ++looks;
    }
    bool CheckForStop() const override { return false; }
    void EntryFailed(std::size_t, const std::string&, std::error_code) override {}
    void CannotHold(CopyTreeNotHeld, std::size_t, const std::string&, std::error_code) override {}
    unsigned widest = 0;
    int looks = 0;

   private:
    std::string dst_;
    Nolvar::RefCountImpl count_;
  };
  fs::create_directories(At("dst"));
  const boost::intrusive_ptr<Looking> looking(new Looking(At("dst")));
  EXPECT_TRUE(Tree({{ioPath(At("src")), ioPath(At("dst/copy"))}}, CopyTreeOptions{}, looking));
  EXPECT_GT(looking->looks, 0);
  EXPECT_EQ(looking->widest, 0U) << "a directory was open to others while being filled";
  EXPECT_EQ(Lstat(At("dst/copy/open")).st_mode & 07777, 0777U) << "and gets its mode after";
}

// Another process takes the name while the directory is filled under its hidden name (here the
// controller, called during the copy, puts an empty directory of its own in the placeholder's
// place): the other's directory stays, the entry fails with EEXIST, the hidden copy goes.
TEST_P(CopyTreeTest, ANameTakenWhileFillingIsKeptAndTheHiddenCopyGoes) {
  fs::create_directories(At("src/d"));
  WriteFile(At("src/d/f"), std::string(5000, 'f'));
  fs::create_directories(At("dst"));
  class Intruder final : public virtual IProgressController, public ICopyTreeObserver {
   public:
    explicit Intruder(std::string place) : place_(std::move(place)) {}
    std::int32_t AddRef() const override { return count_.AddRefImpl(); }
    std::int32_t GetRefCount() const override { return count_.GetRefCountImpl(); }
    std::int32_t Release() const override {
      const std::int32_t remaining = count_.ReleaseImpl();
      if (remaining == 0) {
        delete this;
      }
      return remaining;
    }
    void Notify(NotifyEvent /*event*/) override {}
    void SetMaximum(long long /*maximum*/) override {}
    void SetProgress(long long /*progress*/) override {}
    void IncProgress(long long /*increment*/) override {
      // Made beside it first, so that it cannot get the placeholder's inode number back.
      const std::string beside = place_ + ".mine";
      if (!done && ::mkdir(beside.c_str(), 0755) == 0 && ::rmdir(place_.c_str()) == 0 &&
          ::rename(beside.c_str(), place_.c_str()) == 0) {
        done = true;
        struct stat mine {};
        ::stat(place_.c_str(), &mine);
        inode = mine.st_ino;
      }
    }
    bool CheckForStop() const override { return false; }
    void EntryFailed(std::size_t /*item*/, const std::string& path,
                     std::error_code error) override {
      failures.emplace_back(path, error);
    }
    void CannotHold(CopyTreeNotHeld, std::size_t, const std::string&, std::error_code) override {}
    bool done = false;
    ino_t inode = 0;
    std::vector<std::pair<std::string, std::error_code>> failures;

   private:
    std::string place_;
    Nolvar::RefCountImpl count_;
  };
  const boost::intrusive_ptr<Intruder> intruder(new Intruder(At("dst/copy")));
  EXPECT_FALSE(Tree({{ioPath(At("src")), ioPath(At("dst/copy"))}}, CopyTreeOptions{}, intruder));
  ASSERT_TRUE(intruder->done) << "the placeholder was not there to take";
  EXPECT_EQ(Lstat(At("dst/copy")).st_ino, intruder->inode) << "the other's directory was replaced";
  EXPECT_TRUE(fs::is_empty(At("dst/copy")));
  ASSERT_EQ(intruder->failures.size(), 1U);
  EXPECT_EQ(intruder->failures[0].second, std::error_code(EEXIST, std::system_category()));
  EXPECT_TRUE(Leftovers(At("dst")).empty());
}

// A link put at the hidden name of a directory the copy has just made there (another process,
// between the making and the opening) is never followed: the folder it leads to stays as it
// was, and the directory's entry fails. Into an existing destination and into a new one (whose
// own directory is made under a hidden name in its parent).
TEST_P(CopyTreeTest, ALinkAtTheHiddenNameOfAMadeDirectoryIsNeverFollowed) {
  fs::create_directories(At("src/d/e"));
  WriteFile(At("src/d/f"), "into the hidden directory");
  WriteFile(At("src/d/e/g"), "deeper");
  WriteFile(At("src/top"), "top");
  struct Case {
    const char* name;
    const char* destination;
    const char* failed;  // the entry that fails (null: the item, whatever path it is told by)
  };
  const Case cases[] = {{"into an existing destination", "existing", "0:d"},
                        {"into a new destination", "new", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(At("outside"));
    fs::create_directories(At("outside/kept"));
    WriteFile(At("outside/f"), "outside's own");
    fs::remove_all(At(c.destination));
    if (std::string(c.destination) == "existing") {
      fs::create_directories(At("existing"));
    }
    const auto before = QelTest::Snapshot(At("outside"));
    LinkAfterNextHiddenDirectory() = At("outside");
    const auto recorder = MakeRecorder();
    EXPECT_FALSE(Copy("src", c.destination, CopyTreeOptions{}, recorder));
    EXPECT_TRUE(LinkAfterNextHiddenDirectory().empty()) << "no directory was made hidden";
    LinkAfterNextHiddenDirectory().clear();
    EXPECT_EQ(QelTest::Snapshot(At("outside")), before) << "the copy went through the link";
    ASSERT_EQ(recorder->failures.size(), 1U);
    if (c.failed != nullptr) {
      EXPECT_EQ(recorder->failures[0].first, c.failed);
    }
    EXPECT_EQ(recorder->events.back(), IProgressController::Failed);
  }
}

// --- Volumes --------------------------------------------------------------------------------

// Report.txt and report.txt, Data/ and data/ onto exFAT: the first of each is kept and the
// second fails as a folded name; a name exFAT cannot hold fails as such.
TEST_P(CopyTreeTest, CaseFoldingVolumeKeepsTheFirstAndNamesTheClash) {
  fs::create_directories(At("src/Data"));
  fs::create_directories(At("src/data"));
  WriteFile(At("src/Report.txt"), "upper");
  WriteFile(At("src/report.txt"), "lower");
  WriteFile(At("src/Data/common.txt"), "Data's");
  WriteFile(At("src/data/common.txt"), "data's");
  WriteFile(At("src/a:b"), "colon");
  WriteFile(At("src/plain"), "plain");
  const auto mount = QelTest::MountOrReportSkip(QelTest::ScratchMount::Kind::kExfat,
                                                root_ / "exfat", 64 << 20, "exFAT");
  if (!mount) {
    return;
  }
  for (const bool intoExisting : {false, true}) {
    SCOPED_TRACE(intoExisting ? "into an existing directory" : "into a new directory");
    const fs::path dst = mount->Path() / (intoExisting ? "existing" : "new");
    if (intoExisting) {
      fs::create_directories(dst);
    }
    CopyTreeOptions options;
    options.metadata = CopyTreeMetadata::kDataAndMode;
    const auto recorder = MakeRecorder();
    EXPECT_FALSE(Tree({{ioPath(At("src")), ioPath(dst.string())}}, options, recorder));
    const auto failures = recorder->FailureMap();
    const std::string firstFile =
        fs::exists(dst / "Report.txt") ? ReadFile(dst / "Report.txt") : "";
    EXPECT_TRUE(firstFile == "upper" || firstFile == "lower") << firstFile;
    const std::string otherFile = firstFile == "upper" ? "0:report.txt" : "0:Report.txt";
    EXPECT_EQ(failures.count(otherFile), 1U) << otherFile;
    if (failures.count(otherFile) != 0) {
      EXPECT_EQ(failures.at(otherFile), make_error_code(CopyErrc::kFoldedName));
    }
    const std::string firstDir = ReadFile(dst / "data/common.txt");
    const std::string otherDir = firstDir == "Data's" ? "0:data" : "0:Data";
    EXPECT_EQ(failures.count(otherDir), 1U) << otherDir;
    if (failures.count(otherDir) != 0) {
      EXPECT_EQ(failures.at(otherDir), make_error_code(CopyErrc::kFoldedName));
    }
    ASSERT_EQ(failures.count("0:a:b"), 1U);
    EXPECT_EQ(failures.at("0:a:b"), make_error_code(CopyErrc::kNameNotHeld));
    EXPECT_EQ(failures.size(), 3U);
    EXPECT_EQ(ReadFile(dst / "plain"), "plain");
    EXPECT_TRUE(Leftovers(dst).empty());
  }
}

// What a volume cannot hold is said once per kind and fails nothing.
TEST_P(CopyTreeTest, WhatTheVolumeCannotHoldIsSaidOncePerKind) {
  fs::create_directories(At("src/d"));
  WriteFile(At("src/f1"), "1");
  WriteFile(At("src/d/f2"), "2");
  ::chown(At("src/f1").c_str(), 1234, 1234);
  ::chown(At("src/d/f2").c_str(), 1234, 1234);
  ::chown(At("src/d").c_str(), 1234, 1234);
  fs::create_hard_link(At("src/f1"), At("src/d/h1"));
  const auto mount = QelTest::MountOrReportSkip(QelTest::ScratchMount::Kind::kExfat,
                                                root_ / "exfat", 64 << 20, "exFAT");
  if (!mount) {
    return;
  }
  const auto recorder = MakeRecorder();
  EXPECT_TRUE(Tree({{ioPath(At("src")), ioPath((mount->Path() / "dst").string())}},
                   CopyTreeOptions{}, recorder));
  EXPECT_TRUE(recorder->failures.empty());
  std::map<CopyTreeNotHeld, int> kinds;
  for (const auto& [kind, path] : recorder->notHeld) {
    ++kinds[kind];
  }
  for (const auto& [kind, count] : kinds) {
    EXPECT_EQ(count, 1) << "kind " << static_cast<int>(kind) << " said more than once";
  }
  EXPECT_EQ(kinds.count(CopyTreeNotHeld::kHardLinks), 1U);
  EXPECT_EQ(ReadFile(mount->Path() / "dst/d/h1"), "1");
  EXPECT_EQ(recorder->events.back(), IProgressController::Completed);
}

// Where the target volume cannot keep an access ACL, no entry of the copy is more open than its
// source: the owning group had no rights under the ACL (its mask and the mode's group bits read
// rwx for a named user), so the copy's group bits are none, for a directory as for a file.
TEST_P(CopyTreeTest, AnAclTheVolumeCannotKeepNarrowsTheGroupBitsOfEveryKind) {
  QEL_REQUIRE_LINUX_PLATFORM("the posix layer reads no ACLs, so it cannot tell the group's rights");
  fs::create_directories(At("src/shared"));
  WriteFile(At("src/shared/f"), "f");
  WriteFile(At("src/f"), "f");
  for (const char* entry : {"src/shared", "src/shared/f", "src/f"}) {
    ASSERT_EQ(::chmod(At(entry).c_str(), 0700), 0);
    if (QelTest::RunProgram({"setfacl", "-m", "g::---,u:1234:rwx,m::rwx", At(entry)}) != 0) {
      GTEST_SKIP() << "setfacl is missing or the test volume has no ACLs";
    }
    ASSERT_EQ(Lstat(At(entry)).st_mode & 0777, 0770U) << entry;  // the mask shows as group bits
  }
  const auto mount =
      QelTest::MountOrReportSkip(QelTest::ScratchMount::Kind::kRamfs, root_ / "ramfs", 0, "ramfs");
  if (!mount) {
    return;
  }
  const fs::path dst = mount->Path() / "dst";
  const auto recorder = MakeRecorder();
  EXPECT_TRUE(Tree({{ioPath(At("src")), ioPath(dst.string())}}, CopyTreeOptions{}, recorder));
  EXPECT_TRUE(recorder->failures.empty());
  for (const char* entry : {"shared", "shared/f", "f"}) {
    EXPECT_EQ(Lstat(dst / entry).st_mode & 0777, 0700U) << entry;
  }
  int acls = 0;
  for (const auto& [kind, path] : recorder->notHeld) {
    acls += kind == CopyTreeNotHeld::kAcls ? 1 : 0;
  }
  EXPECT_EQ(acls, 1);
}

// A link's own extended attributes travel with it (where the volume has any for links: Linux
// keeps user.* off links, the trusted.* namespace needs CAP_SYS_ADMIN).
TEST_P(CopyTreeTest, ALinksOwnAttributesAreCopied) {
  QEL_REQUIRE_LINUX_PLATFORM("the posix layer copies no extended attributes");
  fs::create_directories(At("src"));
  fs::create_symlink("nowhere", At("src/link"));
  if (::lsetxattr(At("src/link").c_str(), "trusted.note", "link's", 6, 0) != 0) {
    GTEST_SKIP() << "no trusted.* attributes on links here: "
                 << std::error_code(errno, std::system_category()).message();
  }
  for (const bool intoExisting : {false, true}) {
    SCOPED_TRACE(intoExisting ? "into an existing directory" : "into a new one");
    fs::remove_all(At("dst"));
    if (intoExisting) {
      fs::create_directories(At("dst"));
    }
    const auto recorder = MakeRecorder();
    EXPECT_TRUE(Copy("src", "dst", CopyTreeOptions{}, recorder));
    EXPECT_EQ(Xattr(At("dst/link"), "trusted.note"), "link's");
    EXPECT_TRUE(recorder->notHeld.empty());
  }
}

// Names of one file in one directory and across two are handed to different workers; each
// group stays one file in the copy (kept), or every name gets a file of its own (not kept).
TEST_P(CopyTreeTest, HardLinksSplitAcrossWorkersStayOneFile) {
  fs::create_directories(At("src/top/a"));
  fs::create_directories(At("src/top/b"));
  const std::vector<std::vector<std::string>> groups = {
      {"top/a/n0", "top/a/n1", "top/a/n2", "top/b/n3"},
      {"top/a/m0", "top/b/m1", "top/a/m2"},
      {"top/b/k0", "top/b/k1"}};
  long long bytes = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::string content(1000 * (g + 1), static_cast<char>('p' + g));
    WriteFile(At("src/" + groups[g][0]), content);
    for (std::size_t n = 1; n < groups[g].size(); ++n) {
      fs::create_hard_link(At("src/" + groups[g][0]), At("src/" + groups[g][n]));
    }
    bytes += static_cast<long long>(content.size() * groups[g].size());
  }
  for (int i = 0; i < 12; ++i) {
    WriteFile(At("src/top/a/plain" + std::to_string(i)), "plain");  // around the links
    bytes += 5;
  }
  // Into a directory that is there, top is filled under a hidden name until a and b are done:
  // the first copies are found through that name.
  struct Case {
    bool keep;
    const char* dst;
    bool existing;
  };
  for (const Case& c :
       {Case{true, "kept", false}, Case{false, "apart", false}, Case{true, "existing", true}}) {
    SCOPED_TRACE(c.dst);
    const bool keep = c.keep;
    const std::string dst = c.dst;
    if (c.existing) {
      fs::create_directories(At(dst));
    }
    CopyTreeOptions options;
    options.keepHardLinks = keep;
    const auto recorder = MakeRecorder();
    EXPECT_TRUE(Copy("src", dst, options, recorder));
    EXPECT_EQ(recorder->progress, bytes);
    std::set<ino_t> inodes;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const fs::path copy = At(dst);
      const ino_t first = Lstat(copy / groups[g][0]).st_ino;
      for (const std::string& name : groups[g]) {
        SCOPED_TRACE(name);
        const struct stat status = Lstat(copy / name);
        EXPECT_EQ(ReadFile(copy / name), std::string(1000 * (g + 1), 'p' + g));
        EXPECT_EQ(status.st_ino == first, keep || name == groups[g][0]);
        EXPECT_EQ(status.st_nlink, keep ? groups[g].size() : 1U);
        inodes.insert(status.st_ino);
      }
    }
    std::size_t names = 0;
    for (const auto& group : groups) {
      names += group.size();
    }
    EXPECT_EQ(inodes.size(), keep ? groups.size() : names);
  }
}

// A volume that fills up: each file that does not fit fails with ENOSPC and leaves nothing
// under its name, every file there is whole, and nothing staged is left. Under kStop the first
// failure is the only one told.
TEST_P(CopyTreeTest, AFullDiskFailsWhatDoesNotFitAndLeavesNoPartOfIt) {
  constexpr int kFiles = 24;
  fs::create_directories(At("src/d"));
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(At(std::string(i % 2 ? "src/d/f" : "src/f") + std::to_string(i)),
              std::string(128 << 10, static_cast<char>('a' + i)));
  }
  const auto mount = QelTest::MountOrReportSkip(QelTest::ScratchMount::Kind::kTmpfs, root_ / "tiny",
                                                1 << 20, "a tmpfs of 1 MiB");
  if (!mount) {
    return;
  }
  for (const CopyTreeFailures failures : {CopyTreeFailures::kGoOn, CopyTreeFailures::kStop}) {
    const bool goOn = failures == CopyTreeFailures::kGoOn;
    SCOPED_TRACE(goOn ? "going on" : "stopping at the first failure");
    const fs::path dst = mount->Path() / (goOn ? "on" : "stop");
    CopyTreeOptions options;
    options.failures = failures;
    const auto recorder = MakeRecorder();
    EXPECT_FALSE(Tree({{ioPath(At("src")), ioPath(dst.string())}}, options, recorder));
    EXPECT_EQ(recorder->events.back(), IProgressController::Failed);
    int whole = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = std::string(i % 2 ? "d/f" : "f") + std::to_string(i);
      if (fs::exists(dst / name)) {
        EXPECT_EQ(ReadFile(dst / name), std::string(128 << 10, static_cast<char>('a' + i)))
            << name << " is not whole";
        ++whole;
      }
    }
    EXPECT_GT(whole, 0);
    EXPECT_LT(whole, kFiles);
    ASSERT_FALSE(recorder->failures.empty());
    for (const auto& [path, error] : recorder->failures) {
      EXPECT_EQ(error, std::error_code(ENOSPC, std::system_category())) << path;
    }
    if (goOn) {
      EXPECT_EQ(static_cast<int>(recorder->failures.size()) + whole, kFiles);
    } else {
      EXPECT_EQ(recorder->failures.size(), 1U);
    }
    EXPECT_TRUE(Leftovers(dst).empty());
    fs::remove_all(dst);  // room for the next row
  }
}

// A directory of the source that cannot be read is still made, with its source's mode, and fails
// as an entry; the rest of the tree is copied. Run as an unprivileged user (root reads anything).
TEST_P(CopyTreeTest, AnUnreadableDirectoryIsMadeWithItsModeAndFailsAsAnEntry) {
  fs::create_directories(At("src/closed"));
  fs::create_directories(At("src/open"));
  WriteFile(At("src/closed/hidden"), "h");
  WriteFile(At("src/open/f"), "f");
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  for (const char* dir : {"", "src", "src/open"}) {
    fs::permissions(At(dir), readable);
  }
  ASSERT_EQ(::chmod(At("src/closed").c_str(), 0311), 0);  // search, no listing, for anyone
  fs::create_directory(At("out"));
  ASSERT_EQ(::chown(At("out").c_str(), QelTest::kNobody, QelTest::kNobody), 0);
  for (const bool intoExisting : {false, true}) {
    SCOPED_TRACE(intoExisting ? "into an existing directory" : "into a new one");
    const std::string dst = At(intoExisting ? "out/existing" : "out/new");
    const int status = QelTest::RunInChild(
        [&] {
          if (intoExisting && ::mkdir(dst.c_str(), 0700) != 0) {
            return 4;
          }
          const auto recorder = MakeRecorder();
          if (Tree({{ioPath(At("src")), ioPath(dst)}}, CopyTreeOptions{}, recorder)) {
            return 1;
          }
          const auto failures = recorder->FailureMap();
          if (failures.size() != 1 || failures.count("0:closed") == 0) {
            return 2;
          }
          return failures.at("0:closed") == std::error_code(EACCES, std::system_category()) ? 0 : 3;
        },
        QelTest::kNobody);
    EXPECT_EQ(status, 0) << "1: copied; 2: other failures; 3: another error; 4: no destination";
    EXPECT_EQ(Lstat(dst + "/closed").st_mode & 07777, 0311U);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dst + "/closed")));
    EXPECT_EQ(ReadFile(dst + "/open/f"), "f");
    EXPECT_TRUE(Leftovers(dst).empty());
    EXPECT_TRUE(Leftovers(At("out")).empty());
  }
}

// --- Races and depth --------------------------------------------------------------------------

// Another process swaps directories of the destination for links to an outside folder while
// the copy runs: nothing outside is ever created, changed or removed.
TEST_P(CopyTreeTest, ARacingSwapperNeverMakesTheCopyWriteOutside) {
  constexpr int kSwapped = 3;
  for (int d = 0; d < kSwapped; ++d) {
    const std::string dir = "src/sub" + std::to_string(d);
    fs::create_directories(At(dir + "/deeper"));
    for (int i = 0; i < 10; ++i) {
      WriteFile(At(dir + "/f" + std::to_string(i)), std::string(2048, static_cast<char>('a' + i)));
    }
    fs::create_symlink("f0", At(dir + "/link"));
    WriteFile(At(dir + "/deeper/g0"), "new");
  }
  // At least 60 rounds, and more (up to ten times as many) until one met a link where a
  // directory had been: a busy machine may let the swaps fall between the copy's steps for long.
  constexpr int kRounds = 60;
  int met = 0;
  for (int round = 0; round < 10 * kRounds && (round < kRounds || met == 0); ++round) {
    fs::remove_all(At("dst"));
    fs::remove_all(At("outside"));
    fs::create_directories(At("outside/deeper"));
    for (int i = 0; i < 10; i += 2) {
      WriteFile(At("outside/f" + std::to_string(i)), "outside");
    }
    for (int d = 0; d < kSwapped; ++d) {
      fs::create_directories(At("dst/sub" + std::to_string(d)));
      WriteFile(At("dst/sub" + std::to_string(d) + "/f3"), "old");
      fs::create_directory_symlink(At("outside"), At("dst/swap" + std::to_string(d)));
    }
    const auto before = QelTest::Snapshot(At("outside"));
    {
      std::vector<std::unique_ptr<QelTest::LinkSwapper>> swappers;
      swappers.reserve(kSwapped);
      for (int d = 0; d < kSwapped; ++d) {
        swappers.push_back(std::make_unique<QelTest::LinkSwapper>(
            At("dst/sub" + std::to_string(d)), At("dst/swap" + std::to_string(d))));
      }
      (void)Tree({{ioPath(At("src")), ioPath(At("dst"))}}, CopyTreeOptions{}, nullptr);
      for (auto& swapper : swappers) {
        (void)swapper->Stop();
      }
    }
    for (int d = 0; d < kSwapped; ++d) {
      const std::string n = std::to_string(d);
      if (!fs::is_symlink(At("dst/sub" + n)) && !fs::is_symlink(At("dst/swap" + n))) {
        ++met;
        break;
      }
    }
    ASSERT_EQ(QelTest::Snapshot(At("outside")), before) << "round " << round;
    ASSERT_TRUE(Leftovers(At("dst")).empty()) << "round " << round;
  }
  EXPECT_GT(met, 0) << "no round met a link where a directory had been";
}

// A tree of 1,500 levels under a limit of 256 descriptors is copied whole (in a child, where the
// limit is lowered).
TEST_P(CopyTreeTest, DeepTreeUnderALowDescriptorLimitIsCopiedWhole) {
  constexpr int kDepth = 1500;
  {
    // Made level by level relative to an open directory: the path is far longer than PATH_MAX.
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::mkdirat(fd, "src", 0755), 0);
    int next = ::openat(fd, "src", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    for (int level = 0; level < kDepth; ++level) {
      ASSERT_EQ(::mkdirat(fd, "d", 0750), 0);
      const int file = ::openat(fd, "f", O_WRONLY | O_CREAT, 0640);
      ASSERT_GE(file, 0);
      ASSERT_EQ(::write(file, "x", 1), 1);
      ::close(file);
      next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
    }
    ::close(fd);
  }
  enum class Call { kTreeWithProgress, kTreeDataAndMode, kCopyDir };
  for (const Call call : {Call::kTreeWithProgress, Call::kTreeDataAndMode, Call::kCopyDir}) {
    const char* names[] = {"CopyTree, full, counted", "CopyTree, data and mode", "CopyDir"};
    SCOPED_TRACE(names[static_cast<int>(call)]);
    const std::string dst = At("copy" + std::to_string(static_cast<int>(call)));
    const int status = QelTest::RunInChild([&] {
      const rlimit limit{256, 256};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 3;
      }
      if (call == Call::kCopyDir) {
        return CopyDir(ioPath(At("src")), ioPath(dst)) ? 0 : 1;
      }
      CopyTreeOptions options;
      if (call == Call::kTreeDataAndMode) {
        options.metadata = CopyTreeMetadata::kDataAndMode;
      }
      const auto recorder = MakeRecorder();
      if (!Tree({{ioPath(At("src")), ioPath(dst)}}, options, recorder)) {
        return 1;
      }
      // One byte per level, counted by the first pass and copied.
      return recorder->maximum == kDepth && recorder->progress == kDepth ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << "1: the copy failed; 2: the counts differ";
    int fd = ::open(dst.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    int levels = 0;
    for (;;) {
      struct stat file {};
      if (::fstatat(fd, "f", &file, AT_SYMLINK_NOFOLLOW) != 0 || file.st_size != 1) {
        break;
      }
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (next < 0) {
        break;
      }
      struct stat dir {};
      ::fstat(next, &dir);
      EXPECT_EQ(dir.st_mode & 07777, 0750U);
      ::close(fd);
      fd = next;
      ++levels;
    }
    ::close(fd);
    EXPECT_EQ(levels, kDepth);
  }
}

std::string WorkersName(const ::testing::TestParamInfo<Workers>& param) {
  const char* const names[] = {"OnTheCallingThread", "PoolOfFour", "OneThreadNewestFirst",
                               "InlineExecutor"};
  return names[static_cast<int>(param.param)];
}

INSTANTIATE_TEST_SUITE_P(Executors, CopyTreeTest,
                         ::testing::Values(Workers::kNone, Workers::kPool, Workers::kNewestFirst,
                                           Workers::kInline),
                         WorkersName);

}  // namespace
