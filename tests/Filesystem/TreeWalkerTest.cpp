// The one walk of a tree: its events under each policy over a small tree of every kind of entry,
// its bounded descriptors on trees deeper than any descriptor limit, a mirror tree walked in
// step, and a walk raced by another process that swaps directories (it must never report or act
// on an entry outside the tree). Built twice: over the layer's listing, and over a listing that
// gives no types and lists entries that are gone (FakeListingPlatform.cpp).
#include "Filesystem/posix-common/TreeWalker.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Filesystem/FileLockPlatform.h"
#include "Filesystem/FileUtils.h"
#include "Filesystem/posix-common/ListingPlatform.h"
#include "Filesystem/posix-common/PosixSupport.h"
#include "Support/ForkedChild.h"
#include "Support/LinkSwapper.h"
#include "Support/PlatformFeatures.h"
#include "Support/ScratchMount.h"
#include "Support/TempDirTest.h"

namespace {

// The most one read of a listing gives while not 0, as a file system that answers in small
// pieces does (FUSE daemons, network volumes); and the reads so cut. Test code only, on the
// test's one thread.
std::size_t& ListingReadLimit() {
  static std::size_t limit = 0;
  return limit;
}
int& ListingReadsCut() {
  static int cut = 0;
  return cut;
}

}  // namespace

// getdents64 as the linux layer's listing calls it, cut to ListingReadLimit(); the C library's
// own otherwise.
extern "C" ssize_t getdents64(int fd, void* buffer, std::size_t length) noexcept {
  using Real = ssize_t (*)(int, void*, std::size_t);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getdents64"));
  if (ListingReadLimit() != 0 && length > ListingReadLimit()) {
    ++ListingReadsCut();
    length = ListingReadLimit();
  }
  return real(fd, buffer, length);
}

namespace {

using namespace Nolvar::Core::Posix;  // NOLINT(google-build-using-namespace): the unit under test
namespace fs = std::filesystem;

const char* FailureName(TreeFailure failure) {
  switch (failure) {
    case TreeFailure::None:
      return "none";
    case TreeFailure::List:
      return "list";
    case TreeFailure::Status:
      return "status";
    case TreeFailure::Open:
      return "open";
    case TreeFailure::ReopenFailed:
      return "reopen";
    case TreeFailure::IdentityChanged:
      return "identity";
    case TreeFailure::MirrorReopenFailed:
      return "mirror-reopen";
    case TreeFailure::MirrorIdentityChanged:
      return "mirror-identity";
  }
  return "?";
}

// Descriptors open in this process now.
int OpenDescriptors() {
  int count = 0;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    return -1;
  }
  while (const struct dirent* entry = ::readdir(listing)) {  // NOLINT(concurrency-mt-unsafe)
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  ::closedir(listing);
  return count - 1;  // the listing's own
}

FileIdentity IdentityOfStatus(const struct stat& status) { return IdentityOf(status); }

FileIdentity IdentityOfOpen(const Directory& dir) {
  struct stat status {};
  EXPECT_EQ(dir.Status(&status), 0);
  return IdentityOf(status);
}

FileIdentity IdentityOfPath(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return IdentityOf(status);
}

// Events as "<kind> <path below the root>" ("." for the root); a visitor that records them and
// answers what `answer` says (Continue when empty).
struct Recorder {
  std::vector<std::string> events;
  std::vector<std::string> stack;  // names of the directories entered, from the root
  std::function<TreeAnswer(TreeEvent&, const std::string&)> answer;

  TreeAnswer operator()(TreeEvent& event) {
    stack.resize(std::min<std::size_t>(stack.size(), static_cast<std::size_t>(event.Depth())));
    std::string path;
    for (std::size_t i = 1; i < stack.size(); ++i) {
      path += stack[i] + "/";
    }
    path += event.Depth() == 0 ? std::string(".") : event.Name();
    std::string kind;
    switch (event.Kind()) {
      case TreeEventKind::DirectoryBefore:
        kind = "before";
        break;
      case TreeEventKind::DirectoryAfter:
        kind = "after";
        break;
      case TreeEventKind::File:
        kind = "file";
        break;
      case TreeEventKind::Link:
        kind = "link";
        break;
      case TreeEventKind::Special:
        kind = "special";
        break;
      case TreeEventKind::Cycle:
        kind = "cycle";
        break;
      case TreeEventKind::DirectoryUnentered:
        kind = "unentered";
        break;
      case TreeEventKind::Failed:
        kind = std::string("failed:") + FailureName(event.Failure()) + ":" +
               std::strerror(event.Error());  // NOLINT(concurrency-mt-unsafe): one thread
        break;
    }
    // The walker's own path for messages is the one the recorder keeps.
    EXPECT_EQ(event.PathForMessages(), event.Depth() == 0 ? std::string() : path) << kind;
    events.push_back(kind + " " + path);
    const TreeAnswer answered = answer ? answer(event, events.back()) : TreeAnswer::Continue;
    if (event.Kind() == TreeEventKind::DirectoryBefore && answered != TreeAnswer::Skip) {
      stack.push_back(event.Name());
    }
    return answered;
  }
};

// The order of a depth-first walk: every entry comes between the DirectoryBefore and the
// DirectoryAfter of the directory holding it, and those pair up. Open pairs are allowed at the
// end only when `stopped`. `skipped` (may be null) is a DirectoryBefore answered Skip.
void ExpectNested(const std::vector<std::string>& events, bool stopped,
                  const char* skipped = nullptr) {
  std::vector<std::string> open;
  auto parentOf = [](const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  };
  for (const std::string& event : events) {
    const std::size_t space = event.find(' ');
    const std::string kind = event.substr(0, space);
    const std::string path = event.substr(space + 1);
    if (kind == "after") {
      ASSERT_FALSE(open.empty()) << event;
      EXPECT_EQ(open.back(), path) << event;
      open.pop_back();
      continue;
    }
    if (path != ".") {
      ASSERT_FALSE(open.empty()) << event;
      EXPECT_EQ(open.back(), parentOf(path)) << event;
    }
    if (kind == "before" && (skipped == nullptr || event != skipped)) {
      open.push_back(path);
    }
  }
  if (!stopped) {
    EXPECT_TRUE(open.empty()) << "no DirectoryAfter for " << open.back();
  }
}

std::vector<std::string> Sorted(std::vector<std::string> events) {
  std::sort(events.begin(), events.end());
  return events;
}

struct TreeWalkerTest : QelTest::TempDirTest {
  // tree/  f  d/{g, up -> ..}  ld -> d  lf -> f  dangling -> missing  loop -> loop  fifo
  void SetUp() override {
    TempDirTest::SetUp();
    tree_ = root_ / "tree";
    fs::create_directories(tree_ / "d");
    QelTest::WriteFile(tree_ / "f", "file");
    QelTest::WriteFile(tree_ / "d/g", "inner");
    fs::create_directory_symlink("..", tree_ / "d/up");
    fs::create_directory_symlink("d", tree_ / "ld");
    fs::create_symlink("f", tree_ / "lf");
    fs::create_symlink("missing", tree_ / "dangling");
    fs::create_symlink("loop", tree_ / "loop");
    ASSERT_EQ(::mkfifo((tree_ / "fifo").c_str(), 0600), 0);
  }

  Directory OpenTree() const {
    Directory dir;
    EXPECT_EQ(Directory::Open(tree_.string(), &dir), 0);
    return dir;
  }

