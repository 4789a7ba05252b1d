// tests/Faults/FaultDriver.cpp: one operation of the library under a system-call tracer that
// fails one chosen call, and the verdict on what the operation left behind.
//
//   FaultDriver SCENARIO DIRECTORY [--expect-success] [--staging-may-stay] [--sync-failed]
//               [-- TRACER [ARG...]]
//
// The driver builds the scenario's files in DIRECTORY (which must be empty), then forks. The
// child waits for a signal; the parent starts TRACER ARG... -p <child> (strace with its
// injection options, from tests/Faults/sweep.py), waits until the child is traced and lets it
// run the operation. So the tracer sees the operation's calls only, none of the program's
// start-up, and counts them the same way in every run. Without a tracer the operation runs
// untraced. The child tells the parent what the operation reported through its exit status;
// the parent, which is never traced, then checks the files and prints one line:
//
//   verdict: ok <what was reported>
//   verdict: FINDING <what went wrong>
//
// Exit status: 0 ok, 1 finding, 77 scenario not available here (a skip: the other file system
// needs root), 2 bad usage or a setup that failed.
//
// What counts as a finding, for every scenario: a crash or an unexpected exit of the child (a
// sanitizer report, std::terminate, a signal); success reported while a destination or entry is
// not the whole new content; a destination or entry that is neither its old content nor the
// whole new one; new content lost (a store that failed and removed its source); a staging file
// (a hidden name beginning with '.') left behind, unless --staging-may-stay says that the failed
// call is the removal of that file; with --expect-success (the tracer only interrupts calls with
// EINTR), any outcome but full success; with --sync-failed (the failed call is a sync), a
// replacing copy that does not fail and keep the old content.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/intrusive_ptr.hpp>

#include "Filesystem/AbstractFileCache.h"
#include "Filesystem/CopyFiles.h"
#include "Filesystem/FileCache.h"
#include "Filesystem/FileUtils.h"
#include "Filesystem/FlatFileCache.h"
#include "Filesystem/ICopyFileObserver.h"
#include "Filesystem/ioTypes.h"
#include "Progress/ProgressControllerStub.h"
#include "Support/ScratchMount.h"

namespace fs = std::filesystem;
using Nolvar::ioPath;
using Nolvar::Core::AbstractFileCache;
using Nolvar::Core::FileCache;
using Nolvar::Core::FlatFileCache;
using Nolvar::Core::ICacheReadLock;
using Nolvar::Core::ICopyFileObserver;
using Nolvar::Core::ProgressControllerStub;

namespace {

// What the child reports through its exit status.
constexpr int kReportedSuccess = 10;
constexpr int kReportedFailure = 11;  // false, a failed outcome or an exception the header names
constexpr int kInconsistent = 12;     // the report contradicts itself (the child printed why)
constexpr int kUnexpectedException = 13;
constexpr int kChildSetupFailed = 14;

constexpr int kExitOk = 0;
constexpr int kExitFinding = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSkip = 77;

constexpr long kStoreTime = 1600000000;  // the time stores stamp on their files

// ---- Content --------------------------------------------------------------------------------

// `size` bytes of a sequence that depends on `seed`, so that old and new content differ
// everywhere and a piece of one is never mistaken for the other.
std::string Content(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2463534242u ^ (seed * 2654435761u);
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xff);
  }
  return bytes;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::nullopt;
  }
  return bytes;
}

bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// ---- Verdict --------------------------------------------------------------------------------

// The findings of one run, each a line of text.
class Findings {
 public:
  void Add(const std::string& what) { lines_.push_back(what); }
  bool Empty() const { return lines_.empty(); }
  std::string Text() const {
    std::string text;
    for (const std::string& line : lines_) {
      text += (text.empty() ? "" : "; ") + line;
    }
    return text;
  }

 private:
  std::vector<std::string> lines_;
};

// What a file holds compared with the versions it may hold.
std::string Describe(const std::optional<std::string>& bytes, const std::string& oldBytes,
                     const std::string& newBytes) {
  if (!bytes) {
    return "missing";
  }
  if (*bytes == newBytes) {
    return "new";
  }
  if (!oldBytes.empty() && *bytes == oldBytes) {
    return "old";
  }
  return "partial or foreign content (" + std::to_string(bytes->size()) + " bytes)";
}

