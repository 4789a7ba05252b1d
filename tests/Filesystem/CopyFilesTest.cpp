#include "Filesystem/CopyFiles.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Filesystem/CopyErrors.h"
#include "Filesystem/ICopyFileObserver.h"
#include "Filesystem/RecordingController.h"
#include "Pointer/IRefCountable.h"
#include "Progress/IProgressController.h"
#include "Progress/ProgressControllerStub.h"
#include "Support/ForkedChild.h"
#include "Support/LinkSwapper.h"
#include "Support/LogCapture.h"
#include "Support/PlatformFeatures.h"
#include "Support/ScratchMount.h"
#include "Support/SparseFile.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using Nolvar::ioPath;
using Nolvar::Core::CopyFiles;
using Nolvar::Core::IProgressController;
using QelTest::AsController;
using QelTest::Call;
using QelTest::CountOf;
using QelTest::ExpectRunShape;
using QelTest::Kind;
using QelTest::MakeRecorder;
using QelTest::Pattern;
using QelTest::RecorderPtr;
using QelTest::SumOf;
using Pairs = std::vector<std::pair<ioPath, ioPath>>;

// Lists one level only. Comparing the whole set with the expected names shows a missing file and a
// leftover temporary file in the same check, which looking up single names would not. The iterator
// throws when the directory does not exist.
std::set<std::string> Entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Supplies the scratch directory through its base: root_ is the directory and At(name) the text of
// a path in it. Make returns the path it wrote, so a source can be created inside the list of
// pairs. Some tests delete and rebuild root_ between their cases.
struct CopyFilesTest : QelTest::TempDirTest {
  // Writes `content` at root_/name and returns the path.
  std::string Make(const std::string& name, const std::string& content) {
    std::string path = At(name);
    QelTest::WriteFile(path, content);
    return path;
  }
};

// The content the copy tests write: the same for the same seed, and for two seeds different in
// nearly every piece, so that a copy of the old content is never taken for the new.
TEST(PatternTest, SameSeedSameBytesOtherSeedOtherBytes) {
  EXPECT_EQ(Pattern(70000, 3), Pattern(70000, 3));
  // The content does not depend on the requested length: a shorter pattern is the start of a
  // longer one with the same seed. A truncated copy therefore differs from its source in size
  // only, and comparing whole strings catches that.
  EXPECT_EQ(Pattern(100, 3), Pattern(70000, 3).substr(0, 100));
  const std::string one = Pattern(1 << 20, 11);
  const std::string other = Pattern(1 << 20, 12);
  ASSERT_EQ(one.size(), other.size());
  std::size_t samePieces = 0;
  // Steps through 1 MiB in 512-byte pieces, 2048 in all, and compares the two seeds at the same
  // offset. A single equal piece fails the test, because tests that tell old content from new rely
  // on this difference.
  for (std::size_t at = 0; at < one.size(); at += 512) {
    samePieces += one.compare(at, 512, other, at, 512) == 0 ? 1 : 0;
  }
  EXPECT_EQ(samePieces, 0u);
  // Rules out a pattern made of one repeated byte, which would pass the checks above and still
  // hide pieces copied to the wrong offset.
  EXPECT_NE(std::count(one.begin(), one.end(), one[0]), static_cast<std::ptrdiff_t>(one.size()));
}

TEST_F(CopyFilesTest, CopiesEachFileAndReportsTheSequenceOnTheWorkerThread) {
  // The directory has to exist before the run: the copier makes no missing parent, as the "missing
  // destination directory" case further down checks.
  fs::create_directory(root_ / "out");
  // Empty, tiny, odd-sized and a file of several pieces.
  const std::vector<std::size_t> sizes = {0, 1, 4097, (std::size_t{9} << 20) + 5};
  Pairs pairs;
  long long total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "f" + std::to_string(i);
    // The index serves as the seed, so the files differ in content as well as in size, and data
    // written to the wrong destination would be noticed.
    pairs.emplace_back(Make(name, Pattern(sizes[i], static_cast<unsigned>(i))), At("out/" + name));
    total += static_cast<long long>(sizes[i]);
  }
  const RecorderPtr recorder = MakeRecorder();
  EXPECT_TRUE(CopyFiles(pairs, AsController(recorder), true));

  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(QelTest::ReadFile(At("out/f" + std::to_string(i))),
              Pattern(sizes[i], static_cast<unsigned>(i)));
  }
  EXPECT_EQ(Entries(root_ / "out"), (std::set<std::string>{"f0", "f1", "f2", "f3"}));

  const std::vector<Call> calls = recorder->Calls();
  ExpectRunShape(calls, total, IProgressController::Completed);
  EXPECT_EQ(SumOf(calls, Kind::kIncProgress), total);
  // Each file counts from zero: the running sum passes through every file boundary.
  std::set<long long> runningSums;
  // Sums the increments over the whole run and keeps each intermediate total. With sizes 0, 1,
  // 4097 and 9437189 the totals must include 1, 4098 and 9441287. An increment that mixed bytes of
  // two files would jump over one of these.
  long long running = 0;
  for (const Call& call : calls) {
    if (call.kind == Kind::kIncProgress) {
      runningSums.insert(running += call.value);
    }
  }
  long long boundary = 0;
  for (std::size_t size : sizes) {
    boundary += static_cast<long long>(size);
    // An empty file moves no boundary. Here it is the first one, and its boundary of 0 is not
    // looked for because a total is stored only after an increment.
    if (size > 0) {
      EXPECT_EQ(runningSums.count(boundary), 1u) << "boundary " << boundary;
    }
  }
  EXPECT_GT(CountOf(calls, Kind::kIncProgress), 3);  // the big file came in several pieces
  // The stop question is asked at least as often as progress is reported. More checks are fine,
  // since the copier also asks at events that report no bytes.
  EXPECT_GE(recorder->Checks(), CountOf(calls, Kind::kIncProgress));
  // The set holds the threads that asked whether to stop. It must be the single thread that made
  // the recorded calls, so a controller gets its questions and its notifications from one thread.
  EXPECT_EQ(recorder->CheckThreads(), (std::set<std::thread::id>{calls.front().thread}));
}

TEST_F(CopyFilesTest, PairGivenTwiceIsCopiedTwice) {
  const std::string source = Make("a", Pattern(3000, 1));
  const RecorderPtr recorder = MakeRecorder();
  // Both pairs name the destination in the same spelling, so the second copy replaces the first
  // instead of being refused. The maximum counts the source once for each pair, which gives 6000
  // for a 3000-byte file.
  EXPECT_TRUE(CopyFiles({{source, At("b")}, {source, At("b")}}, AsController(recorder), true));
  EXPECT_EQ(QelTest::ReadFile(At("b")), Pattern(3000, 1));
  const std::vector<Call> calls = recorder->Calls();
  ExpectRunShape(calls, 6000, IProgressController::Completed);
  EXPECT_EQ(SumOf(calls, Kind::kIncProgress), 6000);
}

TEST_F(CopyFilesTest, EmptyListCompletesInBothModes) {
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waiting" : "not waiting");
    const RecorderPtr recorder = MakeRecorder();
    EXPECT_TRUE(CopyFiles({}, AsController(recorder), wait));
    // Needed for the mode that does not wait: CopyFiles may return there before the worker has
    // sent its last call, and reading the recorder earlier could find fewer than the three calls.
    ASSERT_TRUE(recorder->WaitForEnd());
    const std::vector<Call> calls = recorder->Calls();
    ASSERT_EQ(calls.size(), 3u);
    ExpectRunShape(calls, 0, IProgressController::Completed);
  }
}

