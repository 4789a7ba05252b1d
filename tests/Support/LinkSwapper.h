// tests/Support/LinkSwapper.h: a racing process's part, played by a thread: two entries (a
// directory of a tree and a symbolic link to a folder outside it) exchanged with
// renameat2(RENAME_EXCHANGE) over and over, so that an operation on the tree finds the link
// where it had found the directory a moment before. Plus a snapshot of a folder's whole content,
// to show that nothing outside the tree was created, changed or deleted. Built on POSIX, Linux's
// renameat2 and std::filesystem only, never on the library under test.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace QelTest {

class LinkSwapper {
 public:
  // Starts exchanging `first` and `second` and returns once the first exchange is made (or the
  // file system refused the exchange itself: then Swaps() stays 0), so the operation that
  // follows overlaps the swaps from its start; both must exist.
  LinkSwapper(std::filesystem::path first, std::filesystem::path second)
      : first_(std::move(first)), second_(std::move(second)), thread_([this] { Run(); }) {
    while (swaps_.load() == 0 && !refused_.load()) {
      std::this_thread::yield();
    }
  }
  ~LinkSwapper() { Stop(); }
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;

  // Stops and waits for the thread; the number of exchanges made. An exchange that failed
  // (one of the entries gone, as when the operation replaced the link) ends the thread early.
  long Stop() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
    return swaps_.load();
  }
  long Swaps() const { return swaps_.load(); }

 private:
  void Run() {
    while (!stop_.load()) {
      if (::renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == EINVAL || errno == ENOSYS) {
          refused_.store(true);  // no exchange on this file system or kernel: nothing to race
          return;
        }
        // One side is missing for a moment (being replaced): try again until told to stop.
        std::this_thread::yield();
        continue;
      }
      swaps_.fetch_add(1);
    }
  }

  const std::filesystem::path first_;
  const std::filesystem::path second_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::atomic<bool> refused_{false};
  std::thread thread_;
};

// Every entry below `directory`, by relative path: "/" for a directory, "@" and the link's text
// for a symbolic link, the content for a regular file (a long one as its size and a hash, so
// that a failure prints readably).
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& directory) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
    const std::string name = fs::relative(entry.path(), directory).string();
    if (entry.is_symlink()) {
      entries[name] = "@" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "/";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string content(std::istreambuf_iterator<char>(in), {});
      if (content.size() > 64) {
        content = std::to_string(content.size()) + " bytes, hash " +
                  std::to_string(std::hash<std::string>()(content));
      }
      entries[name] = std::move(content);
    }
  }
  return entries;
}

// Every staging file (".qelcopy-...") below `directory`, by path.
inline std::vector<std::string> StagingFilesBelow(const std::filesystem::path& directory) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.path().filename().string().rfind(".qelcopy-", 0) == 0) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

}  // namespace QelTest
