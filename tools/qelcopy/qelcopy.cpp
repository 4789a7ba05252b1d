// qelcopy: copies files and directory trees with a live progress bar, on top of
// Nolvar::Core::CopyFiles.
//
//   qelcopy [-q] [--] SOURCE... DESTINATION
//   qelcopy -h | --help | --version
//
// When DESTINATION is an existing directory, each SOURCE is copied into it under its own name
// (the last name of its real path when the name given is '.' or '..'); otherwise there must be
// one SOURCE and DESTINATION becomes its copy. A SOURCE that is a directory is copied with every
// file under it: qelcopy walks the tree and makes the directories, the library copies the files
// (data, extended attributes, ownership where permitted, mode, times). Symbolic links follow the
// rule of Nolvar::Core::CopyDir: a link to a file is copied as the file, a link to a directory as
// a real directory holding the linked content, and a link that leads back to a directory being
// copied (or to one that holds the copy) is refused; below the top of the copy a link found where
// a directory goes is replaced by a real directory, never written through.
//
// Directories are made private (0700) and get their source's mode only when everything below
// them is in, deepest first, so a read-only tree copies for its unprivileged owner. A directory
// that already exists is used as it is: qelcopy never changes the mode of a directory it did not
// make, and sets each mode through a descriptor of the very directory it made (opened without
// following a link, checked by device and inode), so one put at its name meanwhile is left alone.
// FIFOs, devices and sockets are not copied and count as failures, as in CopyDir.
//
// The bar (bytes, percent, rate and time left) is drawn on standard error only when it is a
// terminal; otherwise only the summary is printed, on standard output. -q draws no bar and prints
// no summary when everything was copied. Ctrl-C asks the copy to stop through CheckForStop, and
// the file under way is left as it was. Every entry that cannot be copied, read or made is named
// on standard error with the system's reason (files as the library reports them through
// ICopyFileObserver), and the walk goes on with the others. A destination that is a source or lies
// inside a source directory (device and inode of the real directories compared) is refused before
// anything is made. Descriptors 0, 1 and 2, when closed at the start, are opened on /dev/null
// first, so nothing the tool or the library opens later can take their place and receive its
// messages.
//
// Exit status: 0 every file copied, 1 some entry failed, 2 wrong use (unknown option, too few
// paths, several sources and no directory, a destination inside its source, the root copied into
// a directory), 130 stopped by Ctrl-C.
#include <dirent.h>
#include <fcntl.h>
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
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <Filesystem/CopyFiles.h>
#include <Filesystem/ICopyFileObserver.h>
#include <Filesystem/Version.h>
#include <Filesystem/ioTypes.h>
#include <Progress/ProgressControllerStub.h>
#include <boost/intrusive_ptr.hpp>