TEST_F(CopyFilesTest, EmptyControllerPointerCopiesWithAStub) {
  const Pairs pairs = {{Make("a", Pattern(5000, 1)), At("a.copy")},
                       {Make("b", Pattern(70000, 2)), At("b.copy")}};
  EXPECT_TRUE(CopyFiles(pairs, nullptr, true));
  EXPECT_EQ(QelTest::ReadFile(At("a.copy")), Pattern(5000, 1));
  EXPECT_EQ(QelTest::ReadFile(At("b.copy")), Pattern(70000, 2));
}

TEST_F(CopyFilesTest, FailingPairAmongGoodOnesFailsTheRunAndTheOthersAreCopied) {
  struct Case {
    const char* name;
    std::string source;       // of the middle pair, relative to root_
    std::string destination;  // of the middle pair
    long long counted;        // what the middle source adds to the maximum
    long long reported;       // the bytes of it reported before it failed
  };
  const Case cases[] = {
      {"missing source", "missing", "out/missing.copy", 0, 0},
      {"missing destination directory", "present", "nowhere/present.copy", 11, 0},
      {"source is a directory", "adir", "out/adir.copy", -1, 0},
      // The data is copied, then the new file cannot take the directory's place.
      {"destination is a directory", "present", "out/taken", 11, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty tree, so a file left by the case before cannot satisfy or
    // spoil the check of the directory's entries.
    fs::remove_all(root_);
    fs::create_directories(root_ / "out");
    fs::create_directory(root_ / "adir");
    fs::create_directory(root_ / "out/taken");
    Make("present", "eleven byte");
    const std::string first = Make("first", Pattern(1000, 1));
    const std::string last = Make("last", Pattern(2000, 2));
    const Pairs pairs = {
        {first, At("out/first")}, {At(c.source), At(c.destination)}, {last, At("out/last")}};
    long long counted = c.counted;
    // The negative count marks a size that depends on the file system. It is measured here, before
    // the run, because a directory's own size cannot be written down as a constant.
    if (counted < 0) {  // a directory counts with the size lstat gives it
      struct stat status {};
      ASSERT_EQ(::lstat(At(c.source).c_str(), &status), 0);
      counted = status.st_size;
    }
    QelTest::LogCapture log;
    const RecorderPtr recorder = MakeRecorder();
    EXPECT_FALSE(CopyFiles(pairs, AsController(recorder), true));

    EXPECT_EQ(QelTest::ReadFile(At("out/first")), Pattern(1000, 1));
    EXPECT_EQ(QelTest::ReadFile(At("out/last")), Pattern(2000, 2));
    EXPECT_EQ(Entries(root_ / "out"), (std::set<std::string>{"first", "last", "taken"}));
    EXPECT_TRUE(fs::is_empty(root_ / "out/taken"));
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));  // no missing directory is made
    const std::vector<Call> calls = recorder->Calls();
    // The two good files give 3000 of the maximum. A missing source adds nothing. With a missing
    // destination directory the source's 11 bytes are in the maximum of 3011 while only 3000 are
    // reported. With a directory in the way both numbers are 3011, since the data was copied
    // before the last step failed.
    ExpectRunShape(calls, 3000 + counted, IProgressController::Failed);
    EXPECT_EQ(SumOf(calls, Kind::kIncProgress), 3000 + c.reported);
    EXPECT_EQ(log.Records().size(), 0u);  // failures before the data copy are not logged
  }
}

TEST_F(CopyFilesTest, ObserverNamesEachFailedPairWithTheSystemsReason) {
  fs::create_directory(root_ / "out");
  fs::create_directory(root_ / "out/taken");
  const std::string first = Make("first", Pattern(1000, 1));
  const std::string last = Make("last", Pattern(2000, 2));
  const Pairs pairs = {{first, At("out/first")},
                       {At("missing"), At("out/missing")},
                       {first, At("nowhere/first")},
                       {first, At("out/taken")},
                       {last, At("out/last")}};
  // This recorder also hears the outcome of each pair. Such a call carries the pair's index in the
  // list as its value and, for a failure, the error code, so a failure can be traced to its pair
  // without comparing paths.
  const RecorderPtr recorder = QelTest::MakeObservingRecorder();
  EXPECT_FALSE(CopyFiles(pairs, AsController(recorder), true));

  std::vector<long long> copied;
  std::vector<std::pair<long long, std::error_code>> failed;
  const std::vector<Call> calls = recorder->Calls();
  for (const Call& call : calls) {
    EXPECT_EQ(call.thread, calls.front().thread);
    if (call.kind == Kind::kFileCopied) {
      copied.push_back(call.value);
    } else if (call.kind == Kind::kFileFailed) {
      failed.emplace_back(call.value, call.error);
    }
  }
  EXPECT_NE(calls.front().thread, std::this_thread::get_id());
  EXPECT_EQ(calls.back().value, IProgressController::Failed);
  EXPECT_EQ(copied, (std::vector<long long>{0, 4}));
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].first, 1);
  EXPECT_TRUE(failed[0].second == std::errc::no_such_file_or_directory) << failed[0].second;
  EXPECT_EQ(failed[0].second.message(), "No such file or directory");
  EXPECT_EQ(failed[1].first, 2);
  // The source of this pair exists and the directory of its destination does not. The system gives
  // the same error as for the missing source above, so the index is what tells the two apart.
  EXPECT_TRUE(failed[1].second == std::errc::no_such_file_or_directory) << failed[1].second;
  EXPECT_EQ(failed[2].first, 3);  // a directory is in the way: some error, with its text
  EXPECT_NE(failed[2].second.value(), 0);
  EXPECT_FALSE(failed[2].second.message().empty());
  EXPECT_EQ(QelTest::ReadFile(At("out/last")), Pattern(2000, 2));
}

TEST_F(CopyFilesTest, StopWhileTheSecondOfThreeIsCopied) {
  struct Case {
    const char* name;
    bool firstExists;
    IProgressController::NotifyEvent outcome;
  };
  // A failure outranks a stop. If the first file failed before the stop arrived, the run ends as
  // Failed, although it was the stop that kept the third file from being copied.
  const Case cases[] = {{"first copied", true, IProgressController::Stopped},
                        {"first failed", false, IProgressController::Failed}};
  const std::size_t firstSize = std::size_t{1} << 20;
  const std::size_t secondSize = std::size_t{24} << 20;  // many pieces
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "out");
    const std::string first =
        c.firstExists ? Make("first", Pattern(firstSize, 1)) : At("first-missing");
    const Pairs pairs = {{first, At("out/first")},
                         {Make("second", Pattern(secondSize, 2)), At("out/second")},
                         {Make("third", Pattern(1000, 3)), At("out/third")}};
    // Gives the interrupted copy something to lose. The old text must still be there afterwards,
    // which holds only if the destination is replaced after the data is complete.
    QelTest::WriteFile(root_ / "out/second", "old content of the second destination");
    const RecorderPtr recorder = MakeRecorder();
    // The threshold lies one byte beyond the first file. With 1 MiB done it is 1048577, which the
    // first increment of the second file passes. When the first file is missing nothing comes from
    // it, and the threshold is 1.
    const long long firstDone = c.firstExists ? static_cast<long long>(firstSize) : 0;
    recorder->StopAtProgress(firstDone + 1);  // at the second file's first piece

    EXPECT_FALSE(CopyFiles(pairs, AsController(recorder), true));

    std::set<std::string> expected = {"second"};
    if (c.firstExists) {
      expected.insert("first");
      EXPECT_EQ(QelTest::ReadFile(At("out/first")), Pattern(firstSize, 1));
    }
    EXPECT_EQ(Entries(root_ / "out"), expected);  // no third, no temporary file
    EXPECT_EQ(QelTest::ReadFile(At("out/second")), "old content of the second destination");
    const std::vector<Call> calls = recorder->Calls();
    ExpectRunShape(calls, firstDone + static_cast<long long>(secondSize) + 1000, c.outcome);
    const long long sum = SumOf(calls, Kind::kIncProgress);
    // The lower bound shows that the second file was really begun, the upper one that it was not
    // read to its end. Together they place the stop inside that file.
    EXPECT_GT(sum, firstDone);
    EXPECT_LT(sum, firstDone + static_cast<long long>(secondSize));
  }
}