// Set when the failed call is the removal of a staging file itself: the file then stays by
// necessity (the system refused to remove it), and is reported but not counted.
bool stagingMayStay = false;

// Set when the failed call is a sync (fsync, fdatasync): a copy that replaces a file must then
// fail and leave the old content (CopyFiles.h).
bool syncFailed = false;

// Every entry below `root` whose name begins with '.': a staging file left behind.
void CheckNoStaging(const fs::path& root, Findings* findings) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (stagingMayStay) {
        std::cout << "note: staging file left after its removal failed: " << it->path() << "\n";
      } else {
        findings->Add("staging file left: " + it->path().string());
      }
    }
  }
  if (error) {
    findings->Add("cannot walk " + root.string() + ": " + error.message());
  }
}

// ---- The copier's controller ----------------------------------------------------------------

class Controller : public ProgressControllerStub, public ICopyFileObserver {
 public:
  void Notify(NotifyEvent event) override {
    if (event == Started) {
      started_ = true;
    } else {
      final_ = event;
      ++finals_;
    }
  }
  void IncProgress(long long increment) override { progress_ += increment; }
  void SetMaximum(long long maximum) override { maximum_ = maximum; }
  void FileCopied(std::size_t index) override {
    outcomes_[index] += "copied ";
    ++calls_[index];
  }
  void FileFailed(std::size_t index, std::error_code error) override {
    outcomes_[index] += "failed(" + error.message() + ") ";
    ++calls_[index];
  }

  // Checks that the final Notify, the result and the per-file outcomes tell the same story, and
  // that a completed run reported progress adding up to `bytes`, the sources' sizes. Returns
  // the child's exit status.
  int Report(bool result, std::size_t pairs, long long bytes) const {
    std::string problem;
    if (!started_) {
      problem += "no Started; ";
    }
    if (finals_ != 1) {
      problem += std::to_string(finals_.load()) + " final Notify calls; ";
    }
    const bool completed = final_ == Completed;
    if (result != completed) {
      problem += std::string("result ") + (result ? "true" : "false") + " with final Notify " +
                 std::to_string(final_.load()) + "; ";
    }
    bool allCopied = true;
    for (std::size_t i = 0; i < pairs; ++i) {
      auto found = outcomes_.find(i);
      const std::string outcome = found == outcomes_.end() ? "" : found->second;
      const auto told = calls_.find(i);
      if (outcome != "copied ") {
        allCopied = false;
      }
      if (told == calls_.end() || told->second != 1) {
        problem += "pair " + std::to_string(i) + " told [" + outcome + "]; ";
      }
    }
    if (completed != allCopied) {
      problem += "Completed does not match the per-file outcomes; ";
    }
    if (maximum_ != bytes && maximum_ != 0) {  // 0: the source's size could not be queried
      problem += "maximum " + std::to_string(maximum_) + "; ";
    }
    if (completed && progress_ != bytes) {
      problem += "progress " + std::to_string(progress_) + " of " + std::to_string(bytes) +
                 " bytes at Completed; ";
    }
    if (!problem.empty()) {
      std::cerr << "inconsistent report: " << problem << "\n";
      return kInconsistent;
    }
    std::cerr << "copier: " << (completed ? "Completed" : "Failed");
    for (const auto& [index, outcome] : outcomes_) {
      std::cerr << ", pair " << index << " " << outcome;
    }
    std::cerr << "\n";
    return completed ? kReportedSuccess : kReportedFailure;
  }

 private:
  std::atomic<bool> started_{false};
  std::atomic<int> final_{0};
  std::atomic<int> finals_{0};
  long long progress_ = 0;
  long long maximum_ = -1;
  std::map<std::size_t, std::string> outcomes_;
  std::map<std::size_t, int> calls_;
};

// ---- Scenarios ------------------------------------------------------------------------------

// One scenario: Setup runs in the parent before the fork, Run in the (traced) child, Hold in
// the parent after the fork while the child runs (a record another process holds), Check in
// the parent afterwards.
struct Scenario {
  virtual ~Scenario() = default;
  // False when the scenario cannot be made here (printed reason): a skip.
  virtual bool Setup(const fs::path& dir) = 0;
  virtual int Run(const fs::path& dir) = 0;
  virtual void Hold(const fs::path& /*dir*/) {}
  virtual void Release() {}
  virtual void Check(const fs::path& dir, bool success, Findings* findings) = 0;
  // Set for a run in which the work must succeed (the calls are only interrupted).
  bool strict = false;
};

