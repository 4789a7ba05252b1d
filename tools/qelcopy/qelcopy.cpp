// qelcopy: copies files and directory trees with a live progress bar, as a client of
// Nolvar::Core::CopyTree.
//
//   qelcopy [-q] [-L] [-j N] [--] SOURCE... DESTINATION
//   qelcopy -h | --help | --version
//
// The command-line forms are those of `cp -a`: when DESTINATION is an existing directory, each
// SOURCE is copied into it under its last name, and a SOURCE whose last name is '.' or '..'
// ("src/.", "src/sub/..") has its content copied into DESTINATION itself; otherwise there must
// be one SOURCE and DESTINATION becomes its copy, where a DESTINATION ending in '/' must be a
// directory or be made as the copy of a directory. Naming those copies, and refusing before
// anything is made a copy into itself and a destination link that leads to its SOURCE's file,
// is all the path work the tool does: the library's tree copy
// walks each SOURCE through open directories, makes the copy and reports each entry that fails.
// Messages name paths as the command line named them, with the system's text for the failing call;
// no library exception text reaches the user.
//
// What is kept, by default what `cp -a` keeps: symbolic links as links with their target text
// (a dangling one too), hard links across all the SOURCEs of one run as hard links, and for
// files, directories and links alike the permission bits (set-user-ID and set-group-ID only where
// the owner is kept), owner and group where permitted, access and modification times to the
// nanosecond (a directory's once its content is in, an existing directory's too), extended
// attributes and POSIX ACLs (a directory's default ACL included), and holes. FIFOs, sockets and
// devices are made anew, as `cp -a` makes them. -L follows every link instead (a link to a file
// becomes the file, a link to a directory a real directory with the linked content, a link and its
// target stay one file; a dangling link and a link that leads back to a directory being copied
// fail). What the destination's volume cannot hold (owners on exFAT, ACLs on a file system without
// them) is named once per kind on standard error and fails nothing.
//
// The bar (bytes, percent, rate and time left) is drawn on standard error only when it is a
// terminal; otherwise only the summary is printed, on standard output. -q draws no bar and prints
// no summary when everything was copied. Ctrl-C asks the copy to stop through CheckForStop: the
// file under way is discarded and nothing later is touched. Every entry that cannot be copied is
// named on standard error with the reason, and the copy goes on with the others. A destination
// that is a source or lies inside a source directory (device and inode of the real directories
// compared) is refused before anything is made. Descriptors 0, 1 and 2, when closed at the start,
// are opened on /dev/null first, so nothing the tool or the library opens later can take their
// place and receive its messages.
//
// -j N copies up to N files at once on N threads of the tool's own (WorkerPool, handed to the
// tree copy as its executor); the default is the number of processors the tool may run on, at
// most 8, and -j 1 copies one file at a time on the copy's own thread.
//
// Exit status: 0 every entry copied, 1 some entry failed, 2 wrong use (unknown option, too few
// paths, several sources and no directory, a destination inside its source, the root copied into
// a directory), 130 stopped by Ctrl-C.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <Filesystem/CopyErrors.h>
#include <Filesystem/CopyTree.h>
#include <Filesystem/ICopyExecutor.h>
#include <Filesystem/Version.h>
#include <Filesystem/ioTypes.h>
#include <Progress/ProgressControllerStub.h>
#include <boost/intrusive_ptr.hpp>

#include "CommandLine.h"

namespace {

using Nolvar::ioPath;
using Nolvar::Core::CopyTreeNotHeld;
using Nolvar::Core::IProgressController;
using Clock = std::chrono::steady_clock;
using Qelcopy::CommandLine;
using Qelcopy::Parsed;

// Set by the SIGINT handler, read by the main loop: the one thing a handler may touch.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void OnInterrupt(int /*signal*/) { interrupted = 1; }

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, lowest first, so that each
// open lands on the descriptor it is meant for. False when one cannot be opened.
bool OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) {
        (void)::close(opened);  // cannot happen: every lower descriptor is open
      }
      return false;
    }
  }
  return true;
}

// One entry that failed, or that the copy warned about, as the tree copy told it.
struct Failure {
  std::size_t item;
  std::string relativePath;
  std::error_code error;
};

// One kind of metadata the destination could not hold, where it first showed.
struct NotHeld {
  CopyTreeNotHeld kind;
  std::size_t item;
  std::string relativePath;
  std::error_code error;
};

using Items = std::vector<std::pair<ioPath, ioPath>>;

// `directory` joined with `name` by one '/': a top-level copy's name inside DESTINATION, and the
// paths of messages (never opened).
std::string Join(const std::string& directory, const std::string& name) {
  if (name.empty()) {
    return directory;
  }
  if (directory.empty()) {
    return name;
  }
  return directory.back() == '/' ? directory + name : directory + '/' + name;
}