TEST_F(CopyFilesTest, StopRequestedBeforeTheCall) {
  fs::create_directory(root_ / "out");
  QelTest::WriteFile(root_ / "out/a", "old a");
  const Pairs pairs = {{Make("a", Pattern(4000, 1)), At("out/a")},
                       {Make("b", Pattern(5000, 2)), At("out/b")}};
  const RecorderPtr recorder = MakeRecorder();
  recorder->RequestStop();
  EXPECT_FALSE(CopyFiles(pairs, AsController(recorder), true));

  const std::vector<Call> calls = recorder->Calls();
  ASSERT_EQ(calls.size(), 3u);  // Started, SetMaximum, Stopped: not a byte reported
  // The maximum is still the full 4000 + 5000 bytes: sizes are added up and announced before the
  // first stop check, so even a run that copies nothing gives the controller its total.
  ExpectRunShape(calls, 9000, IProgressController::Stopped);
  EXPECT_EQ(recorder->Checks(), 1);  // the first file ends at its first event
  EXPECT_EQ(QelTest::ReadFile(At("out/a")), "old a");
  EXPECT_EQ(Entries(root_ / "out"), (std::set<std::string>{"a"}));
}

TEST_F(CopyFilesTest, ExistingDestinationIsReplaced) {
  QelTest::WriteFile(root_ / "dest", Pattern(100000, 9));  // longer than the new content
  ::chmod(At("dest").c_str(), 0600);
  const std::string source = Make("source", Pattern(3000, 1));
  ::chmod(source.c_str(), 0644);
  EXPECT_TRUE(CopyFiles({{source, At("dest")}}, nullptr, true));
  EXPECT_EQ(QelTest::ReadFile(At("dest")), Pattern(3000, 1));
  struct stat status {};
  ASSERT_EQ(::stat(At("dest").c_str(), &status), 0);
  // The mask drops the file type bits and keeps permissions, set-ID and sticky bits. The old
  // destination had 0600, so 0644 shows that the mode comes from the source and not from the file
  // that was replaced.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(Entries(root_), (std::set<std::string>{"dest", "source"}));
}

TEST_F(CopyFilesTest, CopyOntoItselfKeepsTheContent) {
  const std::string path = Make("same", Pattern(300000, 3));
  // Opening the destination for writing with truncation would empty the source before it was read.
  // The run has to end with the same content, and with no second file beside it.
  EXPECT_TRUE(CopyFiles({{path, path}}, nullptr, true));
  EXPECT_EQ(QelTest::ReadFile(path), Pattern(300000, 3));
  EXPECT_EQ(Entries(root_), (std::set<std::string>{"same"}));
}

TEST_F(CopyFilesTest, DestinationLinkIsReplacedAndItsTargetKept) {
  const std::string target = Make("target", "the link's target");
  fs::create_symlink(target, root_ / "link");
  // A hard link shares its inode with the target, so writing into the existing file would change
  // the target too. The target keeps its text only if a new file takes over the name.
  fs::create_hard_link(target, root_ / "hard");
  const std::string source = Make("source", Pattern(1000, 2));
  EXPECT_TRUE(CopyFiles({{source, At("link")}, {source, At("hard")}}, nullptr, true));
  EXPECT_FALSE(fs::is_symlink(root_ / "link"));
  EXPECT_EQ(QelTest::ReadFile(At("link")), Pattern(1000, 2));
  EXPECT_EQ(QelTest::ReadFile(At("hard")), Pattern(1000, 2));
  EXPECT_EQ(QelTest::ReadFile(target), "the link's target");
}

TEST_F(CopyFilesTest, SourceLinkIsFollowed) {
  const std::string target = Make("target", Pattern(5000, 4));
  fs::create_symlink(target, root_ / "link");
  EXPECT_TRUE(CopyFiles({{At("link"), At("copy")}}, nullptr, true));
  EXPECT_FALSE(fs::is_symlink(root_ / "copy"));
  EXPECT_EQ(QelTest::ReadFile(At("copy")), Pattern(5000, 4));
}

TEST_F(CopyFilesTest, NonWaitingCallReturnsAtOnceAndTheOutcomeArrivesInTheFinalNotify) {
  struct Case {
    const char* name;
    bool sourceExists;
    IProgressController::NotifyEvent outcome;
  };
  const Case cases[] = {{"copied", true, IProgressController::Completed},
                        {"failed", false, IProgressController::Failed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "copy");
    if (c.sourceExists) {
      Make("source", Pattern(200000, 5));
    } else {
      // Depends on the order of the cases: the first one created the source and this one takes it
      // away.
      fs::remove(root_ / "source");
    }
    const RecorderPtr recorder = MakeRecorder();
    // Blocks the worker inside its first notification. The test can then look at the state after
    // CopyFiles has returned and before any file has been copied, without depending on timing.
    recorder->HoldAtStart();
    {
      Pairs pairs = {{At("source"), At("copy")}};
      // Returns while the worker still waits inside Notify(Started); the list is the call's own.
      EXPECT_TRUE(CopyFiles(pairs, AsController(recorder), false));
      // Emptied while the worker is still held, so the run succeeds only if it works from its own
      // list of pairs. The true returned just before says nothing about the outcome: the case with
      // a missing source gets it too.
      pairs.clear();
    }
    // Proves that the call came back while the run had not gone beyond its start. The worker has
    // to be released after this, or the wait for the end could not succeed.
    EXPECT_TRUE(recorder->StillAtStart());
    recorder->ReleaseStart();
    ASSERT_TRUE(recorder->WaitForEnd());
    const std::vector<Call> calls = recorder->Calls();
    ExpectRunShape(calls, c.sourceExists ? 200000 : 0, c.outcome);
    EXPECT_EQ(fs::exists(root_ / "copy"), c.sourceExists);
    if (c.sourceExists) {
      EXPECT_EQ(QelTest::ReadFile(At("copy")), Pattern(200000, 5));
    }
  }
}

