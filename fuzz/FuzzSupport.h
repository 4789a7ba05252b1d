// fuzz/FuzzSupport.h: what the fuzz programs share: a scratch directory made once per process,
// a snapshot of a tree to prove that nothing changed, and the input splitter.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace QelFuzz {

inline void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Makes "<tmp>/qelfuzz-XXXXXX"; aborts when it cannot.
inline std::filesystem::path MakeScratch() {
  std::string dir = (std::filesystem::temp_directory_path() / "qelfuzz-XXXXXX").string();
  Check(::mkdtemp(dir.data()) != nullptr);
  return dir;
}

// Every entry below `root` (not following links) with its kind, size, inode and mtime in ns.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot Take(const std::filesystem::path& root, const std::string& skipPrefix = {}) {
  Snapshot snapshot;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().string();
    if (!skipPrefix.empty() && name.compare(0, skipPrefix.size(), skipPrefix) == 0) {
      continue;
    }
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
      continue;
    }
    snapshot[name] = std::to_string(st.st_mode) + ':' + std::to_string(st.st_size) + ':' +
                     std::to_string(st.st_ino) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
                     std::to_string(st.st_mtim.tv_nsec);
  }
  Check(!error);
  return snapshot;
}

// Splits `input` at '\n' into at most `most` pieces; the last piece keeps the rest.
inline std::vector<std::string> Split(const std::string& input, std::size_t most) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (pieces.size() + 1 < most) {
    const std::size_t end = input.find('\n', start);
    if (end == std::string::npos) {
      break;
    }
    pieces.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  pieces.push_back(input.substr(start));
  return pieces;
}

}  // namespace QelFuzz