// The directory part of `path` with its '/' ("" for a name alone), where a sibling is named.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The tool's controller: counts what the copy reports, keeps the entries that failed and the
// kinds of metadata not held, asks the user about each taken name under -i, prints each entry
// under -v, and tells the copy to stop when asked. The copy calls it on its thread; the main
// thread reads it to draw the bar. The reference counting and the observer list come from the
// library's stub. `items` must outlive it.
class TerminalProgress : public Nolvar::Core::ProgressControllerStub,
                         public Nolvar::Core::ICopyTreeObserver,
                         public Nolvar::Core::ICopyTreeWarnings,
                         public Nolvar::Core::ICopyTreeConflicts,
                         public Nolvar::Core::ICopyTreeEntries {
 public:
  TerminalProgress(const Items& items, bool verbose) : items_(items), verbose_(verbose) {}

  // -i: cp's question on standard error, and the answer read from standard input up to its end
  // of line, byte by byte so that the next question reads the next line: one that begins with
  // 'y' or 'Y' replaces, anything else (an empty line, " y", the end of the input) skips, as cp
  // reads it in the C locale. Ctrl-C while it waits stops the copy (every later question too).
  Nolvar::Core::CopyTreeAnswer Ask(const Nolvar::Core::CopyTreeConflict& conflict) override {
    using Nolvar::Core::CopyTreeChoice;
    std::cerr << "qelcopy: overwrite '" << Target(conflict.item, conflict.relativePath) << "'? "
              << std::flush;
    std::string answer;
    for (;;) {
      if (CheckForStop()) {
        return {CopyTreeChoice::kStop, true};
      }
      pollfd input{STDIN_FILENO, POLLIN, 0};
      const int ready = ::poll(&input, 1, 100);  // a tenth of a second: to hear Ctrl-C
      if (ready == 0 || (ready < 0 && errno == EINTR)) {
        continue;
      }
      char byte = '\n';
      if (ready < 0 || ::read(STDIN_FILENO, &byte, 1) != 1 || byte == '\n') {
        break;  // the end of the line, or of the input: what came is the answer
      }
      answer.push_back(byte);
    }
    const bool yes = !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
    return {yes ? CopyTreeChoice::kReplace : CopyTreeChoice::kSkip, false};
  }

  // -v: an entry made at its free name, as cp -v says it (whatever it was made as).
  void Made(std::size_t item, const std::string& relativePath,
            Nolvar::Core::CopyTreeMade /*what*/) override {
    if (verbose_) {
      std::cout << "'" << Join(items_[item].first.utf8string(), relativePath) << "' -> '"
                << Target(item, relativePath) << "'\n";
    }
  }

  // -v: what became of an entry whose name was taken, as cp -v says it.
  void Resolved(std::size_t item, const std::string& relativePath,
                Nolvar::Core::CopyTreeResolved what, const std::string& name) override {
    if (!verbose_) {
      return;
    }
    using Nolvar::Core::CopyTreeResolved;
    const std::string source = Join(items_[item].first.utf8string(), relativePath);
    const std::string target = Target(item, relativePath);
    const std::string sibling = DirectoryOf(target) + name;
    switch (what) {
      case CopyTreeResolved::kSkipped:
        std::cout << "skipped '" << target << "'\n";
        break;
      case CopyTreeResolved::kReplaced:
        std::cout << "'" << source << "' -> '" << target << "'\n";
        break;
      case CopyTreeResolved::kKeptBoth:
        std::cout << "'" << source << "' -> '" << sibling << "'\n";
        break;
      case CopyTreeResolved::kBackedUp:
        std::cout << "'" << source << "' -> '" << target << "' (backup: '" << sibling << "')\n";
        break;
    }
  }

  void Notify(NotifyEvent /*event*/) override {}
  void SetMaximum(long long maximum) override { maximum_.store(maximum); }
  void SetProgress(long long progress) override { done_.store(progress); }
  void IncProgress(long long increment) override { done_.fetch_add(increment); }
  bool CheckForStop() const override { return stop_.load(std::memory_order_relaxed); }
  void EntryFailed(std::size_t item, const std::string& relativePath,
                   std::error_code error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++failed_;
    try {
      failures_.push_back({item, relativePath, error});
    } catch (...) {  // std::bad_alloc: counted, not named
    }
  }
  void CannotHold(CopyTreeNotHeld kind, std::size_t item, const std::string& relativePath,
                  std::error_code error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      notHeld_.push_back({kind, item, relativePath, error});
    } catch (...) {  // std::bad_alloc: the kind goes unnamed
    }
  }

  void Warning(std::size_t item, const std::string& relativePath, std::error_code what) override {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      warnings_.push_back({item, relativePath, what});
    } catch (...) {  // std::bad_alloc: the warning goes unsaid
    }
  }

  // Called on the copy's thread once the copy has returned (or raised), with its result.
  void Ended(bool completed) {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    completed_ = completed;
    endedChanged_.notify_all();
  }

  void Stop() { stop_.store(true); }
  long long Maximum() const { return maximum_.load(); }
  long long Done() const { return done_.load(); }
  // Waits up to `timeout` for the end of the copy; true once it has ended.
  bool WaitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return endedChanged_.wait_for(lock, timeout, [this] { return ended_; });
  }
  bool Completed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
  }
  // The entries that failed, in the order they were told, and how many failed in all.
  std::vector<Failure> Failures(std::size_t* count) const {
    std::lock_guard<std::mutex> lock(mutex_);
    *count = failed_;
    return failures_;
  }
  std::vector<NotHeld> NotHeldKinds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notHeld_;
  }
  // What the copy did otherwise than asked without failing (an entry copied once, not twice).
  std::vector<Failure> Warnings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return warnings_;
  }

 private:
  ~TerminalProgress() override = default;  // only the last Release deletes it

  // The destination of an entry, as the command line names it.
  std::string Target(std::size_t item, const std::string& relativePath) const {
    return Join(items_[item].second.utf8string(), relativePath);
  }

  const Items& items_;
  const bool verbose_;

  std::atomic<long long> maximum_{0};
  std::atomic<long long> done_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable endedChanged_;
  bool ended_ = false;             // guarded by mutex_
  bool completed_ = false;         // guarded by mutex_
  std::vector<Failure> failures_;  // guarded by mutex_
  std::size_t failed_ = 0;         // guarded by mutex_
  std::vector<NotHeld> notHeld_;   // guarded by mutex_
  std::vector<Failure> warnings_;  // guarded by mutex_
};

// The workers of -j N: up to N threads, each running the tasks the tree copy hands it (one file
// copy each) in the order they came. A thread is started when a task arrives and every thread
// started so far is busy, so a copy of a few files starts only the threads it keeps busy (one
// file: none at all, as the tree copy copies a lone file itself); the destructor lets them finish
// what is queued and joins them. Where the system lets no further thread start, the threads that
// did start take the task, and with none Run refuses it (the tree copy then runs it itself).
// Thread-safe; the threads share only the queue of tasks.
class WorkerPool final : public Nolvar::Core::ICopyExecutor {
 public:
  explicit WorkerPool(std::size_t threads) : limit_(threads) { threads_.reserve(threads); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }
  std::size_t Workers() const noexcept override { return limit_; }
  bool Run(std::function<void()> task) noexcept override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      try {
        tasks_.push_back(std::move(task));
      } catch (...) {  // std::bad_alloc: the copy runs the task itself
        return false;
      }
      if (idle_ < tasks_.size() && threads_.size() < limit_) {
        try {
          threads_.emplace_back([this] { Serve(); });
        } catch (...) {  // std::system_error (no more threads), std::bad_alloc
          if (threads_.empty()) {
            tasks_.pop_back();  // nobody would run it: the copy runs it itself
            return false;
          }
        }
      }
    }
    changed_.notify_one();
    return true;
  }

 private:
  void Serve() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ++idle_;
        changed_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
        --idle_;
        if (tasks_.empty()) {
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  const std::size_t limit_;  // the N of -j N
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  std::size_t idle_ = 0;                     // threads waiting for a task; guarded by mutex_
  bool ending_ = false;                      // guarded by mutex_
  std::vector<std::thread> threads_;         // guarded by mutex_ until the destructor
};

