// tests/Support/SparseFile.h: sparse files for the copy tests, built on POSIX only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace QelTest {

// Makes `path` a file of `size` bytes holding `data` (offset, bytes) pieces and holes elsewhere.
// Throws std::system_error on failure.
inline void WriteSparseFile(const std::string& path, off_t size,
                            const std::vector<std::pair<off_t, std::string>>& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "open " + path);
  }
  for (const auto& [offset, bytes] : data) {
    if (::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size())) {
      const int error = errno;
      (void)::close(fd);
      throw std::system_error(error, std::generic_category(), "pwrite " + path);
    }
  }
  if (::ftruncate(fd, size) != 0 || ::fsync(fd) != 0) {
    const int error = errno;
    (void)::close(fd);
    throw std::system_error(error, std::generic_category(), "ftruncate " + path);
  }
  (void)::close(fd);
}

// The bytes the file system allocated to `path` (st_blocks of 512 bytes); -1 when unknown.
inline std::int64_t AllocatedBytes(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return -1;
  }
  return static_cast<std::int64_t>(status.st_blocks) * 512;
}

}  // namespace QelTest
