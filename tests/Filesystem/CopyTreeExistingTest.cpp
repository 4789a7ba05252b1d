// Tests of Filesystem/CopyTree at names that are taken: each CopyTreeExisting choice as a row of
// a table (with `cp` beside it where cp has the option), the questions of kAsk answered by a
// scripted user, and skip and keep both against another process that takes the name just
// before the copy is put in place. Every case runs with each executor.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "Filesystem/CopyErrors.h"
#include "Filesystem/CopyTree.h"
#include "Filesystem/RecordingController.h"
#include "Support/Executors.h"
#include "Support/ForkedChild.h"
#include "Support/ScratchMount.h"
#include "Support/TempDirTest.h"

namespace fs = std::filesystem;
using Nolvar::ioPath;
using namespace Nolvar::Core;

namespace {

// A name another process takes right before the copy publishes at it (the worst moment for the
// copy): when the library makes an entry at a name in `names` that is free (links or renames a
// file there, makes a directory or a link), `take(name)` runs first and the name leaves the
// list. Guarded by its mutex; the test sets it before the call.
struct TakePlan {
  std::mutex mutex;
  std::vector<std::string> names;
  std::function<void(const std::string&)> take;
};
TakePlan& Plan() {
  static TakePlan plan;
  return plan;
}
void TakeIfPlanned(int dir, const char* name) {
  struct stat there {};
  if (::fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
    return;  // taken already: not the moment
  }
  std::function<void(const std::string&)> take;
  {
    const std::lock_guard<std::mutex> lock(Plan().mutex);
    auto& names = Plan().names;
    const auto found = std::find(names.begin(), names.end(), std::string(name));
    if (found == names.end()) {
      return;
    }
    names.erase(found);
    take = Plan().take;
  }
  take(name);
}

}  // namespace

// linkat and renameat2 as the library calls them to publish a file, with the planned taking
// above; otherwise the C library's own.
extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  using Real = int (*)(int, const char*, int, const char*, int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "linkat"));
  TakeIfPlanned(toDir, to);
  return real(fromDir, from, toDir, to, flags);
}
extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  using Real = int (*)(int, const char*, int, const char*, unsigned);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat2"));
  if ((flags & RENAME_NOREPLACE) != 0) {
    TakeIfPlanned(toDir, to);
  }
  return real(fromDir, from, toDir, to, flags);
}

// mkdirat and symlinkat likewise, for a directory's and a link's name.
extern "C" int mkdirat(int dir, const char* name, mode_t mode) {
  using Real = int (*)(int, const char*, mode_t);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "mkdirat"));
  TakeIfPlanned(dir, name);
  return real(dir, name, mode);
}
extern "C" int symlinkat(const char* target, int dir, const char* name) {
  using Real = int (*)(const char*, int, const char*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "symlinkat"));
  TakeIfPlanned(dir, name);
  return real(target, dir, name);
}

namespace {

using QelTest::ReadFile;
using QelTest::WriteFile;

// The recorder answers questions from its script (a scripted user); an empty one answers stop.
using Recorder = QelTest::AnsweringTreeRecorder;

boost::intrusive_ptr<Recorder> MakeRecorder() { return QelTest::MakeAnsweringTreeRecorder(); }

// Who copies the files (as in CopyTreeTest): none (the calling thread), a pool of four, one
// thread taking the newest task first, or the calling thread through an executor.
enum class Workers { kNone, kPool, kNewestFirst, kInline };

std::unique_ptr<ICopyExecutor> MakeExecutor(Workers workers) {
  switch (workers) {
    case Workers::kNone:
      return nullptr;
    case Workers::kPool:
      return std::make_unique<QelTest::ThreadPoolExecutor>(4);
    case Workers::kNewestFirst:
      return std::make_unique<QelTest::ThreadPoolExecutor>(1, true);
    case Workers::kInline:
      return std::make_unique<QelTest::InlineExecutor>();
  }
  return nullptr;
}

void SetTime(const fs::path& path, long seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every entry below `dir`: its relative path and what it is: a file's content, "@" and a link's
// target, "/" for a directory.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().lexically_relative(dir).string();
    const fs::file_status status = it->symlink_status();
    entries[name] = fs::is_symlink(status)     ? "@" + fs::read_symlink(it->path()).string()
                    : fs::is_directory(status) ? std::string("/")
                                               : ReadFile(it->path());
  }
  return entries;
}

std::error_code System(int error) { return {error, std::system_category()}; }

