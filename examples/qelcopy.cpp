// qelcopy: copies files with a live progress bar, on top of Nolvar::Core::CopyFiles.
//
//   qelcopy [-q] [--] SOURCE... DESTINATION
//   qelcopy -h | --help | --version
//
// When DESTINATION is an existing directory, each SOURCE is copied into it under its own name;
// otherwise there must be one SOURCE and DESTINATION becomes its copy. A SOURCE that is a
// directory is copied with every file under it: qelcopy makes the directories, the library
// copies the files (data, extended attributes, ownership where permitted, mode, times). The bar
// shows bytes, percent, rate and time left; Ctrl-C asks the copy to stop through CheckForStop,
// and the file under way is left as it was. -q draws no bar (the progress is still reported to
// the controller), for scripts and the benchmark. Each file that cannot be copied is named on
// standard error with the system's reason, as the library reports it through ICopyFileObserver.
// A destination that is a source or lies inside a source directory is refused before anything
// is made.
//
// Exit status: 0 every file copied, 1 some file failed, 2 wrong use (unknown option, a
// destination inside its source), 130 stopped by Ctrl-C.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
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

// One line: [#####.....]  42.0%  1.2 GiB / 2.9 GiB  310.0 MiB/s  0:05 left; drawn over the
// previous one on a terminal, as a line of its own otherwise.
void DrawBar(long long done, long long maximum, double seconds, bool terminal) {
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
  std::cerr << (terminal ? "\r[" : "[") << bar << "] " << percent << "  "
            << Bytes(static_cast<double>(done)) << " / " << Bytes(static_cast<double>(maximum))
            << "  " << Bytes(rate) << "/s  " << Duration(left) << " left"
            << (terminal ? " \x1b[K" : "\n") << std::flush;
}

// Adds the pairs for `source` copied to `target`; makes the directories of a tree (with the
// source directories' permission bits). False after printing the reason when something cannot
// be planned. The walk uses std::filesystem, whose entries carry the type read with the
// directory, so listing a large tree costs no status query per file.
bool Plan(const ioPath& source, const ioPath& target,
          std::vector<std::pair<ioPath, ioPath>>& pairs) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path from = source.utf8string();
  const fs::path to = target.utf8string();
  if (!fs::is_directory(from, error)) {
    pairs.emplace_back(source, target);  // the copier reports what it cannot copy
    return true;
  }
  if (!fs::create_directory(to, error) && error) {
    std::cerr << "qelcopy: cannot make " << target << ": " << error.message() << '\n';
    return false;
  }
  fs::permissions(to, fs::status(from).permissions(), error);
  fs::recursive_directory_iterator entry(from, error);
  for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    const fs::path destination = to / entry->path().lexically_relative(from);
    if (entry->is_directory(error) && !entry->is_symlink(error)) {
      if (fs::create_directory(destination, error) || !error) {
        fs::permissions(destination, entry->status().permissions(), error);
      }
    } else if (entry->is_regular_file(error) || entry->is_symlink(error)) {
      pairs.emplace_back(ioPath(entry->path().string()), ioPath(destination.string()));
    } else {
      std::cerr << "qelcopy: skipped " << entry->path() << " (not a file)\n";
    }
  }
  if (error) {
    std::cerr << "qelcopy: cannot read " << source << ": " << error.message() << '\n';
    return false;
  }
  return true;
}

constexpr const char* kUsage = "usage: qelcopy [-q] [--] SOURCE... DESTINATION\n";

int Usage() {
  std::cerr << kUsage << "Try 'qelcopy --help' for more information.\n";
  return 2;
}

int Help() {
  std::cout
      << kUsage
      << "Copies files and directory trees with a progress bar.\n"
         "\n"
         "When DESTINATION is an existing directory, each SOURCE is copied into it under its\n"
         "own name; otherwise there must be one SOURCE and DESTINATION becomes its copy.\n"
         "A destination that is a source or lies inside a source directory is refused.\n"
         "\n"
         "  -q         draw no progress bar\n"
         "  -h, --help print this help and exit\n"
         "  --version  print the library version and exit\n"
         "  --         end of options: every later argument is a path\n"
         "\n"
         "Exit status: 0 all copied, 1 some file failed, 2 wrong use, 130 stopped (Ctrl-C).\n";
  return 0;
}