TEST_F(CopyFilesTest, ModeTimesOwnershipAndAttributesAreCopied) {
  const std::string source = Make("source", Pattern(12345, 6));
  ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
  // The length of 12 is six letters, a zero byte and five letters. Without it the string would end
  // at the zero, and a copier that handled the value as C text would go unnoticed.
  const std::string value("binary\0value", 12);
  ASSERT_EQ(::setxattr(source.c_str(), "user.qel.test", value.data(), value.size(), 0), 0)
      << "the test directory takes no user attributes";
  // An access ACL (version 2): user::rw-, user:1234:r--, group::r--, mask::r--, other::---.
  const unsigned char acl[] = {2,    0, 0, 0,                           //
                               1,    0, 6, 0, 0xff, 0xff, 0xff, 0xff,   // user::rw-
                               2,    0, 4, 0, 0xd2, 0x04, 0,    0,      // user:1234:r--
                               4,    0, 4, 0, 0xff, 0xff, 0xff, 0xff,   // group::r--
                               0x10, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,   // mask::r--
                               0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};  // other::---
  // The ACL is optional, because not every file system takes one. Its comparison at the end is
  // made only if this call worked. Its mask is r--, which shows as the group bits, so the mode
  // stays at the 0640 set above.
  const bool aclSet =
      ::setxattr(source.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0;
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(source.c_str(), 1234, 4321), 0);
  }
  // Access time comes first and modification time second. They are set after the writes and the
  // changes to mode and owner, because writing the content would move the modification time. The
  // nanoseconds show whether the copy keeps more than whole seconds.
  const timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

  EXPECT_TRUE(CopyFiles({{source, At("copy")}}, nullptr, true));

  struct stat status {};
  // The status is taken before the copy's content is read, since reading a file may update its
  // access time and spoil the check below.
  ASSERT_EQ(::stat(At("copy").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(status.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(status.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(status.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(status.st_mtim.tv_nsec, 987654321);
  if (root) {
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 4321u);
  }
  char read[64] = {};
  if (!QelTest::kLinuxPlatform) {
    // The posix layer copies data, mode, ownership and times, and no extended attribute.
    EXPECT_EQ(::getxattr(At("copy").c_str(), "user.qel.test", read, sizeof read), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(QelTest::ReadFile(At("copy")), Pattern(12345, 6));
    return;
  }
  ASSERT_EQ(::getxattr(At("copy").c_str(), "user.qel.test", read, sizeof read),
            static_cast<ssize_t>(value.size()));
  // Built with an explicit length so that the zero byte inside the value takes part in the
  // comparison.
  EXPECT_EQ(std::string(read, value.size()), value);
  if (aclSet) {
    unsigned char copied[sizeof acl] = {};
    ASSERT_EQ(::getxattr(At("copy").c_str(), "system.posix_acl_access", copied, sizeof copied),
              static_cast<ssize_t>(sizeof acl));
    EXPECT_TRUE(std::equal(std::begin(acl), std::end(acl), std::begin(copied)));
  }
  EXPECT_EQ(QelTest::ReadFile(At("copy")), Pattern(12345, 6));
}

TEST_F(CopyFilesTest, RootKeepsTheSetIdBitsWithTheOwnership) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file away";
  }
  const std::string source = Make("source", "set-id program");
  // The owner changes before the mode is set, because Linux clears the set-ID bits of an
  // executable when its owner changes. A copy that is to keep both has to respect the same order.
  ASSERT_EQ(::chown(source.c_str(), 1234, 4321), 0);
  ASSERT_EQ(::chmod(source.c_str(), 06755), 0);
  EXPECT_TRUE(CopyFiles({{source, At("copy")}}, nullptr, true));
  struct stat status {};
  ASSERT_EQ(::stat(At("copy").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 06755u);
  EXPECT_EQ(status.st_uid, 1234u);
}

TEST_F(CopyFilesTest, UnprivilegedCopyOfAFileItCannotGiveAwayClearsTheSetIdBits) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to make a file owned by another user";
  }
  // The child runs as another user. It needs search permission on the temporary directory to reach
  // the source, and write permission on "shared" to create the copy there.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  fs::create_directory(root_ / "shared");
  ASSERT_EQ(::chmod(At("shared").c_str(), 0777), 0);
  const std::string source = Make("source", "set-id program");
  ASSERT_EQ(::chown(source.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(source.c_str(), 06755), 0);
  const std::string copy = At("shared/copy");

  // The copy runs in a child because it needs another user's identity. Each check there returns
  // its own number from 1 to 5, so the value compared with 0 in the parent names the step that
  // failed.
  const int status = QelTest::RunInChild(
      [&] {
        if (!CopyFiles({{source, copy}}, nullptr, true)) {
          return 1;
        }
        struct stat copied {};
        if (::stat(copy.c_str(), &copied) != 0) {
          return 2;
        }
        if (copied.st_uid != QelTest::kNobody) {
          return 3;
        }
        // The child cannot give the file to root, so the copy belongs to the child's user. Keeping
        // 06755 would then make it a program that runs with that user's rights, where the source
        // ran with root's. The set-ID bits go and 0755 remains.
        if ((copied.st_mode & 07777) != 0755) {
          return 4;
        }
        return QelTest::ReadFile(copy) == "set-id program" ? 0 : 5;
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0);
  struct stat copied {};
  ASSERT_EQ(::stat(copy.c_str(), &copied), 0);
  EXPECT_EQ(copied.st_mode & 07777, 0755u);
  EXPECT_EQ(Entries(root_ / "shared"), (std::set<std::string>{"copy"}));
}

TEST_F(CopyFilesTest, WriteFailingPartWayFailsThatFileOnlyAndKeepsTheOldDestination) {
  fs::create_directory(root_ / "out");
  const std::string big = Make("big", Pattern(std::size_t{8} << 20, 7));
  const std::string small = Make("small", Pattern(64 << 10, 8));
  QelTest::WriteFile(root_ / "out/big", "old big");
  const Pairs pairs = {{big, At("out/big")}, {small, At("out/small")}};

  // In a child: files may grow to 1 MiB only, and going beyond fails with EFBIG.
  const int status = QelTest::RunInChild([&] {
    (void)::signal(SIGXFSZ, SIG_IGN);
    // Both the soft and the hard limit are lowered, and a process without privileges cannot raise
    // the hard one again. That is why this happens in a child. The signal is ignored first because
    // its default action would end the process before the write could report an error.
    const rlimit limit = {1 << 20, 1 << 20};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return 10;
    }
    QelTest::LogCapture log;
    const RecorderPtr recorder = MakeRecorder();
    if (CopyFiles(pairs, AsController(recorder), true)) {
      return 1;
    }
    const std::vector<Call> calls = recorder->Calls();
    if (calls.empty() || calls.back().value != IProgressController::Failed) {
      return 2;
    }
    // At most 1 MiB of the large file fits under the limit, and the small one adds 64 KiB, so
    // 1114112 bytes is the most that can be reported. A larger sum would mean that bytes were
    // reported without having been written.
    if (SumOf(calls, Kind::kIncProgress) > (1 << 20) + (64 << 10)) {
      return 3;
    }
    const std::vector<QelTest::LogRecord> records = log.Records();
    // An error during the data copy leaves exactly one record, with the source path at its end.
    // The small file succeeds and must add none.
    if (records.size() != 1 || records[0].severity != google::GLOG_ERROR ||
        records[0].file != "CopyFiles.cpp" ||
        records[0].message != "Could not retrieve copy file " + big) {
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(QelTest::ReadFile(At("out/big")), "old big");
  EXPECT_EQ(QelTest::ReadFile(At("out/small")), Pattern(64 << 10, 8));
  EXPECT_EQ(Entries(root_ / "out"), (std::set<std::string>{"big", "small"}));
}

// A recording controller that truncates a file to `size` bytes when the first increment
// arrives, that is while the copy of that file is under way. Read after the run has been joined.
class ShrinkingController final : public QelTest::RecordingController {
 public:
  ShrinkingController(std::string path, off_t size) : path_(std::move(path)), size_(size) {}
  // The increment is recorded before the file is cut, so the recorder's sums still include it. The
  // flag is set only when the truncation worked: a failed attempt is repeated at the next
  // increment, and a successful one is not.
  void IncProgress(long long increment) override {
    RecordingController::IncProgress(increment);
    if (!shrunk_) {
      shrunk_ = ::truncate(path_.c_str(), size_) == 0;
    }
  }

  bool shrunk_ = false;

 private:
  // Being private, the destructor rules out an object on the stack. The controller lives on the
  // heap and goes when its last reference does.
  ~ShrinkingController() override = default;
  const std::string path_;
  const off_t size_;
};

TEST_F(CopyFilesTest, SourceThatShrinksWhileCopiedFailsAndKeepsTheDestination) {
  const std::string source = Make("source", Pattern(std::size_t{16} << 20, 5));
  QelTest::WriteFile(root_ / "dest", "the old destination");
  // The source has 16 MiB and is cut to 1 MiB at the first report. The copier then meets the end
  // of the file before the size it started with, and has to treat that as a failure, not as a
  // shorter file.
  boost::intrusive_ptr<ShrinkingController> controller(
      new ShrinkingController(source, off_t{1} << 20));
  EXPECT_FALSE(CopyFiles({{source, At("dest")}}, controller, true));
  EXPECT_TRUE(controller->shrunk_) << "the copy never reported progress";
  const std::vector<Call> calls = controller->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().kind, Kind::kNotify);
  EXPECT_EQ(calls.back().value, IProgressController::Failed);
  const std::string kept = QelTest::ReadFile(At("dest"));
  // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of content.
  EXPECT_TRUE(kept == "the old destination")
      << "the destination now holds " << kept.size() << " bytes";
  EXPECT_EQ(Entries(root_), (std::set<std::string>{"dest", "source"}));
}

TEST_F(CopyFilesTest, TotalOfALinkedSourceIsTheSizeOfWhatItPointsAt) {
  const std::string target = Make("target", Pattern(std::size_t{10} << 20, 6));
  fs::create_symlink(target, root_ / "link");
  const RecorderPtr recorder = MakeRecorder();
  EXPECT_FALSE(CopyFiles({{At("link"), At("copy")}, {At("missing"), At("copy2")}},
                         AsController(recorder), true));
  const std::vector<Call> calls = recorder->Calls();
  // The link's own size is only the length of the path stored in it. The total must be the
  // 10485760 bytes of the target, or the reported bytes would run far past the maximum. The
  // missing second source adds 0.
  ExpectRunShape(calls, 10 << 20, IProgressController::Failed);
  EXPECT_EQ(SumOf(calls, Kind::kIncProgress), 10 << 20) << "the bar ends where it was sized";
}

TEST_F(CopyFilesTest, SparseSourceStaysSparseAndItsProgressAddsUpInSmallPieces) {
  constexpr off_t kSize = off_t{64} << 20;
  constexpr long long kPiece = 4 << 20;  // the largest step the bar may take
  const std::string source = At("sparse");
  QelTest::WriteSparseFile(source, kSize,
                           {{off_t{8} << 20, Pattern(1 << 20, 1)},
                            {off_t{40} << 20, Pattern(1 << 20, 2)},
                            {kSize - 10, "last bytes"}});
  const std::int64_t sourceBlocks = QelTest::AllocatedBytes(source);
  // The file holds a little over 2 MiB of data in a length of 64 MiB. More than 8 MiB allocated
  // means that the holes were filled, and then there is nothing sparse to preserve.
  if (sourceBlocks > (std::int64_t{8} << 20)) {
    GTEST_SKIP() << "the test directory's file system keeps no holes";
  }
  const RecorderPtr recorder = MakeRecorder();
  EXPECT_TRUE(CopyFiles({{source, At("copy")}}, AsController(recorder), true));
  const std::vector<Call> calls = recorder->Calls();
  ExpectRunShape(calls, kSize, IProgressController::Completed);
  // Holes count as progress although no data is written for them. With steps of at most 4 MiB the
  // 64 MiB need at least 16 increments, so a large hole cannot be reported as one jump.
  EXPECT_EQ(SumOf(calls, Kind::kIncProgress), kSize);
  for (const Call& call : calls) {
    if (call.kind == Kind::kIncProgress) {
      EXPECT_LE(call.value, kPiece);
    }
  }
  // Leaves room for different block layouts: a tenth more than the source plus 64 KiB. For a
  // source that allocates 2 MiB the bound is about 2.26 MiB, far below the 64 MiB of a copy with
  // its holes filled.
  EXPECT_LE(QelTest::AllocatedBytes(At("copy")), sourceBlocks + sourceBlocks / 10 + (64 << 10))
      << "source allocates " << sourceBlocks;
  EXPECT_TRUE(QelTest::ReadFile(At("copy")) == QelTest::ReadFile(source));
}

TEST_F(CopyFilesTest, AclTheDestinationCannotKeepNarrowsTheGroupBitsToTheAclsGroupEntry) {
  QEL_REQUIRE_LINUX_PLATFORM("ACLs travel as extended attributes");
  std::string reason;
  const auto ramfs =
      QelTest::ScratchMount::Mount(QelTest::ScratchMount::Kind::kRamfs, root_ / "ram", 0, &reason);
  if (!ramfs) {
    GTEST_SKIP() << reason;
  }
  const std::string source = Make("shared", "group may not read this");
  ASSERT_EQ(::chmod(source.c_str(), 0660), 0);
  // The owning group gets nothing; one named user gets read and write, so the mask (the mode's
  // group bits) stays rw.
  if (QelTest::RunProgram({"setfacl", "-m", "u:65534:rw-,g::---,m::rw-", source}) != 0) {
    GTEST_SKIP() << "setfacl is missing or the test directory keeps no ACLs";
  }
  struct stat status {};
  ASSERT_EQ(::stat(source.c_str(), &status), 0);
  ASSERT_EQ(status.st_mode & 07777, 0660u) << "the mask shows as the group bits";
  const std::string copy = (ramfs->Path() / "copy").string();
  EXPECT_TRUE(CopyFiles({{source, copy}}, nullptr, true));
  ASSERT_EQ(::stat(copy.c_str(), &status), 0);
  // With an ACL the group bits of 0660 show the mask, while the owning group's own entry grants
  // nothing. Once the ACL is gone those bits would apply to the group itself and let it read and
  // write. They must shrink to that entry, which gives 0600.
  EXPECT_EQ(status.st_mode & 07777, 0600u) << "never more open than the source";
  EXPECT_EQ(QelTest::ReadFile(copy), "group may not read this");
}

TEST_F(CopyFilesTest, ReplacedDestinationSurvivesAPowerCut) {
  std::string reason;
  const auto xfs = QelTest::ScratchMount::Mount(QelTest::ScratchMount::Kind::kXfs, root_ / "xfs",
                                                std::uint64_t{320} << 20, &reason);
  if (!xfs) {
    GTEST_SKIP() << reason;
  }
  const std::string oldContent = Pattern(1 << 20, 11);
  const std::string newContent = Pattern(1 << 20, 12);
  const std::string destination = (xfs->Path() / "dest").string();
  QelTest::WriteFile(destination, oldContent);
  {
    const int fd = ::open(destination.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::syncfs(fd), 0);  // the old version is safely on the disk
    ::close(fd);
  }
  // The source lies on another file system, so the data is written, not cloned.
  const std::string source = Make("source", newContent);
  ASSERT_TRUE(CopyFiles({{source, destination}}, nullptr, true));
  ASSERT_TRUE(xfs->PowerCutAndRemount(&reason)) << reason;
  const std::string found = QelTest::ReadFile(destination);
  // Either version is accepted, because the cut may come before or after the replacement reached
  // the disk. An empty, short or mixed file is not: it would mean that the new name became durable
  // before its data.
  EXPECT_TRUE(found == oldContent || found == newContent)
      << "after the power cut the destination holds " << found.size() << " bytes of neither";
}

// Where the file systems share extents (XFS, btrfs) the copy is a clone, and it is still
// reported in steps of at most 4 MiB, and a stop is seen between them.
TEST_F(CopyFilesTest, CloneIsReportedInStepsOfAtMost4MiBAndStopsBetweenThem) {
  QEL_REQUIRE_LINUX_PLATFORM("the clone is a Linux facility");
  constexpr long long kSize = 64LL << 20;
  constexpr long long kPiece = 4LL << 20;
  for (const auto kind : {QelTest::ScratchMount::Kind::kXfs, QelTest::ScratchMount::Kind::kBtrfs}) {
    const char* name = QelTest::ScratchMount::Name(kind);
    SCOPED_TRACE(name);
    const auto mount =
        QelTest::MountOrReportSkip(kind, root_ / name, std::uint64_t{400} << 20, name);
    // Goes on to the next file system, so that one that cannot be mounted does not hide the result
    // of the other.
    if (!mount) {
      continue;
    }
    const fs::path dir = mount->Path();
    const std::string content = Pattern(static_cast<std::size_t>(kSize), 9);
    QelTest::WriteFile(dir / "source", content);
    const std::string source = (dir / "source").string();
    const RecorderPtr recorder = MakeRecorder();
    EXPECT_TRUE(CopyFiles({{source, (dir / "copy").string()}}, AsController(recorder), true));
    std::vector<Call> calls = recorder->Calls();
    ExpectRunShape(calls, kSize, IProgressController::Completed);
    EXPECT_EQ(SumOf(calls, Kind::kIncProgress), kSize);
    // 64 MiB in steps of at most 4 MiB takes 16 reports or more. A clone made in one call and
    // reported once would fail here.
    EXPECT_GE(CountOf(calls, Kind::kIncProgress), 16);
    for (const Call& call : calls) {
      if (call.kind == Kind::kIncProgress) {
        EXPECT_LE(call.value, kPiece);
      }
    }
    EXPECT_TRUE(QelTest::ReadFile(dir / "copy") == content);
    // A stop asked for once 8 MiB are reported ends the clone at the next piece.
    const RecorderPtr stopping = MakeRecorder();
    stopping->StopAtProgress(8LL << 20);
    EXPECT_FALSE(CopyFiles({{source, (dir / "stopped").string()}}, AsController(stopping), true));
    calls = stopping->Calls();
    ExpectRunShape(calls, kSize, IProgressController::Stopped);
    EXPECT_LE(SumOf(calls, Kind::kIncProgress), 8LL << 20) << "the clone went on after the stop";
    // Asked at the start and after each of the two pieces, then once more, when it answers
    // stop; a clone that goes on after that answer asks again after every further piece.
    EXPECT_LE(stopping->Checks(), 5) << "the clone went on after the stop";
    EXPECT_FALSE(fs::exists(dir / "stopped"));
  }
}

// A controller that knows the worker's thread, so that a test can send it signals until the
// run's final Notify.
class SignalledController final : public QelTest::RecordingController {
 public:
  // The first notification comes from the worker itself, so the calling thread's id is the one to
  // signal. The base class is called after the lock is released, so a sender does not wait while
  // the call is being recorded.
  void Notify(NotifyEvent event) override {
    if (event == Started) {
      std::lock_guard<std::mutex> lock(mutex_);
      worker_ = ::pthread_self();
      running_ = true;
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;  // before the worker can end: no signal is sent to it after this
    }
    RecordingController::Notify(event);
  }
  // Sends `signal` to the worker while it runs (`*sent` tells whether it was); false once
  // Ended() was called.
  bool SignalWorker(int signal, bool* sent) {
    // The lock is held over both the test and the send. Otherwise the worker could send its final
    // notification and end in between, and signalling a thread that no longer exists is undefined.
    std::lock_guard<std::mutex> lock(mutex_);
    *sent = running_ && ::pthread_kill(worker_, signal) == 0;
    return !ended_;
  }
  // Kept apart from the running flag because the sender may start before the worker does. A worker
  // that is not running yet must not end the sender's loop; only this call does.
  void Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }

 private:
  ~SignalledController() override = default;
  std::mutex mutex_;
  pthread_t worker_{};
  bool running_ = false;
  bool ended_ = false;
};

// Counts in an atomic because the handler runs in the middle of whatever the worker was doing,
// where taking a lock could deadlock. The number orders no other data, so relaxed access is
// enough.
std::atomic<int> signalsHandled{0};
void CountSignal(int /*signal*/) { signalsHandled.fetch_add(1, std::memory_order_relaxed); }

// Signals that arrive while files are copied, with a handler installed without SA_RESTART (so
// that a waiting call is interrupted and not restarted by the kernel), fail no copy: each call
// is repeated and every file arrives whole.
TEST_F(CopyFilesTest, SignalsDuringACopyFailNothing) {
  std::string reason;
  const auto tmpfs = QelTest::ScratchMount::Mount(QelTest::ScratchMount::Kind::kTmpfs,
                                                  root_ / "tmpfs", 0, &reason);
  // The tmpfs source is an extra. Without it the test goes on with the three other files and only
  // prints why.
  if (!tmpfs) {
    std::printf("no tmpfs source: %s\n", reason.c_str());
  }
  fs::create_directory(root_ / "out");
  const std::string dense = Make("dense", Pattern(std::size_t{48} << 20, 1));
  const std::string replaced = Make("replaced", Pattern(std::size_t{24} << 20, 2));
  Make("out/replaced", "the old destination");
  const std::string sparse = At("sparse");
  QelTest::WriteSparseFile(sparse, off_t{64} << 20,
                           {{off_t{2} << 20, Pattern(std::size_t{6} << 20, 3)},
                            {off_t{30} << 20, Pattern(std::size_t{6} << 20, 4)}});
  Pairs pairs = {
      {dense, At("out/dense")}, {replaced, At("out/replaced")}, {sparse, At("out/sparse")}};
  if (tmpfs) {
    const std::string fromTmpfs = (tmpfs->Path() / "source").string();
    QelTest::WriteFile(fromTmpfs, Pattern(std::size_t{32} << 20, 5));
    pairs.emplace_back(fromTmpfs, At("out/fromTmpfs"));
  }
  struct sigaction handler {};
  handler.sa_handler = CountSignal;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = 0;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
  signalsHandled.store(0);
  boost::intrusive_ptr<SignalledController> controller(new SignalledController);
  int sent = 0;
  std::thread sender([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Two bounds keep the loop finite if the copy hangs. A million rounds of 200 microseconds
    // would take at least 200 seconds, so the 60-second deadline is the one that acts first.
    for (int round = 0; round < 1000000 && std::chrono::steady_clock::now() < deadline; ++round) {
      bool delivered = false;
      if (!controller->SignalWorker(SIGUSR1, &delivered)) {
        break;
      }
      // A plain int is enough here: the sender alone writes it, and the test reads it after the
      // join.
      sent += delivered ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const bool copied = CopyFiles(pairs, controller, true);
  // Must come before the join, which would otherwise wait until the sender reached its deadline.
  // The old handler is restored only after the join, because the default action of this signal
  // would end the process.
  controller->Ended();
  sender.join();
  ASSERT_EQ(::sigaction(SIGUSR1, &previous, nullptr), 0);
  EXPECT_TRUE(copied);
  const std::vector<Call> calls = controller->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().value, IProgressController::Completed);
  EXPECT_GT(sent, 0) << "no signal reached the worker: the test tested nothing";
  // Compared with zero and not with the number sent: signals of the same kind that arrive while
  // one is pending are merged, so fewer may be handled than were sent.
  EXPECT_GT(signalsHandled.load(), 0);
  std::printf("%d signals sent to the worker, %d handled\n", sent, signalsHandled.load());
  for (const auto& [source, destination] : pairs) {
    SCOPED_TRACE(destination.utf8string());
    EXPECT_TRUE(QelTest::ReadFile(destination.utf8string()) ==
                QelTest::ReadFile(source.utf8string()));
  }
  // Interrupted calls must not make the copier fall back to writing out the holes. The copy may
  // allocate 1 MiB more than its source, far less than the holes would take.
  EXPECT_LE(QelTest::AllocatedBytes(At("out/sparse")),
            QelTest::AllocatedBytes(sparse) + (std::int64_t{1} << 20));
}

}  // namespace

namespace {

// Another process swaps the destinations' directory for a link to a folder outside, over and
// over, while the copier writes there. Following the destination's path is what the caller
// asks for, so a destination may land outside; but each copy is staged and published in the
// one directory its destination named when the copy began, so no staging file is ever left,
// in the tree or outside, and nothing else outside is created or deleted.
TEST_F(CopyFilesTest, ASwappedDestinationDirectoryLeavesNoStagingFile) {
  constexpr int kFiles = 30;
  Pairs pairs;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    pairs.emplace_back(Make("s" + std::to_string(i), Pattern(4096, i + 1)), At("dst/sub/" + name));
  }
  std::set<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    names.insert("f" + std::to_string(i));
  }
  // 60 rounds, or up to 3,000 until a round met the link.
  int rounds = 0;
  int met = 0;  // rounds in which a copy followed the link out of the tree
  while (rounds < (met == 0 ? 3000 : 60)) {
    ++rounds;
    fs::remove_all(At("dst"));
    fs::remove_all(At("outside"));
    fs::create_directories(At("dst/sub"));
    fs::create_directory(At("outside"));
    for (int i = 0; i < kFiles; ++i) {  // every destination exists in both: each is replaced
      QelTest::WriteFile(At("dst/sub/f" + std::to_string(i)), "old");
      QelTest::WriteFile(At("outside/f" + std::to_string(i)), "outside");
    }
    fs::create_directory_symlink(At("outside"), At("dst/swap"));
    {
      QelTest::LinkSwapper swapper(At("dst/sub"), At("dst/swap"));
      (void)CopyFiles(pairs, nullptr, true);
      swapper.Stop();
    }
    bool followed = false;
    for (int i = 0; i < kFiles; ++i) {
      const std::string content = QelTest::ReadFile(At("outside/f" + std::to_string(i)));
      ASSERT_TRUE(content == "outside" || content == Pattern(4096, i + 1)) << "round " << rounds;
      followed = followed || content != "outside";
    }
    met += followed ? 1 : 0;
    ASSERT_EQ(Entries(root_ / "outside"), names) << "round " << rounds;
    ASSERT_EQ(QelTest::StagingFilesBelow(root_), std::vector<std::string>{}) << "round " << rounds;
  }
  std::cout << rounds << " rounds, " << met << " met the link\n";
  EXPECT_GT(met, 0) << "the race never happened: the test proves nothing";
}

// After pair `after` is copied, renames directory `from` to `to` and makes a new directory at
// `from` holding a file "b" of its own ("theirs"), as another program might while the copy runs.
class RenamingController : public Nolvar::Core::ProgressControllerStub,
                           public Nolvar::Core::ICopyFileObserver {
 public:
  RenamingController(std::size_t after, fs::path from, fs::path to)
      : after_(after), from_(std::move(from)), to_(std::move(to)) {}
  void FileCopied(std::size_t index) override {
    if (index == after_) {
      std::error_code error;
      fs::rename(from_, to_, error);
      fs::create_directory(from_, error);
      QelTest::WriteFile(from_ / "b", "theirs");
    }
  }
  void FileFailed(std::size_t /*index*/, std::error_code /*error*/) override {}

 private:
  ~RenamingController() override = default;
  std::size_t after_;
  fs::path from_, to_;
};

// Consecutive destinations in one directory are copied into the directory that its path led to
// at the first of them, even when it is renamed and replaced meanwhile: the replacement's own
// file of a later pair's name is neither replaced nor taken for a copy of this run. A destination
// after one in another directory (or under another spelling of it) looks its directory up again,
// and there the other program's new file counts as another spelling of a file this run made
// (it was not there when the run began): that pair fails and the file stays theirs.
TEST_F(CopyFilesTest, ConsecutiveDestinationsOfOneDirectoryGoWhereTheFirstFoundIt) {
  struct Case {
    const char* name;
    std::vector<const char*> destinations;  // below root_/out; "d" is replaced after the first
    bool completed;
    std::vector<const char*> inMoved;  // what then lies in root_/out/moved (the first "d")
    std::vector<const char*> inNew;    // and in the new root_/out/d
  };
  const Case cases[] = {
      {"consecutive", {"d/a", "d/b", "d/c"}, true, {"a", "b", "c"}, {"b"}},
      {"another directory between", {"d/a", "e/x", "d/b", "d/c"}, false, {"a"}, {"b", "c"}},
      {"another spelling of it", {"d/a", "./d/b", "d/c"}, false, {"a"}, {"b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "out");
    fs::create_directories(root_ / "out" / "d");
    fs::create_directories(root_ / "out" / "e");
    Pairs pairs;
    for (std::size_t i = 0; i < c.destinations.size(); ++i) {
      pairs.emplace_back(Make("s" + std::to_string(i), Pattern(100, static_cast<int>(i) + 1)),
                         (root_ / "out" / c.destinations[i]).string());
    }
    const boost::intrusive_ptr<IProgressController> controller(
        new RenamingController(0, root_ / "out" / "d", root_ / "out" / "moved"));
    EXPECT_EQ(CopyFiles(pairs, controller, true), c.completed);
    EXPECT_EQ(Entries(root_ / "out" / "moved"),
              std::set<std::string>(c.inMoved.begin(), c.inMoved.end()));
    EXPECT_EQ(Entries(root_ / "out" / "d"), std::set<std::string>(c.inNew.begin(), c.inNew.end()));
    EXPECT_EQ(QelTest::ReadFile(root_ / "out" / "moved" / "a"), Pattern(100, 1));
    EXPECT_EQ(QelTest::ReadFile(root_ / "out" / "d" / "b"), "theirs");
  }
}

// At the first CheckForStop of the run (the first event of the first pair's copy, once its data
// copy has begun) writes `content` at `path`, as another program might while that pair is being
// copied; records each pair's outcome.
class WritingController : public Nolvar::Core::ProgressControllerStub,
                          public Nolvar::Core::ICopyFileObserver {
 public:
  WritingController(fs::path path, std::string content)
      : path_(std::move(path)), content_(std::move(content)) {}
  bool CheckForStop() const override {
    if (!written_.exchange(true)) {
      QelTest::WriteFile(path_, content_);
    }
    return false;
  }
  void FileCopied(std::size_t /*index*/) override {}
  void FileFailed(std::size_t index, std::error_code error) override {
    failed_.emplace_back(index, error);
  }
  std::vector<std::pair<std::size_t, std::error_code>> Failed() const { return failed_; }

 private:
  ~WritingController() override = default;
  fs::path path_;
  std::string content_;
  mutable std::atomic<bool> written_{false};
  std::vector<std::pair<std::size_t, std::error_code>> failed_;  // the worker's; read after join
};

// A destination that another program creates while its own pair is being copied (nothing was
// there when the run began) is never replaced: the name is examined as the copy is published,
// not before its copy began, so the pair fails and the file stays theirs. One that was there
// before the run and is rewritten meanwhile is replaced, as any existing destination is.
TEST_F(CopyFilesTest, ADestinationThatAppearsDuringItsCopyIsNotReplaced) {
  struct Case {
    const char* name;
    bool thereBefore;
    bool completed;
    const char* kept;  // what the destination then holds; nullptr: the copy
  };
  const Case cases[] = {{"appears during the copy", false, false, "theirs"},
                        {"there before, rewritten", true, true, nullptr}};
  const std::string source = Make("source", Pattern(100000, 3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "out");
    fs::create_directory(root_ / "out");
    if (c.thereBefore) {
      QelTest::WriteFile(root_ / "out" / "a", "old");
    }
    const boost::intrusive_ptr<WritingController> controller(
        new WritingController(root_ / "out" / "a", "theirs"));
    EXPECT_EQ(CopyFiles({{source, At("out/a")}},
                        boost::intrusive_ptr<IProgressController>(controller.get()), true),
              c.completed);
    EXPECT_EQ(QelTest::ReadFile(root_ / "out" / "a"),
              c.kept != nullptr ? std::string(c.kept) : Pattern(100000, 3));
    const auto failed = controller->Failed();
    if (c.completed) {
      EXPECT_TRUE(failed.empty());
    } else {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].first, 0u);
      EXPECT_EQ(failed[0].second, make_error_code(Nolvar::Core::CopyErrc::kFoldedName));
    }
    EXPECT_EQ(Entries(root_ / "out"), std::set<std::string>{"a"});
  }
}

// Removable and foreign media: a new destination and a replaced one on each kind of volume, the
// metadata the volume cannot hold left out without failing the copy.
// The failed pairs of a run as the observer heard them: index and error.
std::vector<std::pair<long long, std::error_code>> FailedPairs(const RecorderPtr& recorder) {
  // Works only with a recorder from MakeObservingRecorder. A plain one hears no outcomes of single
  // pairs, and the list would stay empty even for a run that failed.
  std::vector<std::pair<long long, std::error_code>> failed;
  for (const Call& call : recorder->Calls()) {
    if (call.kind == Kind::kFileFailed) {
      failed.emplace_back(call.value, call.error);
    }
  }
  return failed;
}

// Two pairs whose destinations are one file on a volume that does not tell case apart (exFAT):
// the second never replaces the file the first made; it fails with kFoldedName and its reason,
// and the first copy is kept. The same for a directory named in two cases. A pair given twice
// is still copied twice there.
TEST_F(CopyFilesTest, ANameTheVolumeFoldsOntoOneThisRunMadeFailsAndKeepsTheFirst) {
  const auto mount =
      QelTest::MountOrReportSkip({QelTest::ScratchMount::Kind::kExfat, 64 << 20}, root_);
  if (!mount) {
    GTEST_SKIP() << "no exFAT volume";
  }
  const fs::path dir = mount->Path();
  fs::create_directory(dir / "Data");
  const std::string upper = Make("upper", Pattern(3000, 1));
  const std::string lower = Make("lower", Pattern(4000, 2));
  const RecorderPtr recorder = QelTest::MakeObservingRecorder();
  EXPECT_FALSE(CopyFiles({{upper, (dir / "Report.txt").string()},
                          {lower, (dir / "report.txt").string()},
                          {upper, (dir / "Data/common.txt").string()},
                          {lower, (dir / "data/common.txt").string()},
                          {lower, (dir / "other.txt").string()},
                          {lower, (dir / "other.txt").string()}},
                         AsController(recorder), true));
  const auto failed = FailedPairs(recorder);
  // Pairs 1 and 3 fail. "report.txt" meets the file made as "Report.txt", and "data/common.txt"
  // the one made below "Data". The last two pairs also share a destination, but in the same
  // spelling, so both succeed.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].first, 1);
  EXPECT_EQ(failed[0].second, make_error_code(Nolvar::Core::CopyErrc::kFoldedName));
  EXPECT_EQ(failed[0].second.message(),
            "already created by this copy under another name: the volume does not tell case apart");
  EXPECT_EQ(failed[1].first, 3);
  EXPECT_EQ(failed[1].second, make_error_code(Nolvar::Core::CopyErrc::kFoldedName));
  EXPECT_EQ(QelTest::ReadFile(dir / "Report.txt"), Pattern(3000, 1));
  EXPECT_EQ(QelTest::ReadFile(dir / "Data/common.txt"), Pattern(3000, 1));
  EXPECT_EQ(QelTest::ReadFile(dir / "other.txt"), Pattern(4000, 2));
  // The names keep the spelling they were first created with, and the refused pairs add no entry
  // of their own.
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"Data", "Report.txt", "other.txt"}));
  EXPECT_EQ(QelTest::StagingFilesBelow(dir), std::vector<std::string>{});
  EXPECT_EQ(recorder->Calls().back().value, IProgressController::Failed);
}