namespace {

using Nolvar::ioPath;
using Nolvar::Core::IProgressController;
using Clock = std::chrono::steady_clock;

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

std::string SystemMessage(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The tool's controller: counts what the copier reports, keeps the files that failed with their
// reasons, and tells it to stop when asked. The copier calls it on its worker thread; the main
// thread reads it to draw the bar. The reference counting and the observer list come from the
// library's stub.
class TerminalProgress : public Nolvar::Core::ProgressControllerStub,
                         public Nolvar::Core::ICopyFileObserver {
 public:
  void Notify(NotifyEvent event) override {
    if (event == Started) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = event;
    ended_.notify_all();
  }
  void SetMaximum(long long maximum) override { maximum_.store(maximum); }
  void SetProgress(long long progress) override { done_.store(progress); }
  void IncProgress(long long increment) override { done_.fetch_add(increment); }
  bool CheckForStop() const override { return stop_.load(std::memory_order_relaxed); }
  void FileCopied(std::size_t /*index*/) override {}
  void FileFailed(std::size_t index, std::error_code error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.emplace_back(index, error);
  }

  void Stop() { stop_.store(true); }
  long long Maximum() const { return maximum_.load(); }
  long long Done() const { return done_.load(); }
  // Waits up to `timeout` for the final Notify; its event, or 0 while the copy goes on.
  int WaitForOutcome(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait_for(lock, timeout, [this] { return outcome_ != 0; });
    return outcome_;
  }
  // The pairs that failed, in the order of the copy, with the system's error.
  std::vector<std::pair<std::size_t, std::error_code>> Failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

 private:
  ~TerminalProgress() override = default;  // only the last Release deletes it

  std::atomic<long long> maximum_{0};
  std::atomic<long long> done_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  int outcome_ = 0;  // guarded by mutex_; 0 until the final Notify
  std::vector<std::pair<std::size_t, std::error_code>> failures_;  // guarded by mutex_
};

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

// `directory` joined with the entry name `name`, with one '/' between them.
std::string Join(const std::string& directory, const std::string& name) {
  if (directory.empty()) {
    return name;
  }
  return directory.back() == '/' ? directory + name : directory + '/' + name;
}

// A directory's identity: device and inode.
struct DirId {
  dev_t device;
  ino_t inode;
  bool operator==(const DirId& other) const {
    return device == other.device && inode == other.inode;
  }
};

bool Contains(const std::vector<DirId>& ids, const DirId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A directory of the copy that qelcopy made: it gets `mode` once its content is in.
struct MadeDirectory {
  std::string path;
  mode_t mode;
  DirId id;  // what was made there: a directory put in its place later is left alone
};

// What the walk of the sources found: the files for the copier, the directories made, and the
// number of errors already printed (each entry that could not be read or made).
struct Plan {
  std::vector<std::pair<ioPath, ioPath>> pairs;
  std::vector<MadeDirectory> made;  // parents before their children
  std::size_t errors = 0;
};

// Walks source trees into a Plan, making the directories of each copy as it goes. Links in the
// source are followed (a link to a directory becomes a real directory with the linked content);
// `sources_` holds the directories on the current path of the walk, so a link back up the tree is
// refused instead of copied forever, and `holders_` the directories that hold the current target
// directory (the top target's real ancestors, then every target directory on the current path),
// so a link that leads to one of them (the copy would go into what is being copied) is refused.
class TreeWalk {
 public:
  explicit TreeWalk(Plan* plan) : plan_(plan) {}

  // Copies the directory `source` (already known to be one) to `target`, which is followed when
  // it is a link to a directory (it was named by the user); `targetHolders` are the real
  // ancestors of where `target` is or will be made.
  void CopyTree(const std::string& source, const std::string& target,
                std::vector<DirId> targetHolders) {
    sources_.clear();
    holders_ = std::move(targetHolders);
    Directory(source, target, /*top=*/true);
  }

 private:
  enum class Kind { kFile, kDirectory, kOther };
  struct Entry {
    std::string name;
    Kind kind;
  };

  void Error(const std::string& text) {
    std::cerr << "qelcopy: " << text << '\n';
    ++plan_->errors;
  }

  // Makes (or finds) the target directory `target` for the source directory of mode `mode` and
  // sets `*id` to its identity. False, after printing the reason, when there is no directory to
  // copy into.
  bool MakeTarget(const std::string& target, mode_t mode, bool top, DirId* id) {
    bool linkRemoved = false;
    for (;;) {
      // Private while it is filled: the owner can always write into it, nobody else can look in.
      if (::mkdir(target.c_str(), S_IRWXU) == 0) {
        return Made(target, mode, id);
      }
      int error = errno;
      struct stat status {};
      if (error == EEXIST && ::lstat(target.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
          *id = {status.st_dev, status.st_ino};
          return true;  // an existing directory keeps its mode
        }
        if (S_ISLNK(status.st_mode) && top) {
          if (::stat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            *id = {status.st_dev, status.st_ino};
            return true;  // named by the user: a link to a directory is followed
          }
        } else if (S_ISLNK(status.st_mode) && !linkRemoved) {
          // Below the top a link is never entered: it may lead anywhere, out of the tree or into
          // the source. It is replaced by a real directory; what it points at stays as it was.
          if (::unlink(target.c_str()) == 0 || errno == ENOENT) {
            linkRemoved = true;
            continue;
          }
          error = errno;
        }
      }
      Error("cannot make directory " + target + ": " + SystemMessage(error));
      return false;
    }
  }

  // Records the directory just made at `target`, examined without following a link.
  bool Made(const std::string& target, mode_t mode, DirId* id) {
    const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
      Error("cannot make directory " + target + ": " + SystemMessage(errno));
      if (fd >= 0) {
        (void)::close(fd);
      }
      return false;
    }
    // A umask that takes the owner's bits would leave a directory nobody can fill.
    if ((status.st_mode & S_IRWXU) != S_IRWXU) {
      (void)::fchmod(fd, S_IRWXU);
    }
    (void)::close(fd);
    *id = {status.st_dev, status.st_ino};
    plan_->made.push_back({target, mode, *id});
    return true;
  }

  // Copies the source directory `source` to the target directory `target`.
  void Directory(const std::string& source, const std::string& target, bool top) {
    if (interrupted != 0) {
      return;
    }
    const int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      Error("cannot read " + source + ": " + SystemMessage(errno));
      return;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      Error("cannot read " + source + ": " + SystemMessage(errno));
      (void)::close(fd);
      return;
    }
    const DirId id{status.st_dev, status.st_ino};
    if (Contains(sources_, id)) {
      Error("cannot copy " + source + ": it leads back to a directory being copied");
      (void)::close(fd);
      return;
    }
    if (Contains(holders_, id)) {
      Error("cannot copy " + source + " into itself, " + target);
      (void)::close(fd);
      return;
    }
    std::vector<Entry> entries;
    const bool listed = List(fd, source, &entries);  // closes fd
    if (!listed) {
      return;
    }
    DirId targetId{};
    if (!MakeTarget(target, status.st_mode & 07777, top, &targetId)) {
      return;
    }
    sources_.push_back(id);
    holders_.push_back(targetId);
    for (const Entry& entry : entries) {
      const std::string from = Join(source, entry.name);
      const std::string to = Join(target, entry.name);
      switch (entry.kind) {
        case Kind::kFile:
          plan_->pairs.emplace_back(ioPath(from), ioPath(to));
          break;
        case Kind::kDirectory:
          Directory(from, to, /*top=*/false);
          break;
        case Kind::kOther:
          Error("skipped " + from + ": not a regular file, a directory or a link to one");
          break;
      }
    }
    sources_.pop_back();
    holders_.pop_back();
  }

  // Reads the entries of the open directory `fd` (named `source` in messages) and closes it.
  // Entries whose type is not at hand, links included, are examined with their links followed;
  // one that cannot be examined goes to the copier, which reports why it cannot be copied.
  // False when the directory cannot be read at all; a read that fails part-way is reported and
  // the entries read so far are kept.
  bool List(int fd, const std::string& source, std::vector<Entry>* entries) {
    DIR* directory = ::fdopendir(fd);
    if (directory == nullptr) {
      Error("cannot read " + source + ": " + SystemMessage(errno));
      (void)::close(fd);
      return false;
    }
    for (;;) {
      errno = 0;
      const dirent* entry =
          ::readdir(directory);  // NOLINT(concurrency-mt-unsafe): one stream, one thread
      if (entry == nullptr) {
        if (errno != 0) {
          Error("cannot read " + source + ": " + SystemMessage(errno));
        }
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      Kind kind = Kind::kFile;
      switch (entry->d_type) {
        case DT_REG:
          break;
        case DT_DIR:
          kind = Kind::kDirectory;
          break;
        case DT_FIFO:
        case DT_CHR:
        case DT_BLK:
        case DT_SOCK:
          kind = Kind::kOther;
          break;
        default: {  // a link, or a file system that does not tell
          struct stat status {};
          if (::fstatat(::dirfd(directory), entry->d_name, &status, 0) == 0) {
            kind = S_ISDIR(status.st_mode)   ? Kind::kDirectory
                   : S_ISREG(status.st_mode) ? Kind::kFile
                                             : Kind::kOther;
          }
          break;
        }
      }
      entries->push_back({name, kind});
    }
    (void)::closedir(directory);
    return true;
  }

  Plan* plan_;
  std::vector<DirId> sources_;
  std::vector<DirId> holders_;
};

// What SetMode answers when the directory made is no longer at its name.
constexpr int kReplaced = -1;

// Gives the directory that qelcopy made its final mode; 0, an error number, or kReplaced when
// something else was put at its name since (a link, another directory), which is not touched.
int SetMode(const MadeDirectory& made) {
  const int fd = ::open(made.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return errno == ELOOP || errno == ENOTDIR ? kReplaced : errno;
  }
  struct stat status {};
  int error = ::fstat(fd, &status) == 0 ? 0 : errno;
  if (error == 0 && !(DirId{status.st_dev, status.st_ino} == made.id)) {
    error = kReplaced;
  }
  if (error == 0 && ::fchmod(fd, made.mode) != 0) {
    error = errno;
  }
  (void)::close(fd);
  return error;
}

// The identities of the directory where `path` is or would be made: its deepest existing
// ancestor (`path` itself when it exists), links followed, and each real directory above it. An
// ancestor that cannot be resolved ends the list where it is.
std::vector<DirId> RealAncestors(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path existing = fs::absolute(fs::path(path), error);
  while (!existing.empty() && !fs::exists(existing, error)) {
    existing = existing.parent_path();
  }
  fs::path real = fs::canonical(existing, error);
  std::vector<DirId> ids;
  if (error) {
    return ids;
  }
  for (;;) {
    struct stat status {};
    if (::stat(real.c_str(), &status) != 0) {
      return ids;
    }
    ids.push_back({status.st_dev, status.st_ino});
    if (real == real.parent_path()) {
      return ids;
    }
    real = real.parent_path();
  }
}

// The name a copy of `source` takes inside a destination directory: its last name once trailing
// '/' and '/.' are dropped; for '.', '..' or a path ending in '..', the last name of its real
// path (never '..', which would put the copy beside the destination instead of inside it).
// Empty, with `*error` set when the real path cannot be found, for a source without a name of
// its own (the root).
std::string NameOfCopy(const std::string& source, std::error_code* error) {
  std::string text = source;
  for (;;) {
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    } else if (text.size() > 1 && text.compare(text.size() - 2, 2, "/.") == 0) {
      text.resize(text.size() - 2);
      if (text.empty()) {
        text = "/";
      }
    } else {
      break;
    }
  }
  const std::size_t slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    name = std::filesystem::canonical(source, *error).filename().string();
  }
  return name;
}