// Runs `body`, turning what it raises into the exit status: an exception that the library's
// headers name for these operations is a reported failure, anything else is unexpected.
int Guarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (const boost::interprocess::interprocess_exception& e) {
    std::cerr << "interprocess_exception: " << e.what() << " (errno " << e.get_native_error()
              << ")\n";
    return kReportedFailure;
  } catch (const boost::filesystem::filesystem_error& e) {
    std::cerr << "filesystem_error: " << e.what() << "\n";
    return kReportedFailure;
  } catch (const std::exception& e) {
    std::cerr << "unexpected exception: " << e.what() << "\n";
    return kUnexpectedException;
  }
}

// A file system of its own at `point`: a tmpfs (another file system for a store) or a ramfs
// (no anonymous files, so the copier stages under a hidden name). Root only.
class OtherFileSystem {
 public:
  bool Mount(const fs::path& point, const char* type = "tmpfs") {
    point_ = point;
    fs::create_directories(point_);
    const char* options = std::strcmp(type, "tmpfs") == 0 ? "size=64m,mode=0755" : "mode=0755";
    if (::mount(type, point_.c_str(), type, 0, options) != 0) {
      std::cout << "skipped: cannot mount a " << type << " at " << point_ << ": "
                << std::system_category().message(errno) << " (needs root)\n";
      return false;
    }
    mounted_ = true;
    return true;
  }
  ~OtherFileSystem() {
    if (mounted_) {
      ::umount2(point_.c_str(), MNT_DETACH);
    }
  }
  const fs::path& Path() const { return point_; }

 private:
  fs::path point_;
  bool mounted_ = false;
};

// A directory for a scenario's files: `dir`/`name` itself, or the root of a file system of its
// own: "tmpfs" or "ramfs" mounted at `dir`/`name`, or a removable medium through FUSE
// ("exfat": no anonymous files, no hard links; "ntfs": ntfs-3g) whose directory `name` is used.
class Place {
 public:
  // The directory, made; the empty path (the reason printed) when the file system cannot be
  // mounted here.
  fs::path Make(const std::string& on, const fs::path& dir, const std::string& name) {
    fs::path path = dir / name;
    if (on == "tmpfs" || on == "ramfs") {
      if (!mount_.Mount(path, on.c_str())) {
        return {};
      }
    } else if (on == "exfat" || on == "ntfs") {
      using QelTest::ScratchMount;
      std::string reason;
      medium_ = ScratchMount::Mount(
          on == "exfat" ? ScratchMount::Kind::kExfat : ScratchMount::Kind::kNtfs,
          dir / (name + ".medium"), std::uint64_t{64} << 20, &reason);
      if (!medium_) {
        std::cout << "skipped: " << reason << "\n";
        return {};
      }
      path = medium_->Path() / name;
    } else if (!on.empty()) {
      throw std::invalid_argument("no file system " + on);
    }
    fs::create_directories(path);
    return path;
  }

 private:
  OtherFileSystem mount_;
  std::unique_ptr<QelTest::ScratchMount> medium_;
};

// CopyFiles of one file: to a new name, over an existing file, or of a sparse source; into a
// directory of the same file system or onto a ramfs of its own.
class CopyScenario : public Scenario {
 public:
  enum class Kind { kNew, kReplace, kSparse };
  // `on`: where the destination's directory is (see Place).
  CopyScenario(Kind kind, std::string on) : kind_(kind), on_(std::move(on)) {}

