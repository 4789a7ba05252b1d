// The copier's logic against a scripted single-file copy: the hook's decision order at every
// kind and stage, its two log records, and how the run reads the copy's results. The copy
// platform is replaced by the fake below; the rest of the library is the real one.
#include <cerrno>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Filesystem/CopyFiles.h"
#include "Filesystem/CopyPlatform.h"
#include "Filesystem/RecordingController.h"
#include "Support/LogCapture.h"

namespace CP = Nolvar::Core::CopyPlatform;

namespace {

// One event the fake copy raises: the state the hook may read, and what the hook answered.
struct Event {
  int kind;
  int stage;
  std::int64_t copied = 0;
  bool readable = true;
};

struct FakeFile {
  std::uint64_t size = 0;
  std::vector<Event> events;
  int result = 0;       // the copy's error number once every event went by; 0 for success
  int dataError = EIO;  // the error number the copy ends with after a data error event
};

struct FakeCopy {
  std::map<std::string, FakeFile> files;  // by source text
  std::vector<std::string> attempts;      // sources, in the order of the copies
  std::vector<int> answers;               // every hook answer, in order
};

// The fake's one state. Set before CopyFiles with waitForCompletion true, read after it: the
// worker's start and its join order the accesses.
FakeCopy& Fake() {
  static FakeCopy fake;  // test double only: the library itself keeps no such state
  return fake;
}

}  // namespace

namespace Nolvar::Core::CopyPlatform {

struct CopyState {
  std::int64_t copied;
  bool readable;
};

int GetCopiedBytes(const CopyState* state, std::int64_t* copied) noexcept {
  if (!state->readable) {
    return -1;
  }
  *copied = state->copied;
  return 0;
}

std::uint64_t SourceSize(const std::string& utf8Path) noexcept {
  const auto found = Fake().files.find(utf8Path);
  return found == Fake().files.end() ? 0 : found->second.size;
}

// The run keeps nothing here: every destination is looked up by its path, as none is written.
class CopyRun {};
void CopyRunDeleter::operator()(CopyRun* run) const noexcept { delete run; }
CopyRunHandle StartCopyRun() noexcept { return CopyRunHandle(new (std::nothrow) CopyRun); }
int DestinationStatus(CopyRun* /*run*/, const std::string& destination,
                      FileStatus* status) noexcept {
  return Status(destination, false, status);
}

int CopyFileWithHook(const std::string& source, const std::string& destination, CopyHook hook,
                     void* context, CopyRun* /*run*/, FileStatus* /*published*/,
                     ReplaceCheck /*mayReplace*/) noexcept {
  Fake().attempts.push_back(source);
  const auto found = Fake().files.find(source);
  if (found == Fake().files.end()) {
    errno = ENOENT;
    return -1;
  }
  for (const Event& event : found->second.events) {
    CopyState state{event.copied, event.readable};
    const int answer =
        hook(event.kind, event.stage, &state, source.c_str(), destination.c_str(), context);
    Fake().answers.push_back(answer);
    if (event.kind == kCopyData && event.stage == kError) {
      errno = found->second.dataError;
      return -1;
    }
    if (answer == kQuit) {
      errno = ECANCELED;
      return -1;
    }
  }
  if (found->second.result != 0) {
    errno = found->second.result;
    return -1;
  }
  return 0;
}

}  // namespace Nolvar::Core::CopyPlatform