constexpr const char* kUsage = "Usage: qelcopy [-q] [--] SOURCE... DESTINATION\n";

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
               "its own name (for a SOURCE named '.' or '..', or ending in one of them, the\n"
               "last name of its real path); otherwise there must be one SOURCE and\n"
               "DESTINATION becomes its copy. Existing files of the same name are replaced; a\n"
               "file is never seen half-copied.\n"
               "\n"
               "A directory is copied with everything below it. Each file keeps its data,\n"
               "extended attributes, ownership where permitted, mode and times. Each directory\n"
               "that qelcopy makes gets the mode of its source once its content is in, deepest\n"
               "first, so read-only directories copy too; a directory that already exists\n"
               "keeps its own mode.\n"
               "\n"
               "Symbolic links, as the library's CopyDir treats them: a SOURCE that is a link,\n"
               "and a link inside a tree, are followed. A link to a file is copied as the\n"
               "file, a link to a directory as a real directory holding the linked content\n"
               "(inside the tree or out of it); a link that leads back to a directory being\n"
               "copied, or to one that holds the copy, is refused, and a dangling link fails.\n"
               "In the destination, the top of each copy (DESTINATION, or its entry named\n"
               "after the SOURCE) is followed when it is a link to a directory; below it, a\n"
               "link where a directory goes is replaced by a real directory and a link where a\n"
               "file goes by the file, and what such a link points at is left as it was.\n"
               "FIFOs, devices and sockets are not copied and count as errors.\n"
               "\n"
               "A destination that is a source, or lies inside a source directory, is refused\n"
               "before anything is made; real directories are compared, links followed.\n"
               "\n"
               "The bar goes to standard error, only when it is a terminal; the summary goes\n"
               "to standard output. Ctrl-C stops the copy and leaves the file under way as it\n"
               "was. Each entry that cannot be copied, read or made is named on standard error\n"
               "with the reason, and the others are still copied. Standard input, output or\n"
               "error closed when qelcopy starts is opened on /dev/null first.\n"
               "\n"
               "Options:\n"
               "  -q          draw no progress bar; print no summary when everything is copied\n"
               "  -h, --help  print this help and exit\n"
               "  --version   print the version and exit\n"
               "  --          end of options: every later argument is a path\n"
               "\n"
               "Exit status:\n"
               "  0    every file and directory was copied\n"
               "  1    some entry could not be copied, read or made (each one is named)\n"
               "  2    wrong use: an unknown option, too few paths, several SOURCEs and a\n"
               "       DESTINATION that is no directory, a destination that is a source or\n"
               "       inside one, or the root copied into a directory (it has no name)\n"
               "  130  stopped by Ctrl-C\n"
               "\n"
               "Examples:\n"
               "  qelcopy photos /media/backup      copy photos into /media/backup/photos\n"
               "  qelcopy -q report.pdf report.bak  copy a file to a new name, without a bar\n";
  return 0;
}

