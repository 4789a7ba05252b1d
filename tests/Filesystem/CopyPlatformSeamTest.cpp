// The linux layer's copy calls with the kernel's answers scripted: a file system that refuses
// renameat2(RENAME_NOREPLACE) (EINVAL, as FUSE volumes and older kernels do), a kernel that
// refuses linkat(AT_EMPTY_PATH) to this process (ENOENT, before 6.10 without
// CAP_DAC_READ_SEARCH), links that fail, anonymous files refused (openat(O_TMPFILE)), random
// bytes that repeat (getrandom), so that hidden names collide, and extended attributes that
// cannot be listed, read or set. The
// layer's own file is compiled here with those calls routed through wrappers; the engine above it
// runs as it is. Linux layer only.
#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <linux/fs.h>

namespace {

// What the wrappers answer; test code only, set by each test before it acts.
struct Script {
  bool refuseNoReplace = false;  // renameat2(RENAME_NOREPLACE) answers EINVAL
  bool refuseEmptyPath = false;  // linkat(AT_EMPTY_PATH) answers ENOENT
  int sameNames = 0;             // this many getrandom calls next give the same bytes (zeros)
  int tmpfileError = 0;          // when not 0, openat(O_TMPFILE) answers it
  int tmpfileCalls = 0;
  int linkError = 0;  // when not 0, every linkat after the first linkPassing answers it
  int linkPassing = 0;
  int noReplaceCalls = 0;
  int emptyPathCalls = 0;
  int linkCalls = 0;
  std::string refusedAttribute;  // setting this extended attribute answers setError
  int setError = EOPNOTSUPP;
  int listError = 0;                // when not 0, listing attributes answers it
  std::string unreadableAttribute;  // reading this extended attribute answers readError
  int readError = 0;
};

Script& TheScript() {
  static Script script;
  return script;
}

int ScriptedRenameat2(int fromDir, const char* from, int toDir, const char* to,
                      unsigned int flags) {
  if ((flags & RENAME_NOREPLACE) != 0) {
    ++TheScript().noReplaceCalls;
    if (TheScript().refuseNoReplace) {
      errno = EINVAL;
      return -1;
    }
  }
  return ::renameat2(fromDir, from, toDir, to, flags);
}

ssize_t ScriptedGetrandom(void* buffer, size_t length, unsigned int flags) {
  if (TheScript().sameNames > 0) {
    --TheScript().sameNames;
    std::memset(buffer, 0, length);
    return static_cast<ssize_t>(length);
  }
  return ::getrandom(buffer, length, flags);
}

int ScriptedOpenat(int dir, const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    ++TheScript().tmpfileCalls;
    if (TheScript().tmpfileError != 0) {
      errno = TheScript().tmpfileError;
      return -1;
    }
  }
  return ::openat(dir, path, flags, mode);
}

int ScriptedLinkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  const int call = TheScript().linkCalls++;
  if (TheScript().linkError != 0 && call >= TheScript().linkPassing) {
    errno = TheScript().linkError;
    return -1;
  }
  if ((flags & AT_EMPTY_PATH) != 0) {
    ++TheScript().emptyPathCalls;
    if (TheScript().refuseEmptyPath) {
      errno = ENOENT;
      return -1;
    }
  }
  return ::linkat(fromDir, from, toDir, to, flags);
}

int ScriptedFsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  if (TheScript().refusedAttribute == name) {
    errno = TheScript().setError;
    return -1;
  }
  return ::fsetxattr(fd, name, value, size, flags);
}

int ScriptedLsetxattr(const char* path, const char* name, const void* value, size_t size,
                      int flags) {
  if (TheScript().refusedAttribute == name) {
    errno = TheScript().setError;
    return -1;
  }
  return ::lsetxattr(path, name, value, size, flags);
}

ssize_t ScriptedFlistxattr(int fd, char* list, size_t size) {
  if (TheScript().listError != 0) {
    errno = TheScript().listError;
    return -1;
  }
  return ::flistxattr(fd, list, size);
}