namespace {

using Nolvar::Core::CopyFiles;
using Nolvar::Core::IProgressController;
using QelTest::AsController;
using QelTest::Call;
using QelTest::CountOf;
using QelTest::Kind;

struct CopyFilesFakeTest : ::testing::Test {
  void SetUp() override { Fake() = FakeCopy(); }
};

std::vector<long long> Increments(const std::vector<Call>& calls) {
  std::vector<long long> values;
  for (const Call& call : calls) {
    if (call.kind == Kind::kIncProgress) {
      values.push_back(call.value);
    }
  }
  return values;
}

TEST_F(CopyFilesFakeTest, HookDecidesInItsOrderAtEveryKindAndStage) {
  struct Case {
    const char* name;
    bool stop;
    Event event;
    int answer;
    std::vector<long long> increments;
    const char* log;  // the ERROR record's text before the source path, or nullptr
  };
  const Case cases[] = {
      {"stop at data start", true, {CP::kCopyData, CP::kStart}, CP::kQuit, {}, nullptr},
      {"stop at data progress", true, {CP::kCopyData, CP::kProgress, 100}, CP::kQuit, {}, nullptr},
      {"stop comes before the data error",
       true,
       {CP::kCopyData, CP::kError},
       CP::kQuit,
       {},
       nullptr},
      {"stop at data finish", true, {CP::kCopyData, CP::kFinish}, CP::kQuit, {}, nullptr},
      {"stop at an attribute", true, {CP::kCopyXattr, CP::kFinish}, CP::kQuit, {}, nullptr},
      {"attribute at any stage", false, {CP::kCopyXattr, CP::kError}, CP::kContinue, {}, nullptr},
      {"attribute progress is no data",
       false,
       {CP::kCopyXattr, CP::kProgress, 50},
       CP::kContinue,
       {},
       nullptr},
      {"unknown kind", false, {9, CP::kProgress, 50}, CP::kContinue, {}, nullptr},
      {"data start", false, {CP::kCopyData, CP::kStart}, CP::kContinue, {}, nullptr},
      {"data finish", false, {CP::kCopyData, CP::kFinish}, CP::kContinue, {}, nullptr},
      {"data error",
       false,
       {CP::kCopyData, CP::kError},
       CP::kQuit,
       {},
       "Could not retrieve copy file "},
      {"data progress", false, {CP::kCopyData, CP::kProgress, 100}, CP::kContinue, {100}, nullptr},
      {"data progress unreadable",
       false,
       {CP::kCopyData, CP::kProgress, 100, false},
       CP::kContinue,
       {},
       "Could not retrieve copyfile state for file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake() = FakeCopy();
    Fake().files["/src/a"] = FakeFile{100, {c.event}};
    const QelTest::RecorderPtr recorder = QelTest::MakeRecorder();
    if (c.stop) {
      recorder->RequestStop();
    }
    QelTest::LogCapture log;
    (void)CopyFiles({{"/src/a", "/dst/a"}}, AsController(recorder), true);

    EXPECT_EQ(Fake().answers, std::vector<int>{c.answer});
    EXPECT_EQ(recorder->Checks(), 1);  // asked once, first, at the one event
    EXPECT_EQ(Increments(recorder->Calls()), c.increments);
    const std::vector<QelTest::LogRecord> records = log.Records();
    if (c.log == nullptr) {
      EXPECT_EQ(records.size(), 0u);
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].severity, google::GLOG_ERROR);
      EXPECT_EQ(records[0].file, "CopyFiles.cpp");
      EXPECT_EQ(records[0].message, std::string(c.log) + "/src/a");
    }
  }
}

TEST_F(CopyFilesFakeTest, UnreadableCountIsSkippedAndTheNextReportsTheWholeDifference) {
  Fake().files["/src/a"] = FakeFile{1000,
                                    {{CP::kCopyData, CP::kStart},
                                     {CP::kCopyData, CP::kProgress, 100},
                                     {CP::kCopyData, CP::kProgress, 400, false},
                                     {CP::kCopyData, CP::kProgress, 700},
                                     {CP::kCopyXattr, CP::kFinish},
                                     {CP::kCopyData, CP::kProgress, 1000},
                                     {CP::kCopyData, CP::kFinish}}};
  // The second file counts from zero again.
  Fake().files["/src/b"] =
      FakeFile{50, {{CP::kCopyData, CP::kProgress, 30}, {CP::kCopyData, CP::kProgress, 50}}};
  const QelTest::RecorderPtr recorder = QelTest::MakeRecorder();
  QelTest::LogCapture log;
  EXPECT_TRUE(
      CopyFiles({{"/src/a", "/dst/a"}, {"/src/b", "/dst/b"}}, AsController(recorder), true));
  EXPECT_EQ(Increments(recorder->Calls()), (std::vector<long long>{100, 600, 300, 30, 20}));
  QelTest::ExpectRunShape(recorder->Calls(), 1050, IProgressController::Completed);
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records()[0].message, "Could not retrieve copyfile state for file /src/a");
}

TEST_F(CopyFilesFakeTest, RunOutcomeFollowsTheCopiesErrorNumbers) {
  struct Case {
    const char* name;
    std::vector<FakeFile> files;  // for /src/0, /src/1, ...; size 0 with no events: missing
    std::vector<std::string> attempts;
    IProgressController::NotifyEvent outcome;
  };
  const FakeFile ok{10, {{CP::kCopyData, CP::kProgress, 10}}};
  const FakeFile failing{10, {}, EACCES};
  const FakeFile cancelled{10, {}, ECANCELED};
  const FakeFile dataError{10, {{CP::kCopyData, CP::kError}}, 0, EFBIG};
  const Case cases[] = {
      {"all copied", {ok, ok}, {"/src/0", "/src/1"}, IProgressController::Completed},
      {"a failure goes on",
       {failing, ok, ok},
       {"/src/0", "/src/1", "/src/2"},
       IProgressController::Failed},
      {"a data error goes on", {dataError, ok}, {"/src/0", "/src/1"}, IProgressController::Failed},
      {"cancelled ends the run",
       {ok, cancelled, ok},
       {"/src/0", "/src/1"},
       IProgressController::Stopped},
      {"cancelled after a failure stays failed",
       {failing, cancelled, ok},
       {"/src/0", "/src/1"},
       IProgressController::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake() = FakeCopy();
    std::vector<std::pair<Nolvar::ioPath, Nolvar::ioPath>> pairs;
    long long total = 0;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const std::string source = "/src/" + std::to_string(i);
      Fake().files[source] = c.files[i];
      pairs.emplace_back(source, "/dst/" + std::to_string(i));
      total += static_cast<long long>(c.files[i].size);
    }
    const QelTest::RecorderPtr recorder = QelTest::MakeRecorder();
    EXPECT_EQ(CopyFiles(pairs, AsController(recorder), true),
              c.outcome == IProgressController::Completed);
    EXPECT_EQ(Fake().attempts, c.attempts);
    QelTest::ExpectRunShape(recorder->Calls(), total, c.outcome);
  }
}