  bool Setup(const fs::path& dir) override {
    out_ = place_.Make(on_, dir, "out");
    if (out_.empty()) {
      return false;
    }
    if (kind_ == Kind::kSparse) {
      // Data, a hole, data, and a hole at the end.
      const int fd = ::open((dir / "src.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) {
        throw std::runtime_error("cannot make the sparse source");
      }
      const std::string head = Content(std::size_t{96} << 10, 1);
      const std::string middle = Content(std::size_t{64} << 10, 2);
      bool written =
          ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
          ::pwrite(fd, middle.data(), middle.size(), 5 << 20) ==
              static_cast<ssize_t>(middle.size()) &&
          ::ftruncate(fd, 9 << 20) == 0;
      written = ::close(fd) == 0 && written;
      if (!written) {
        throw std::runtime_error("cannot write the sparse source");
      }
      newBytes_ = *ReadFile(dir / "src.bin");
    } else {
      newBytes_ = Content((3 << 20) / 2 + 123, 3);
      WriteFile(dir / "src.bin", newBytes_);
    }
    if (kind_ == Kind::kReplace) {
      oldBytes_ = Content(200 * 1024 + 7, 4);
      WriteFile(out_ / "dst.bin", oldBytes_);
    }
    return true;
  }

  int Run(const fs::path& dir) override {
    return Guarded([&] {
      boost::intrusive_ptr<Controller> controller(new Controller);
      const bool result = Nolvar::Core::CopyFiles(
          {{ioPath((dir / "src.bin").string()), ioPath((out_ / "dst.bin").string())}}, controller,
          /*waitForCompletion=*/true);
      return controller->Report(result, 1, static_cast<long long>(newBytes_.size()));
    });
  }

  void Check(const fs::path& dir, bool success, Findings* findings) override {
    const std::string state = Describe(ReadFile(out_ / "dst.bin"), oldBytes_, newBytes_);
    if (success
            ? state != "new"
            : (state != "old" && state != "new" && !(state == "missing" && oldBytes_.empty()))) {
      findings->Add(std::string(success ? "success reported, " : "failure reported, ") +
                    "destination is " + state);
    }
    // Times and mode come with the data (CopyFiles.h); removable media may hold neither exactly.
    struct stat from {};
    struct stat to {};
    if (success && (on_.empty() || on_ == "ramfs") &&
        ::stat((dir / "src.bin").c_str(), &from) == 0 &&
        ::stat((out_ / "dst.bin").c_str(), &to) == 0 &&
        (from.st_mtim.tv_sec != to.st_mtim.tv_sec || from.st_mtim.tv_nsec != to.st_mtim.tv_nsec ||
         (from.st_mode & 07777) != (to.st_mode & 07777))) {
      findings->Add(
          "success reported, the destination's modification time or mode is not the "
          "source's");
    }
    if (syncFailed && !oldBytes_.empty() && (success || state != "old")) {
      findings->Add(std::string(success ? "success" : "failure") +
                    " reported for a replacement whose sync failed, destination is " + state);
    }
    if (Describe(ReadFile(dir / "src.bin"), "", newBytes_) != "new") {
      findings->Add("source changed");
    }
    CheckNoStaging(out_, findings);
  }

 private:
  Kind kind_;
  std::string on_;
  fs::path out_;
  Place place_;
  std::string oldBytes_;
  std::string newBytes_;
};

// CopyDir of a small tree into a target that already holds part of it, on the same file system
// or on a ramfs of its own.
class CopyDirScenario : public Scenario {
 public:
  // `on`: where the target directory is (see Place).
  explicit CopyDirScenario(std::string on) : on_(std::move(on)) {}

  bool Setup(const fs::path& dir) override {
    dst_ = place_.Make(on_, dir, "dst");
    if (dst_.empty()) {
      return false;
    }
    fs::create_directories(dir / "src" / "sub" / "deeper");
    fs::create_directories(dst_ / "sub");
    files_ = {{"a.bin", Content(std::size_t{300} << 10, 5)},
              {"sub/b.bin", Content(1 << 20, 6)},
              {"sub/deeper/c.txt", "a small file\n"}};
    for (const auto& [name, bytes] : files_) {
      WriteFile(dir / "src" / name, bytes);
    }
    old_["sub/b.bin"] = Content(std::size_t{50} << 10, 7);
    WriteFile(dst_ / "sub" / "b.bin", old_["sub/b.bin"]);
    WriteFile(dst_ / "keep.txt", "kept\n");
    return true;
  }

  int Run(const fs::path& dir) override {
    return Guarded([&] {
      const bool result =
          Nolvar::Core::CopyDir(ioPath((dir / "src").string()), ioPath(dst_.string()));
      std::cerr << "CopyDir: " << (result ? "true" : "false") << "\n";
      return result ? kReportedSuccess : kReportedFailure;
    });
  }