int Run(int argc, char** argv) {
  bool quiet = false;
  bool options = true;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (!options || argument.size() < 2 || argument[0] != '-') {
      arguments.push_back(argument);
    } else if (argument == "--") {
      options = false;
    } else if (argument == "-q") {
      quiet = true;
    } else if (argument == "-h" || argument == "--help") {
      return Help();
    } else if (argument == "--version") {
      std::cout << "qelcopy " << Nolvar::Core::LibraryVersion() << '\n';
      return 0;
    } else {
      std::cerr << "qelcopy: unknown option '" << argument << "'\n";
      return Usage();
    }
  }
  if (arguments.size() < 2) {
    return Usage();
  }
  const std::string destination = arguments.back();
  arguments.pop_back();
  const bool intoDirectory = ioPath(destination).is_directory();
  if (!intoDirectory && arguments.size() > 1) {
    std::cerr << "qelcopy: " << destination << " is not a directory\n";
    return 2;
  }

  // Every target is checked before the first directory is made.
  struct Target {
    std::string source;
    std::string target;
    bool directory;
    std::vector<DirId> holders;  // the real ancestors of where the target is or will be
  };
  std::vector<Target> targets;
  Plan plan;
  for (const std::string& source : arguments) {
    std::string name;
    if (intoDirectory) {
      std::error_code error;
      name = NameOfCopy(source, &error);
      if (name.empty() && !error) {
        std::cerr << "qelcopy: cannot copy " << source << " into " << destination
                  << ": it has no name of its own\n";
        return 2;
      }
      if (name.empty()) {
        std::cerr << "qelcopy: cannot copy " << source << ": " << error.message() << '\n';
        ++plan.errors;
        continue;
      }
    }
    const std::string target = intoDirectory ? Join(destination, name) : destination;
    struct stat status {};
    const bool sourceFound = ::stat(source.c_str(), &status) == 0;
    std::vector<DirId> holders = RealAncestors(target);
    if (sourceFound && Contains(holders, {status.st_dev, status.st_ino})) {
      std::cerr << "qelcopy: cannot copy " << source << " into itself, " << target << '\n';
      return 2;
    }
    if (sourceFound && !S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
      std::cerr << "qelcopy: skipped " << source
                << ": not a regular file, a directory or a link to one\n";
      ++plan.errors;
      continue;
    }
    targets.push_back({source, target, sourceFound && S_ISDIR(status.st_mode), std::move(holders)});
  }

  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  (void)::sigaction(SIGINT, &action, nullptr);  // without it Ctrl-C simply ends the program

  TreeWalk walk(&plan);
  for (Target& target : targets) {
    if (target.directory) {
      walk.CopyTree(target.source, target.target, std::move(target.holders));
    } else {
      // A file, or a source that cannot be examined: the copier reports why it cannot copy it.
      plan.pairs.emplace_back(ioPath(target.source), ioPath(target.target));
    }
  }
  const std::vector<std::pair<ioPath, ioPath>>& pairs = plan.pairs;

  const boost::intrusive_ptr<TerminalProgress> progress(new TerminalProgress);
  if (interrupted != 0) {
    progress->Stop();  // the copier then stops before the first file
  }
  const bool drawing = !quiet && ::isatty(STDERR_FILENO) == 1;
  const Clock::time_point start = Clock::now();
  bool copied = false;
  std::thread copier([&] {
    copied =
        Nolvar::Core::CopyFiles(pairs, boost::intrusive_ptr<IProgressController>(progress.get()),
                                /*waitForCompletion=*/true);
  });
  int outcome = 0;
  while ((outcome = progress->WaitForOutcome(std::chrono::milliseconds(100))) == 0) {
    if (interrupted != 0) {
      progress->Stop();
    }
    if (drawing) {
      DrawBar(progress->Done(), progress->Maximum(),
              std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  copier.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (drawing) {
    DrawBar(progress->Done(), progress->Maximum(), seconds);
    std::cerr << '\n';
  }

  // The directories made get their modes once their content is in, deepest first: a read-only
  // directory can then still be filled, and its parent's mode comes after it.
  for (auto made = plan.made.rbegin(); made != plan.made.rend(); ++made) {
    const int error = SetMode(*made);
    if (error != 0) {
      std::cerr << "qelcopy: cannot set the mode of " << made->path << ": "
                << (error == kReplaced ? "it was replaced during the copy, and is left as it is"
                                       : SystemMessage(error))
                << '\n';
      ++plan.errors;
    }
  }

  const std::string summary = Bytes(static_cast<double>(progress->Done())) + " in " +
                              std::to_string(pairs.size()) + " files, " + Duration(seconds);
  std::size_t failed = 0;
  for (const auto& [index, error] : progress->Failures()) {
    if (error == std::errc::operation_canceled) {
      continue;  // the file under way when Ctrl-C stopped the run
    }
    ++failed;
    std::cerr << "qelcopy: cannot copy " << pairs[index].first.utf8string() << " to "
              << pairs[index].second.utf8string() << ": " << error.message() << '\n';
  }
  if (outcome == IProgressController::Stopped || interrupted != 0) {
    std::cout << "qelcopy: stopped after " << Bytes(static_cast<double>(progress->Done()))
              << "; the file under way was left as it was\n";
    return 130;
  }
  if (outcome == IProgressController::Completed && copied && failed == 0 && plan.errors == 0) {
    if (!quiet) {
      std::cout << "qelcopy: copied " << summary << '\n';
    }
    return 0;
  }
  std::cout << "qelcopy: " << failed << " of " << pairs.size() << " files could not be copied";
  if (plan.errors != 0) {
    std::cout << ", " << plan.errors << " other entries failed";
  }
  std::cout << " (" << summary << ")\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a descriptor the process opens must never become its standard
  // output or error, or the messages meant for those would be written into it.
  if (!OpenClosedStandardDescriptors()) {
    return 1;
  }
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {  // a file-system query that failed, memory
    std::cerr << "qelcopy: " << error.what() << '\n';
    return 1;
  }
}