// The calls of a run without the per-file outcomes, with no thread: what a controller that is
// no observer would have seen.
std::vector<std::pair<Kind, long long>> WithoutOutcomes(const std::vector<Call>& calls) {
  std::vector<std::pair<Kind, long long>> kept;
  for (const Call& call : calls) {
    if (call.kind != Kind::kFileCopied && call.kind != Kind::kFileFailed) {
      kept.emplace_back(call.kind, call.value);
    }
  }
  return kept;
}

TEST_F(CopyFilesFakeTest, ObserverHearsEachPairRightAfterItEndsWithTheErrorNumber) {
  const FakeFile ok{10, {{CP::kCopyData, CP::kProgress, 4}, {CP::kCopyData, CP::kProgress, 10}}};
  const FakeFile readOnly{10, {}, EROFS};
  const FakeFile dataError{
      10, {{CP::kCopyData, CP::kProgress, 3}, {CP::kCopyData, CP::kError}}, 0, EFBIG};
  const FakeFile cancelled{10, {}, ECANCELED};
  // /src/2 is missing: the fake answers ENOENT. /src/6 comes after the stop: never attempted.
  const auto script = [&] {
    Fake() = FakeCopy();
    Fake().files["/src/0"] = ok;
    Fake().files["/src/1"] = readOnly;
    Fake().files["/src/3"] = dataError;
    Fake().files["/src/4"] = ok;
    Fake().files["/src/5"] = cancelled;
    Fake().files["/src/6"] = ok;
  };
  script();
  std::vector<std::pair<Nolvar::ioPath, Nolvar::ioPath>> pairs;
  pairs.reserve(7);
  for (int i = 0; i < 7; ++i) {
    pairs.emplace_back("/src/" + std::to_string(i), "/dst/" + std::to_string(i));
  }
  const auto outcomes = [&] {
    const QelTest::RecorderPtr observing = QelTest::MakeObservingRecorder();
    EXPECT_FALSE(CopyFiles(pairs, AsController(observing), true));
    return observing->Calls();
  }();
  script();
  const QelTest::RecorderPtr plain = QelTest::MakeRecorder();
  EXPECT_FALSE(CopyFiles(pairs, AsController(plain), true));

  // Each outcome comes right after the pair's own events and before the next pair's.
  const std::vector<std::pair<Kind, long long>> expected = {
      {Kind::kNotify, IProgressController::Started},
      {Kind::kSetMaximum, 60},
      {Kind::kIncProgress, 4},
      {Kind::kIncProgress, 6},
      {Kind::kFileCopied, 0},
      {Kind::kFileFailed, 1},
      {Kind::kFileFailed, 2},
      {Kind::kIncProgress, 3},
      {Kind::kFileFailed, 3},
      {Kind::kIncProgress, 4},
      {Kind::kIncProgress, 6},
      {Kind::kFileCopied, 4},
      {Kind::kFileFailed, 5},
      {Kind::kNotify, IProgressController::Failed},
  };
  std::vector<std::pair<Kind, long long>> seen;
  std::vector<int> errors;
  for (const Call& call : outcomes) {
    seen.emplace_back(call.kind, call.value);
    EXPECT_EQ(call.thread, outcomes.front().thread);  // all on the worker
    if (call.kind == Kind::kFileFailed) {
      EXPECT_EQ(call.error.category(), std::system_category());
      errors.push_back(call.error.value());
    }
  }
  EXPECT_NE(outcomes.front().thread, std::this_thread::get_id());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(errors, (std::vector<int>{EROFS, ENOENT, EFBIG, ECANCELED}));
  EXPECT_EQ(outcomes[5].error.message(), "Read-only file system");
  EXPECT_EQ(outcomes[6].error.message(), "No such file or directory");
  EXPECT_TRUE(outcomes[12].error == std::errc::operation_canceled);
  // A controller that is no observer sees the same run without the outcomes.
  EXPECT_EQ(WithoutOutcomes(plain->Calls()), WithoutOutcomes(outcomes));
  EXPECT_EQ(CountOf(plain->Calls(), Kind::kFileCopied) + CountOf(plain->Calls(), Kind::kFileFailed),
            0);
}

}  // namespace