  void Check(const fs::path& dir, bool success, Findings* findings) override {
    for (const auto& [name, bytes] : files_) {
      const std::string state = Describe(ReadFile(dst_ / name), old_[name], bytes);
      const bool fine =
          success ? state == "new"
                  : state == "new" || state == "old" || (state == "missing" && old_[name].empty());
      if (!fine) {
        std::string what = success ? "success reported, " : "failure reported, ";
        what += name;
        what += " is ";
        what += state;
        findings->Add(what);
      }
      if (Describe(ReadFile(dir / "src" / name), "", bytes) != "new") {
        findings->Add("source " + name + " changed");
      }
    }
    if (ReadFile(dst_ / "keep.txt") != std::optional<std::string>("kept\n")) {
      findings->Add("an unrelated file of the target changed");
    }
    CheckNoStaging(dst_, findings);
  }

 private:
  std::string on_;
  fs::path dst_;
  Place place_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> old_;
};

// PutRecord of either cache, of a new or replaced key, with the source and the cache's root
// where `sourceOn` and `cacheOn` say (see Place): the same file system or another one.
class PutScenario : public Scenario {
 public:
  PutScenario(bool sharded, std::string sourceOn, std::string cacheOn, bool replace)
      : sharded_(sharded),
        sourceOn_(std::move(sourceOn)),
        cacheOn_(std::move(cacheOn)),
        replace_(replace) {}

  bool Setup(const fs::path& dir) override {
    key_ = AbstractFileCache::MakeCacheKey("fault sweep");  // the digest's set-up stays here
    const fs::path incoming = sourcePlace_.Make(sourceOn_, dir, "incoming");
    root_ = cachePlace_.Make(cacheOn_, dir, "cache");
    if (incoming.empty() || root_.empty()) {
      return false;
    }
    source_ = incoming / "file.bin";
    newBytes_ = Content(700 * 1024 + 11, 8);
    WriteFile(source_, newBytes_);
    if (replace_) {
      oldBytes_ = Content(40 * 1024 + 3, 9);
      WriteFile(dir / "old.bin", oldBytes_);
      if (!Cache()->PutRecord(key_, ioPath((dir / "old.bin").string()), kStoreTime - 100)) {
        throw std::runtime_error("the old entry could not be stored");
      }
    }
    return true;
  }

  int Run(const fs::path& /*dir*/) override {
    return Guarded([&] {
      const bool result = Cache()->PutRecord(key_, ioPath(source_.string()), kStoreTime);
      std::cerr << "PutRecord: " << (result ? "true" : "false") << "\n";
      return result ? kReportedSuccess : kReportedFailure;
    });
  }

  void Check(const fs::path& /*dir*/, bool success, Findings* findings) override {
    // The entries: root/K, or every file of the key directory.
    std::vector<fs::path> entries;
    const fs::path& root = root_;
    if (sharded_) {
      const fs::path keyDir = root / key_.substr(0, 2) / key_.substr(2, 2) / key_.substr(4);
      std::error_code error;
      for (fs::directory_iterator it(keyDir, error), end; !error && it != end;
           it.increment(error)) {
        if (it->path().filename().string()[0] != '.') {
          entries.push_back(it->path());
        }
      }
    } else if (Exists(root / key_)) {
      entries.push_back(root / key_);
    }
    if (entries.size() > 1) {
      findings->Add(std::to_string(entries.size()) + " files under the key");
    }
    bool stored = false;
    for (const fs::path& entry : entries) {
      const std::string state = Describe(ReadFile(entry), oldBytes_, newBytes_);
      if (state == "new") {
        stored = true;
        struct stat status {};
        if (success && (::stat(entry.c_str(), &status) != 0 || status.st_mtime != kStoreTime)) {
          findings->Add("success reported, the entry's time is not the store's");
        }
      } else if (state != "old") {
        findings->Add("entry " + entry.filename().string() + " is " + state);
      }
    }
    if (success && !stored) {
      findings->Add("success reported, the new content is not stored");
    }
    const std::string source = Describe(ReadFile(source_), "", newBytes_);
    if (!stored && source != "new") {
      findings->Add("new content lost: not stored and the source is " + source);
    }
    CheckNoStaging(root, findings);
    CheckNoStaging(source_.parent_path(), findings);
  }

 private:
  std::unique_ptr<AbstractFileCache> Cache() const {
    const ioPath root(root_.string());
    if (sharded_) {
      return std::make_unique<FileCache>(root, ~0ull);
    }
    return std::make_unique<FlatFileCache>(root);
  }