ssize_t ScriptedLlistxattr(const char* path, char* list, size_t size) {
  if (TheScript().listError != 0) {
    errno = TheScript().listError;
    return -1;
  }
  return ::llistxattr(path, list, size);
}

ssize_t ScriptedFgetxattr(int fd, const char* name, void* value, size_t size) {
  if (TheScript().unreadableAttribute == name) {
    errno = TheScript().readError;
    return -1;
  }
  return ::fgetxattr(fd, name, value, size);
}

ssize_t ScriptedLgetxattr(const char* path, const char* name, void* value, size_t size) {
  if (TheScript().unreadableAttribute == name) {
    errno = TheScript().readError;
    return -1;
  }
  return ::lgetxattr(path, name, value, size);
}

}  // namespace

#define fsetxattr ScriptedFsetxattr
#define lsetxattr ScriptedLsetxattr
#define flistxattr ScriptedFlistxattr
#define llistxattr ScriptedLlistxattr
#define fgetxattr ScriptedFgetxattr
#define lgetxattr ScriptedLgetxattr
#define renameat2 ScriptedRenameat2
#define linkat ScriptedLinkat
#define openat ScriptedOpenat
#define getrandom ScriptedGetrandom
#include QEL_COPY_PLATFORM_SOURCE  // NOLINT(bugprone-suspicious-include)
#undef fsetxattr
#undef lsetxattr
#undef flistxattr
#undef llistxattr
#undef fgetxattr
#undef lgetxattr
#undef getrandom
#undef renameat2
#undef linkat
#undef openat

#include <gtest/gtest.h>

#include "Filesystem/CopyMetadata.h"
#include "Filesystem/CopyTree.h"
#include "Filesystem/FileCopy.h"
#include "Filesystem/TreeCopier.h"
#include "Filesystem/TreePlacement.h"
#include "Filesystem/posix-common/Directory.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using Nolvar::Core::FileCopy::Options;
using Nolvar::Core::FileCopy::StagedCopy;
using Nolvar::Core::FileCopy::VolumeFacts;

std::set<std::string> Entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

struct CopyPlatformSeamTest : QelTest::TempDirTest {
  void SetUp() override {
    QelTest::TempDirTest::SetUp();
    TheScript() = Script();
    fs::create_directory(root_ / "out");
    QelTest::WriteFile(root_ / "source", std::string(70000, 'n'));
    struct stat status {};
    ASSERT_EQ(::stat(At("out").c_str(), &status), 0);
    device_ = status.st_dev;
  }
  void TearDown() override {
    TheScript() = Script();
    QelTest::TempDirTest::TearDown();
  }
  dev_t device_ = 0;
};

