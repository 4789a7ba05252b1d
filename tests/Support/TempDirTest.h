// tests/Support/TempDirTest.h: a private directory per test, made with mkdtemp (mode 0700) and
// built on std::filesystem and POSIX only, never on the library under test. The directory is
// removed after a passing test and kept, with its name printed, after a failing one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace QelTest {

// Makes a fresh directory "<tmp>/qelfs-XXXXXX"; returns its path or throws std::system_error.
std::filesystem::path MakeTempDir();

// Writes `content` to `path` (created or truncated); throws std::system_error on failure.
void WriteFile(const std::filesystem::path& path, const std::string& content);

// The whole content of `path`; throws std::system_error when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// `size` bytes that depend on `seed`: content that differs from file to file and from piece to
// piece, the same for the same arguments.
std::string Pattern(std::size_t size, unsigned seed);

struct TempDirTest : ::testing::Test {
  void SetUp() override;
  void TearDown() override;

  // root_ / relative, as a string.
  std::string At(const std::string& relative) const { return (root_ / relative).string(); }

  std::filesystem::path root_;
};

}  // namespace QelTest