  bool sharded_;
  std::string sourceOn_;
  std::string cacheOn_;
  bool replace_;
  Place sourcePlace_;
  Place cachePlace_;
  fs::path root_;
  std::string key_;
  fs::path source_;
  std::string oldBytes_;
  std::string newBytes_;
};

// FindRecord of a stored key, then the record dropped. Another process holds a record of the
// same file meanwhile, as readers of a shared cache do.
class FindScenario : public Scenario {
 public:
  explicit FindScenario(bool sharded) : sharded_(sharded) {}

  bool Setup(const fs::path& dir) override {
    key_ = AbstractFileCache::MakeCacheKey("fault sweep");
    bytes_ = Content(64 * 1024 + 5, 10);
    WriteFile(dir / "file.bin", bytes_);
    if (!Cache(dir)->PutRecord(key_, ioPath((dir / "file.bin").string()), kStoreTime)) {
      throw std::runtime_error("the entry could not be stored");
    }
    entry_ = fs::path(Cache(dir)->FindRecord(key_).path.utf8string());
    if (entry_.empty()) {
      throw std::runtime_error("the stored entry is not found");
    }
    return true;
  }

  int Run(const fs::path& dir) override {
    return Guarded([&] {
      std::unique_ptr<AbstractFileCache> cache = Cache(dir);
      AbstractFileCache::CacheRecord record = cache->FindRecord(key_);
      const bool found = !record.path.empty();
      std::string problem;
      if (found && (fs::path(record.path.utf8string()) != entry_ || record.time != kStoreTime ||
                    !record.readLock)) {
        problem = "record names " + record.path.utf8string() + " with time " +
                  std::to_string(record.time);
      }
      if (!found && (record.time != 0 || record.readLock)) {
        problem = "an empty record with a time or a lock";
      }
      record = AbstractFileCache::CacheRecord();  // drops the lock
      if (!problem.empty()) {
        std::cerr << "inconsistent record: " << problem << "\n";
        return kInconsistent;
      }
      std::cerr << "FindRecord: " << (found ? "found" : "nothing") << "\n";
      return found ? kReportedSuccess : kReportedFailure;
    });
  }

  void Hold(const fs::path& /*dir*/) override {
    held_ = ICacheReadLock::CreateInstance(ioPath(entry_.string()));
  }
  void Release() override { held_.reset(); }

  void Check(const fs::path& dir, bool /*success*/, Findings* findings) override {
    const std::string state = Describe(ReadFile(entry_), "", bytes_);
    if (state != "new") {
      findings->Add("the entry is " + state + " after a lookup");
    }
    CheckNoStaging(dir / "cache", findings);
  }

 private:
  std::unique_ptr<AbstractFileCache> Cache(const fs::path& dir) const {
    const ioPath root((dir / "cache").string());
    if (sharded_) {
      return std::make_unique<FileCache>(root, ~0ull);
    }
    return std::make_unique<FlatFileCache>(root);
  }

  bool sharded_;
  std::string key_;
  std::string bytes_;
  fs::path entry_;
  std::shared_ptr<ICacheReadLock> held_;
};

// A FileCache constructed over a root above its limit: trims every file nobody holds. One
// entry is held by the parent process all along and must survive.
class TrimScenario : public Scenario {
 public:
  bool Setup(const fs::path& dir) override {
    FileCache cache(ioPath((dir / "cache").string()), ~0ull);
    for (unsigned i = 0; i < 5; ++i) {
      const std::string key = AbstractFileCache::MakeCacheKey("entry " + std::to_string(i));
      const std::string bytes = Content(100 * 1024 + i, 20 + i);
      WriteFile(dir / "file.bin", bytes);
      if (!cache.PutRecord(key, ioPath((dir / "file.bin").string()), kStoreTime)) {
        throw std::runtime_error("an entry could not be stored");
      }
      const fs::path entry(cache.FindRecord(key).path.utf8string());
      entries_[entry] = bytes;
      if (i == 2) {
        heldEntry_ = entry;
      }
    }
    return true;
  }

  int Run(const fs::path& dir) override {
    return Guarded([&] {
      FileCache cache(ioPath((dir / "cache").string()), 1);
      std::cerr << "trimmed\n";
      return kReportedSuccess;
    });
  }

  void Hold(const fs::path& /*dir*/) override {
    held_ = ICacheReadLock::CreateInstance(ioPath(heldEntry_.string()));
  }
  void Release() override { held_.reset(); }