TEST_F(CopyPlatformSeamTest, RefusedNoReplaceRenameFallsBackToALinkAndIsLearnedOnce) {
  TheScript().refuseNoReplace = true;
  VolumeFacts facts;
  facts.Learn(device_, VolumeFacts::kNoAnonymousFiles);  // stage under hidden names
  Options options;
  options.volumeFacts = &facts;
  QelTest::WriteFile(At("out/taken"), "somebody else's");
  struct Case {
    const char* name;
    int expected;
  };
  const Case cases[] = {{"first", 0}, {"taken", EEXIST}, {"second", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedCopy staged;
    ASSERT_EQ(staged.Stage(At("source"), At("out"), options), 0);
    EXPECT_EQ(staged.PublishNoReplace(c.name), c.expected);
  }
  EXPECT_EQ(TheScript().noReplaceCalls, 1) << "the refusal is learned for the device";
  EXPECT_TRUE(facts.Lacks(device_, VolumeFacts::kNoNoReplaceRename));
  EXPECT_FALSE(facts.PublishChecksThenRenames(device_)) << "hard links still work here";
  EXPECT_EQ(QelTest::ReadFile(At("out/first")), std::string(70000, 'n'));
  EXPECT_EQ(QelTest::ReadFile(At("out/second")), std::string(70000, 'n'));
  EXPECT_EQ(QelTest::ReadFile(At("out/taken")), "somebody else's");
  EXPECT_EQ(Entries(root_ / "out"), (std::set<std::string>{"first", "second", "taken"}));
}

TEST_F(CopyPlatformSeamTest, WithoutNoReplaceRenameAndHardLinksTheNameIsCheckedThenTaken) {
  TheScript().refuseNoReplace = true;
  VolumeFacts facts;
  facts.Learn(device_, VolumeFacts::kNoAnonymousFiles);
  facts.Learn(device_, VolumeFacts::kNoHardLinks);
  Options options;
  options.volumeFacts = &facts;
  QelTest::WriteFile(At("out/taken"), "somebody else's");
  StagedCopy fresh;
  ASSERT_EQ(fresh.Stage(At("source"), At("out"), options), 0);
  EXPECT_EQ(fresh.PublishNoReplace("fresh"), 0);
  StagedCopy onTaken;
  ASSERT_EQ(onTaken.Stage(At("source"), At("out"), options), 0);
  EXPECT_EQ(onTaken.PublishNoReplace("taken"), EEXIST);
  EXPECT_EQ(QelTest::ReadFile(At("out/taken")), "somebody else's");
  EXPECT_EQ(onTaken.PublishReplacing("taken"), 0);
  EXPECT_EQ(QelTest::ReadFile(At("out/taken")), std::string(70000, 'n'));
  EXPECT_EQ(TheScript().linkCalls, 0) << "no link is tried where there are none";
  EXPECT_EQ(Entries(root_ / "out"), (std::set<std::string>{"fresh", "taken"}));
}

TEST_F(CopyPlatformSeamTest, RefusedEmptyPathLinkPublishesThroughProc) {
  TheScript().refuseEmptyPath = true;
  QelTest::WriteFile(At("out/taken"), "old");
  struct Case {
    const char* name;
    bool replacing;
  };
  const Case cases[] = {{"new", false}, {"taken", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagedCopy staged;
    ASSERT_EQ(staged.Stage(At("source"), At("out"), Options()), 0);
    EXPECT_EQ(c.replacing ? staged.PublishReplacing(c.name) : staged.PublishNoReplace(c.name), 0);
    EXPECT_EQ(QelTest::ReadFile(At(std::string("out/") + c.name)), std::string(70000, 'n'));
  }
  EXPECT_GE(TheScript().emptyPathCalls, 2) << "the anonymous file was linked by descriptor";
  EXPECT_EQ(Entries(root_ / "out"), (std::set<std::string>{"new", "taken"}));
}

// A link that fails for another reason than a taken name (an I/O error) fails the publication
// with that error: the publication's own link at a free name, and the link that names the
// staged file before a rename over a taken one. The file stays staged, and what the taken name
// held stays.
TEST_F(CopyPlatformSeamTest, AFailingLinkFailsThePublicationWithItsError) {
  struct Case {
    const char* name;
    const char* destination;
    bool replacing;
    int passing;  // links that pass first
  };
  const Case cases[] = {{"free name", "fresh", false, 0},
                        {"free name, replacing", "fresh", true, 0},
                        {"taken name, the link before the rename", "taken", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QelTest::WriteFile(At("out/taken"), "old");
    StagedCopy staged;
    ASSERT_EQ(staged.Stage(At("source"), At("out"), Options()), 0);
    TheScript().linkError = EIO;
    TheScript().linkPassing = c.passing;
    TheScript().linkCalls = 0;
    const int error = c.replacing ? staged.PublishReplacing(c.destination)
                                  : staged.PublishNoReplace(c.destination);
    TheScript().linkError = 0;
    EXPECT_EQ(error, EIO);
    EXPECT_TRUE(staged.IsStaged());
    EXPECT_EQ(QelTest::ReadFile(At("out/taken")), "old");
    EXPECT_EQ(Entries(root_ / "out"), (std::set<std::string>{"taken"}));
  }
}

// Anonymous files refused, by a file system (EOPNOTSUPP) or by a kernel that does not know
// O_TMPFILE (EISDIR): the copy is staged under a hidden name, and the refusal is learned for the
// device, so the next copy there does not ask again.
TEST_F(CopyPlatformSeamTest, RefusedAnonymousFilesAreLearnedFromEitherAnswer) {
  for (const int answer : {EOPNOTSUPP, EISDIR}) {
    SCOPED_TRACE(answer);
    TheScript() = Script();
    TheScript().tmpfileError = answer;
    VolumeFacts facts;
    Options options;
    options.volumeFacts = &facts;
    for (const char* name : {"first", "second"}) {
      StagedCopy staged;
      ASSERT_EQ(staged.Stage(At("source"), At("out"), options), 0);
      const std::set<std::string> staging = Entries(root_ / "out");
      EXPECT_EQ(staging.size(), 1u) << "staged under a hidden name";
      ASSERT_EQ(staged.PublishNoReplace(name), 0);
      EXPECT_EQ(QelTest::ReadFile(At(std::string("out/") + name)), std::string(70000, 'n'));
      fs::remove(At(std::string("out/") + name));
    }
    EXPECT_TRUE(facts.Lacks(device_, VolumeFacts::kNoAnonymousFiles));
    EXPECT_EQ(TheScript().tmpfileCalls, 1) << "asked again";
    EXPECT_TRUE(Entries(root_ / "out").empty());
  }
}

// Two copies staged under hidden names at once whose random names come out the same: the second
// never opens the first one's file (the hidden name is made exclusively) and takes another name;
// each copy publishes its own data.
TEST_F(CopyPlatformSeamTest, ACollidingHiddenNameIsNeverShared) {
  TheScript().tmpfileError = EOPNOTSUPP;  // hidden names
  QelTest::WriteFile(At("first"), std::string(5000, 'a'));
  QelTest::WriteFile(At("second"), std::string(3000, 'b'));
  TheScript().sameNames = 2;  // the first name of each copy is the same
  StagedCopy first;
  StagedCopy second;
  ASSERT_EQ(first.Stage(At("first"), At("out"), Options()), 0);
  ASSERT_EQ(second.Stage(At("second"), At("out"), Options()), 0);
  EXPECT_EQ(TheScript().sameNames, 0) << "the names did not collide";
  EXPECT_EQ(Entries(root_ / "out").size(), 2u);
  ASSERT_EQ(first.PublishNoReplace("first"), 0);
  ASSERT_EQ(second.PublishNoReplace("second"), 0);
  EXPECT_EQ(QelTest::ReadFile(At("out/first")), std::string(5000, 'a'));
  EXPECT_EQ(QelTest::ReadFile(At("out/second")), std::string(3000, 'b'));
  EXPECT_EQ(Entries(root_ / "out"), (std::set<std::string>{"first", "second"}));
}

// A sink that keeps the kinds of metadata a tree copy could not keep.
class NotHeldSink final : public Nolvar::Core::TreeCopying::Sink {
 public:
  void Failed(std::size_t /*item*/, const std::string& /*relativePath*/, std::error_code /*error*/,
              Nolvar::Core::TreeCopying::Where /*where*/) noexcept override {
    ++failures;
  }
  void NotHeld(Nolvar::Core::CopyTreeNotHeld kind, std::size_t /*item*/,
               const std::string& /*relativePath*/, std::error_code error) noexcept override {
    said.emplace(kind, error.value());
  }
  bool Stop() noexcept override { return false; }
  void Progress(std::int64_t /*bytes*/) noexcept override {}
  int failures = 0;
  std::set<std::pair<Nolvar::Core::CopyTreeNotHeld, int>> said;
};

std::string AttributeOf(const fs::path& path, const char* name) {
  char value[64] = {};
  const ssize_t got = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return got < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(got));
}

// An attribute the target refuses is left out and said; the others of the same entry still
// arrive, whichever the refused one is in the listing, for a file and for a directory.
TEST_F(CopyPlatformSeamTest, ARefusedAttributeLeavesTheOthersInPlace) {
  const char* names[] = {"user.a", "user.b", "user.c"};
  fs::create_directories(root_ / "tree/dir");
  QelTest::WriteFile(root_ / "tree/dir/file", "data");
  for (const char* entry : {"tree/dir", "tree/dir/file"}) {
    for (const char* name : names) {
      if (::setxattr(At(entry).c_str(), name, name, std::strlen(name), 0) != 0) {
        GTEST_SKIP() << "no user attributes here: "
                     << std::error_code(errno, std::system_category()).message();
      }
    }
  }
  for (const char* refused : names) {
    SCOPED_TRACE(refused);
    const std::string copy = At(std::string("copy-") + refused);
    TheScript().refusedAttribute = refused;
    NotHeldSink sink;
    const auto outcome =
        Nolvar::Core::TreeCopying::Run({{Nolvar::ioPath(At("tree")), Nolvar::ioPath(copy)}},
                                       Nolvar::Core::CopyTreeOptions{}, sink);
    TheScript() = Script();
    EXPECT_EQ(outcome, Nolvar::Core::TreeCopying::Outcome::kCompleted);
    EXPECT_EQ(sink.failures, 0);
    EXPECT_EQ(sink.said, (std::set<std::pair<Nolvar::Core::CopyTreeNotHeld, int>>{
                             {Nolvar::Core::CopyTreeNotHeld::kAttributes, EOPNOTSUPP}}));
    for (const char* entry : {"/dir", "/dir/file"}) {
      for (const char* name : names) {
        EXPECT_EQ(AttributeOf(copy + entry, name), name == refused ? "<none>" : name)
            << entry << " " << name;
      }
    }
  }
}

// The source's attributes as the metadata rule meets them: a listing its volume refuses gives no
// attribute and fails nothing; an attribute gone meanwhile (ENODATA) or not readable by this
// process (EACCES) is left out and the others still arrive, whichever it is in the listing; one
// the target refuses is left out; any other error of a listing, a read or a write fails the call
// with it. What does arrive comes with the mode and times all the same.
TEST_F(CopyPlatformSeamTest, AttributesThatCannotBeListedReadOrSetAreLeftOutOrFailTheCopy) {
  namespace CM = Nolvar::Core::CopyMetadata;
  namespace CP = Nolvar::Core::CopyPlatform;
  const std::string source = At("source");
  for (const char* name : {"user.a", "user.b"}) {
    if (::setxattr(source.c_str(), name, name, std::strlen(name), 0) != 0) {
      GTEST_SKIP() << "no user attributes here: "
                   << std::error_code(errno, std::system_category()).message();
    }
  }
  ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
  struct stat sourceStatus {};
  ASSERT_EQ(::stat(source.c_str(), &sourceStatus), 0);
  const CP::FileStatus status = CP::StatusFrom(sourceStatus);
  struct Case {
    const char* label;
    Script script;
    int expected;
    const char* a;  // what the copy's user.a and user.b hold after (a successful call)
    const char* b;
  };
  const auto listing = [](int error) {
    Script script;
    script.listError = error;
    return script;
  };
  const auto reading = [](const char* name, int error) {
    Script script;
    script.unreadableAttribute = name;
    script.readError = error;
    return script;
  };
  const auto setting = [](const char* name, int error) {
    Script script;
    script.refusedAttribute = name;
    script.setError = error;
    return script;
  };
  const Case cases[] = {
      {"listing refused", listing(EOPNOTSUPP), 0, "<none>", "<none>"},
      {"listing fails", listing(EIO), EIO, "", ""},
      {"user.a gone meanwhile", reading("user.a", ENODATA), 0, "<none>", "user.b"},
      {"user.b gone meanwhile", reading("user.b", ENODATA), 0, "user.a", "<none>"},
      {"user.a not readable", reading("user.a", EACCES), 0, "<none>", "user.b"},
      {"user.b not readable", reading("user.b", EACCES), 0, "user.a", "<none>"},
      {"reading user.a fails", reading("user.a", EIO), EIO, "", ""},
      {"reading user.b fails", reading("user.b", EIO), EIO, "", ""},
      {"user.a refused by the target", setting("user.a", EOPNOTSUPP), 0, "<none>", "user.b"},
      {"setting user.b fails", setting("user.b", EIO), EIO, "", ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string copy = At("out/copy" + std::to_string(index++));
    QelTest::WriteFile(copy, "c");
    ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
    const int from = ::open(source.c_str(), O_RDONLY);
    const int to = ::open(copy.c_str(), O_RDWR);
    ASSERT_TRUE(from >= 0 && to >= 0);
    CM::Request request;
    request.kind = CM::Kind::kFile;
    request.keep = Nolvar::Core::FileCopy::Metadata::Full;
    request.source = &status;
    TheScript() = c.script;
    const int copied = CM::Copy(CM::Entry::Opened(from), CM::Entry::Opened(to), request);
    TheScript() = Script();
    ::close(from);
    ::close(to);
    EXPECT_EQ(copied, c.expected);
    if (c.expected != 0) {
      continue;
    }
    EXPECT_EQ(AttributeOf(copy, "user.a"), c.a);
    EXPECT_EQ(AttributeOf(copy, "user.b"), c.b);
    struct stat after {};
    ASSERT_EQ(::stat(copy.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640U);
    EXPECT_EQ(after.st_mtim.tv_sec, sourceStatus.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, sourceStatus.st_mtim.tv_nsec);
  }
}

// A directory made beside its placeholder is filled under a hidden name nobody holds: one that is
// taken is never entered and the next is tried; when every try meets a taken one the directory
// fails with EEXIST, its placeholder goes and what holds the name stays.
TEST_F(CopyPlatformSeamTest, AMadeDirectoryNeverTakesAHiddenNameThatIsTaken) {
  namespace TP = Nolvar::Core::TreePlacement;
  using Nolvar::Core::Posix::Directory;
  TheScript().sameNames = 1;
  const std::string taken = TP::HiddenName();  // the name the scripted bytes give
  TheScript().sameNames = 0;
  fs::create_directory(root_ / "out" / taken);
  QelTest::WriteFile(root_ / "out" / taken / "theirs", "t");
  Directory out;
  ASSERT_EQ(Directory::Open(At("out"), &out), 0);
  struct Case {
    const char* label;
    int sameNames;  // how many hidden names in a row are the taken one
    bool made;
  };
  const Case cases[] = {{"taken at the first try", 1, true}, {"taken at every try", 1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TP::Placement placement(Nolvar::Core::CopyTreeExisting::kReplace, false);
    TP::TargetDirectory parent;
    TP::TargetDirectory made;
    Directory dir;
    TheScript().sameNames = c.sameNames;
    const std::error_code error = placement.MakeDirectory(parent, out, "new", &made, &dir);
    TheScript().sameNames = 0;
    EXPECT_EQ(QelTest::ReadFile(root_ / "out" / taken / "theirs"), "t");
    if (!c.made) {
      EXPECT_EQ(error, std::error_code(EEXIST, std::system_category()));
      EXPECT_FALSE(dir.IsOpen());
      EXPECT_EQ(Entries(root_ / "out"), (std::set<std::string>{taken}));
      continue;
    }
    ASSERT_FALSE(error) << error.message();
    EXPECT_NE(made.hidden, taken);
    dir = Directory();
    EXPECT_FALSE(placement.Publish(parent, out, made));
    EXPECT_EQ(Entries(root_ / "out"), (std::set<std::string>{taken, "new"}));
    fs::remove_all(root_ / "out/new");
  }
}

}  // namespace