  fs::path tree_;
};

std::vector<std::string> Physical() {
  return {"before .", "file f",  "before d",      "file d/g",  "link d/up",    "after d",
          "link ld",  "link lf", "link dangling", "link loop", "special fifo", "after ."};
}
std::vector<std::string> Logical() {
  return {"before .",
          "file f",
          "before d",
          "file d/g",
          "cycle d/up",
          "after d",
          "before ld",
          "file ld/g",
          "cycle ld/up",
          "after ld",
          "file lf",
          "link dangling",
          "failed:status:Too many levels of symbolic links loop",
          "special fifo",
          "after ."};
}

struct PolicyCase {
  const char* name;
  LinkPolicy links;
  FailurePolicy failures;
  int maxDepth;
  const char* extraIdentity;  // below the tree ("." the tree itself), or null
  const char* skipAt;         // an event answered Skip, or null
  const char* stopAt;         // an event answered Stop, or null
  WalkEnd end;
  // The events, in any order but nested; for a walk that stops, those it may give, ending with
  // `last`.
  std::vector<std::string> expected;
  const char* last;
};

TEST_F(TreeWalkerTest, PoliciesGiveTheirEvents) {
  const std::string loopFailure = "failed:status:Too many levels of symbolic links loop";
  const std::vector<PolicyCase> cases = {
      {"physical", LinkPolicy::Physical, FailurePolicy::Stop, -1, nullptr, nullptr, nullptr,
       WalkEnd::Completed, Physical(), nullptr},
      {"logical, going on", LinkPolicy::Logical, FailurePolicy::GoOn, -1, nullptr, nullptr, nullptr,
       WalkEnd::Completed, Logical(), nullptr},
      {"logical, stopping at the loop", LinkPolicy::Logical, FailurePolicy::Stop, -1, nullptr,
       nullptr, nullptr, WalkEnd::StoppedAtFailure, Logical(), loopFailure.c_str()},
      // Under the stop policy the failure ends the walk whatever the visitor answers.
      {"logical, stopping at the loop answered Skip", LinkPolicy::Logical, FailurePolicy::Stop, -1,
       nullptr, loopFailure.c_str(), nullptr, WalkEnd::StoppedAtFailure, Logical(),
       loopFailure.c_str()},
      {"skip a directory",
       LinkPolicy::Physical,
       FailurePolicy::Stop,
       -1,
       nullptr,
       "before d",
       nullptr,
       WalkEnd::Completed,
       {"before .", "file f", "before d", "link ld", "link lf", "link dangling", "link loop",
        "special fifo", "after ."},
       nullptr},
      {"stop in a directory", LinkPolicy::Physical, FailurePolicy::GoOn, -1, nullptr, nullptr,
       "file d/g", WalkEnd::StoppedByVisitor, Physical(), "file d/g"},
      {"stop at the root",
       LinkPolicy::Physical,
       FailurePolicy::GoOn,
       -1,
       nullptr,
       nullptr,
       "before .",
       WalkEnd::StoppedByVisitor,
       {"before ."},
       "before ."},
      {"an extra identity, physical",
       LinkPolicy::Physical,
       FailurePolicy::Stop,
       -1,
       "d",
       nullptr,
       nullptr,
       WalkEnd::Completed,
       {"before .", "file f", "cycle d", "link ld", "link lf", "link dangling", "link loop",
        "special fifo", "after ."},
       nullptr},
      {"an extra identity, logical",
       LinkPolicy::Logical,
       FailurePolicy::GoOn,
       -1,
       "d",
       nullptr,
       nullptr,
       WalkEnd::Completed,
       {"before .", "file f", "cycle d", "cycle ld", "file lf", "link dangling", loopFailure,
        "special fifo", "after ."},
       nullptr},
      {"the root among the extra identities",
       LinkPolicy::Physical,
       FailurePolicy::Stop,
       -1,
       ".",
       nullptr,
       nullptr,
       WalkEnd::Completed,
       {"cycle ."},
       nullptr},
      {"one level",
       LinkPolicy::Physical,
       FailurePolicy::Stop,
       1,
       nullptr,
       nullptr,
       nullptr,
       WalkEnd::Completed,
       {"before .", "file f", "unentered d", "link ld", "link lf", "link dangling", "link loop",
        "special fifo", "after ."},
       nullptr},
      {"one level, logical",
       LinkPolicy::Logical,
       FailurePolicy::GoOn,
       1,
       nullptr,
       nullptr,
       nullptr,
       WalkEnd::Completed,
       {"before .", "file f", "unentered d", "unentered ld", "file lf", "link dangling",
        loopFailure, "special fifo", "after ."},
       nullptr},
  };
  for (PolicyCase c : cases) {
    SCOPED_TRACE(c.name);
#ifdef QEL_LISTING_GHOSTS
    // The fake listing's "ghost-dir", listed as a directory: at the depth limit it is taken as
    // listed, never examined, so its being gone goes unseen.
    if (c.maxDepth == 1) {
      c.expected.emplace_back("unentered ghost-dir");
    }
#endif
    TreeWalkOptions options;
    options.links = c.links;
    options.failures = c.failures;
    options.maxDepth = c.maxDepth;
    TreeWalker walker(options);
    if (c.extraIdentity != nullptr) {
      ASSERT_TRUE(walker.AddCycleIdentity(IdentityOfPath(tree_ / c.extraIdentity)));
    }
    Recorder recorder;
    recorder.answer = [&](TreeEvent&, const std::string& event) {
      if (c.skipAt != nullptr && event == c.skipAt) {
        return TreeAnswer::Skip;
      }
      if (c.stopAt != nullptr && event == c.stopAt) {
        return TreeAnswer::Stop;
      }
      return TreeAnswer::Continue;
    };
    const Directory dir = OpenTree();
    const WalkResult result = walker.Walk(dir, recorder);
    EXPECT_EQ(static_cast<int>(result.end), static_cast<int>(c.end));
    ExpectNested(recorder.events, c.end != WalkEnd::Completed, c.skipAt);
    if (c.last == nullptr) {
      EXPECT_EQ(Sorted(recorder.events), Sorted(c.expected));
    } else {
      ASSERT_FALSE(recorder.events.empty());
      EXPECT_EQ(recorder.events.back(), c.last);
      const std::set<std::string> allowed(c.expected.begin(), c.expected.end());
      for (const std::string& event : recorder.events) {
        EXPECT_EQ(allowed.count(event), 1U) << event;
      }
    }
    const std::size_t failures = static_cast<std::size_t>(
        std::count_if(recorder.events.begin(), recorder.events.end(),
                      [](const std::string& e) { return e.rfind("failed", 0) == 0; }));
    EXPECT_EQ(result.failures, failures);
    EXPECT_EQ(result.firstError, failures == 0 ? 0 : ELOOP);
  }
}

// What each event hands the visitor: the entry's status by the link policy, the open parent
// and, for directories, the open directory itself.
TEST_F(TreeWalkerTest, EventsGiveStatusParentAndDirectory) {
  for (const LinkPolicy links : {LinkPolicy::Physical, LinkPolicy::Logical}) {
    SCOPED_TRACE(links == LinkPolicy::Physical ? "physical" : "logical");
    TreeWalkOptions options;
    options.links = links;
    options.failures = FailurePolicy::GoOn;
    TreeWalker walker(options);
    std::vector<FileIdentity> open;  // identities of the directories entered
    int checked = 0;
    const Directory dir = OpenTree();
    walker.Walk(dir, [&](TreeEvent& event) -> TreeAnswer {
      const bool isDirectory = event.Kind() == TreeEventKind::DirectoryBefore ||
                               event.Kind() == TreeEventKind::DirectoryAfter;
      if (event.Kind() == TreeEventKind::DirectoryAfter) {
        EXPECT_EQ(IdentityOfOpen(event.Self()), open.back());
        open.pop_back();
      }
      if (event.Depth() > 0) {
        EXPECT_EQ(IdentityOfOpen(event.Parent()), open.back()) << event.Name();
        // The status is that of the entry named in the parent, by the policy.
        struct stat named {};
        const int error = links == LinkPolicy::Physical
                              ? event.Parent().StatusOf(event.Name(), &named)
                              : event.Parent().StatusOfFollowing(event.Name(), &named);
        int statusError = -1;
        const struct stat* status = event.Status(&statusError);
        if (event.Kind() == TreeEventKind::Failed) {
          EXPECT_EQ(status, nullptr);
          EXPECT_EQ(statusError, ELOOP);
          return TreeAnswer::Continue;
        }
        if (status == nullptr) {
          ADD_FAILURE() << "no status for " << event.Name() << ": " << statusError;
          return TreeAnswer::Continue;
        }
        if (event.Kind() == TreeEventKind::Link && links == LinkPolicy::Logical) {
          EXPECT_TRUE(S_ISLNK(status->st_mode));  // a dangling link, described as the link
        } else {
          EXPECT_EQ(error, 0) << event.Name();
          EXPECT_EQ(IdentityOfStatus(*status), IdentityOf(named)) << event.Name();
          EXPECT_EQ(event.Status(), status);  // cached
          ++checked;
        }
        if (event.Kind() == TreeEventKind::File) {
          EXPECT_TRUE(S_ISREG(status->st_mode)) << event.Name();
        }
        if (event.Kind() == TreeEventKind::Link) {
          EXPECT_TRUE(S_ISLNK(status->st_mode)) << event.Name();
        }
        if (event.Kind() == TreeEventKind::Special) {
          EXPECT_TRUE(S_ISFIFO(status->st_mode)) << event.Name();
        }
      } else {
        EXPECT_FALSE(event.Parent().IsOpen());
      }
      if (isDirectory || event.Kind() == TreeEventKind::Cycle) {
        EXPECT_TRUE(event.Self().IsOpen());
        EXPECT_EQ(IdentityOfStatus(*event.Status()), IdentityOfOpen(event.Self()));
        EXPECT_TRUE(S_ISDIR(event.Status()->st_mode));
      } else {
        EXPECT_FALSE(event.Self().IsOpen()) << event.Name();
      }
      if (event.Kind() == TreeEventKind::DirectoryBefore) {
        open.push_back(IdentityOfOpen(event.Self()));
      }
      EXPECT_FALSE(event.MirrorParent().IsOpen());
      return TreeAnswer::Continue;
    });
    EXPECT_TRUE(open.empty());
    EXPECT_GE(checked, 8);
  }
}

TEST_F(TreeWalkerTest, AVisitorThatRaisesEndsTheWalkAndTheExceptionComesBack) {
  const int before = OpenDescriptors();
  TreeWalker walker;
  Recorder recorder;
  recorder.answer = [](TreeEvent&, const std::string& event) -> TreeAnswer {
    if (event == "file d/g") {
      throw std::runtime_error("visitor failed");
    }
    return TreeAnswer::Continue;
  };
  {
    const Directory dir = OpenTree();
    EXPECT_THROW(walker.Walk(dir, recorder), std::runtime_error);
  }
  EXPECT_EQ(recorder.events.back(), "file d/g");
  EXPECT_EQ(OpenDescriptors(), before);  // every level closed
  // The walker walks again afterwards.
  Recorder again;
  const Directory dir = OpenTree();
  EXPECT_EQ(static_cast<int>(walker.Walk(dir, again).end), static_cast<int>(WalkEnd::Completed));
  EXPECT_EQ(Sorted(again.events), Sorted(Physical()));
}

// A root handed over is walked as its own level and closed at the end; one that is not open
// fails as the root.
TEST_F(TreeWalkerTest, AnOwnedRootIsWalkedAndClosed) {
  const int before = OpenDescriptors();
  TreeWalker walker;
  Recorder recorder;
  EXPECT_EQ(static_cast<int>(walker.WalkOwned(OpenTree(), recorder).end),
            static_cast<int>(WalkEnd::Completed));
  EXPECT_EQ(Sorted(recorder.events), Sorted(Physical()));
  EXPECT_EQ(OpenDescriptors(), before);
  Recorder none;
  const WalkResult result = walker.WalkOwned(Directory(), none);
  EXPECT_EQ(none.events, std::vector<std::string>{"failed:open:Bad file descriptor ."});
  EXPECT_EQ(result.firstError, EBADF);
}

TEST_F(TreeWalkerTest, AWalkWithinItsOwnWalkIsRefused) {
  TreeWalker walker;
  const Directory dir = OpenTree();
  WalkResult inner{};
  walker.Walk(dir, [&](TreeEvent& event) {
    if (event.Depth() == 0 && event.Kind() == TreeEventKind::DirectoryBefore) {
      inner = walker.Walk(dir, [](TreeEvent&) { return TreeAnswer::Continue; });
    }
    return TreeAnswer::Continue;
  });
  EXPECT_EQ(static_cast<int>(inner.end), static_cast<int>(WalkEnd::StoppedAtFailure));
  EXPECT_EQ(inner.firstError, EBUSY);
}

// A directory that cannot be read, walked by a user without permission: a Failed event with
// Open, after which the walk goes on or stops as its policy says.
TEST_F(TreeWalkerTest, ADirectoryThatCannotBeOpenedFailsAsAnEntry) {
  fs::create_directory(tree_ / "locked");
  QelTest::WriteFile(tree_ / "locked/secret", "x");
  fs::permissions(tree_ / "locked", fs::perms::none);
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  for (const FailurePolicy failures : {FailurePolicy::GoOn, FailurePolicy::Stop}) {
    const int status = QelTest::RunInChild(
        [&] {
          TreeWalkOptions options;
          options.failures = failures;
          TreeWalker walker(options);
          Recorder recorder;
          Directory dir;
          if (Directory::Open(tree_.string(), &dir) != 0) {
            return 10;
          }
          const WalkResult result = walker.Walk(dir, recorder);
          const std::string failed = "failed:open:Permission denied locked";
          if (std::count(recorder.events.begin(), recorder.events.end(), failed) != 1 ||
              result.failures != 1 || result.firstError != EACCES) {
            return 1;
          }
          if (failures == FailurePolicy::GoOn) {
            std::vector<std::string> expected = Physical();
            expected.push_back(failed);
            return result.end == WalkEnd::Completed && Sorted(recorder.events) == Sorted(expected)
                       ? 0
                       : 2;
          }
          return result.end == WalkEnd::StoppedAtFailure && recorder.events.back() == failed ? 0
                                                                                             : 3;
        },
        QelTest::kNobody);
    EXPECT_EQ(status, 0) << (failures == FailurePolicy::GoOn ? "going on" : "stopping");
  }
  fs::permissions(tree_ / "locked", fs::perms::owner_all);
}

// A directory held open by a user who may no longer search it (opened, then the rights
// dropped), walked by that user: its listing still reads through the descriptor, so an entry
// listed with its type is given as listed without being examined, and what needs examining or
// opening fails as that entry. Walking from the held descriptor itself needs a new open of "."
// there, which fails as the root with the refusal's own error.
TEST_F(TreeWalkerTest, AHeldDirectoryThatCannotBeSearchedGivesWhatItsListingTells) {
  fs::permissions(tree_, fs::perms::owner_all);
  const std::string denied = "Permission denied ";
#ifdef QEL_LISTING_GHOSTS
  // No type is listed: every entry needs a status, which the lost search right refuses.
  std::vector<std::string> expected = {"before .", "failed:open:" + denied + "ghost-dir",
                                       "after ."};
  for (const char* name : {"ghost-entry", "f", "d", "ld", "lf", "dangling", "loop", "fifo"}) {
    expected.push_back("failed:status:" + denied + name);
  }
#else
  const std::vector<std::string> expected = {
      "before .",  "file f",       "failed:open:" + denied + "d",
      "link ld",   "link lf",      "link dangling",
      "link loop", "special fifo", "after ."};
#endif
  Directory held = OpenTree();
  Directory again = OpenTree();
  const int status = QelTest::RunInChild(
      [&] {
        TreeWalkOptions options;
        options.failures = FailurePolicy::GoOn;
        TreeWalker walker(options);
        Recorder fromHeld;
        const WalkResult rootResult = walker.Walk(again, fromHeld);
        if (fromHeld.events != std::vector<std::string>{"failed:open:" + denied + "."} ||
            rootResult.firstError != EACCES) {
          return 1;
        }
        Recorder owned;
        const WalkResult result = walker.WalkOwned(std::move(held), owned);
        if (result.end != WalkEnd::Completed || Sorted(owned.events) != Sorted(expected)) {
          for (const std::string& event : owned.events) {
            (void)std::fprintf(stderr, "  given: %s\n", event.c_str());  // the child's only report
          }
          return 2;
        }
        return result.firstError == EACCES ? 0 : 3;
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0);
  fs::permissions(tree_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

// Directories replaced by a file or a link after the listing read them as directories (the
// visitor does it at the first one, while the rest of the listing waits in memory): each is
// given once, as what its name holds when the walk comes to it, never left out.
TEST_F(TreeWalkerTest, ADirectoryReplacedAfterItWasListedIsGivenAsWhatIsThereNow) {
  const fs::path top = root_ / "replaced";
  constexpr int kCount = 10;
  for (int i = 0; i < kCount; ++i) {
    fs::create_directories(top / ("d" + std::to_string(i)));
  }
  Directory dir;
  ASSERT_EQ(Directory::Open(top.string(), &dir), 0);
  TreeWalker walker;
  std::string first;
  std::vector<std::string> events;
  const WalkResult result = walker.Walk(dir, [&](TreeEvent& event) {
    if (event.Depth() != 1) {
      return TreeAnswer::Continue;
    }
    if (first.empty()) {
      first = event.Name();
      for (int i = 0; i < kCount; ++i) {
        const std::string name = "d" + std::to_string(i);
        if (name != first) {
          fs::remove(top / name);
          if (i % 2 == 0) {
            QelTest::WriteFile(top / name, "now a file");
          } else {
            fs::create_directory_symlink(tree_, top / name);
          }
        }
      }
    }
    const char* kind = event.Kind() == TreeEventKind::DirectoryBefore  ? "before"
                       : event.Kind() == TreeEventKind::DirectoryAfter ? "after"
                       : event.Kind() == TreeEventKind::File           ? "file"
                       : event.Kind() == TreeEventKind::Link           ? "link"
                                                                       : "other";
    events.push_back(std::string(kind) + " " + event.Name());
    return TreeAnswer::Continue;
  });
  EXPECT_EQ(static_cast<int>(result.end), static_cast<int>(WalkEnd::Completed));
  EXPECT_EQ(result.failures, 0U);
  std::vector<std::string> expected = {"before " + first, "after " + first};
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "d" + std::to_string(i);
    if (name != first) {
      expected.push_back((i % 2 == 0 ? "file " : "link ") + name);
    }
  }
  EXPECT_EQ(Sorted(events), Sorted(expected));
}

// The layer's listing on its own: a directory that is not open is refused (EBADF); a listing's
// own descriptor (the posix layer's duplicate) never takes the place of a closed standard
// descriptor; and when the process has no descriptor left, a layer that needs one for its
// listing says so at the start (EMFILE) instead of listing nothing. In a child, which may close
// its standard input and use up its descriptors.
TEST_F(TreeWalkerTest, AListingNeedsAnOpenDirectoryAndKeepsClearOfTheStandardDescriptors) {
  // Names that begin like "." and ".." but are none of them are entries like any other.
  QelTest::WriteFile(tree_ / ".x", "");
  QelTest::WriteFile(tree_ / "...", "");
  const int status = QelTest::RunInChild([&] {
    using Nolvar::Core::Posix::DirectoryListing;
    DirectoryListing listing;
    if (listing.Start(Directory()) != EBADF) {
      return 1;
    }
    ::close(0);
    ::close(2);  // the child reports by its exit status alone
    Directory dir;
    if (Directory::Open(tree_.string(), &dir) != 0) {
      return 10;
    }
    if (listing.Start(dir) != 0) {
      return 2;
    }
    if (::fcntl(0, F_GETFD) != -1 || ::fcntl(2, F_GETFD) != -1) {
      return 3;  // the listing took a standard descriptor
    }
    const char* name = nullptr;
    unsigned char type = DT_UNKNOWN;
    std::set<std::string> names;
    while (listing.Next(&name, &type) == 0 && name != nullptr) {
      names.insert(name);
    }
    if (names.count(".x") != 1 || names.count("...") != 1 || names.count("f") != 1 ||
        names.count(".") != 0 || names.count("..") != 0) {
      return 4;
    }
    listing.Close();
    // Every descriptor up to a low limit taken: a listing that needs one more cannot start.
    const struct rlimit limit = {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return 11;
    }
    while (::dup(dir.Get()) >= 0) {
    }
    const int expected = DirectoryListing::ExtraDescriptors() == 0 ? 0 : EMFILE;
    return listing.Start(dir) == expected ? 0 : 5;
  });
  EXPECT_EQ(status, 0) << "1: a closed directory listed; 3: a standard descriptor taken; 4: wrong "
                          "names; 5: no EMFILE";
}

// --- Deep trees --------------------------------------------------------------------------------

constexpr const char* kLevelName = "level-directory";  // 1,500 of them: far beyond PATH_MAX

// Makes `levels` nested directories below `top`, each holding the files "a" and "z" besides
// the next level, through open directories (their path is too long for any path call).
void MakeChain(const fs::path& top, int levels) {
  fs::create_directory(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < levels; ++level) {
    for (const char* file : {"a", "z"}) {
      const int made = ::openat(fd, file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(made, 0);
      ::close(made);
    }
    ASSERT_EQ(::mkdirat(fd, kLevelName, 0755), 0);
    const int next = ::openat(fd, kLevelName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}

// rm -rf, for trees that the test's own clean-up cannot reach by path.
void RemoveWithRm(const fs::path& path) {
  const std::string command = "rm -rf '" + path.string() + "'";
  // A shell for the one command, in a test that runs no other thread.
  ASSERT_EQ(std::system(command.c_str()), 0);  // NOLINT(cert-env33-c,concurrency-mt-unsafe)
}

// The fewest descriptors the walker needs at once (see TreeWalker.h): the root, the current
// level and its parent, each with its listing (and its mirror), and one being opened.
int MinimumBudget(bool mirrors) {
  return 3 * (1 + DirectoryListing::ExtraDescriptors() + (mirrors ? 1 : 0)) + 1;
}

bool LimitDescriptors(rlim_t limit) {
  const struct rlimit wanted = {limit, limit};
  return ::setrlimit(RLIMIT_NOFILE, &wanted) == 0;
}

// Walks the chain at `top` in a child limited to 256 descriptors; 0 when every level was
// visited in order and no more than `bound` descriptors (plus the test's few) were ever open.
int WalkChainInChild(const fs::path& top, int levels, int bound) {
  return QelTest::RunInChild([&] {
    if (!LimitDescriptors(256)) {
      return 20;
    }
    const int baseline = OpenDescriptors();
    Directory dir;
    if (Directory::Open(top.string(), &dir) != 0) {
      return 21;
    }
    TreeWalkOptions options;
    options.maxDescriptors = bound;
    TreeWalker walker(options);
    int before = 0;
    int after = 0;
    int files = 0;
    int deepest = 0;
    int expectedAfter = levels;  // depth of the next DirectoryAfter
    int most = 0;
    bool ordered = true;
    const WalkResult result = walker.Walk(dir, [&](TreeEvent& event) {
      if (before + after + files > 4 * levels + 2) {
        ordered = false;  // entries given more than once: stop rather than walk on forever
        return TreeAnswer::Stop;
      }
      most = std::max(most, OpenDescriptors() - baseline);
      switch (event.Kind()) {
        case TreeEventKind::DirectoryBefore:
          ordered = ordered && event.Depth() == before;
          ++before;
          deepest = std::max(deepest, event.Depth());
          break;
        case TreeEventKind::DirectoryAfter:
          ordered = ordered && event.Depth() == expectedAfter &&
                    event.Parent().IsOpen() == (event.Depth() > 0);
          --expectedAfter;
          ++after;
          break;
        case TreeEventKind::File: {
          // The entry is one of this level's, and the parent the walk hands over is open.
          struct stat status {};
          ordered = ordered && event.Parent().StatusOf(event.Name(), &status) == 0 &&
                    S_ISREG(status.st_mode);
          ++files;
          break;
        }
        default:
          ordered = false;
      }
      return TreeAnswer::Continue;
    });
    if (result.end != WalkEnd::Completed || result.failures != 0) {
      return 1;
    }
    if (before != levels + 1 || after != levels + 1 || files != 2 * levels || deepest != levels ||
        !ordered) {
      return 2;
    }
    // The dir handed in is one; the walker's own are bounded.
    constexpr int kSlack = 2;
    const int held = std::max(bound, MinimumBudget(false));
    if (most > 1 + held + kSlack || walker.PeakDescriptors() > held) {
      return 3;
    }
    return 0;
  });
}

TEST_F(TreeWalkerTest, ADeepTreeIsWalkedWholeUnderADescriptorLimit) {
  MakeChain(root_ / "deep", 1500);
  EXPECT_EQ(WalkChainInChild(root_ / "deep", 1500, 16), 0) << "the default bound";
  EXPECT_EQ(WalkChainInChild(root_ / "deep", 1500, 4), 0) << "the smallest bound";
  RemoveWithRm(root_ / "deep");
}

// The walker's count of what it holds is the descriptors it has open: at every event of a walk
// deeper than its budget, the process holds no more than the budget beyond the root handed in,
// and it never counted fewer than it held.
TEST_F(TreeWalkerTest, TheDescriptorsCountedAreTheDescriptorsHeld) {
  MakeChain(root_ / "deep", 40);
  for (const int bound : {4, 8, 16}) {
    SCOPED_TRACE(bound);
    Directory dir;
    ASSERT_EQ(Directory::Open((root_ / "deep").string(), &dir), 0);
    const int baseline = OpenDescriptors();
    TreeWalkOptions options;
    options.maxDescriptors = bound;
    TreeWalker walker(options);
    int most = 0;
    const WalkResult result = walker.Walk(dir, [&](TreeEvent&) {
      most = std::max(most, OpenDescriptors() - baseline);
      return TreeAnswer::Continue;
    });
    EXPECT_EQ(static_cast<int>(result.end), static_cast<int>(WalkEnd::Completed));
    EXPECT_EQ(OpenDescriptors(), baseline);
    EXPECT_LE(most, std::max(bound, MinimumBudget(false)));
    EXPECT_GE(walker.PeakDescriptors(), most);  // never fewer counted than held
  }
}

TEST_F(TreeWalkerTest, SevenHundredLevelsAreWalkedWhole) {
  MakeChain(root_ / "deep", 700);
  EXPECT_EQ(WalkChainInChild(root_ / "deep", 700, 16), 0);
  RemoveWithRm(root_ / "deep");
}

// RemoveDir removes any depth under any descriptor limit, as rm -rf does.
TEST_F(TreeWalkerTest, RemoveDirRemovesADeepTreeUnderADescriptorLimit) {
  for (const int levels : {700, 1500}) {
    SCOPED_TRACE(levels);
    MakeChain(root_ / "deep", levels);
    const int status = QelTest::RunInChild([&] {
      if (!LimitDescriptors(256)) {
        return 20;
      }
      return Nolvar::Core::RemoveDir((root_ / "deep").string()) ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "deep")));
    if (fs::exists(fs::symlink_status(root_ / "deep"))) {
      RemoveWithRm(root_ / "deep");
    }
  }
}

// Every kind of volume: a level evicted in the middle of a listing longer than one read keeps
// the rest of it, so each entry comes exactly once whatever the file system's listing order and
// reading positions (tmpfs, ext4, XFS, btrfs hash or order names differently; FUSE volumes list
// through their daemon).
TEST_F(TreeWalkerTest, EvictedListingsGiveEveryEntryOnceOnEveryKindOfVolume) {
  using Kind = QelTest::ScratchMount::Kind;
  const QelTest::ScratchVolume cases[] = {{Kind::kTmpfs, 0},        {Kind::kExt4, 64 << 20},
                                          {Kind::kXfs, 320 << 20},  {Kind::kBtrfs, 120 << 20},
                                          {Kind::kExfat, 64 << 20}, {Kind::kNtfs, 64 << 20}};
  int mounted = 0;
  for (const QelTest::ScratchVolume& c : cases) {
    SCOPED_TRACE(QelTest::ScratchMount::Name(c.kind));
    const auto mount = QelTest::MountOrReportSkip(c, root_);
    if (!mount) {
      continue;
    }
    ++mounted;
    // top/ with 1,500 files (several reads of a listing) and a chain of 6 levels of 40 files,
    // met somewhere in the middle of top's listing.
    // The walk starts above top/, so that top/ is a level that can be evicted (the root stays).
    std::multiset<std::string> expected = {"top"};
    fs::path level = mount->Path() / "outer/top";
    fs::create_directories(level);
    for (int i = 0; i < 1500; ++i) {
      const std::string name = "entry-with-a-longer-name-" + std::to_string(i);
      QelTest::WriteFile(level / name, "");
      expected.insert(name);
    }
    for (int depth = 0; depth < 6; ++depth) {
      level /= "chain";
      fs::create_directory(level);
      expected.insert("chain");
      for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::to_string(i);
        QelTest::WriteFile(level / name, "");
        expected.insert(name);
      }
    }
    Directory top;
    ASSERT_EQ(Directory::Open((mount->Path() / "outer").string(), &top), 0);
    TreeWalkOptions options;
    options.maxDescriptors = 4;
    TreeWalker walker(options);
    std::multiset<std::string> seen;
    int unknown = 0;
    const WalkResult result = walker.Walk(top, [&](TreeEvent& event) {
      if (seen.size() > expected.size()) {
        return TreeAnswer::Stop;  // entries given more than once
      }
      if (event.Depth() > 0 && event.Kind() != TreeEventKind::DirectoryAfter) {
        seen.insert(event.Name());
        unknown += event.ListedType() == DT_UNKNOWN ? 1 : 0;
      }
      return TreeAnswer::Continue;
    });
    EXPECT_EQ(static_cast<int>(result.end), static_cast<int>(WalkEnd::Completed));
    EXPECT_EQ(result.failures, 0U);
    EXPECT_TRUE(seen == expected) << seen.size() << " entries seen of " << expected.size();
    std::printf("%s: %zu entries, %d listed without a type\n", QelTest::ScratchMount::Name(c.kind),
                seen.size(), unknown);
  }
  if (mounted == 0) {
    GTEST_SKIP() << "no scratch volume could be mounted";
  }
}

// A read of a listing that gives less than its buffer holds is no end of the listing: with
// every read cut to 4 KiB (a small piece, as FUSE and network volumes answer), each of 2,000
// entries is given once, with and without evictions.
TEST_F(TreeWalkerTest, ShortReadsOfAListingAreNotItsEnd) {
  const fs::path big = root_ / "outer/big";
  fs::create_directories(big);
  std::multiset<std::string> expected = {"big"};
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "entry-" + std::to_string(i);
    QelTest::WriteFile(big / name, "");
    expected.insert(name);
  }
  for (const int bound : {4, 16}) {
    SCOPED_TRACE(bound);
    Directory outer;
    ASSERT_EQ(Directory::Open((root_ / "outer").string(), &outer), 0);
    TreeWalkOptions options;
    options.maxDescriptors = bound;
    TreeWalker walker(options);
    std::multiset<std::string> seen;
    ListingReadsCut() = 0;
    ListingReadLimit() = 4096;
    const WalkResult result = walker.Walk(outer, [&](TreeEvent& event) {
      if (event.Depth() > 0 && event.Kind() != TreeEventKind::DirectoryAfter) {
        seen.insert(event.Name());
      }
      return seen.size() > expected.size() ? TreeAnswer::Stop : TreeAnswer::Continue;
    });
    ListingReadLimit() = 0;
    EXPECT_EQ(static_cast<int>(result.end), static_cast<int>(WalkEnd::Completed));
    EXPECT_TRUE(seen == expected) << seen.size() << " entries seen of " << expected.size();
#ifndef QEL_LISTING_GHOSTS
    if (QelTest::kLinuxPlatform) {
      EXPECT_GT(ListingReadsCut(), 1) << "the listing's reads were not cut";
    }
#endif
  }
}

// An evicted level that another process replaced at its name by another directory (and whose
// child was moved away, so ".." from it leads elsewhere) is reopened by name and found to be
// another directory: the walk reports the change and gives nothing of the new directory, no
// entry and no DirectoryAfter. The walk starts above top/, so that top/ is evicted too and the
// rest of its listing is what it held then (the new names made in it are not listed).
TEST_F(TreeWalkerTest, AnEvictedLevelReplacedAtItsNameIsReportedAndNotListed) {
  const fs::path top = root_ / "outer/top";
  fs::create_directories(top / "a/b/c/d/e/f");
  for (int i = 0; i < 30; ++i) {
    QelTest::WriteFile(top / "a" / ("f" + std::to_string(i)), "old");
  }
  Directory dir;
  ASSERT_EQ(Directory::Open((root_ / "outer").string(), &dir), 0);
  TreeWalkOptions options;
  options.maxDescriptors = 4;
  options.failures = FailurePolicy::GoOn;
  TreeWalker walker(options);
  FileIdentity replacement{};
  bool replaced = false;
  std::vector<std::string> changed;  // names of the levels reported as another directory
  int ofReplacement = 0;             // events in or of the new directory
  int events = 0;
  const WalkResult result = walker.Walk(dir, [&](TreeEvent& event) {
    if (++events > 200) {
      return TreeAnswer::Stop;  // entries given again and again
    }
    struct stat status {};
    if (replaced && ((event.Parent().IsOpen() && event.Parent().Status(&status) == 0 &&
                      IdentityOf(status) == replacement) ||
                     (event.Self().IsOpen() && event.Self().Status(&status) == 0 &&
                      IdentityOf(status) == replacement))) {
      ++ofReplacement;
    }
    if (event.Kind() == TreeEventKind::Failed && event.Failure() == TreeFailure::IdentityChanged) {
      changed.push_back(event.Name());
    }
    if (!replaced && event.Kind() == TreeEventKind::DirectoryBefore && event.Name() == "f") {
      // Deep below a/, which the budget of 4 has evicted: a/ goes to a.old/, a new a/ with the
      // same names takes its place, and b/ leaves a.old/ for the top.
      fs::rename(top / "a", top / "a.old");
      fs::create_directory(top / "a");
      for (int i = 0; i < 30; ++i) {
        QelTest::WriteFile(top / "a" / ("f" + std::to_string(i)), "new");
      }
      fs::rename(top / "a.old/b", top / "b-moved");
      replacement = IdentityOfPath(top / "a");
      replaced = true;
    }
    return TreeAnswer::Continue;
  });
  ASSERT_TRUE(replaced) << "the walk never came to top/a/b/c/d/e/f";
  EXPECT_LE(events, 200);
  EXPECT_EQ(changed, std::vector<std::string>{"a"});
  EXPECT_EQ(ofReplacement, 0) << "the walk went on in the directory put at a's name";
  EXPECT_GE(result.failures, 1U);
}

// --- A mirror walked in step -------------------------------------------------------------------

// A copy of the tree made through the mirror: every directory's copy handed over at its
// DirectoryBefore, every file made in the mirror parent, every directory's mode set through its
// mirror at its DirectoryAfter. With a budget of 4, levels and mirrors are evicted and reopened
// all the way; levels that get no mirror ("plain" chains) make the walker reopen mirrors by
// name from the nearest held one.
TEST_F(TreeWalkerTest, AMirrorIsHeldAndGivenBackThroughEviction) {
  const fs::path source = root_ / "source";
  fs::create_directories(source);
  {
    fs::path level = source;
    for (int depth = 0; depth < 40; ++depth) {
      QelTest::WriteFile(level / ("file" + std::to_string(depth)), std::to_string(depth));
      QelTest::WriteFile(level / "zz", "last");
      if (depth % 10 == 3) {
        fs::create_directories(level / "plain/plain/plain/plain/plain");
      }
      fs::permissions(level, fs::perms::owner_all | fs::perms::group_read);
      level /= "sub";
      fs::create_directory(level);
    }
  }
  fs::create_directory(root_ / "target");
  Directory target;
  ASSERT_EQ(Directory::Open((root_ / "target").string(), &target), 0);
  Directory sourceDir;
  ASSERT_EQ(Directory::Open(source.string(), &sourceDir), 0);

  for (const int bound : {4, 16}) {
    SCOPED_TRACE(bound);
    fs::remove_all(root_ / "target/copy");
    TreeWalkOptions options;
    options.maxDescriptors = bound;
    TreeWalker walker(options);
    std::vector<FileIdentity> mirrors;  // of the levels entered, held by the visitor's record
    std::vector<int> afterDepths;
    int failures = 0;
    int events = 0;
    const WalkResult result = walker.Walk(sourceDir, [&](TreeEvent& event) {
      if (++events > 1000) {
        ADD_FAILURE() << "entries given more than once";
        return TreeAnswer::Stop;
      }
      switch (event.Kind()) {
        case TreeEventKind::DirectoryBefore: {
          if (event.Name() == "plain") {
            mirrors.push_back({});
            return TreeAnswer::Continue;  // no mirror for this level
          }
          const Directory& parent = event.Depth() == 0 ? target : event.MirrorParent();
          const std::string name = event.Depth() == 0 ? std::string("copy") : event.Name();
          EXPECT_TRUE(parent.IsOpen()) << event.Depth();
          Directory made;
          EXPECT_EQ(parent.OpenOrMakeChild(name, 0700, &made), 0);
          mirrors.push_back(IdentityOfOpen(made));
          EXPECT_EQ(event.HoldMirror(std::move(made), name), 0);
          EXPECT_EQ(IdentityOfOpen(event.Mirror()), mirrors.back());
          return TreeAnswer::Continue;
        }
        case TreeEventKind::File: {
          EXPECT_TRUE(event.MirrorParent().IsOpen()) << event.Name();
          int fd = -1;
          EXPECT_EQ(
              event.MirrorParent().OpenFile(event.Name(), O_WRONLY | O_CREAT | O_EXCL, 0600, &fd),
              0);
          ::close(fd);
          return TreeAnswer::Continue;
        }
        case TreeEventKind::DirectoryAfter: {
          afterDepths.push_back(event.Depth());
          const FileIdentity expected = mirrors.back();
          mirrors.pop_back();
          if (event.Name() == "plain") {
            EXPECT_FALSE(event.Mirror().IsOpen());
            return TreeAnswer::Continue;
          }
          EXPECT_TRUE(event.Mirror().IsOpen()) << event.Depth();
          EXPECT_EQ(IdentityOfOpen(event.Mirror()), expected) << event.Depth();
          EXPECT_EQ(::fchmod(event.Mirror().Get(), event.Status()->st_mode & 07777), 0);
          return TreeAnswer::Continue;
        }
        default:
          ++failures;
          return TreeAnswer::Continue;
      }
    });
    EXPECT_EQ(static_cast<int>(result.end), static_cast<int>(WalkEnd::Completed));
    EXPECT_EQ(failures, 0);
    EXPECT_LE(walker.PeakDescriptors(), std::max(bound, MinimumBudget(true)));
    // The copy has every directory and file, with the modes of the source.
    fs::path from = source;
    fs::path to = root_ / "target/copy";
    for (int depth = 0; depth < 40; ++depth) {
      SCOPED_TRACE(depth);
      EXPECT_TRUE(fs::exists(to / ("file" + std::to_string(depth))));
      EXPECT_TRUE(fs::exists(to / "zz"));
      EXPECT_EQ(fs::status(to).permissions(), fs::status(from).permissions());
      EXPECT_FALSE(fs::exists(to / "plain"));
      from /= "sub";
      to /= "sub";
    }
    EXPECT_TRUE(fs::is_directory(to));
    // Deepest first on each path: a directory's DirectoryAfter after all of its content's.
    ASSERT_FALSE(afterDepths.empty());
    EXPECT_EQ(afterDepths.back(), 0);
  }
}

// A mirror handed over without a name can come back only by ".." from its child level's mirror.
// Evicted on the way down a deep chain, it cannot be reopened on the way up when that child has
// no mirror (nothing open to reopen it from: EBADF), or when the child's mirror lies elsewhere
// (its ".." is another directory: ESTALE). Either way it is one Failed event for that level, whose
// DirectoryAfter then gives a mirror that is not open, and the walk goes on.
TEST_F(TreeWalkerTest, AMirrorThatCannotComeBackFailsOnceForItsLevel) {
  const fs::path source = root_ / "source";
  fs::path level = source / "m";
  for (int depth = 0; depth < 20; ++depth) {
    level /= "c";
    fs::create_directories(level);
    QelTest::WriteFile(level / "f", "x");
  }
  struct Case {
    const char* name;
    bool childMirrorElsewhere;  // else: no mirror below m
    TreeFailure failure;
    int error;
  };
  const Case cases[] = {
      {"no mirror below", false, TreeFailure::MirrorReopenFailed, EBADF},
      {"the child's mirror elsewhere", true, TreeFailure::MirrorIdentityChanged, ESTALE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path targetPath = root_ / "target";
    fs::remove_all(targetPath);
    fs::create_directory(targetPath);
    Directory target;
    ASSERT_EQ(Directory::Open(targetPath.string(), &target), 0);
    Directory sourceDir;
    ASSERT_EQ(Directory::Open(source.string(), &sourceDir), 0);
    TreeWalkOptions options;
    options.maxDescriptors = 4;
    options.failures = FailurePolicy::GoOn;
    TreeWalker walker(options);
    std::vector<std::string> failed;
    bool afterWithMirror = true;
    bool levelDirectories = false;
    const WalkResult result = walker.Walk(sourceDir, [&](TreeEvent& event) {
      if (event.Kind() == TreeEventKind::Failed) {
        failed.push_back(event.Name() + " " + std::to_string(event.Depth()) + " " +
                         FailureName(event.Failure()) + " " + std::to_string(event.Error()));
        // m's own failure: m held again, beside the root level's directory and mirror.
        levelDirectories =
            event.Self().IsOpen() && event.Parent().IsOpen() && event.MirrorParent().IsOpen() &&
            IdentityOfOpen(event.Self()) == IdentityOfPath(source / "m") &&
            IdentityOfOpen(event.Parent()) == IdentityOfPath(source) &&
            IdentityOfOpen(event.MirrorParent()) == IdentityOfPath(targetPath / "copy");
        return TreeAnswer::Continue;
      }
      if (event.Kind() == TreeEventKind::DirectoryAfter && event.Depth() == 1) {
        afterWithMirror = event.Mirror().IsOpen();
      }
      if (event.Kind() != TreeEventKind::DirectoryBefore ||
          (event.Depth() >= 2 && !c.childMirrorElsewhere)) {
        return TreeAnswer::Continue;
      }
      const Directory& parent =
          event.Depth() == 0 || event.Depth() == 2 ? target : event.MirrorParent();
      const std::string name = event.Depth() == 0 ? std::string("copy") : event.Name();
      Directory made;
      EXPECT_EQ(parent.OpenOrMakeChild(name, 0700, &made), 0) << event.Depth();
      // m's mirror goes without its name: only its child's mirror can lead back to it.
      EXPECT_EQ(event.HoldMirror(std::move(made), event.Depth() == 1 ? std::string() : name), 0);
      return TreeAnswer::Continue;
    });
    EXPECT_EQ(static_cast<int>(result.end), static_cast<int>(WalkEnd::Completed));
    const std::string expected =
        std::string("m 1 ") + FailureName(c.failure) + " " + std::to_string(c.error);
    EXPECT_EQ(failed, std::vector<std::string>{expected});
    EXPECT_TRUE(levelDirectories);
    EXPECT_FALSE(afterWithMirror);
  }
}

// --- A state of the visitor's own on each level ------------------------------------------------

// What the level states of a walk did, in the order of the walk's events.
struct StateLog {
  std::vector<std::string> lines;
  int alive = 0;
};

// A visitor's state of one level: where it is, and what the visitor counted there.
struct LevelRecord {
  LevelRecord(StateLog* into, std::string where, int at, FileIdentity mirror)
      : log(into), path(std::move(where)), depth(at), mirrorId(mirror) {
    ++log->alive;
  }
  ~LevelRecord() {
    log->lines.push_back("release " + path);
    --log->alive;
  }
  LevelRecord(const LevelRecord&) = delete;
  LevelRecord& operator=(const LevelRecord&) = delete;

  StateLog* log;
  std::string path;
  int depth;
  FileIdentity mirrorId;
  int entries = 0;
};

// Each directory of `top` whose path below `top` ("" for `top`) has no part `except`, with the
// number of its entries that are no directory.
std::map<std::string, int> FilesPerDirectory(const fs::path& top, const std::string& except) {
  std::map<std::string, int> counts;
  counts[""] = 0;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const fs::path relative = fs::relative(entry.path(), top);
    if (std::find(relative.begin(), relative.end(), except) != relative.end()) {
      continue;
    }
    if (entry.is_directory()) {
      counts.emplace(relative.string(), 0);
    } else {
      ++counts[relative.parent_path().string()];
    }
  }
  return counts;
}

// A chain top/c/c/... of `levels` directories below `top`, each directory holding one file f.
void MakeNamedChain(const fs::path& top, int levels) {
  fs::path level = top;
  for (int depth = 0; depth <= levels; ++depth) {
    fs::create_directories(level);
    QelTest::WriteFile(level / "f", "x");
    level /= "c";
  }
}

// Every level gets one state at its DirectoryBefore, which the events of its entries find as
// their parent's (with the mirror of the same level beside it), every level above as StateAt,
// and which goes right after the level's DirectoryAfter (or its Skip), once, whatever the budget
// evicted and reopened meanwhile: the counts kept in it add up to the level's entries.
TEST_F(TreeWalkerTest, EachLevelOwnsOneStateFromItsEntryToItsEnd) {
  const fs::path source = root_ / "source";
  {
    fs::path level = source;
    for (int depth = 0; depth < 30; ++depth) {
      fs::create_directories(level);
      for (int i = 0; i < 3; ++i) {
        QelTest::WriteFile(level / ("f" + std::to_string(i)), "x");
      }
      if (depth % 7 == 2) {
        fs::create_directories(level / "side/inner");
        QelTest::WriteFile(level / "side/g", "y");
        fs::create_directory(level / "skipped");
        QelTest::WriteFile(level / "skipped/h", "z");
      }
      level /= "sub";
    }
  }
  const std::map<std::string, int> files = FilesPerDirectory(source, "skipped");
  const std::size_t skipped = 4;  // at depths 2, 9, 16, 23
  const fs::path targetPath = root_ / "target";
  for (const int bound : {4, 16, 64}) {
    SCOPED_TRACE(bound);
    fs::remove_all(targetPath);
    fs::create_directory(targetPath);
    Directory target;
    ASSERT_EQ(Directory::Open(targetPath.string(), &target), 0);
    Directory sourceDir;
    ASSERT_EQ(Directory::Open(source.string(), &sourceDir), 0);
    TreeWalkOptions options;
    options.maxDescriptors = bound;
    TreeWalker walker(options);
    StateLog log;
    std::map<std::string, int> counted;  // by each level's state at its DirectoryAfter
    int events = 0;
    const WalkResult result = walker.Walk(sourceDir, [&](TreeEvent& event) {
      if (++events > 1000) {
        return TreeAnswer::Stop;  // entries given more than once
      }
      const std::string path = event.PathForMessages();
      const int depth = event.Depth();
      // Every level above the event's entry has its state, in order.
      const int levels = event.Kind() == TreeEventKind::DirectoryBefore ||
                                 event.Kind() == TreeEventKind::DirectoryAfter
                             ? depth
                             : depth - 1;
      const bool madeHere = event.Kind() == TreeEventKind::DirectoryBefore;
      for (int d = 0; d <= levels - (madeHere ? 1 : 0); ++d) {
        const LevelRecord* above = event.StateAt<LevelRecord>(d);
        if (above == nullptr) {
          ADD_FAILURE() << path << ": no state at depth " << d;
          continue;
        }
        EXPECT_EQ(above->depth, d) << path;
        EXPECT_EQ(path.compare(0, above->path.size(), above->path), 0) << path << " " << d;
      }
      EXPECT_EQ(event.StateAt<LevelRecord>(levels + 1), nullptr) << path;
      EXPECT_EQ(event.StateAt<LevelRecord>(-1), nullptr) << path;
      switch (event.Kind()) {
        case TreeEventKind::DirectoryBefore: {
          EXPECT_EQ(event.State<LevelRecord>(), nullptr) << path;
          if (event.Name() == "skipped") {
            EXPECT_NE(event.MakeState<LevelRecord>(&log, path, depth, FileIdentity{}), nullptr);
            log.lines.push_back("skip " + path);
            return TreeAnswer::Skip;
          }
          const Directory& parent = depth == 0 ? target : event.MirrorParent();
          const std::string name = depth == 0 ? std::string("copy") : event.Name();
          Directory made;
          EXPECT_EQ(parent.OpenOrMakeChild(name, 0700, &made), 0) << path;
          const FileIdentity mirror = IdentityOfOpen(made);
          EXPECT_EQ(event.HoldMirror(std::move(made), name), 0);
          LevelRecord* state = event.MakeState<LevelRecord>(&log, path, depth, mirror);
          EXPECT_NE(state, nullptr);
          EXPECT_EQ(event.State<LevelRecord>(), state);
          EXPECT_EQ(event.StateAt<int>(depth), nullptr) << "a state of another type";
          log.lines.push_back("make " + path);
          return TreeAnswer::Continue;
        }
        case TreeEventKind::DirectoryAfter: {
          const LevelRecord* state = event.State<LevelRecord>();
          if (state == nullptr) {
            ADD_FAILURE() << path << ": no state at its DirectoryAfter";
            return TreeAnswer::Continue;
          }
          EXPECT_EQ(state->path, path);
          EXPECT_EQ(IdentityOfOpen(event.Mirror()), state->mirrorId) << path;
          // Only a DirectoryBefore makes a state: the one the level has stays.
          EXPECT_EQ(event.MakeState<LevelRecord>(&log, path, depth, FileIdentity{}), nullptr);
          EXPECT_EQ(event.State<LevelRecord>(), state);
          counted[path] = state->entries;
          log.lines.push_back("after " + path);
          return TreeAnswer::Continue;
        }
        default: {
          LevelRecord* parent = event.ParentState<LevelRecord>();
          if (parent == nullptr) {
            ADD_FAILURE() << path << ": no parent state";
            return TreeAnswer::Continue;
          }
          EXPECT_EQ(event.State<LevelRecord>(), nullptr) << path;
          EXPECT_EQ(event.MakeState<LevelRecord>(&log, path, depth, FileIdentity{}), nullptr);
          // The mirror and the state of one level come back together.
          EXPECT_EQ(IdentityOfOpen(event.MirrorParent()), parent->mirrorId) << path;
          ++parent->entries;
          return TreeAnswer::Continue;
        }
      }
    });
    EXPECT_EQ(static_cast<int>(result.end), static_cast<int>(WalkEnd::Completed));
    EXPECT_EQ(log.alive, 0);
    EXPECT_LE(walker.PeakDescriptors(), std::max(bound, MinimumBudget(true)));
    // Each directory's state counted the entries that are no directory (a directory's
    // DirectoryBefore is its own level's event); the skipped ones have none walked.
    EXPECT_EQ(counted, files);
    // One make and one release per level, the release right after its DirectoryAfter or Skip.
    std::map<std::string, int> made;
    std::map<std::string, int> released;
    for (std::size_t i = 0; i < log.lines.size(); ++i) {
      const std::string& line = log.lines[i];
      const std::size_t space = line.find(' ');
      const std::string what = line.substr(0, space);
      const std::string path = line.substr(space + 1);
      if (what == "make") {
        ++made[path];
      } else if (what == "release") {
        ++released[path];
      } else if (what == "after" || what == "skip") {
        ASSERT_LT(i + 1, log.lines.size()) << line;
        EXPECT_EQ(log.lines[i + 1], "release " + path) << line;
      }
    }
    for (const auto& [path, count] : made) {
      EXPECT_EQ(count, 1) << path;
      EXPECT_EQ(released[path], 1) << path;
    }
    EXPECT_EQ(made.size(), files.size());
    EXPECT_EQ(released.size(), files.size() + skipped) << "and the skipped ones";
  }
}

// A walk that ends early (a stop, a failure under the Stop policy, a visitor's exception)
// releases the states of the levels still open, deepest first, before Walk returns.
TEST_F(TreeWalkerTest, AWalkThatEndsEarlyReleasesItsStatesDeepestFirst) {
  enum class End { kStop, kRaise, kFailure };
  const struct {
    const char* name;
    End end;
    int deepest;  // the deepest level open when the walk ends
  } cases[] = {{"stop", End::kStop, 9}, {"raise", End::kRaise, 9}, {"failure", End::kFailure, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* made : {"chain", "moved-child", "moved-level"}) {
      fs::remove_all(root_ / made);
    }
    MakeNamedChain(root_ / "chain", 11);
    Directory dir;
    ASSERT_EQ(Directory::Open((root_ / "chain").string(), &dir), 0);
    TreeWalkOptions options;
    options.maxDescriptors = 4;
    TreeWalker walker(options);
    StateLog log;
    const auto visit = [&](TreeEvent& event) {
      if (event.Kind() == TreeEventKind::DirectoryBefore) {
        event.MakeState<LevelRecord>(&log, event.PathForMessages(), event.Depth(), FileIdentity{});
      }
      if (event.Kind() == TreeEventKind::Failed) {
        log.lines.emplace_back("end");  // the failure ends the walk
      }
      if (event.Kind() != TreeEventKind::File || event.Depth() != 10) {
        return TreeAnswer::Continue;
      }
      if (c.end == End::kFailure) {
        // c/c (evicted) replaced, and its child moved out of it: coming back up, c/c cannot be
        // held again, which fails with the levels down to its child open.
        const fs::path two = root_ / "chain/c/c";
        fs::rename(two / "c", root_ / "moved-child");
        fs::rename(two, root_ / "moved-level");
        fs::create_directory(two);
        return TreeAnswer::Continue;
      }
      log.lines.emplace_back("end");
      if (c.end == End::kRaise) {
        throw std::runtime_error("visitor");
      }
      return TreeAnswer::Stop;
    };
    if (c.end == End::kRaise) {
      EXPECT_THROW(walker.Walk(dir, visit), std::runtime_error);
    } else {
      const WalkResult result = walker.Walk(dir, visit);
      EXPECT_EQ(static_cast<int>(result.end),
                static_cast<int>(c.end == End::kStop ? WalkEnd::StoppedByVisitor
                                                     : WalkEnd::StoppedAtFailure));
    }
    EXPECT_EQ(log.alive, 0);
    // After the end: the levels open then, from the deepest to the root.
    const auto end = std::find(log.lines.begin(), log.lines.end(), "end");
    ASSERT_NE(end, log.lines.end());
    const std::vector<std::string> tail(end + 1, log.lines.end());
    std::vector<std::string> expected;
    for (int depth = c.deepest; depth >= 0; --depth) {
      std::string path;
      for (int i = 0; i < depth; ++i) {
        path += i == 0 ? "c" : "/c";
      }
      expected.push_back("release " + path);
    }
    EXPECT_EQ(tail, expected);
  }
}

// A level that cannot be held again (replaced while evicted) gives its Failed event with its
// state, no DirectoryAfter, and its state goes; the levels above go on with theirs.
TEST_F(TreeWalkerTest, TheStateOfALevelLostWhileEvictedGoesAfterItsFailure) {
  MakeNamedChain(root_ / "chain", 9);
  Directory dir;
  ASSERT_EQ(Directory::Open((root_ / "chain").string(), &dir), 0);
  TreeWalkOptions options;
  options.maxDescriptors = 4;
  options.failures = FailurePolicy::GoOn;
  TreeWalker walker(options);
  StateLog log;
  bool replaced = false;
  const WalkResult result = walker.Walk(dir, [&](TreeEvent& event) {
    const std::string path = event.PathForMessages();
    switch (event.Kind()) {
      case TreeEventKind::DirectoryBefore:
        event.MakeState<LevelRecord>(&log, path, event.Depth(), FileIdentity{});
        break;
      case TreeEventKind::DirectoryAfter:
        log.lines.push_back("after " + path);
        EXPECT_NE(event.State<LevelRecord>(), nullptr) << path;
        break;
      case TreeEventKind::Failed: {
        const LevelRecord* state = event.State<LevelRecord>();
        log.lines.push_back(std::string("failed ") + FailureName(event.Failure()) + " " + path +
                            (state != nullptr && state->path == path ? " with its state" : ""));
        break;
      }
      default:
        if (event.Depth() == 9 && !replaced) {
          // c/c (level 2, evicted) replaced by another directory, and its child c/c/c moved
          // out of it, so that neither ".." nor the name leads back to it.
          replaced = true;
          const fs::path two = root_ / "chain/c/c";
          fs::rename(two / "c", root_ / "moved-child");
          fs::rename(two, root_ / "moved-level");
          fs::create_directory(two);
        }
    }
    return TreeAnswer::Continue;
  });
  EXPECT_TRUE(replaced);
  EXPECT_EQ(static_cast<int>(result.end), static_cast<int>(WalkEnd::Completed));
  EXPECT_EQ(log.alive, 0);
  const auto failed =
      std::find(log.lines.begin(), log.lines.end(), "failed identity c/c with its state");
  ASSERT_NE(failed, log.lines.end()) << ::testing::PrintToString(log.lines);
  // Its child finishes (its DirectoryAfter, with no parent to act in), then both go; c/c gets
  // no DirectoryAfter, c and the root theirs.
  const std::vector<std::string> after(failed + 1, log.lines.end());
  const std::vector<std::string> expected = {
      "after c/c/c", "release c/c/c", "release c/c", "after c", "release c", "after ", "release "};
  EXPECT_EQ(after, expected);
}

// --- Roots given as an entry of a directory ----------------------------------------------------

// WalkEntry: a root that is no directory is one event of its kind at depth 0, named, in the
// directory given, its status known; a directory is walked as Walk would, its events carrying
// the name; a root that is not there or cannot be examined is a Failed event with Status.
TEST_F(TreeWalkerTest, ARootGivenAsAnEntryIsAnEventOfItsKind) {
  struct Case {
    const char* name;
    LinkPolicy links;
    int maxDepth;
    std::vector<std::string> expected;  // in the walk's order within a directory: sorted
    mode_t type;                        // of the root's status, 0 when it has none
  };
  // The recorder's line of a root whose status failed with `error`.
  const auto statusFailed = [](int error) {
    return std::string("failed:status:") + std::strerror(error) +  // NOLINT(concurrency-mt-unsafe)
           " .";
  };
  const std::string loopError = statusFailed(ELOOP);
  const std::string goneError = statusFailed(ENOENT);
  const std::string invalid = statusFailed(EINVAL);
  const Case cases[] = {
      {"f", LinkPolicy::Physical, -1, {"file ."}, S_IFREG},
      {"f", LinkPolicy::Logical, -1, {"file ."}, S_IFREG},
      {"lf", LinkPolicy::Physical, -1, {"link ."}, S_IFLNK},
      {"lf", LinkPolicy::Logical, -1, {"file ."}, S_IFREG},
      {"dangling", LinkPolicy::Physical, -1, {"link ."}, S_IFLNK},
      {"dangling", LinkPolicy::Logical, -1, {"link ."}, S_IFLNK},
      {"loop", LinkPolicy::Physical, -1, {"link ."}, S_IFLNK},
      {"loop", LinkPolicy::Logical, -1, {loopError}, 0},
      {"fifo", LinkPolicy::Physical, -1, {"special ."}, S_IFIFO},
      {"missing", LinkPolicy::Physical, -1, {goneError}, 0},
      {"missing", LinkPolicy::Logical, -1, {goneError}, 0},
      {"d", LinkPolicy::Physical, -1, {"after .", "before .", "file g", "link up"}, S_IFDIR},
      {"ld", LinkPolicy::Physical, -1, {"link ."}, S_IFLNK},
      {"ld", LinkPolicy::Logical, 1, {"after .", "before .", "file g", "unentered up"}, S_IFDIR},
      {".", LinkPolicy::Physical, -1, {invalid}, 0},
      {"d/g", LinkPolicy::Physical, -1, {invalid}, 0},
  };
  const Directory parent = OpenTree();
  for (Case c : cases) {
    SCOPED_TRACE(std::string(c.name) +
                 (c.links == LinkPolicy::Physical ? " physical" : " logical"));
    TreeWalkOptions options;
    options.links = c.links;
    options.maxDepth = c.maxDepth;
    options.failures = FailurePolicy::GoOn;
    TreeWalker walker(options);
    Recorder recorder;
    recorder.answer = [&](TreeEvent& event, const std::string&) {
      if (event.Depth() != 0) {
        return TreeAnswer::Continue;
      }
      EXPECT_EQ(event.Name(), c.name);
      EXPECT_EQ(event.Parent().Get(), parent.Get());
      int error = 0;
      const struct stat* status = event.Status(&error);
      EXPECT_EQ(status == nullptr ? 0 : status->st_mode & S_IFMT, c.type) << error;
      if (event.Kind() == TreeEventKind::Failed) {
        EXPECT_EQ(error, event.Error());
      }
      const bool directory = event.Kind() == TreeEventKind::DirectoryBefore ||
                             event.Kind() == TreeEventKind::DirectoryAfter;
      EXPECT_EQ(event.Self().IsOpen(), directory);
      if (directory) {
        EXPECT_EQ(IdentityOfOpen(event.Self()), IdentityOfStatus(*status));
        EXPECT_EQ(event.ListedType(), DT_DIR);
      } else if (c.type == S_IFREG || c.type == S_IFLNK || c.type == S_IFIFO) {
        EXPECT_EQ(event.ListedType(), c.type == S_IFREG   ? DT_REG
                                      : c.type == S_IFLNK ? DT_LNK
                                                          : DT_FIFO);
      }
      return TreeAnswer::Continue;
    };
#ifdef QEL_LISTING_GHOSTS
    // The fake listing's "ghost-dir" at the depth limit: taken as listed (see above).
    if (c.maxDepth == 1) {
      c.expected.insert(c.expected.end() - 1, "unentered ghost-dir");
    }
#endif
    const WalkResult result = walker.WalkEntry(parent, c.name, recorder);
    EXPECT_EQ(Sorted(recorder.events), c.expected);
    const bool failed = c.type == 0;
    EXPECT_EQ(result.failures, failed ? 1U : 0U);
    EXPECT_EQ(static_cast<int>(result.end), static_cast<int>(WalkEnd::Completed));
  }
  // No directory to look in.
  TreeWalker walker;
  Recorder recorder;
  const Directory none;
  const WalkResult result = walker.WalkEntry(none, "f", recorder);
  EXPECT_EQ(recorder.events, std::vector<std::string>{statusFailed(EBADF)});
  EXPECT_EQ(static_cast<int>(result.end), static_cast<int>(WalkEnd::StoppedAtFailure));
}

// The status of a root that is no directory is the one the walker examined, not one asked again
// when the visitor wants it (by then the entry may be gone).
TEST_F(TreeWalkerTest, ARootEntrysStatusIsTheOneExamined) {
  const Directory parent = OpenTree();
  const fs::path doomed = tree_ / "doomed";
  const struct {
    mode_t type;
    std::function<void()> make;
  } cases[] = {
      {S_IFREG, [&] { QelTest::WriteFile(doomed, "x"); }},
      {S_IFLNK, [&] { fs::create_symlink("f", doomed); }},
      {S_IFIFO, [&] { ASSERT_EQ(::mkfifo(doomed.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    c.make();
    TreeWalker walker;
    mode_t type = 0;
    walker.WalkEntry(parent, "doomed", [&](TreeEvent& event) {
      EXPECT_EQ(parent.RemoveFile("doomed"), 0);
      const struct stat* status = event.Status();
      type = status == nullptr ? 0 : status->st_mode & S_IFMT;
      return TreeAnswer::Continue;
    });
    EXPECT_EQ(type, c.type);
  }
}

// A root given as an entry that its user may examine but not open: a Failed event with Open at
// depth 0, with its status (a directory) known, and nothing below it.
TEST_F(TreeWalkerTest, ARootEntryThatCannotBeOpenedFailsWithItsStatus) {
  fs::create_directory(tree_ / "locked");
  QelTest::WriteFile(tree_ / "locked/secret", "x");
  fs::permissions(tree_ / "locked", fs::perms::none);
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const int status = QelTest::RunInChild(
      [&] {
        Directory parent;
        if (Directory::Open(tree_.string(), &parent) != 0) {
          return 10;
        }
        TreeWalker walker;
        std::vector<std::string> seen;
        bool knownAsDirectory = false;
        const WalkResult result = walker.WalkEntry(parent, "locked", [&](TreeEvent& event) {
          seen.push_back(std::string(FailureName(event.Failure())) + " " + event.Name() + " " +
                         std::to_string(event.Depth()));
          const struct stat* known = event.Status();
          knownAsDirectory = known != nullptr && S_ISDIR(known->st_mode) &&
                             event.ListedType() == DT_DIR && !event.Self().IsOpen();
          return TreeAnswer::Continue;
        });
        if (seen != std::vector<std::string>{"open locked 0"}) {
          return 1;
        }
        if (!knownAsDirectory) {
          return 2;
        }
        return result.end == WalkEnd::StoppedAtFailure && result.firstError == EACCES ? 0 : 3;
      },
      QelTest::kNobody);
  fs::permissions(tree_ / "locked", fs::perms::owner_all);
  EXPECT_EQ(status, 0);
}

// --- Racing --------------------------------------------------------------------------------

// tree/x/s: 60 files f0..f59, and a chain deep/deep/... (8 levels) of a few files each, so that
// a walk with a small budget evicts s while below it. outside/ has the same names (a walk in the
// wrong directory would find them), and tree/x/l is a link to it.
struct TreeWalkerRaceTest : QelTest::TempDirTest {
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* top : {"tree/x/s", "outside"}) {
      fs::path level = root_ / top;
      fs::create_directories(level);
      for (int i = 0; i < 60; ++i) {
        QelTest::WriteFile(level / ("f" + std::to_string(i)), top);
      }
      for (int depth = 0; depth < 8; ++depth) {
        level /= "deep";
        fs::create_directory(level);
        for (int i = 0; i < 4; ++i) {
          QelTest::WriteFile(level / ("g" + std::to_string(i)), top);
        }
      }
    }
    fs::create_directory(root_ / "outside/c");
    QelTest::WriteFile(root_ / "outside/c/moved-in", "outside");
    fs::create_directory_symlink(root_ / "outside", root_ / "tree/x/l");
  }

  // Identities of everything in outside/ but the subtree `except` (which may move into the tree).
  std::set<std::pair<std::uint64_t, std::uint64_t>> OutsideIdentities(const char* except) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> ids;
    const FileIdentity top = IdentityOfPath(root_ / "outside");
    ids.insert({top.device, top.inode});
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "outside")) {
      const std::string relative = fs::relative(entry.path(), root_ / "outside").string();
      if (except != nullptr && relative.rfind(except, 0) == 0) {
        continue;
      }
      const FileIdentity id = IdentityOfPath(entry.path());
      ids.insert({id.device, id.inode});
    }
    return ids;
  }

  // Walks tree/ with a budget of 4 while `swapper` runs; the number of events whose entry,
  // parent or directory is one of `outside`.
  int WalkCountingOutside(const std::set<std::pair<std::uint64_t, std::uint64_t>>& outside,
                          int* failures) {
    TreeWalkOptions options;
    options.maxDescriptors = 4;
    options.failures = FailurePolicy::GoOn;
    TreeWalker walker(options);
    Directory tree;
    EXPECT_EQ(Directory::Open((root_ / "tree").string(), &tree), 0);
    int found = 0;
    auto isOutside = [&](const FileIdentity& id) {
      return outside.count({id.device, id.inode}) != 0;
    };
    const WalkResult result = walker.Walk(tree, [&](TreeEvent& event) {
      struct stat status {};
      if (event.Parent().IsOpen() && event.Parent().Status(&status) == 0 &&
          isOutside(IdentityOf(status))) {
        ++found;
      }
      if (event.Self().IsOpen() && event.Self().Status(&status) == 0 &&
          isOutside(IdentityOf(status))) {
        ++found;
      }
      if (const struct stat* entry = event.Status();
          entry != nullptr && isOutside(IdentityOf(*entry))) {
        ++found;
      }
      return TreeAnswer::Continue;
    });
    *failures += static_cast<int>(result.failures);
    return found;
  }
};

// The directory s exchanged with a link to outside/: the walk meets the link, or s, never
// outside/ (a level reopened by a path through the link would list outside/).
TEST_F(TreeWalkerRaceTest, AWalkNeverEntersALinkSwappedForADirectory) {
  const auto outside = OutsideIdentities(nullptr);
  int found = 0;
  int failures = 0;
  long swaps = 0;
  for (int round = 0; round < 30; ++round) {
    QelTest::LinkSwapper swapper(root_ / "tree/x/s", root_ / "tree/x/l");
    found += WalkCountingOutside(outside, &failures);
    swaps += swapper.Stop();
  }
  EXPECT_EQ(found, 0);
  EXPECT_GT(swaps, 0);
  std::printf("swaps %ld, failed entries %d\n", swaps, failures);
}

// The child s/deep exchanged with outside/c: coming back up from it by "..", the walk may land
// in outside/; the identity check must send it back to s by name.
TEST_F(TreeWalkerRaceTest, AWalkComingBackUpChecksTheParent) {
  const auto outside = OutsideIdentities("c");
  int found = 0;
  int failures = 0;
  long swaps = 0;
  for (int round = 0; round < 30; ++round) {
    QelTest::LinkSwapper swapper(root_ / "tree/x/s/deep", root_ / "outside/c");
    found += WalkCountingOutside(outside, &failures);
    swaps += swapper.Stop();
  }
  EXPECT_EQ(found, 0);
  EXPECT_GT(swaps, 0);
  std::printf("swaps %ld, failed entries %d\n", swaps, failures);
}

// Everything below `directory` but the entries under `except` (a subtree that may move into the
// tree and out, and may then be removed as part of it).
std::map<std::string, std::string> SnapshotExcept(const fs::path& directory, const char* except) {
  auto entries = QelTest::Snapshot(directory);
  if (except != nullptr) {
    for (auto it = entries.begin(); it != entries.end();) {
      it = it->first.rfind(except, 0) == 0 ? entries.erase(it) : std::next(it);
    }
  }
  return entries;
}

// RemoveDir of the tree while another process swaps: s with the link to outside/ (a walk that
// followed the link would remove there), or s/deep with outside/c (coming back up from s/deep by
// "..", a walk without the identity check would remove the rest of s's names in outside/).
// outside/ keeps every entry as it was, but for outside/c, which was part of the tree for a
// while.
TEST_F(TreeWalkerRaceTest, RemoveDirNeverRemovesOutsideTheTree) {
  struct Swap {
    const char* first;  // below root_
    const char* second;
    const char* except;  // below outside/
  };
  for (const Swap& swap :
       {Swap{"tree/r/s", "tree/r/l", nullptr}, Swap{"tree/r/s/deep", "outside/c", "c"}}) {
    SCOPED_TRACE(swap.first);
    long swaps = 0;
    for (int round = 0; round < 20; ++round) {
      // tree/r/s with 60 files and a chain of 28 levels (deeper than RemoveDir's budget of 16),
      // and tree/r/l, a link to outside/.
      const fs::path s = root_ / "tree/r/s";
      fs::create_directories(s);
      for (int i = 0; i < 60; ++i) {
        QelTest::WriteFile(s / ("f" + std::to_string(i)), "tree");
      }
      fs::path level = s;
      for (int depth = 0; depth < 28; ++depth) {
        level /= "deep";
        fs::create_directory(level);
        QelTest::WriteFile(level / "g0", "tree");
      }
      fs::create_directory_symlink(root_ / "outside", root_ / "tree/r/l");
      if (!fs::exists(root_ / "outside/c")) {
        fs::create_directory(root_ / "outside/c");
      }
      const auto before = SnapshotExcept(root_ / "outside", swap.except);
      {
        QelTest::LinkSwapper swapper(root_ / swap.first, root_ / swap.second);
        (void)Nolvar::Core::RemoveDir((root_ / "tree/r").string());
        swaps += swapper.Stop();
      }
      ASSERT_EQ(SnapshotExcept(root_ / "outside", swap.except), before) << "round " << round;
      fs::remove_all(root_ / "tree/r");
    }
    EXPECT_GT(swaps, 0);
  }
}

}  // namespace