// On any volume, another spelling of a destination this run wrote is the same refusal, whether
// the run made the file (nothing was there) or replaced one that was there before.
TEST_F(CopyFilesTest, AnotherSpellingOfADestinationThisRunWroteFails) {
  fs::create_directory(root_ / "out");
  const std::string first = Make("first", Pattern(3000, 1));
  const std::string second = Make("second", Pattern(4000, 2));
  // This destination exists before the run, so its first pair replaces a file where the pair for
  // "new" creates one. Both ways of writing must be remembered for the second spelling to be
  // refused.
  const std::string old = Make("out/old", "old");
  const RecorderPtr recorder = QelTest::MakeObservingRecorder();
  EXPECT_FALSE(CopyFiles({{first, At("out/new")},
                          {second, At("out/./new")},
                          {first, At("out/old")},
                          {second, At("out/../out/old")}},
                         AsController(recorder), true));
  const auto failed = FailedPairs(recorder);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].first, 1);
  EXPECT_EQ(failed[0].second, make_error_code(Nolvar::Core::CopyErrc::kFoldedName));
  EXPECT_EQ(failed[1].first, 3);
  EXPECT_EQ(failed[1].second, make_error_code(Nolvar::Core::CopyErrc::kFoldedName));
  // The length and content are those of the first source, 3000 bytes. The 4000 bytes of the second
  // would show that the other spelling had been accepted and had overwritten it.
  EXPECT_EQ(QelTest::ReadFile(At("out/new")), Pattern(3000, 1));
  EXPECT_EQ(QelTest::ReadFile(old), Pattern(3000, 1));
}