// True when `inner` is `outer` or lies inside it, judged by device and inode of the existing
// directories (links followed), as the library's CopyDir judges a tree copied into itself:
// the deepest existing ancestor of `inner` and each directory above it are compared with
// `outer`. False when `outer` does not exist.
bool IsSameOrInside(const ioPath& inner, const ioPath& outer) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path source(outer.utf8string());
  if (!fs::exists(source, error)) {
    return false;
  }
  fs::path existing = fs::absolute(fs::path(inner.utf8string()), error);
  while (!existing.empty() && !fs::exists(existing, error)) {
    existing = existing.parent_path();
  }
  fs::path ancestor = fs::canonical(existing, error);
  if (error) {
    return false;
  }
  for (;;) {
    if (fs::equivalent(ancestor, source, error)) {
      return true;
    }
    if (ancestor == ancestor.parent_path()) {
      return false;
    }
    ancestor = ancestor.parent_path();
  }
}

int Run(int argc, char** argv) {
  bool quiet = false;
  bool options = true;
  std::vector<ioPath> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (!options || argument.size() < 2 || argument[0] != '-') {
      arguments.emplace_back(argument);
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
  const ioPath destination = arguments.back();
  arguments.pop_back();
  const bool intoDirectory = destination.is_directory();
  if (!intoDirectory && arguments.size() > 1) {
    std::cerr << "qelcopy: " << destination << " is not a directory\n";
    return 2;
  }

  // Every target is checked before the first directory is made.
  std::vector<std::pair<ioPath, ioPath>> targets;
  for (const ioPath& source : arguments) {
    ioPath name = source.filename();
    if (name.utf8string() == ".") {
      name = source.parent_path().filename();
    }
    const ioPath target = intoDirectory ? destination / name : destination;
    if (IsSameOrInside(target, source)) {
      std::cerr << "qelcopy: cannot copy " << source.utf8string() << " into itself, "
                << target.utf8string() << '\n';
      return 2;
    }
    targets.emplace_back(source, target);
  }
  std::vector<std::pair<ioPath, ioPath>> pairs;
  for (const auto& [source, target] : targets) {
    if (!Plan(source, target, pairs)) {
      return 1;
    }
  }

  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  (void)::sigaction(SIGINT, &action, nullptr);  // without it Ctrl-C simply ends the program

  const boost::intrusive_ptr<TerminalProgress> progress(new TerminalProgress);
  // On a terminal the bar is redrawn in place; otherwise (a log) one line a second and the last.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  const bool drawing = !quiet;
  const Clock::time_point start = Clock::now();
  bool copied = false;
  std::thread copier([&] {
    copied =
        Nolvar::Core::CopyFiles(pairs, boost::intrusive_ptr<IProgressController>(progress.get()),
                                /*waitForCompletion=*/true);
  });
  int outcome = 0;
  Clock::time_point lastLine = start;
  while ((outcome = progress->WaitForOutcome(std::chrono::milliseconds(100))) == 0) {
    if (interrupted != 0) {
      progress->Stop();
    }
    const Clock::time_point now = Clock::now();
    if (drawing && (terminal || now - lastLine >= std::chrono::seconds(1))) {
      lastLine = now;
      DrawBar(progress->Done(), progress->Maximum(),
              std::chrono::duration<double>(now - start).count(), terminal);
    }
  }
  copier.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (drawing) {
    DrawBar(progress->Done(), progress->Maximum(), seconds, terminal);
    if (terminal) {
      std::cerr << '\n';
    }
  }

  const std::string summary = Bytes(static_cast<double>(progress->Done())) + " in " +
                              std::to_string(pairs.size()) + " files, " + Duration(seconds);
  switch (outcome) {
    case IProgressController::Completed:
      if (!quiet) {
        std::cout << "qelcopy: copied " << summary << '\n';
      }
      return copied ? 0 : 1;
    case IProgressController::Stopped:
      std::cout << "qelcopy: stopped after " << Bytes(static_cast<double>(progress->Done()))
                << "; the file under way was left as it was\n";
      return 130;
    default: {
      std::size_t failed = 0;
      for (const auto& [index, error] : progress->Failures()) {
        if (error == std::errc::operation_canceled) {
          continue;  // the file under way when Ctrl-C stopped the run
        }
        ++failed;
        std::cerr << "qelcopy: cannot copy " << pairs[index].first.utf8string() << " to "
                  << pairs[index].second.utf8string() << ": " << error.message() << '\n';
      }
      std::cout << "qelcopy: " << failed << " of " << pairs.size() << " files could not be copied ("
                << summary << ")\n";
      return 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {  // a file-system query that failed, memory
    std::cerr << "qelcopy: " << error.what() << '\n';
    return 1;
  }
}