  void Check(const fs::path& dir, bool /*success*/, Findings* findings) override {
    for (const auto& [entry, bytes] : entries_) {
      const std::string state = Describe(ReadFile(entry), "", bytes);
      if (entry == heldEntry_ ? state != "new" : (state != "new" && state != "missing")) {
        findings->Add(std::string(entry == heldEntry_ ? "held " : "") + "entry " +
                      entry.filename().string() + " is " + state);
      }
      // A removal that fails is logged and skipped, by design; only an uninterrupted run must
      // remove every file that nobody holds.
      if (strict && entry != heldEntry_ && state != "missing") {
        findings->Add("an interrupted call left an unheld entry");
      }
    }
    CheckNoStaging(dir / "cache", findings);
  }

 private:
  std::map<fs::path, std::string> entries_;
  fs::path heldEntry_;
  std::shared_ptr<ICacheReadLock> held_;
};

// RemoveDir of a tree that holds a link to a file outside it.
class RemoveDirScenario : public Scenario {
 public:
  bool Setup(const fs::path& dir) override {
    fs::create_directories(dir / "tree" / "a" / "b");
    fs::create_directories(dir / "tree" / "c");
    WriteFile(dir / "tree" / "one.txt", "one\n");
    WriteFile(dir / "tree" / "a" / "two.bin", Content(10000, 11));
    WriteFile(dir / "tree" / "a" / "b" / "three.txt", "three\n");
    WriteFile(dir / "outside.txt", "outside\n");
    fs::create_symlink(dir / "outside.txt", dir / "tree" / "c" / "link");
    fs::create_directory_symlink(dir / "tree" / "a", dir / "tree" / "dirlink");
    return true;
  }

  int Run(const fs::path& dir) override {
    return Guarded([&] {
      const bool result = Nolvar::Core::RemoveDir(ioPath((dir / "tree").string()));
      std::cerr << "RemoveDir: " << (result ? "true" : "false") << "\n";
      return result ? kReportedSuccess : kReportedFailure;
    });
  }

  void Check(const fs::path& dir, bool success, Findings* findings) override {
    if (ReadFile(dir / "outside.txt") != std::optional<std::string>("outside\n")) {
      findings->Add("the target of a link inside the tree changed");
    }
    if (success && Exists(dir / "tree")) {
      findings->Add("success reported, the tree is still there");
    }
  }
};

std::unique_ptr<Scenario> MakeScenario(const std::string& name) {
  using Kind = CopyScenario::Kind;
  if (name == "copy-new") return std::make_unique<CopyScenario>(Kind::kNew, "");
  if (name == "copy-replace") return std::make_unique<CopyScenario>(Kind::kReplace, "");
  if (name == "copy-sparse") return std::make_unique<CopyScenario>(Kind::kSparse, "");
  for (const char* on : {"ramfs", "exfat", "ntfs"}) {
    if (name == std::string("copy-") + on + "-new") {
      return std::make_unique<CopyScenario>(Kind::kNew, on);
    }
    if (name == std::string("copy-") + on + "-replace") {
      return std::make_unique<CopyScenario>(Kind::kReplace, on);
    }
  }
  for (const char* on : {"", "ramfs", "exfat", "ntfs"}) {
    if (name == std::string("copydir") + (*on ? "-" : "") + on) {
      return std::make_unique<CopyDirScenario>(on);
    }
  }
  // put-<flat|sharded>-<samefs|otherfs|exfat>-<new|replace>: otherfs moves from a tmpfs into
  // the cache, exfat stores from here into a cache on an exFAT volume.
  for (const bool sharded : {false, true}) {
    for (const char* where : {"samefs", "otherfs", "exfat"}) {
      for (const bool replace : {false, true}) {
        const std::string put = std::string("put-") + (sharded ? "sharded" : "flat") + "-" + where +
                                "-" + (replace ? "replace" : "new");
        if (name == put) {
          const std::string w = where;
          return std::make_unique<PutScenario>(sharded, w == "otherfs" ? "tmpfs" : "",
                                               w == "exfat" ? "exfat" : "", replace);
        }
      }
    }
  }
  if (name == "find-flat") return std::make_unique<FindScenario>(false);
  if (name == "find-sharded") return std::make_unique<FindScenario>(true);
  if (name == "trim") return std::make_unique<TrimScenario>();
  if (name == "removedir") return std::make_unique<RemoveDirScenario>();
  return nullptr;
}

// ---- Process plumbing -----------------------------------------------------------------------

// True when `pid` is being traced.
bool Traced(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      return std::stol(line.substr(10)) != 0;
    }
  }
  return false;
}