TEST_F(CopyFilesTest, CopiesOntoEveryKindOfVolume) {
  using MountKind = QelTest::ScratchMount::Kind;
  const QelTest::ScratchVolume cases[] = {{MountKind::kExt4, 64 << 20},
                                          {MountKind::kTmpfs, 0},
                                          {MountKind::kExfat, 64 << 20},
                                          {MountKind::kNtfs, 64 << 20}};
  const std::string source = Make("source", Pattern(300000, 7));
  ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    // Gives the source an owner other than the one running the test. The copy then has an
    // ownership to carry over, which some of these volumes can store and others cannot.
    ASSERT_EQ(::chown(source.c_str(), QelTest::kNobody, QelTest::kNobody), 0);
  }
  int mounted = 0;
  for (const QelTest::ScratchVolume& c : cases) {
    SCOPED_TRACE(QelTest::ScratchMount::Name(c.kind));
    const auto mount = QelTest::MountOrReportSkip(c, root_);
    if (!mount) {
      continue;
    }
    ++mounted;
    const fs::path dir = mount->Path();
    QelTest::WriteFile(dir / "old", "an older file, longer than nothing");
    // The third pair repeats the first with the same spelling, so each volume sees a file created,
    // an older one replaced, and one that this run made replaced again.
    auto recorder = MakeRecorder();
    EXPECT_TRUE(CopyFiles({{source, (dir / "new").string()},
                           {source, (dir / "old").string()},
                           {source, (dir / "new").string()}},
                          AsController(recorder), true));
    EXPECT_EQ(QelTest::ReadFile(dir / "new"), Pattern(300000, 7));
    EXPECT_EQ(QelTest::ReadFile(dir / "old"), Pattern(300000, 7));
    // Counts the two names instead of comparing the whole set, because a fresh volume may hold
    // entries of its own, such as lost+found on ext4.
    EXPECT_EQ(Entries(dir).count("new") + Entries(dir).count("old"), 2u);
    EXPECT_EQ(QelTest::StagingFilesBelow(dir), std::vector<std::string>{});
    struct stat status {};
    ASSERT_EQ(::stat((dir / "new").c_str(), &status), 0);
    // Mode and owner are compared only on the two volumes that store them for each file. On the
    // others the copy must still succeed with the right content. Without root the owner is simply
    // the user running the test.
    if (c.kind == MountKind::kExt4 || c.kind == MountKind::kTmpfs) {
      EXPECT_EQ(status.st_mode & 07777, 0640u);
      EXPECT_EQ(status.st_uid, root ? QelTest::kNobody : ::geteuid());
    }
    EXPECT_EQ(status.st_mode & 07000, 0u) << "no set-ID bits where the owner was not kept";
  }
  // One mounted volume is enough for the test to count. It is reported as skipped only when the
  // loop checked nothing at all.
  if (mounted == 0) {
    GTEST_SKIP() << "no scratch volume could be mounted";
  }
}

}  // namespace