struct stat Lstat(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

class CopyTreeExistingTest : public QelTest::TempDirTest,
                             public ::testing::WithParamInterface<Workers> {
 protected:
  bool Tree(const std::vector<std::pair<ioPath, ioPath>>& items, const CopyTreeOptions& options,
            const boost::intrusive_ptr<IProgressController>& controller) const {
    const std::unique_ptr<ICopyExecutor> executor = MakeExecutor(GetParam());
    return CopyTree(items, options, controller, executor.get());
  }
  bool Copy(const std::string& from, const std::string& to, const CopyTreeOptions& options,
            const boost::intrusive_ptr<IProgressController>& controller) const {
    return Tree({{ioPath(At(from)), ioPath(At(to))}}, options, controller);
  }

  // Sources with an entry of each kind that meets a taken name, and one that meets none. Source
  // times: `same.txt`, `link`, `sub/inner.txt`, `filedir` newer than what they meet; `older.txt`
  // and `dirfile` older.
  void MakeSources() {
    fs::create_directories(At("src/sub"));
    fs::create_directories(At("src/dirfile"));
    WriteFile(At("src/same.txt"), "new same");
    WriteFile(At("src/older.txt"), "new older");
    WriteFile(At("src/fresh.txt"), "fresh");
    WriteFile(At("src/sub/inner.txt"), "new inner");
    WriteFile(At("src/dirfile/x"), "x");
    WriteFile(At("src/filedir"), "new filedir");
    fs::create_symlink("new-target", At("src/link"));
    for (const char* newer : {"same.txt", "link", "sub/inner.txt", "filedir"}) {
      SetTime(At("src/" + std::string(newer)), 2000000000);
    }
    SetTime(At("src/older.txt"), 1000000000);
    SetTime(At("src/dirfile"), 1000000000);
  }
  // The destination `dir` as the sources meet it (times between the sources' two).
  void MakeDestination(const std::string& dir) {
    fs::create_directories(At(dir + "/sub"));
    fs::create_directories(At(dir + "/filedir"));
    WriteFile(At(dir + "/same.txt"), "old same");
    WriteFile(At(dir + "/same.txt.~3~"), "an old numbered backup");
    WriteFile(At(dir + "/older.txt"), "old older");
    WriteFile(At(dir + "/sub/inner.txt"), "old inner");
    WriteFile(At(dir + "/sub/theirs"), "theirs");
    WriteFile(At(dir + "/dirfile"), "old dirfile");
    fs::create_symlink("old-target", At(dir + "/link"));
    for (const char* name :
         {"same.txt", "older.txt", "sub/inner.txt", "dirfile", "link", "filedir"}) {
      SetTime(At(dir + "/" + name), 1500000000);
    }
  }
};

// --- Each choice, as a table --------------------------------------------------------------------

struct ChoiceCase {
  const char* name;
  CopyTreeExisting existing;
  CopyTreeBackup backup;
  const char* suffix;
  std::vector<std::string> cp;  // cp's options for the same (none: cp has no such option)
  bool copied;
  std::map<std::string, std::string> changes;  // the destination's entries that differ after
  std::map<std::string, std::error_code> failed;
  std::map<std::string, std::pair<CopyTreeResolved, std::string>> resolved;
};

TEST_P(CopyTreeExistingTest, EachChoiceDoesWhatItSaysAtTakenNames) {
  MakeSources();
  using R = CopyTreeResolved;
  const std::error_code eexist = System(EEXIST);
  const std::error_code enotdir = System(ENOTDIR);
  const std::error_code eisdir = System(EISDIR);
  const std::map<std::string, std::string> replaced = {{"same.txt", "new same"},
                                                       {"older.txt", "new older"},
                                                       {"link", "@new-target"},
                                                       {"sub/inner.txt", "new inner"}};
  auto with = [](std::map<std::string, std::string> base,
                 const std::map<std::string, std::string>& more) {
    for (const auto& [name, what] : more) {
      base[name] = what;
    }
    return base;
  };
  const ChoiceCase cases[] = {
      {"replace",
       CopyTreeExisting::kReplace,
       CopyTreeBackup::kExisting,
       "~",
       {},
       false,
       replaced,
       {{"0:dirfile", enotdir}, {"0:filedir", eisdir}},
       {{"0:same.txt", {R::kReplaced, "same.txt"}},
        {"0:older.txt", {R::kReplaced, "older.txt"}},
        {"0:link", {R::kReplaced, "link"}},
        {"0:sub/inner.txt", {R::kReplaced, "inner.txt"}}}},
      {"fail",
       CopyTreeExisting::kFail,
       CopyTreeBackup::kExisting,
       "~",
       {},
       false,
       {},
       {{"0:same.txt", eexist},
        {"0:older.txt", eexist},
        {"0:link", eexist},
        {"0:sub/inner.txt", eexist},
        {"0:dirfile", eexist},
        {"0:filedir", eisdir}},
       {}},
      {"skip",
       CopyTreeExisting::kSkip,
       CopyTreeBackup::kExisting,
       "~",
       {"-n"},
       true,
       {},
       {},
       {{"0:same.txt", {R::kSkipped, "same.txt"}},
        {"0:older.txt", {R::kSkipped, "older.txt"}},
        {"0:link", {R::kSkipped, "link"}},
        {"0:sub/inner.txt", {R::kSkipped, "inner.txt"}},
        {"0:dirfile", {R::kSkipped, "dirfile"}},
        {"0:filedir", {R::kSkipped, "filedir"}}}},
      {"update",
       CopyTreeExisting::kUpdate,
       CopyTreeBackup::kExisting,
       "~",
       {"-u"},
       false,
       {{"same.txt", "new same"}, {"link", "@new-target"}, {"sub/inner.txt", "new inner"}},
       {{"0:filedir", eisdir}},
       {{"0:same.txt", {R::kReplaced, "same.txt"}},
        {"0:older.txt", {R::kSkipped, "older.txt"}},
        {"0:link", {R::kReplaced, "link"}},
        {"0:sub/inner.txt", {R::kReplaced, "inner.txt"}},
        {"0:dirfile", {R::kSkipped, "dirfile"}}}},
      {"keep both",
       CopyTreeExisting::kKeepBoth,
       CopyTreeBackup::kExisting,
       "~",
       {},
       true,
       {{"same (1).txt", "new same"},
        {"older (1).txt", "new older"},
        {"link (1)", "@new-target"},
        {"sub/inner (1).txt", "new inner"},
        {"dirfile (1)", "/"},
        {"dirfile (1)/x", "x"},
        {"filedir (1)", "new filedir"}},
       {},
       {{"0:same.txt", {R::kKeptBoth, "same (1).txt"}},
        {"0:older.txt", {R::kKeptBoth, "older (1).txt"}},
        {"0:link", {R::kKeptBoth, "link (1)"}},
        {"0:sub/inner.txt", {R::kKeptBoth, "inner (1).txt"}},
        {"0:dirfile", {R::kKeptBoth, "dirfile (1)"}},
        {"0:filedir", {R::kKeptBoth, "filedir (1)"}}}},
      {"backup, simple",
       CopyTreeExisting::kBackup,
       CopyTreeBackup::kSimple,
       "~",
       {"--backup=simple"},
       false,
       with(replaced, {{"same.txt~", "old same"},
                       {"older.txt~", "old older"},
                       {"link~", "@old-target"},
                       {"sub/inner.txt~", "old inner"}}),
       {{"0:dirfile", enotdir}, {"0:filedir", eisdir}},
       {{"0:same.txt", {R::kBackedUp, "same.txt~"}},
        {"0:older.txt", {R::kBackedUp, "older.txt~"}},
        {"0:link", {R::kBackedUp, "link~"}},
        {"0:sub/inner.txt", {R::kBackedUp, "inner.txt~"}}}},
      {"backup, numbered",
       CopyTreeExisting::kBackup,
       CopyTreeBackup::kNumbered,
       "~",
       {"--backup=numbered"},
       false,
       with(replaced, {{"same.txt.~4~", "old same"},
                       {"older.txt.~1~", "old older"},
                       {"link.~1~", "@old-target"},
                       {"sub/inner.txt.~1~", "old inner"}}),
       {{"0:dirfile", enotdir}, {"0:filedir", eisdir}},
       {{"0:same.txt", {R::kBackedUp, "same.txt.~4~"}},
        {"0:older.txt", {R::kBackedUp, "older.txt.~1~"}},
        {"0:link", {R::kBackedUp, "link.~1~"}},
        {"0:sub/inner.txt", {R::kBackedUp, "inner.txt.~1~"}}}},
      {"backup, existing, suffix .bak",
       CopyTreeExisting::kBackup,
       CopyTreeBackup::kExisting,
       ".bak",
       {"--backup=existing", "-S", ".bak"},
       false,
       with(replaced, {{"same.txt.~4~", "old same"},
                       {"older.txt.bak", "old older"},
                       {"link.bak", "@old-target"},
                       {"sub/inner.txt.bak", "old inner"}}),
       {{"0:dirfile", enotdir}, {"0:filedir", eisdir}},
       {{"0:same.txt", {R::kBackedUp, "same.txt.~4~"}},
        {"0:older.txt", {R::kBackedUp, "older.txt.bak"}},
        {"0:link", {R::kBackedUp, "link.bak"}},
        {"0:sub/inner.txt", {R::kBackedUp, "inner.txt.bak"}}}},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(At("dst"));
    MakeDestination("dst");
    const std::map<std::string, std::string> before = Snapshot(At("dst"));
    CopyTreeOptions options;
    options.existing = c.existing;
    options.backup = c.backup;
    options.backupSuffix = c.suffix;
    const auto recorder = MakeRecorder();
    EXPECT_EQ(Copy("src", "dst", options, recorder), c.copied);
    EXPECT_EQ(recorder->Last(),
              c.copied ? IProgressController::Completed : IProgressController::Failed);
    std::map<std::string, std::string> expected = with(before, c.changes);
    expected["fresh.txt"] = "fresh";  // a free name, under every choice
    const std::map<std::string, std::string> after = Snapshot(At("dst"));
    EXPECT_EQ(after, expected);
    EXPECT_EQ(recorder->failures, c.failed);
    EXPECT_EQ(recorder->resolved, c.resolved);
    EXPECT_TRUE(recorder->questions.empty());
    for (const auto& [entry, what] : recorder->made) {
      EXPECT_EQ(recorder->resolved.count(entry) + recorder->failures.count(entry), 0U)
          << entry << " was told twice";
    }
    if (c.existing == CopyTreeExisting::kKeepBoth) {
      // What is kept beside has its metadata as a copy at its own name has.
      EXPECT_EQ(Lstat(At("dst/link (1)")).st_mtim.tv_sec, 2000000000);
      EXPECT_EQ(Lstat(At("dst/same (1).txt")).st_mtim.tv_sec, 2000000000);
    }
    if (c.existing == CopyTreeExisting::kSkip) {
      // Skipped files count as passed; the content of the skipped directory dirfile (the one
      // byte of dirfile/x) is not visited.
      EXPECT_EQ(recorder->Progress() + 1, recorder->Maximum());
    }
    if (c.cp.empty()) {
      continue;
    }
    // cp beside it, on the same destination. cp fails a directory where a file goes and the
    // reverse under every option (-n and -u included): those two names are left out.
    fs::remove_all(At("cp"));
    MakeDestination("cp");
    // (-T: src's content into cp, as the library's call does; cp makes no backup for a source
    // named through "src/.".)
    std::vector<std::string> command = {"cp", "-aT"};
    command.insert(command.end(), c.cp.begin(), c.cp.end());
    command.push_back(At("src"));
    command.push_back(At("cp"));
    (void)QelTest::RunProgram(command);
    std::map<std::string, std::string> byCp = Snapshot(At("cp"));
    std::map<std::string, std::string> ours = after;
    for (auto* entries : {&byCp, &ours}) {
      for (auto it = entries->begin(); it != entries->end();) {
        it = it->first.rfind("dirfile", 0) == 0 || it->first.rfind("filedir", 0) == 0
                 ? entries->erase(it)
                 : std::next(it);
      }
    }
    EXPECT_EQ(ours, byCp) << "as cp " << c.cp.front() << " does";
  }
}

// A directory where a directory goes is merged into under every choice and never asked about;
// the copy's top itself meets the choice (a directory and a file item kept under free names),
// and a backup suffix with '/' is refused.
TEST_P(CopyTreeExistingTest, DirectoriesAreMergedAndATakenTopIsPlacedAsChosen) {
  fs::create_directories(At("src/d"));
  WriteFile(At("src/d/new"), "new");
  WriteFile(At("file"), "src copy");
  struct Case {
    const char* name;
    CopyTreeExisting existing;
    const char* suffix;
    std::vector<std::pair<std::string, std::string>> items;  // below the test's directory
    bool copied;
    std::map<std::string, std::string> added;  // to out/ as it was, besides d/new
    std::map<std::string, std::error_code> failed;
    std::map<std::string, std::pair<CopyTreeResolved, std::string>> resolved;
  };
  const Case cases[] = {
      {"ask: the merge is no question; the file where the top goes is, answered stop",
       CopyTreeExisting::kAsk,
       "~",
       {{"src", "out"}, {"src", "out/top"}, {"file", "out/other"}},
       false,
       {},
       {},
       {}},
      {"keep both: the tops at free names",
       CopyTreeExisting::kKeepBoth,
       "~",
       {{"src", "out"}, {"src", "out/top"}, {"file", "out/other"}},
       true,
       {{"top (1)", "/"}, {"top (1)/d", "/"}, {"top (1)/d/new", "new"}, {"other (1)", "src copy"}},
       {},
       {{"1:", {CopyTreeResolved::kKeptBoth, "top (1)"}},
        {"2:", {CopyTreeResolved::kKeptBoth, "other (1)"}}}},
      {"backup with a suffix that holds a separator",
       CopyTreeExisting::kBackup,
       "/x",
       {{"src", "out"}, {"file", "out/other"}},
       false,
       {},
       {{"1:", System(EINVAL)}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(At("out"));
    fs::create_directories(At("out/d"));
    WriteFile(At("out/d/theirs"), "theirs");
    WriteFile(At("out/top"), "a file");
    WriteFile(At("out/other"), "other");
    std::map<std::string, std::string> expected = Snapshot(At("out"));
    expected["d/new"] = "new";
    for (const auto& [name, what] : c.added) {
      expected[name] = what;
    }
    CopyTreeOptions options;
    options.existing = c.existing;
    options.backupSuffix = c.suffix;
    const auto recorder = MakeRecorder();  // an empty script: any question is answered stop
    std::vector<std::pair<ioPath, ioPath>> items;
    for (const auto& [from, to] : c.items) {
      items.emplace_back(ioPath(At(from)), ioPath(At(to)));
    }
    EXPECT_EQ(Tree(items, options, recorder), c.copied);
    EXPECT_EQ(Snapshot(At("out")), expected);
    EXPECT_EQ(recorder->failures, c.failed);
    EXPECT_EQ(recorder->resolved, c.resolved);
    if (c.existing == CopyTreeExisting::kAsk) {
      ASSERT_EQ(recorder->questions.size(), 1U);  // d was merged into without one
      EXPECT_EQ(recorder->questions[0].item, 1U);
      EXPECT_EQ(recorder->questions[0].relativePath, "");
      EXPECT_EQ(recorder->questions[0].there.kind, CopyTreeEntryKind::kFile);
      EXPECT_EQ(recorder->questions[0].coming.kind, CopyTreeEntryKind::kDirectory);
      EXPECT_EQ(recorder->Last(), IProgressController::Stopped);
    }
  }
}

// Keep both names the copy as UpdateFilePathIfExist names a free path: " (N)" before the last
// extension, the first N free, a stem-less name numbered as its stem, leading spaces dropped.
TEST_P(CopyTreeExistingTest, KeepBothTakesTheFreeNumberedName) {
  struct Case {
    const char* name;
    std::vector<std::string> there;  // besides `name` itself
    const char* kept;
  };
  const Case cases[] = {
      {"report.txt", {}, "report (1).txt"},
      {"report.txt", {"report (1).txt", "report (3).txt"}, "report (2).txt"},
      {"archive.tar.gz", {}, "archive.tar (1).gz"},
      {"photos", {"photos (1)"}, "photos (2)"},
      {".profile", {}, "(1).profile"},
      // The spaces go after the first number, and the next pass numbers what it finds taken
      // anew, as UpdateFilePathIfExist does: numbers stack here.
      {"  notes.txt", {"notes (1).txt"}, "notes (1) (2).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(At("src"));
    fs::remove_all(At("dst"));
    fs::create_directories(At("src"));
    fs::create_directories(At("dst"));
    WriteFile(At("src/" + std::string(c.name)), "copy");
    std::map<std::string, std::string> expected = {{c.name, "theirs"}, {c.kept, "copy"}};
    WriteFile(At("dst/" + std::string(c.name)), "theirs");
    for (const std::string& other : c.there) {
      WriteFile(At("dst/" + other), "other");
      expected[other] = "other";
    }
    CopyTreeOptions options;
    options.existing = CopyTreeExisting::kKeepBoth;
    const auto recorder = MakeRecorder();
    EXPECT_TRUE(Copy("src", "dst", options, recorder));
    EXPECT_EQ(Snapshot(At("dst")), expected);
    const std::map<std::string, std::pair<CopyTreeResolved, std::string>> resolved = {
        {"0:" + std::string(c.name), {CopyTreeResolved::kKeptBoth, c.kept}}};
    EXPECT_EQ(recorder->resolved, resolved);
  }
}

// A top kept under a free name is where later items find the files it holds: a later name of one
// of its files becomes a hard link of the copy there.
TEST_P(CopyTreeExistingTest, AKeptTopIsWhereLaterItemsFindItsFiles) {
  fs::create_directories(At("src/a"));
  fs::create_directories(At("src/b"));
  WriteFile(At("src/a/x"), "one file");
  fs::create_hard_link(At("src/a/x"), At("src/b/y"));
  fs::create_directories(At("out"));
  WriteFile(At("out/top"), "a file");
  CopyTreeOptions options;
  options.existing = CopyTreeExisting::kKeepBoth;
  const auto recorder = MakeRecorder();
  EXPECT_TRUE(Tree(
      {{ioPath(At("src/a")), ioPath(At("out/top"))}, {ioPath(At("src/b")), ioPath(At("out/b"))}},
      options, recorder));
  EXPECT_EQ(ReadFile(At("out/top")), "a file");
  struct stat first {};
  struct stat second {};
  ASSERT_EQ(::lstat(At("out/top (1)/x").c_str(), &first), 0);
  ASSERT_EQ(::lstat(At("out/b/y").c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino) << "b/y became a file of its own";
}

// A source directory that cannot be listed, where a file already has its name: skipped, nothing
// fails (what it holds does not matter); kept both, it is made under the free name and fails as
// an entry, as an unreadable directory does. In a child that drops to an unprivileged user.
TEST_P(CopyTreeExistingTest, AnUnreadableDirectoryAtATakenNameIsSkippedOrKeptBoth) {
  fs::create_directories(At("src/closed"));
  WriteFile(At("src/closed/hidden"), "h");
  fs::permissions(At(""), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(At("src"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(::chmod(At("src/closed").c_str(), 0311), 0);  // search, no listing, for anyone
  for (const CopyTreeExisting existing : {CopyTreeExisting::kSkip, CopyTreeExisting::kKeepBoth}) {
    const bool skip = existing == CopyTreeExisting::kSkip;
    SCOPED_TRACE(skip ? "skip" : "keep both");
    fs::remove_all(At("out"));
    fs::create_directory(At("out"));
    WriteFile(At("out/closed"), "theirs");
    ASSERT_EQ(::chown(At("out").c_str(), QelTest::kNobody, QelTest::kNobody), 0);
    const int status = QelTest::RunInChild(
        [&] {
          CopyTreeOptions options;
          options.existing = existing;
          const auto recorder = MakeRecorder();
          if (Copy("src", "out", options, recorder) != skip) {
            return 1;
          }
          const std::map<std::string, std::error_code> failed =
              skip ? std::map<std::string, std::error_code>{}
                   : std::map<std::string, std::error_code>{{"0:closed", System(EACCES)}};
          if (recorder->failures != failed) {
            return 2;
          }
          const auto told = recorder->resolved.find("0:closed");
          const std::pair<CopyTreeResolved, std::string> expected =
              skip ? std::make_pair(CopyTreeResolved::kSkipped, std::string("closed"))
                   : std::make_pair(CopyTreeResolved::kKeptBoth, std::string("closed (1)"));
          return told != recorder->resolved.end() && told->second == expected ? 0 : 3;
        },
        QelTest::kNobody);
    EXPECT_EQ(status, 0) << "1: the wrong result; 2: the wrong failures; 3: the wrong outcome";
    EXPECT_EQ(ReadFile(At("out/closed")), "theirs");
    EXPECT_EQ(fs::is_directory(fs::symlink_status(At("out/closed (1)"))), !skip);
  }
}

// Update compares modification times to the nanosecond: within one second, the later one wins;
// the same time is not newer. cp -u beside it.
TEST_P(CopyTreeExistingTest, UpdateComparesTimesToTheNanosecond) {
  struct Case {
    const char* name;
    long sourceNanoseconds;
    long targetNanoseconds;
    bool replaced;
  };
  const Case cases[] = {
      {"later", 500, 100, true}, {"earlier", 100, 500, false}, {"same", 300, 300, false}};
  fs::create_directories(At("src"));
  for (const Case& c : cases) {
    WriteFile(At("src/" + std::string(c.name)), "new");
    const timespec times[2] = {{1700000000, c.sourceNanoseconds},
                               {1700000000, c.sourceNanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, At("src/" + std::string(c.name)).c_str(), times, 0), 0);
  }
  for (const char* dir : {"dst", "cp"}) {
    fs::create_directories(At(dir));
    for (const Case& c : cases) {
      const std::string path = At(std::string(dir) + "/" + c.name);
      WriteFile(path, "old");
      const timespec times[2] = {{1700000000, c.targetNanoseconds},
                                 {1700000000, c.targetNanoseconds}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
  }
  CopyTreeOptions options;
  options.existing = CopyTreeExisting::kUpdate;
  const auto recorder = MakeRecorder();
  EXPECT_TRUE(Copy("src", "dst", options, recorder));
  (void)QelTest::RunProgram({"cp", "-aTu", At("src"), At("cp")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadFile(At("dst/" + std::string(c.name))), c.replaced ? "new" : "old");
    EXPECT_EQ(ReadFile(At("cp/" + std::string(c.name))), c.replaced ? "new" : "old") << "cp -u";
  }
}

// Links made instead of copies (`cp -l`, `cp -s`) meet taken names as copies do: skipped, kept
// both under a free name, or after a backup; cp -l and -s beside them where cp has the choice.
TEST_P(CopyTreeExistingTest, LinksMadeInsteadOfCopiesMeetTakenNamesAsCopiesDo) {
  fs::create_directories(At("src"));
  WriteFile(At("src/f"), "source");
  struct Case {
    const char* name;
    CopyTreeFiles files;
    CopyTreeExisting existing;
    std::vector<std::string> cp;
    std::map<std::string, std::string> expected;  // "=" for a hard link of src/f
  };
  const std::string link = "@" + At("src/f");
  const Case cases[] = {
      {"hard link, skip",
       CopyTreeFiles::kHardLink,
       CopyTreeExisting::kSkip,
       {"-l", "-n"},
       {{"f", "theirs"}}},
      {"hard link, keep both",
       CopyTreeFiles::kHardLink,
       CopyTreeExisting::kKeepBoth,
       {},
       {{"f", "theirs"}, {"f (1)", "="}}},
      {"hard link, backup",
       CopyTreeFiles::kHardLink,
       CopyTreeExisting::kBackup,
       {"-l", "--backup=simple"},
       {{"f", "="}, {"f~", "theirs"}}},
      {"symbolic link, skip",
       CopyTreeFiles::kSymbolicLink,
       CopyTreeExisting::kSkip,
       {"-s", "-n"},
       {{"f", "theirs"}}},
      {"symbolic link, keep both",
       CopyTreeFiles::kSymbolicLink,
       CopyTreeExisting::kKeepBoth,
       {},
       {{"f", "theirs"}, {"f (1)", link}}},
      {"symbolic link, backup",
       CopyTreeFiles::kSymbolicLink,
       CopyTreeExisting::kBackup,
       {"-s", "--backup=simple"},
       {{"f", link}, {"f~", "theirs"}}},
  };
  struct stat source {};
  ASSERT_EQ(::lstat(At("src/f").c_str(), &source), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* dir : {"dst", "cp"}) {
      fs::remove_all(At(dir));
      fs::create_directories(At(dir));
      WriteFile(At(std::string(dir) + "/f"), "theirs");
    }
    CopyTreeOptions options;
    options.files = c.files;
    options.existing = c.existing;
    options.backup = CopyTreeBackup::kSimple;
    const auto recorder = MakeRecorder();
    EXPECT_TRUE(Copy("src/f", "dst/f", options, recorder));
    EXPECT_TRUE(recorder->failures.empty());
    EXPECT_EQ(recorder->Progress(), recorder->Maximum());  // the file's bytes, linked or skipped
    const std::pair<CopyTreeResolved, std::string> told =
        c.existing == CopyTreeExisting::kSkip
            ? std::make_pair(CopyTreeResolved::kSkipped, std::string("f"))
        : c.existing == CopyTreeExisting::kKeepBoth
            ? std::make_pair(CopyTreeResolved::kKeptBoth, std::string("f (1)"))
            : std::make_pair(CopyTreeResolved::kBackedUp, std::string("f~"));
    EXPECT_EQ(recorder->resolved,
              (std::map<std::string, std::pair<CopyTreeResolved, std::string>>{{"0:", told}}));
    std::map<std::string, std::string> expected = c.expected;
    for (auto& [name, what] : expected) {
      struct stat there {};
      if (what == "=" && ::lstat(At("dst/" + name).c_str(), &there) == 0 &&
          there.st_ino == source.st_ino) {
        what = "source";  // the hard link reads as the source
      } else if (what == "=") {
        what = "<not a hard link of src/f>";
      }
    }
    EXPECT_EQ(Snapshot(At("dst")), expected);
    if (!c.cp.empty()) {
      std::vector<std::string> command = {"cp"};
      command.insert(command.end(), c.cp.begin(), c.cp.end());
      command.push_back(At("src/f"));
      command.push_back(At("cp/f"));
      (void)QelTest::RunProgram(command);
      std::map<std::string, std::string> ours = Snapshot(At("dst"));
      EXPECT_EQ(ours, Snapshot(At("cp"))) << "as cp does";
    }
  }
}

// Numbered backups count as cp counts them: the highest number of any length, names with a
// leading zero or other characters not counted; cp --backup=numbered beside it.
TEST_P(CopyTreeExistingTest, NumberedBackupsFollowTheHighestNumber) {
  struct Case {
    const char* name;
    std::vector<std::string> there;  // numbers of "f.~N~" already there
    const char* next;
  };
  const Case cases[] = {
      {"none", {}, "f.~1~"},
      {"past 9", {"2", "9"}, "f.~10~"},
      {"the highest, not the last", {"10", "2", "099", "x", "", "1a"}, "f.~11~"},
      {"the highest of one length", {"12", "19", "15", "11", "17", "13"}, "f.~20~"},
      {"beyond 64 bits", {"99999999999999999999", "10"}, "f.~100000000000000000000~"},
  };
  fs::create_directories(At("src"));
  WriteFile(At("src/f"), "new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* dir : {"dst", "cp"}) {
      fs::remove_all(At(dir));
      fs::create_directories(At(dir));
      WriteFile(At(std::string(dir) + "/f"), "old");
      WriteFile(At(std::string(dir) + "/f.~12"), "no closing tilde");
      for (const std::string& number : c.there) {
        WriteFile(At(std::string(dir) + "/f.~" + number + "~"), "older");
      }
    }
    CopyTreeOptions options;
    options.existing = CopyTreeExisting::kBackup;
    options.backup = CopyTreeBackup::kNumbered;
    const auto recorder = MakeRecorder();
    EXPECT_TRUE(Copy("src/f", "dst/f", options, recorder));
    EXPECT_EQ(ReadFile(At("dst/" + std::string(c.next))), "old");
    EXPECT_EQ(ReadFile(At("dst/f")), "new");
    (void)QelTest::RunProgram({"cp", "--backup=numbered", At("src/f"), At("cp/f")});
    EXPECT_EQ(Snapshot(At("dst")), Snapshot(At("cp"))) << "as cp --backup=numbered does";
  }
}

// A backup's name is free, the entry's own name taken by another process right after the backup
// moved what was there: its entry stays, the backup stays, and the entry fails with EEXIST; for
// a file, a link and a directory.
TEST_P(CopyTreeExistingTest, ANameTakenAfterTheBackupStaysItsOwn) {
  fs::create_directories(At("src/d"));
  WriteFile(At("src/f"), "new");
  WriteFile(At("src/d/x"), "x");
  fs::create_symlink("new-target", At("src/l"));
  for (const char* name : {"f", "l", "d"}) {
    SCOPED_TRACE(name);
    fs::remove_all(At("dst"));
    fs::create_directories(At("dst"));
    WriteFile(At("dst/f"), "old");
    fs::create_symlink("old-target", At("dst/l"));
    fs::create_symlink("elsewhere", At("dst/d"));  // a link where a directory goes is backed up
    {
      const std::lock_guard<std::mutex> lock(Plan().mutex);
      Plan().names = {name};
      Plan().take = [this](const std::string& taken) {
        // Another process makes a file there (O_EXCL), and the copy goes on once it has.
        const std::string path = At("dst/" + taken);
        (void)QelTest::RunProgram({"sh", "-c", "set -C; echo taker > \"$0\"", path});
      };
    }
    CopyTreeOptions options;
    options.existing = CopyTreeExisting::kBackup;
    options.backup = CopyTreeBackup::kSimple;
    const auto recorder = MakeRecorder();
    EXPECT_FALSE(Copy("src/" + std::string(name), "dst/" + std::string(name), options, recorder));
    {
      const std::lock_guard<std::mutex> lock(Plan().mutex);
      EXPECT_TRUE(Plan().names.empty()) << "the copy never made the name";
      Plan().names.clear();
      Plan().take = nullptr;
    }
    EXPECT_EQ(ReadFile(At("dst/" + std::string(name))), "taker\n");
    const std::map<std::string, std::string> backups = {
        {"f", "old"}, {"l", "@old-target"}, {"d", "@elsewhere"}};
    EXPECT_EQ(Snapshot(At("dst"))[std::string(name) + "~"], backups.at(name));
    EXPECT_EQ(recorder->failures, (std::map<std::string, std::error_code>{{"0:", System(EEXIST)}}));
  }
}

// A later name of a file with several names meets a taken name as the first did: it becomes a
// hard link of the first name's copy at the name, beside it, after a backup, or not at all.
TEST_P(CopyTreeExistingTest, ALaterNameOfOneFileMeetsTakenNamesAsChosen) {
  fs::create_directories(At("src"));
  WriteFile(At("src/a"), "one file");
  fs::create_hard_link(At("src/a"), At("src/b"));
  WriteFile(At("src/c"), "another file");
  struct Case {
    const char* name;
    CopyTreeExisting existing;
    const char* linkedAt;  // the name that is a hard link of dst/a ("" for none)
    std::map<std::string, std::string> expected;
    std::pair<CopyTreeResolved, std::string> told;
  };
  using R = CopyTreeResolved;
  const Case cases[] = {
      {"replace",
       CopyTreeExisting::kReplace,
       "b",
       {{"a", "one file"}, {"b", "one file"}},
       {R::kReplaced, "b"}},
      {"skip",
       CopyTreeExisting::kSkip,
       "",
       {{"a", "one file"}, {"b", "theirs"}},
       {R::kSkipped, "b"}},
      {"keep both",
       CopyTreeExisting::kKeepBoth,
       "b (1)",
       {{"a", "one file"}, {"b", "theirs"}, {"b (1)", "one file"}},
       {R::kKeptBoth, "b (1)"}},
      {"backup",
       CopyTreeExisting::kBackup,
       "b",
       {{"a", "one file"}, {"b", "one file"}, {"b~", "theirs"}},
       {R::kBackedUp, "b~"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(At("dst"));
    fs::create_directories(At("dst"));
    WriteFile(At("dst/b"), "theirs");
    CopyTreeOptions options;
    options.existing = c.existing;
    options.backup = CopyTreeBackup::kSimple;
    const auto recorder = MakeRecorder();
    // Items a then b, so that b is the later name; a third item meets what b became.
    EXPECT_FALSE(Tree({{ioPath(At("src/a")), ioPath(At("dst/a"))},
                       {ioPath(At("src/b")), ioPath(At("dst/b"))},
                       {ioPath(At("src/c")),
                        ioPath(At(std::string("dst/") + (*c.linkedAt != 0 ? c.linkedAt : "a")))}},
                      options, recorder));
    EXPECT_EQ(Snapshot(At("dst")), c.expected);
    if (*c.linkedAt != 0) {
      EXPECT_EQ(Lstat(At("dst/a")).st_ino, Lstat(At(std::string("dst/") + c.linkedAt)).st_ino);
    }
    EXPECT_EQ(recorder->resolved["1:"], c.told);
    // The third item: what the call made is never replaced, whatever the choice.
    EXPECT_EQ(recorder->failures["2:"], make_error_code(CopyErrc::kMadeByThisCall));
  }
}

// A first name published after its backup, or kept beside what had its name, is where the later
// names of its file find it: they become hard links of the new copy, never of the old file.
TEST_P(CopyTreeExistingTest, LaterNamesLinkToTheNewCopy) {
  fs::create_directories(At("src"));
  WriteFile(At("src/a"), "one file");
  fs::create_hard_link(At("src/a"), At("src/b"));
  struct Case {
    CopyTreeExisting existing;
    const char* copy;  // where the first name's copy went
    const char* old;   // where the file that was there is
  };
  for (const Case& c : {Case{CopyTreeExisting::kBackup, "a", "a~"},
                        Case{CopyTreeExisting::kKeepBoth, "a (1)", "a"}}) {
    SCOPED_TRACE(c.copy);
    fs::remove_all(At("dst"));
    fs::create_directories(At("dst"));
    WriteFile(At("dst/a"), "old");
    CopyTreeOptions options;
    options.existing = c.existing;
    options.backup = CopyTreeBackup::kSimple;
    const auto recorder = MakeRecorder();
    EXPECT_TRUE(Tree(
        {{ioPath(At("src/a")), ioPath(At("dst/a"))}, {ioPath(At("src/b")), ioPath(At("dst/b"))}},
        options, recorder));
    EXPECT_EQ(ReadFile(At("dst/" + std::string(c.old))), "old");
    EXPECT_EQ(Lstat(At("dst/" + std::string(c.copy))).st_ino, Lstat(At("dst/b")).st_ino)
        << "b is not the copy's second name";
  }
}

// A link where a directory goes: replaced by the directory and told so; backed up first; a
// backup that cannot be made fails the directory with its reason.
TEST_P(CopyTreeExistingTest, ALinkWhereADirectoryGoesIsReplacedOrBackedUp) {
  fs::create_directories(At("src/d"));
  WriteFile(At("src/d/x"), "x");
  struct Case {
    const char* name;
    CopyTreeExisting existing;
    const char* suffix;
    bool copied;
    std::map<std::string, std::string> expected;
    std::map<std::string, std::pair<CopyTreeResolved, std::string>> resolved;
    std::map<std::string, std::error_code> failed;
  };
  const Case cases[] = {
      {"replace",
       CopyTreeExisting::kReplace,
       "~",
       true,
       {{"d", "/"}, {"d/x", "x"}},
       {{"0:", {CopyTreeResolved::kReplaced, "d"}}},
       {}},
      {"backup",
       CopyTreeExisting::kBackup,
       "~",
       true,
       {{"d", "/"}, {"d/x", "x"}, {"d~", "@elsewhere"}},
       {{"0:", {CopyTreeResolved::kBackedUp, "d~"}}},
       {}},
      {"backup refused",
       CopyTreeExisting::kBackup,
       "/x",
       false,
       {{"d", "@elsewhere"}},
       {},
       {{"0:", System(EINVAL)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(At("dst"));
    fs::create_directories(At("dst"));
    fs::create_symlink("elsewhere", At("dst/d"));
    CopyTreeOptions options;
    options.existing = c.existing;
    options.backup = CopyTreeBackup::kSimple;
    options.backupSuffix = c.suffix;
    const auto recorder = MakeRecorder();
    EXPECT_EQ(Copy("src/d", "dst/d", options, recorder), c.copied);
    EXPECT_EQ(Snapshot(At("dst")), c.expected);
    EXPECT_EQ(recorder->resolved, c.resolved);
    EXPECT_EQ(recorder->failures, c.failed);
  }
}

// A link that cannot be made in a directory that was there before (no write permission) fails
// with the system's reason, under any choice. In a child that drops to an unprivileged user.
TEST_P(CopyTreeExistingTest, ALinkThatCannotBeMadeFailsWithTheSystemsReason) {
  fs::create_directories(At("src"));
  fs::create_symlink("target", At("src/l"));
  fs::create_directories(At("dst"));
  for (const char* dir : {"", "src", "dst"}) {
    fs::permissions(At(dir), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
  for (const CopyTreeExisting existing : {CopyTreeExisting::kReplace, CopyTreeExisting::kSkip}) {
    const int status = QelTest::RunInChild(
        [&] {
          CopyTreeOptions options;
          options.existing = existing;
          const auto recorder = MakeRecorder();
          if (Copy("src/l", "dst/l", options, recorder)) {
            return 1;
          }
          return recorder->failures ==
                         std::map<std::string, std::error_code>{{"0:", System(EACCES)}}
                     ? 0
                     : 2;
        },
        QelTest::kNobody);
    EXPECT_EQ(status, 0) << "1: copied; 2: another failure";
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(At("dst/l"))));
}

// A simple backup never replaces what the same call made: where the backup name is an entry an
// earlier item copied, the entry fails and both stay (cp loses the older file here: its backup
// goes over the new copy). A numbered backup takes a free number instead.
TEST_P(CopyTreeExistingTest, ABackupNeverReplacesWhatTheCallMade) {
  fs::create_directories(At("src"));
  WriteFile(At("src/f~"), "tilde");
  WriteFile(At("src/f"), "new");
  for (const CopyTreeBackup backup : {CopyTreeBackup::kSimple, CopyTreeBackup::kNumbered}) {
    const bool simple = backup == CopyTreeBackup::kSimple;
    SCOPED_TRACE(simple ? "simple" : "numbered");
    fs::remove_all(At("dst"));
    fs::create_directories(At("dst"));
    WriteFile(At("dst/f"), "old");
    CopyTreeOptions options;
    options.existing = CopyTreeExisting::kBackup;
    options.backup = backup;
    const auto recorder = MakeRecorder();
    EXPECT_EQ(Tree({{ioPath(At("src/f~")), ioPath(At("dst/f~"))},
                    {ioPath(At("src/f")), ioPath(At("dst/f"))}},
                   options, recorder),
              !simple);
    const std::map<std::string, std::string> expected =
        simple
            ? std::map<std::string, std::string>{{"f", "old"}, {"f~", "tilde"}}
            : std::map<std::string, std::string>{{"f", "new"}, {"f~", "tilde"}, {"f.~1~", "old"}};
    EXPECT_EQ(Snapshot(At("dst")), expected);
    const std::map<std::string, std::error_code> failed =
        simple
            ? std::map<std::string, std::error_code>{{"1:",
                                                      make_error_code(CopyErrc::kMadeByThisCall)}}
            : std::map<std::string, std::error_code>{};
    EXPECT_EQ(recorder->failures, failed);
  }
}

// Every entry is told once: made at a free name (ICopyTreeEntries), or resolved at a taken one,
// or failed; a directory merged into is not told.
TEST_P(CopyTreeExistingTest, EveryEntryIsToldOnce) {
  fs::create_directories(At("src/sub"));
  WriteFile(At("src/taken.txt"), "new");
  WriteFile(At("src/new.txt"), "new");
  WriteFile(At("src/sub/x"), "x");
  fs::create_hard_link(At("src/sub/x"), At("src/sub/y"));
  fs::create_symlink("new.txt", At("src/link"));
  ASSERT_EQ(::mkfifo(At("src/pipe").c_str(), 0600), 0);
  fs::create_directories(At("dst"));
  WriteFile(At("dst/taken.txt"), "old");
  CopyTreeOptions options;
  options.existing = CopyTreeExisting::kSkip;
  const auto recorder = MakeRecorder();
  EXPECT_TRUE(Copy("src", "dst", options, recorder));
  const std::map<std::string, CopyTreeMade> made(recorder->made.begin(), recorder->made.end());
  EXPECT_EQ(made.size(), recorder->made.size()) << "an entry was told as made twice";
  // Which of sub/x and sub/y is the copy and which the link depends on the listing.
  const std::string linked =
      made.count("0:sub/x") != 0 && made.at("0:sub/x") == CopyTreeMade::kHardLink ? "0:sub/x"
                                                                                  : "0:sub/y";
  const std::string copied = linked == "0:sub/x" ? "0:sub/y" : "0:sub/x";
  const std::map<std::string, CopyTreeMade> expected = {
      {"0:new.txt", CopyTreeMade::kFile}, {"0:sub", CopyTreeMade::kDirectory},
      {copied, CopyTreeMade::kFile},      {linked, CopyTreeMade::kHardLink},
      {"0:link", CopyTreeMade::kLink},    {"0:pipe", CopyTreeMade::kSpecial}};
  EXPECT_EQ(made, expected);
  const std::map<std::string, std::pair<CopyTreeResolved, std::string>> resolved = {
      {"0:taken.txt", {CopyTreeResolved::kSkipped, "taken.txt"}}};
  EXPECT_EQ(recorder->resolved, resolved);
  EXPECT_TRUE(recorder->failures.empty());
  EXPECT_EQ(Lstat(At("dst/sub/x")).st_ino, Lstat(At("dst/sub/y")).st_ino);
}

// --- Asking -------------------------------------------------------------------------------------

// A copy dialog's user, scripted: replace once, skip, keep both, then skip for all later
// conflicts (not asked again); every question says what is there and what comes.
TEST_P(CopyTreeExistingTest, AskedConflictsFollowTheAnswersAndApplyToAll) {
  fs::create_directories(At("src"));
  fs::create_directories(At("dst"));
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
  std::vector<std::pair<ioPath, ioPath>> items;
  for (const std::string& name : names) {
    if (name == "d") {
      // A conflict inside a tree, between the others.
      fs::create_directories(At("src/tree"));
      WriteFile(At("src/tree/g"), "new g and more");
      SetTime(At("src/tree/g"), 2000000000);
      fs::create_directories(At("dst/tree"));
      WriteFile(At("dst/tree/g"), "old g");
      SetTime(At("dst/tree/g"), 1500000000);
      items.emplace_back(ioPath(At("src/tree")), ioPath(At("dst/tree")));
    }
    WriteFile(At("src/" + name), "new " + name + " with more bytes");
    SetTime(At("src/" + name), 2000000000);
    WriteFile(At("dst/" + name), "old " + name);
    SetTime(At("dst/" + name), 1500000000);
    items.emplace_back(ioPath(At("src/" + name)), ioPath(At("dst/" + name)));
  }
  CopyTreeOptions options;
  options.existing = CopyTreeExisting::kAsk;
  const auto recorder = MakeRecorder();
  recorder->script = {{CopyTreeChoice::kReplace, false},   // a
                      {CopyTreeChoice::kSkip, false},      // b
                      {CopyTreeChoice::kKeepBoth, false},  // c
                      {CopyTreeChoice::kReplace, false},   // tree/g
                      {CopyTreeChoice::kSkip, true},       // d, and for all later ones
                      {CopyTreeChoice::kReplace, false}};  // never asked
  EXPECT_TRUE(Tree(items, options, recorder));
  EXPECT_EQ(recorder->Last(), IProgressController::Completed);
  // Asked on the calling thread, whoever copies the files.
  EXPECT_EQ(recorder->askedOn, std::set<std::thread::id>{std::this_thread::get_id()});
  struct Asked {
    std::size_t item;
    const char* path;
    std::uint64_t coming;
  };
  const Asked asked[] = {{0, "", 21}, {1, "", 21}, {2, "", 21}, {3, "g", 14}, {4, "", 21}};
  ASSERT_EQ(recorder->questions.size(), std::size(asked));
  for (std::size_t i = 0; i < std::size(asked); ++i) {
    SCOPED_TRACE(i);
    const CopyTreeConflict& q = recorder->questions[i];
    EXPECT_EQ(q.item, asked[i].item);
    EXPECT_EQ(q.relativePath, asked[i].path);
    EXPECT_EQ(q.there.kind, CopyTreeEntryKind::kFile);
    EXPECT_EQ(q.there.size, 5U);
    EXPECT_EQ(q.there.modified, std::chrono::system_clock::from_time_t(1500000000));
    EXPECT_EQ(q.coming.kind, CopyTreeEntryKind::kFile);
    EXPECT_EQ(q.coming.size, asked[i].coming);
    EXPECT_EQ(q.coming.modified, std::chrono::system_clock::from_time_t(2000000000));
  }
  const std::map<std::string, std::string> expected = {{"a", "new a with more bytes"},
                                                       {"b", "old b"},
                                                       {"c", "old c"},
                                                       {"c (1)", "new c with more bytes"},
                                                       {"d", "old d"},
                                                       {"e", "old e"},
                                                       {"f", "old f"},
                                                       {"tree", "/"},
                                                       {"tree/g", "new g and more"}};
  EXPECT_EQ(Snapshot(At("dst")), expected);
  using R = CopyTreeResolved;
  const std::map<std::string, std::pair<R, std::string>> resolved = {
      {"0:", {R::kReplaced, "a"}},  {"1:", {R::kSkipped, "b"}}, {"2:", {R::kKeptBoth, "c (1)"}},
      {"3:g", {R::kReplaced, "g"}}, {"4:", {R::kSkipped, "d"}}, {"5:", {R::kSkipped, "e"}},
      {"6:", {R::kSkipped, "f"}}};
  EXPECT_EQ(recorder->resolved, resolved);
  EXPECT_TRUE(recorder->failures.empty());
}

// Stop as an answer ends the run as a stop request does: nothing later is touched. Without an
// interface to ask, every conflict fails as under kFail.
TEST_P(CopyTreeExistingTest, AStopAnswerEndsTheRunAndNobodyToAskFailsTheConflict) {
  fs::create_directories(At("src"));
  fs::create_directories(At("dst"));
  std::vector<std::pair<ioPath, ioPath>> items;
  for (const char* name : {"a", "b", "c"}) {
    WriteFile(At("src/" + std::string(name)), "new");
    WriteFile(At("dst/" + std::string(name)), "old");
    items.emplace_back(ioPath(At("src/" + std::string(name))),
                       ioPath(At("dst/" + std::string(name))));
  }
  WriteFile(At("src/free"), "free");
  items.emplace_back(ioPath(At("src/free")), ioPath(At("dst/free")));
  CopyTreeOptions options;
  options.existing = CopyTreeExisting::kAsk;
  const auto recorder = MakeRecorder();
  recorder->script = {{CopyTreeChoice::kReplace, false}, {CopyTreeChoice::kStop, true}};
  EXPECT_FALSE(Tree(items, options, recorder));
  EXPECT_EQ(recorder->Last(), IProgressController::Stopped);
  EXPECT_EQ(recorder->questions.size(), 2U);
  EXPECT_TRUE(recorder->failures.empty());
  const std::map<std::string, std::string> stopped = {
      {"a", "new"}, {"b", "old"}, {"c", "old"}};  // and no "free": never reached
  EXPECT_EQ(Snapshot(At("dst")), stopped);

  // No controller: nobody to ask.
  EXPECT_FALSE(Tree(items, options, nullptr));
  const std::map<std::string, std::string> failed = {
      {"a", "new"}, {"b", "old"}, {"c", "old"}, {"free", "free"}};
  EXPECT_EQ(Snapshot(At("dst")), failed);
}

// --- Another process takes the name -----------------------------------------------------------

// Another process creates the name (O_EXCL) right before the copy publishes there, in each round:
// under skip its file stays and the entry is skipped; under keep both its files stay and the copy
// takes the next free name; a name that only appears at publishing is never replaced. The taker
// is a forked process, handed each name through a pipe; the copy waits for its answer.
TEST_P(CopyTreeExistingTest, ANameTakenByAnotherProcessBeforePublishingStaysItsOwn) {
  int toTaker[2];
  int fromTaker[2];
  ASSERT_EQ(::pipe(toTaker), 0);
  ASSERT_EQ(::pipe(fromTaker), 0);
  const pid_t taker = ::fork();
  ASSERT_GE(taker, 0);
  if (taker == 0) {
    ::close(toTaker[1]);
    ::close(fromTaker[0]);
    char path[4096];
    for (;;) {
      std::uint32_t length = 0;
      if (::read(toTaker[0], &length, sizeof length) != sizeof length || length >= sizeof path ||
          ::read(toTaker[0], path, length) != static_cast<ssize_t>(length)) {
        ::_exit(0);
      }
      path[length] = '\0';
      const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
      const char answer = fd >= 0 && ::write(fd, "taker", 5) == 5 ? 'y' : 'n';
      if (fd >= 0) {
        ::close(fd);
      }
      if (::write(fromTaker[1], &answer, 1) != 1) {
        ::_exit(1);
      }
    }
  }
  ::close(toTaker[0]);
  ::close(fromTaker[1]);
  std::vector<char> answers;
  std::string directory;
  {
    const std::lock_guard<std::mutex> lock(Plan().mutex);
    Plan().take = [&](const std::string& name) {
      const std::string path = directory + "/" + name;
      const auto length = static_cast<std::uint32_t>(path.size());
      char answer = 'n';
      if (::write(toTaker[1], &length, sizeof length) == sizeof length &&
          ::write(toTaker[1], path.data(), length) == static_cast<ssize_t>(length) &&
          ::read(fromTaker[0], &answer, 1) == 1) {
        answers.push_back(answer);
      }
    };
  }
  fs::create_directories(At("src"));
  WriteFile(At("src/report.txt"), std::string(100000, 'r'));
  struct Case {
    const char* name;
    CopyTreeExisting existing;
    std::vector<std::string> taken;  // names the other process takes
    std::map<std::string, std::string> expected;
    std::map<std::string, std::pair<CopyTreeResolved, std::string>> resolved;
  };
  const std::string copy(100000, 'r');
  const Case cases[] = {
      {"skip",
       CopyTreeExisting::kSkip,
       {"report.txt"},
       {{"report.txt", "taker"}},
       {{"0:report.txt", {CopyTreeResolved::kSkipped, "report.txt"}}}},
      {"keep both",
       CopyTreeExisting::kKeepBoth,
       {"report.txt", "report (1).txt"},
       {{"report.txt", "taker"}, {"report (1).txt", "taker"}, {"report (2).txt", copy}},
       {{"0:report.txt", {CopyTreeResolved::kKeptBoth, "report (2).txt"}}}},
  };
  constexpr int kRounds = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      fs::remove_all(At("dst"));
      fs::create_directories(At("dst/in"));
      directory = At("dst/in");
      answers.clear();
      {
        const std::lock_guard<std::mutex> lock(Plan().mutex);
        // The first name when the copy publishes at it; the next one when the copy, having found
        // the first taken, tries it.
        Plan().names = c.taken;
      }
      CopyTreeOptions options;
      options.existing = c.existing;
      const auto recorder = MakeRecorder();
      // A file item into the directory, and the same file in a tree merged into it.
      const bool asTree = round % 2 == 1;
      const bool copied = asTree
                              ? Tree({{ioPath(At("src")), ioPath(At("dst/in"))}}, options, recorder)
                              : Copy("src/report.txt", "dst/in/report.txt", options, recorder);
      EXPECT_TRUE(copied);
      {
        const std::lock_guard<std::mutex> lock(Plan().mutex);
        EXPECT_TRUE(Plan().names.empty()) << "the copy never published at a planned name";
        Plan().names.clear();
      }
      EXPECT_EQ(answers, std::vector<char>(c.taken.size(), 'y')) << "the taker could not take";
      EXPECT_EQ(Snapshot(At("dst/in")), c.expected);
      EXPECT_TRUE(recorder->failures.empty());
      // A file item's entry is its own top (""); in the tree it is "report.txt".
      std::map<std::string, std::pair<CopyTreeResolved, std::string>> resolved;
      for (const auto& [key, what] : c.resolved) {
        resolved[asTree ? key : "0:"] = what;
      }
      EXPECT_EQ(recorder->resolved, resolved);
    }
  }
  ::close(toTaker[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(taker, &status, 0), taker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(fromTaker[0]);
  const std::lock_guard<std::mutex> lock(Plan().mutex);
  Plan().take = nullptr;
}

std::string WorkersName(const ::testing::TestParamInfo<Workers>& param) {
  const char* const names[] = {"OnTheCallingThread", "PoolOfFour", "OneThreadNewestFirst",
                               "InlineExecutor"};
  return names[static_cast<int>(param.param)];
}

INSTANTIATE_TEST_SUITE_P(Executors, CopyTreeExistingTest,
                         ::testing::Values(Workers::kNone, Workers::kPool, Workers::kNewestFirst,
                                           Workers::kInline),
                         WorkersName);

}  // namespace