// The default of -j: the processors this process may run on, at most 8.
std::size_t DefaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int count = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (count <= 0) {
    count = static_cast<int>(std::thread::hardware_concurrency());
  }
  return static_cast<std::size_t>(std::clamp(count, 1, 8));
}

std::string Bytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  (void)std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

std::string Duration(double seconds) {
  if (seconds < 0 || seconds > 360000) {
    return "--:--";
  }
  const long total = std::lround(seconds);
  char text[32];
  if (total >= 3600) {
    (void)std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                        total % 60);
  } else {
    (void)std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

// One line on the terminal, drawn over the previous one:
// [#####.....]  42.0%  1.2 GiB / 2.9 GiB  310.0 MiB/s  0:05 left
void DrawBar(long long done, long long maximum, double seconds) {
  constexpr int kWidth = 30;
  const double fraction =
      maximum > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(maximum)) : 1.0;
  const int filled = static_cast<int>(fraction * kWidth);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '.');
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  const double left = rate > 0 ? static_cast<double>(maximum - done) / rate : -1;
  char percent[16];
  (void)std::snprintf(percent, sizeof percent, "%5.1f%%", fraction * 100);
  std::cerr << "\r[" << bar << "] " << percent << "  " << Bytes(static_cast<double>(done)) << " / "
            << Bytes(static_cast<double>(maximum)) << "  " << Bytes(rate) << "/s  "
            << Duration(left) << " left \x1b[K" << std::flush;
}

// A file's identity: device and inode.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId& other) const {
    return device == other.device && inode == other.inode;
  }
};

FileId IdOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