// Waits for `pid`; its wait status.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) {
    return "exit " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "status " + std::to_string(status);
}

int Drive(Scenario* scenario, const fs::path& dir, bool expectSuccess,
          const std::vector<std::string>& tracer) {
  scenario->strict = expectSuccess;
  if (!scenario->Setup(dir)) {
    return kExitSkip;
  }
  // The child waits for SIGUSR1 (blocked, taken by sigwait: no handler runs, and the waiting
  // call is not one the sweep fails), so nothing it does before the operation is traced.
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  if (pthread_sigmask(SIG_BLOCK, &go, nullptr) != 0) {
    return kExitUsage;
  }
  std::cout.flush();
  std::cerr.flush();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return kExitUsage;
  }
  if (child == 0) {
    // Lets the tracer, a sibling, attach where ptrace is limited to descendants (Yama).
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    int signal = 0;
    if (sigwait(&go, &signal) != 0) {
      ::_exit(kChildSetupFailed);
    }
    const int code = scenario->Run(dir);
    std::cerr.flush();
    ::_exit(code);
  }
  scenario->Hold(dir);
  pid_t tracerPid = -1;
  if (!tracer.empty()) {
    tracerPid = ::fork();
    if (tracerPid == 0) {
      std::vector<std::string> args = tracer;
      args.emplace_back("-p");
      args.push_back(std::to_string(child));
      std::vector<char*> argv;
      argv.reserve(args.size() + 1);
      for (std::string& arg : args) {
        argv.push_back(arg.data());
      }
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      std::perror("exec of the tracer");
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Traced(child)) {
      int status = 0;
      if (::waitpid(tracerPid, &status, WNOHANG) == tracerPid ||
          std::chrono::steady_clock::now() > deadline) {
        std::cout << "verdict: SETUP the tracer did not attach\n";
        ::kill(child, SIGKILL);
        Reap(child);
        return kExitUsage;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ::kill(child, SIGUSR1);
  const int status = Reap(child);
  if (tracerPid > 0) {
    Reap(tracerPid);
  }
  scenario->Release();

  Findings findings;
  bool success = false;
  std::string reported;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kReportedSuccess) {
    success = true;
    reported = "success";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kReportedFailure) {
    reported = "failure";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kInconsistent) {
    findings.Add("the report contradicts itself (see the child's output)");
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kUnexpectedException) {
    findings.Add("an exception that the header does not name");
  } else {
    findings.Add("the operation crashed or exited unexpectedly: " + DescribeStatus(status));
  }
  if (expectSuccess && !success && findings.Empty()) {
    findings.Add("the work failed where it must succeed");
  }
  if (findings.Empty() || !reported.empty()) {
    scenario->Check(dir, success, &findings);
  } else {
    scenario->Check(dir, false, &findings);
  }
  if (findings.Empty()) {
    std::cout << "verdict: ok " << reported << "\n";
    return kExitOk;
  }
  std::cout << "verdict: FINDING " << findings.Text() << "\n";
  return kExitFinding;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::cerr << "usage: FaultDriver SCENARIO DIRECTORY [--expect-success] [--staging-may-stay]"
                 " [--sync-failed] [-- TRACER...]\n";
    return kExitUsage;
  }
  std::unique_ptr<Scenario> scenario = MakeScenario(args[0]);
  if (!scenario) {
    std::cerr << "unknown scenario " << args[0] << "\n";
    return kExitUsage;
  }
  const fs::path dir = fs::absolute(args[1]);
  bool expectSuccess = false;
  std::vector<std::string> tracer;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--expect-success") {
      expectSuccess = true;
    } else if (args[i] == "--staging-may-stay") {
      stagingMayStay = true;
    } else if (args[i] == "--sync-failed") {
      syncFailed = true;
    } else if (args[i] == "--") {
      tracer.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else {
      std::cerr << "unknown option " << args[i] << "\n";
      return kExitUsage;
    }
  }
  try {
    fs::create_directories(dir);
    if (!fs::is_empty(dir)) {
      std::cerr << dir << " is not empty\n";
      return kExitUsage;
    }
    return Drive(scenario.get(), dir, expectSuccess, tracer);
  } catch (const std::exception& e) {
    std::cout << "verdict: SETUP " << e.what() << "\n";
    return kExitUsage;
  }
}