bool Contains(const std::vector<FileId>& ids, const FileId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool EndsWithSlash(const std::string& path) { return !path.empty() && path.back() == '/'; }

// `path` without its trailing '/' ("/" stays as it is).
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

// What a kind of metadata is called in the message that says the volume cannot hold it.
const char* NotHeldName(CopyTreeNotHeld kind) {
  switch (kind) {
    case CopyTreeNotHeld::kOwner:
      return "owners and groups";
    case CopyTreeNotHeld::kMode:
      return "permission bits";
    case CopyTreeNotHeld::kTimes:
      return "access and modification times";
    case CopyTreeNotHeld::kAttributes:
      return "extended attributes";
    case CopyTreeNotHeld::kAcls:
      return "ACLs";
    case CopyTreeNotHeld::kHardLinks:
      return "hard links (each name became a file of its own)";
  }
  return "some metadata";
}

// The identities of the directory where `path` is or would be made: its deepest existing
// ancestor (`path` itself when it exists), links followed, and each real directory above it. An
// ancestor that cannot be resolved ends the list where it is.
std::vector<FileId> RealAncestors(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path existing = fs::absolute(fs::path(path), error);
  while (!existing.empty() && !fs::exists(existing, error)) {
    existing = existing.parent_path();
  }
  fs::path real = fs::canonical(existing, error);
  std::vector<FileId> ids;
  if (error) {
    return ids;
  }
  for (;;) {
    struct stat status {};
    if (::stat(real.c_str(), &status) != 0) {
      return ids;
    }
    ids.push_back(IdOf(status));
    if (real == real.parent_path()) {
      return ids;
    }
    real = real.parent_path();
  }
}

// The last name of `source` once its trailing '/' are dropped ("." for "src/.", ".." for
// "src/sub/.."); empty for the root, which has no name of its own.
std::string LastName(const std::string& source) {
  const std::string text = WithoutTrailingSlashes(source);
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Whether `target` is a symbolic link that leads to the file that `status` describes (the
// SOURCE, as the copy reads it). cp -a refuses that as the same file; the tree copy, which
// never writes through a link where a file goes, would replace the link by a copy of the very
// file it leads to. (Every other way of being one file the tree copy refuses itself.)
bool IsLinkToSource(const std::string& target, const struct stat& status) {
  struct stat link {};
  struct stat through {};
  return ::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
         ::stat(target.c_str(), &through) == 0 && IdOf(through) == IdOf(status);
}

constexpr const char* kUsage =
    "Usage: qelcopy [OPTION]... [-T] SOURCE DESTINATION\n"
    "  or:  qelcopy [OPTION]... SOURCE... DIRECTORY\n"
    "  or:  qelcopy [OPTION]... -t DIRECTORY SOURCE...\n";

int Usage() {
  std::cerr << kUsage << "Try 'qelcopy --help' for more information.\n";
  return 2;
}

int Help() {
  std::cout << kUsage
            << "  or:  qelcopy -h | --help | --version\n"
               "Copy files and directory trees, with a progress bar on a terminal.\n"
               "\n"
               "When DESTINATION is an existing directory, each SOURCE is copied into it under\n"
               "its own name; a SOURCE whose last name is '.' or '..' (src/., src/sub/..) has\n"
               "its content copied into DESTINATION itself, merged with what is there.\n"
               "Otherwise there must be one SOURCE and DESTINATION becomes its copy; a\n"
               "DESTINATION ending in '/' must be a directory, and is made as the copy when it\n"
               "is absent and the SOURCE is a directory. With -t DIRECTORY every path is a\n"
               "SOURCE copied into DIRECTORY; with -T DESTINATION is the copy's own name even\n"
               "when it is a directory (a SOURCE directory is then merged into it). Existing\n"
               "files of the same name are replaced (unless -n, -u, -i, -b or --keep-both say\n"
               "otherwise); a file is never seen half-copied, and a directory that qelcopy makes\n"
               "appears with its content.\n"
               "\n"
               "What is kept (what cp -a keeps): a directory is copied with everything below\n"
               "it. Symbolic links are copied as links with the same target text, dangling\n"
               "ones too; names that share one file (hard links) share one file in the copy,\n"
               "across all the SOURCEs of one run.\n"
               "Files, directories and links keep their permission bits (set-user-ID and\n"
               "set-group-ID only where the owner is kept), owner and group where permitted,\n"
               "access and modification times to the nanosecond (a directory's set once its\n"
               "content is in, so read-only directories copy too), extended attributes and\n"
               "ACLs (default ACLs of directories too); sparse files keep their holes. FIFOs,\n"
               "sockets and devices are made anew. A directory that qelcopy makes is never\n"
               "more open than its source, even part-way; a directory that already exists is\n"
               "filled, then given the source's mode, owner and times.\n"
               "\n"
               "Symbolic links with -L: every link is followed instead. A link to a file is\n"
               "copied as the file, a link to a directory as a real directory holding the\n"
               "linked content (inside the tree or out of it); a link and the file it leads\n"
               "to, both copied, stay one file in the copy. A dangling link fails, and so\n"
               "does a link that leads back to a directory being copied.\n"
               "\n"
               "In the destination, the top of each copy (DESTINATION, or its entry named\n"
               "after the SOURCE) is followed when it is a link to a directory; anywhere else,\n"
               "a link where a directory goes is replaced by a real directory and a link\n"
               "where a file goes (to a file, dangling, or a loop) by the file, and what such\n"
               "a link points at is left as it was.\n"
               "What the destination's volume cannot hold (owners on exFAT, ACLs where the\n"
               "file system has none) is named once per kind and fails nothing.\n"
               "\n"
               "A destination that is a source, or lies inside a source directory, is refused\n"
               "before anything is made; real directories are compared (links followed with\n"
               "-L, and for the DESTINATION). A SOURCE and a destination that are one file\n"
               "(the same name, a hard link, a link to it on either side) are refused and\n"
               "nothing is changed. What one SOURCE made is never replaced by a later SOURCE\n"
               "of the same run, nor gone through where it is a link: the later one fails\n"
               "and the first copy is kept. A SOURCE named twice is copied once, with a\n"
               "warning.\n"
               "\n"
               "Where qelcopy differs from cp -a: whatever a file replaces in the destination\n"
               "is replaced atomically by rename, never written into; so an existing FIFO is\n"
               "replaced by the file (cp writes into it and waits for a reader), a link to a\n"
               "file is replaced by the file instead of written through, and a dangling or\n"
               "looping link is replaced where cp refuses it. Where the destination's volume\n"
               "cannot hold an ACL, the group bits are narrowed to what the owning group\n"
               "really had (cp leaves the ACL's mask there, wider than the source), and the\n"
               "run still succeeds, naming what was not held (cp exits with 1). A file that\n"
               "one SOURCE made inside a directory that a later SOURCE merges into is kept\n"
               "too (cp replaces it). Where the DESTINATION's path goes through a link that\n"
               "an earlier SOURCE put there, the later SOURCEs are refused (cp looks the\n"
               "DESTINATION up once, at its start). Wrong use exits with 2, where cp exits\n"
               "with 1.\n"
               "Beside the options: -n and -u skip a directory where a file goes and the\n"
               "reverse (cp -n fails them); a name that another process takes while -n, -u\n"
               "or --keep-both copy stays its own. -r and --no-preserve still replace a file\n"
               "that is there by a new one (cp -r writes into it, keeping its mode and owner).\n"
               "-v says \"skipped 'DEST'\" for a skipped entry (cp says nothing) and no\n"
               "\"removed\" line for --remove-destination (nothing is removed first). The\n"
               "directories --parents makes take their sources' times once every SOURCE is in.\n"
               "--sparse=always or never copies the data (cp may share it, as a clone).\n"
               "\n"
               "The bar goes to standard error, only when it is a terminal; the summary goes\n"
               "to standard output. Ctrl-C stops the copy and discards the file under way.\n"
               "Each entry that cannot be copied is named on standard error, as the command\n"
               "line names it, with the system's reason, and the others are still copied.\n"
               "Standard input, output or error closed when qelcopy starts is opened on\n"
               "/dev/null first.\n"
               "\n"
               "Options:\n"
               "  -a, --archive         keep what cp -a keeps (the default): as -dR\n"
               "                        --preserve=all\n"
               "      --attributes-only\n"
               "                        make each file empty, with its source's metadata\n"
               "  -b, --backup[=CONTROL]  first rename what a copy replaces to a backup name\n"
               "                        (CONTROL below; -b takes none)\n"
               "  -d                    same as -P --preserve=links\n"
               "  -f, --force           replace what is in the way (the default)\n"
               "  -H                    follow each SOURCE that is a symbolic link; links\n"
               "                        below it are copied as links\n"
               "  -h, --help            print this help and exit\n"
               "  -i, --interactive     ask on standard error before a copy takes a name that\n"
               "                        is taken, and read the answer from standard input: one\n"
               "                        beginning with y replaces, any other skips\n"
               "  -j N                  copy up to N files at once (1 to 64; by default the\n"
               "                        number of processors, at most 8; -j 1 copies one file\n"
               "                        at a time)\n"
               "      --keep-both       keep what is at a taken name; the copy takes the next\n"
               "                        free name (\"report (1).txt\", \"photos (2)\")\n"
               "  -L, --dereference     follow every symbolic link: copy what it points at\n"
               "  -l, --link            make hard links of the files instead of copies\n"
               "  -n, --no-clobber      keep whatever is at a taken name; skip the copy\n"
               "  -P, --no-dereference  copy every symbolic link as a link (the default)\n"
               "  -p                    same as --preserve=mode,ownership,timestamps\n"
               "      --preserve[=LIST]\n"
               "                        keep LIST (by default mode,ownership,timestamps), and\n"
               "                        fail an entry whose kept metadata cannot be held (but\n"
               "                        where extended attributes are kept and not named, as\n"
               "                        by -p over what -a keeps: then what cannot be held is\n"
               "                        named and fails nothing); LIST is mode, ownership,\n"
               "                        timestamps, links, xattr or all, separated by commas\n"
               "      --no-preserve=LIST  do not keep LIST\n"
               "      --parents         copy each SOURCE below DIRECTORY with its whole path\n"
               "                        (a/b/f to DIRECTORY/a/b/f), the directories on the way\n"
               "                        made with what the copy keeps of theirs\n"
               "  -q                    draw no progress bar; print no summary when everything\n"
               "                        is copied\n"
               "  -R, -r, --recursive   without -a: copy as cp -r does, keeping no owner,\n"
               "                        times, extended attributes, ACLs or hard links; modes\n"
               "                        are the source's less the umask\n"
               "      --reflink[=WHEN]  share the files' data with their sources where the\n"
               "                        file system can (clones): auto (the default), always\n"
               "                        (a file that cannot be shared fails; --reflink alone),\n"
               "                        never\n"
               "      --remove-destination  replace what is in the way (the default: qelcopy\n"
               "                        never writes into a file that is there)\n"
               "      --sparse=WHEN     holes: auto (the source's holes stay holes, the\n"
               "                        default), always (runs of zeros become holes too),\n"
               "                        never (no holes)\n"
               "  -S, --suffix=SUFFIX   the simple backup's suffix (implies -b)\n"
               "  -s, --symbolic-link   make symbolic links to the files instead of copies\n"
               "                        (SOURCEs absolute, but in the current directory)\n"
               "  -T, --no-target-directory  DESTINATION is the copy's own name\n"
               "  -t, --target-directory=DIRECTORY  copy every SOURCE into DIRECTORY\n"
               "  -u, --update          replace an entry only where the SOURCE is newer (by\n"
               "                        modification time); skip it otherwise\n"
               "  -v, --verbose         print each entry as it is copied: 'SOURCE' -> 'DEST',\n"
               "                        with \" (backup: 'NAME')\" for a backup, and\n"
               "                        \"skipped 'DEST'\" for an entry skipped; one file at a\n"
               "                        time unless -j is given (with -j, files copied at once\n"
               "                        may be named after what comes later)\n"
               "  -x, --one-file-system  make, but do not enter, directories on other file\n"
               "                        systems\n"
               "      --version         print the version and exit\n"
               "  --                    end of options: every later argument is a path\n"
               "The options are cp's, spelled, given together and refused as cp's; without -r\n"
               "or -R, qelcopy reads them as if -a came first.\n"
               "Single-letter options may be given together (-qL, -av, -aS~); a long option\n"
               "may be shortened to any beginning that names only it (--verb). Of -n and -i\n"
               "the last given counts (-f undoes neither), -n beside -u skips, and of -H, -L and\n"
               "-P the last given counts, as in cp. Refused as in cp: -n with -b or -S, -l\n"
               "with -s, -t with -T, -t given twice, --reflink=always with --sparse other than\n"
               "auto. Refused here: --keep-both with -n, -i, -u, -b or --remove-destination;\n"
               "-b with -u or -i and -i with -u (cp combines them; qelcopy makes one choice per\n"
               "run); --attributes-only with -l or -s; --preserve=context (no security contexts\n"
               "are kept).\n"
               "\n"
               "The backup suffix is '~', unless set with -S or SIMPLE_BACKUP_SUFFIX (an empty\n"
               "one, or one holding '/', is '~'). The backup CONTROL is --backup's, else\n"
               "VERSION_CONTROL's, else existing:\n"
               "  none, off       no backups (even with -b)\n"
               "  numbered, t     numbered backups: NAME.~1~, NAME.~2~, ...\n"
               "  existing, nil   numbered where NAME has a numbered backup, simple otherwise\n"
               "  simple, never   simple backups: NAME and the suffix\n"
               "\n"
               "Exit status:\n"
               "  0    every entry was copied\n"
               "  1    some entry could not be copied (each one is named)\n"
               "  2    wrong use: an unknown option or value, options that do not go\n"
               "       together, too few or too many paths, several SOURCEs and a\n"
               "       DESTINATION that is no directory, a destination that is a source or\n"
               "       inside one, or the root copied into a directory (it has no name)\n"
               "  130  stopped by Ctrl-C\n"
               "\n"
               "Examples:\n"
               "  qelcopy photos /media/backup      copy photos into /media/backup/photos\n"
               "  qelcopy photos/. /media/backup    merge the content of photos into backup\n"
               "  qelcopy -q report.pdf report.bak  copy a file to a new name, without a bar\n"
               "  qelcopy -L lib /srv/lib-copy      copy what the links in lib point at\n"
               "  qelcopy -nv notes/* /srv/share    copy what /srv/share lacks, saying each\n"
               "  qelcopy -b --suffix=.old a.conf /etc/app  keep the replaced a.conf as\n"
               "                                    a.conf.old\n"
               "  qelcopy -r src dst                copy as cp -r: no owners, times or\n"
               "                                    attributes, modes less the umask\n";
  return 0;
}

// The reason printed for a failed entry: the error's own text, or what it means here where that
// is not plain.
std::string Reason(const std::error_code& error) {
  if (error == Nolvar::Core::CopyErrc::kLeadsBack) {
    return "it leads back to a directory being copied";
  }
  if (error == Nolvar::Core::CopyErrc::kSameFile) {
    return "they are the same file";
  }
  return error.message();
}

// The pairs that the tree copy is given, as planned from the command line before anything is
// made, and how many SOURCEs were refused on the way (each named on standard error).
struct Plan {
  std::vector<std::pair<ioPath, ioPath>> items;
  std::size_t refused = 0;
  // --parents: the directories above each copy, as (source directory, its place in
  // DESTINATION), outermost first, those of every SOURCE.
  std::vector<std::pair<std::string, std::string>> parents;
};

// --parents: the path of `source` below DESTINATION, without a leading '/', "." components
// and trailing '/' ("/srv/./a/b/" gives "srv/a/b"); "" when a component is "..", which would
// lead out of DESTINATION.
std::string PathBelow(const std::string& source) {
  std::string below;
  std::size_t at = 0;
  while (at <= source.size()) {
    std::size_t slash = source.find('/', at);
    if (slash == std::string::npos) {
      slash = source.size();
    }
    const std::string component = source.substr(at, slash - at);
    if (component == "..") {
      return "";
    }
    if (!component.empty() && component != ".") {
      below += (below.empty() ? "" : "/") + component;
    }
    at = slash + 1;
  }
  return below;
}

void Refuse(const std::string& source, const std::string& target, const std::string& reason,
            Plan* plan) {
  std::cerr << "qelcopy: cannot copy " << source << " to " << target << ": " << reason << '\n';
  ++plan->refused;
}

// Names the copy of each SOURCE and checks it; 0 when the copy may start, else the exit status
// (wrong use, or a DESTINATION that cannot be looked at), the reason said.
int MakePlan(const CommandLine& line, Plan* plan) {
  const std::string& destination = line.paths.back();
  struct stat destinationStatus {};
  const int destinationError = ::stat(destination.c_str(), &destinationStatus) == 0 ? 0 : errno;
  // -T: DESTINATION is the copy's own name, even when it is a directory (the SOURCE, when it
  // is one too, is then merged into it).
  const bool intoDirectory =
      !line.noTargetDirectory && destinationError == 0 && S_ISDIR(destinationStatus.st_mode);
  const std::size_t sources = line.paths.size() - 1;
  // Absent, a link that leads nowhere or in a loop, or a path through a file: no directory, and
  // the copy itself says what becomes of it. Anything else (no search permission on the way, a
  // name too long) would fail every entry.
  if (destinationError != 0 && destinationError != ENOENT && destinationError != ENOTDIR &&
      destinationError != ELOOP) {
    std::cerr << "qelcopy: cannot look at " << destination << ": "
              << std::generic_category().message(destinationError) << '\n';
    return 1;
  }
  if (!intoDirectory && line.hasTargetDirectory) {
    std::cerr << "qelcopy: target directory '" << destination << "': "
              << std::generic_category().message(destinationError != 0 ? destinationError : ENOTDIR)
              << '\n';
    return 2;
  }
  if (!intoDirectory && line.parents) {
    std::cerr << "qelcopy: with --parents, the destination must be a directory\n";
    return 2;
  }
  if (!intoDirectory && sources > 1) {
    std::cerr << "qelcopy: " << destination << " is not a directory\n";
    return 2;
  }

  for (std::size_t i = 0; i < sources; ++i) {
    const std::string& source = line.paths[i];
    // A SOURCE that is a link is copied as a link unless -L or -H: only a followed one can lead
    // into the copy.
    struct stat status {};
    const bool found =
        (line.dereference != Qelcopy::Dereference::kNever ? ::stat(source.c_str(), &status)
                                                          : ::lstat(source.c_str(), &status)) == 0;
    std::string target;
    if (line.parents) {
      // The SOURCE's whole path goes below DESTINATION, and the directories on the way are made
      // as their sources' copies (MakeParents, FinishParents).
      const std::string below = PathBelow(source);
      if (below.empty()) {
        Refuse(source, destination, "with --parents, a SOURCE goes up through no '..'", plan);
        continue;
      }
      target = Join(destination, below);
      const bool absolute = source.front() == '/';
      for (std::size_t slash = below.find('/'); slash != std::string::npos;
           slash = below.find('/', slash + 1)) {
        const std::string parent = below.substr(0, slash);
        plan->parents.emplace_back((absolute ? "/" : "") + parent, Join(destination, parent));
      }
    } else if (intoDirectory) {
      const std::string name = LastName(source);
      if (name.empty()) {
        std::cerr << "qelcopy: cannot copy " << source << " into " << destination
                  << ": it has no name of its own\n";
        return 2;
      }
      // "src/." and "src/sub/..": the content goes into DESTINATION itself, as cp -a puts it.
      target = name == "." || name == ".." ? destination : Join(destination, name);
    } else if (EndsWithSlash(destination) && found &&
               !(destinationError == ENOENT && S_ISDIR(status.st_mode))) {
      // "DEST/" names a directory: made as the copy of a directory, never a file's name.
      Refuse(
          source, destination,
          std::generic_category().message(destinationError == ENOENT ? ENOTDIR : destinationError),
          plan);
      continue;
    } else {
      target = WithoutTrailingSlashes(destination);
    }
    if (found && S_ISDIR(status.st_mode)) {
      if (Contains(RealAncestors(target), IdOf(status))) {
        std::cerr << "qelcopy: cannot copy " << source << " into itself, " << target << '\n';
        return 2;
      }
    } else if (found && IsLinkToSource(target, status)) {
      Refuse(source, target, "they are the same file", plan);
      continue;
    }
    plan->items.emplace_back(ioPath(source), ioPath(target));
  }
  return 0;
}

// A directory --parents made above a copy, and the source directory it stands for.
struct MadeParent {
  std::string path;
  struct stat source;
};

// --parents: makes each directory above a copy that is not there yet, owner-only until
// FinishParents, so that what goes in can go in. Each one that cannot be looked at or made is
// named and counted in `*refused`; its copies then fail where they go.
std::vector<MadeParent> MakeParents(const Plan& plan, std::size_t* refused) {
  std::vector<MadeParent> made;
  for (const std::pair<std::string, std::string>& parent : plan.parents) {
    const std::string& source = parent.first;
    const std::string& target = parent.second;
    struct stat status {};
    if (::lstat(target.c_str(), &status) == 0 ||
        std::any_of(made.begin(), made.end(),
                    [&](const MadeParent& m) { return m.path == target; })) {
      continue;  // there already, or made for an earlier SOURCE
    }
    struct stat from {};
    int error = ::stat(source.c_str(), &from) != 0 ? errno : S_ISDIR(from.st_mode) ? 0 : ENOTDIR;
    if (error == 0 && ::mkdir(target.c_str(), 0700) != 0) {
      error = errno;
    }
    if (error != 0) {
      std::cerr << "qelcopy: cannot make " << target << " for " << source << ": "
                << std::generic_category().message(error) << '\n';
      ++*refused;
      continue;
    }
    made.push_back({target, from});
  }
  return made;
}

// --parents, once the copies are in: gives each directory MakeParents made what the copy keeps
// of its source directory (the mode, else the source's permission bits less the umask; owner
// and group; times), deepest first. A step that fails is named and counted in `*refused`.
void FinishParents(const std::vector<MadeParent>& made, unsigned kept, std::size_t* refused) {
  const mode_t mask = ::umask(0);
  (void)::umask(mask);  // only read
  for (auto parent = made.rbegin(); parent != made.rend(); ++parent) {
    const struct stat& from = parent->source;
    const char* path = parent->path.c_str();
    int error = 0;
    if ((kept & Qelcopy::kOwnership) != 0 && ::lchown(path, from.st_uid, from.st_gid) != 0 &&
        !(errno == EPERM && ::geteuid() != 0)) {
      error = errno;
    }
    const mode_t mode =
        (kept & Qelcopy::kMode) != 0 ? from.st_mode & 07777 : from.st_mode & 0777 & ~mask;
    if (error == 0 && ::chmod(path, mode) != 0) {
      error = errno;
    }
    const timespec times[2] = {from.st_atim, from.st_mtim};
    if (error == 0 && (kept & Qelcopy::kTimestamps) != 0 &&
        ::utimensat(AT_FDCWD, path, times, 0) != 0) {
      error = errno;
    }
    if (error != 0) {
      std::cerr << "qelcopy: cannot give " << parent->path
                << " its source's metadata: " << std::generic_category().message(error) << '\n';
      ++*refused;
    }
  }
}

// The tree copy's settings for what the command line asks.
Nolvar::Core::CopyTreeOptions Settings(const CommandLine& line) {
  using namespace Nolvar::Core;  // NOLINT(google-build-using-namespace): a block of its names
  using Qelcopy::When;
  CopyTreeOptions settings;
  settings.links = line.dereference == Qelcopy::Dereference::kAlways ? CopyTreeLinks::kFollow
                   : line.dereference == Qelcopy::Dereference::kCommandLine
                       ? CopyTreeLinks::kFollowNamed
                       : CopyTreeLinks::kAsLinks;
  CopyTreeKeep keep = CopyTreeKeep::Nothing();
  // cp's mode carries the ACLs with the permission bits.
  keep.mode = (line.kept & Qelcopy::kMode) != 0 ? CopyTreeMode::kAll
              : line.defaultMode                ? CopyTreeMode::kDefault
                                                : CopyTreeMode::kNotKept;
  keep.acls = (line.kept & Qelcopy::kMode) != 0;
  keep.ownership = (line.kept & Qelcopy::kOwnership) != 0;
  keep.timestamps = (line.kept & Qelcopy::kTimestamps) != 0;
  keep.links = (line.kept & Qelcopy::kLinks) != 0;
  keep.xattr = (line.kept & Qelcopy::kXattr) != 0;
  // What --preserve or -p names must be held; the tree copy has one such switch for the whole
  // set, so extended attributes kept but not named (-p over -a's set) leave it off, as cp does
  // not require what -a keeps.
  keep.required = line.required != 0 && (line.kept & ~line.required & Qelcopy::kXattr) == 0;
  settings.keep = keep;
  // As cp does, a directory already there takes its source's metadata after its content, but
  // for cp -r's copy, which gives it none.
  settings.existingDirectories = (line.kept & ~static_cast<unsigned>(Qelcopy::kLinks)) != 0
                                     ? CopyTreeExistingDirectories::kTakeSource
                                     : CopyTreeExistingDirectories::kKeepTheirs;
  settings.oneFileSystem = line.oneFileSystem;
  const auto clones = [](When when) {
    return when == When::kAlways  ? CopyTreeClones::kAlways
           : when == When::kNever ? CopyTreeClones::kNever
                                  : CopyTreeClones::kAuto;
  };
  const auto holes = [](When when) {
    return when == When::kAlways  ? CopyTreeHoles::kAlways
           : when == When::kNever ? CopyTreeHoles::kNever
                                  : CopyTreeHoles::kAuto;
  };
  settings.clones = clones(line.reflink);
  settings.holes = holes(line.sparse);
  settings.files = line.linkInstead == Qelcopy::LinkInstead::kHard ? CopyTreeFiles::kHardLink
                   : line.linkInstead == Qelcopy::LinkInstead::kSymbolic
                       ? CopyTreeFiles::kSymbolicLink
                   : line.attributesOnly ? CopyTreeFiles::kAttributesOnly
                                         : CopyTreeFiles::kCopy;
  // -n before -u and the backup (cp skips whatever they say); -f and --remove-destination are
  // the default: what a copy replaces it replaces atomically, never writing into it.
  if (line.existing == Qelcopy::Existing::kNoClobber) {
    settings.existing = CopyTreeExisting::kSkip;
  } else if (line.existing == Qelcopy::Existing::kAsk) {
    settings.existing = CopyTreeExisting::kAsk;
  } else if (line.update) {
    settings.existing = CopyTreeExisting::kUpdate;
  } else if (line.keepBoth) {
    settings.existing = CopyTreeExisting::kKeepBoth;
  } else if (line.backup != Qelcopy::Backup::kNone) {
    settings.existing = CopyTreeExisting::kBackup;
  }
  settings.backup = line.backup == Qelcopy::Backup::kSimple     ? CopyTreeBackup::kSimple
                    : line.backup == Qelcopy::Backup::kNumbered ? CopyTreeBackup::kNumbered
                                                                : CopyTreeBackup::kExisting;
  settings.backupSuffix = line.suffix;
  return settings;
}

int Run(int argc, char** argv) {
  CommandLine line;
  std::string wrong;
  Qelcopy::Environment environment;
  // Read once, on the only thread there is yet.
  environment.versionControl = std::getenv("VERSION_CONTROL");     // NOLINT(concurrency-mt-unsafe)
  environment.backupSuffix = std::getenv("SIMPLE_BACKUP_SUFFIX");  // NOLINT(concurrency-mt-unsafe)
  switch (Qelcopy::Parse(argc, argv, environment, &line, &wrong)) {
    case Parsed::kHelp:
      return Help();
    case Parsed::kVersion:
      std::cout << "qelcopy " << Nolvar::Core::LibraryVersion() << '\n';
      return 0;
    case Parsed::kWrongUse:
      std::cerr << "qelcopy: " << wrong << '\n';
      return Usage();
    case Parsed::kCopy:
      break;
  }
  if (line.threads == 0) {
    // -v prints the entries in the order of the walk, as cp does, when no -j says otherwise.
    line.threads = line.verbose ? 1 : DefaultThreads();
  }
  Plan plan;
  if (const int status = MakePlan(line, &plan); status != 0) {
    return status;
  }
  const std::vector<std::pair<ioPath, ioPath>>& items = plan.items;
  const std::vector<MadeParent> parents = MakeParents(plan, &plan.refused);

  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  (void)::sigaction(SIGINT, &action, nullptr);  // without it Ctrl-C simply ends the program

  Nolvar::Core::CopyTreeOptions settings = Settings(line);
  // -v prints its lines and -i asks its questions where the bar would be drawn over them.
  const bool drawing = !line.quiet && !line.verbose && line.existing != Qelcopy::Existing::kAsk &&
                       ::isatty(STDERR_FILENO) == 1;
  // Only the bar shows the total: without it the first pass over the sources (every directory
  // listed and every entry looked at once more, slow on a tree that is not in the cache) is
  // left out; the summary counts the bytes as they are copied.
  settings.countFirst = drawing;
  const boost::intrusive_ptr<TerminalProgress> progress(new TerminalProgress(items, line.verbose));
  if (interrupted != 0) {
    progress->Stop();  // the copy then stops before the first entry
  }
  const Clock::time_point start = Clock::now();
  // The copy runs on a thread of its own, so that this one draws the bar and hears Ctrl-C; with
  // -j N above 1 it hands its files to N workers more.
  std::unique_ptr<WorkerPool> workers;
  std::thread copier;
  try {
    if (line.threads > 1) {
      workers = std::make_unique<WorkerPool>(line.threads);
    }
    copier = std::thread([&items, &settings, &progress, &workers] {
      bool completed = false;
      try {
        completed = Nolvar::Core::CopyTree(
            items, settings, boost::intrusive_ptr<IProgressController>(progress.get()),
            workers.get());
      } catch (const std::bad_alloc&) {
        std::cerr << "qelcopy: out of memory\n";
      }
      progress->Ended(completed);
    });
  } catch (const std::system_error& error) {
    std::cerr << "qelcopy: cannot start the copy: " << error.code().message() << '\n';
    return 1;
  }
  while (!progress->WaitForEnd(std::chrono::milliseconds(100))) {
    if (interrupted != 0) {
      progress->Stop();
    }
    if (drawing) {
      DrawBar(progress->Done(), progress->Maximum(),
              std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  copier.join();
  FinishParents(parents, line.kept, &plan.refused);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (drawing) {
    DrawBar(progress->Done(), progress->Maximum(), seconds);
    std::cerr << '\n';
  }

  // Messages name entries by the SOURCE or the copy, as the command line named them, with the
  // entry's path below it.
  const auto named = [&items](std::size_t item, const std::string& relativePath, bool source) {
    return Join((source ? items[item].first : items[item].second).utf8string(), relativePath);
  };
  for (const Failure& warning : progress->Warnings()) {
    std::cerr << "qelcopy: warning: " << named(warning.item, warning.relativePath, true) << ": "
              << warning.error.message() << '\n';
  }
  for (const NotHeld& kind : progress->NotHeldKinds()) {
    if (kind.kind == CopyTreeNotHeld::kOwner && ::geteuid() != 0 &&
        kind.error == std::errc::operation_not_permitted) {
      continue;  // only root gives files away: kept where permitted, as cp -a does, silently
    }
    std::cerr << "qelcopy: the volume of " << named(kind.item, kind.relativePath, false)
              << " cannot hold " << NotHeldName(kind.kind) << " (" << kind.error.message()
              << "); the copy goes on without them\n";
  }
  std::size_t told = 0;
  const std::vector<Failure> failures = progress->Failures(&told);
  std::size_t failed = told - failures.size();  // told but not kept (memory): counted all the same
  for (const Failure& failure : failures) {
    if (failure.error == std::errc::operation_canceled) {
      continue;  // the file under way when Ctrl-C stopped the run
    }
    ++failed;
    std::cerr << "qelcopy: cannot copy " << named(failure.item, failure.relativePath, true)
              << " to " << named(failure.item, failure.relativePath, false) << ": "
              << Reason(failure.error) << '\n';
  }
  const std::size_t refused = plan.refused;
  const std::string summary = Bytes(static_cast<double>(progress->Done())) + " from " +
                              std::to_string(items.size()) +
                              (items.size() == 1 ? " source, " : " sources, ") + Duration(seconds);
  if (interrupted != 0) {
    std::cout << "qelcopy: stopped after " << Bytes(static_cast<double>(progress->Done()))
              << "; the file under way was discarded\n";
    return 130;
  }
  if (progress->Completed() && failed == 0 && refused == 0) {
    if (!line.quiet) {
      std::cout << "qelcopy: copied " << summary << '\n';
    }
    return 0;
  }
  std::cout << "qelcopy: " << failed + refused << (failed + refused == 1 ? " entry" : " entries")
            << " could not be copied (" << summary << ")\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a descriptor the process opens must never become its standard
  // output or error, or the messages meant for those would be written into it.
  if (!OpenClosedStandardDescriptors()) {
    return 1;
  }
  // Nothing the tool calls raises but for memory: every failure of the file system comes back
  // as a status or an entry's outcome, and is told in the tool's own words.
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << "qelcopy: out of memory\n";
    return 1;
  }
}
