// Benchmarks of Filesystem/FileUtils.
//
//   FileUtilsBench [benchmark flags]      the Google Benchmark suite:
//     BM_SortPaths / BM_MakeDirectoryToFileListMap  100,000 paths over 10,000 directories; the
//       grouping should cost less than 10 times the plain sort of the same paths;
//     BM_UpdateFilePathIfExist  1,000 numbered siblings on disk; reports the existence queries
//       (status calls) made per call, which should be one per candidate: 1,001;
//     BM_CopyDir  a small tree, for profiling; the side-by-side figure comes from
//       bench/copydir_vs_cp.sh.
//   FileUtilsBench --copydir SOURCE TARGET   one CopyDir call (the driver of copydir_vs_cp.sh);
//     exit status 0 when it returned true.
//   FileUtilsBench --copytree SOURCE TARGET  one CopyTree call with its defaults (what cp -a
//     keeps) and no controller (the driver of copytree_vs_cp.sh); exit status 0 when it returned
//     true.
//   FileUtilsBench --copyfiles SOURCE TARGET  makes TARGET and the directories of SOURCE below it,
//     then copies every regular file of SOURCE to its place there with one CopyFiles call, in
//     the order of a sorted listing (the driver of copy_ratios.sh); exit status 0 when it
//     returned true.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "Filesystem/CopyFiles.h"
#include "Filesystem/CopyTree.h"
#include "Filesystem/FileUtils.h"

namespace fs = std::filesystem;
using Nolvar::ioPath;

namespace {

// Status calls made through the C library's statx, the call behind every ioPath status query.
std::atomic<long> statusCalls{0};

}  // namespace

// Counts and forwards: this definition in the program takes the place of the C library's for
// the shared libraries it loads.
extern "C" int statx(int dirfd, const char* __restrict path, int flags, unsigned int mask,
                     struct statx* __restrict buffer) noexcept {
  statusCalls.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_statx, dirfd, path, flags, mask, buffer));
}

namespace {

std::vector<ioPath> MakePaths() {
  std::vector<ioPath> paths;
  paths.reserve(100000);
  for (int dir = 0; dir < 10000; ++dir) {
    for (int file = 0; file < 10; ++file) {
      paths.emplace_back("/data/library/dir" + std::to_string(dir) + "/file" +
                         std::to_string(file) + ".dat");
    }
  }
  std::mt19937 random(42);  // NOLINT(cert-msc51-cpp): the same order in every run
  std::shuffle(paths.begin(), paths.end(), random);
  return paths;
}

void BM_SortPaths(benchmark::State& state) {
  const std::vector<ioPath> paths = MakePaths();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ioPath> copy = paths;
    state.ResumeTiming();
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
    state.PauseTiming();
    copy.clear();
    copy.shrink_to_fit();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(paths.size()));
}
BENCHMARK(BM_SortPaths)->Unit(benchmark::kMillisecond);

void BM_MakeDirectoryToFileListMap(benchmark::State& state) {
  const std::vector<ioPath> paths = MakePaths();
  for (auto _ : state) {
    auto map = Nolvar::Core::MakeDirectoryToFileListMap(paths);
    benchmark::DoNotOptimize(map.size());
    if (map.size() != 10000) {
      state.SkipWithError("wrong number of directories");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(paths.size()));
}
BENCHMARK(BM_MakeDirectoryToFileListMap)->Unit(benchmark::kMillisecond);

// A private directory for one benchmark, removed at the end.
struct ScratchDir {
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "qelfs-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path = pattern;
    }
  }
  ~ScratchDir() {
    std::error_code ignored;  // a leftover in /tmp does not spoil the figures
    if (!path.empty()) {
      fs::remove_all(path, ignored);
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  fs::path path;
};

void WriteFile(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string content(bytes, 'q');
  out << content;
}

void BM_UpdateFilePathIfExist(benchmark::State& state) {
  ScratchDir scratch;
  if (scratch.path.empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  WriteFile(scratch.path / "report.txt", 0);
  for (int n = 1; n < 1000; ++n) {
    WriteFile(scratch.path / ("report (" + std::to_string(n) + ").txt"), 0);
  }
  const std::string expected = (scratch.path / "report (1000).txt").string();
  // Whether the counting reaches the library's status calls at all.
  const long probeBefore = statusCalls.load();
  (void)ioPath::exists(ioPath(scratch.path.string()));
  const bool counting = statusCalls.load() == probeBefore + 1;

  long calls = 0;
  const long before = statusCalls.load();
  for (auto _ : state) {
    ioPath path((scratch.path / "report").string());
    Nolvar::Core::UpdateFilePathIfExist(nullptr, false, "txt", &path);
    ++calls;
    if (path.utf8string() != expected) {
      state.SkipWithError("unexpected result");
      break;
    }
  }
  if (counting && calls > 0) {
    state.counters["existence_queries"] =
        static_cast<double>(statusCalls.load() - before) / static_cast<double>(calls);
  } else {
    state.SetLabel("existence queries not counted");
  }
}
BENCHMARK(BM_UpdateFilePathIfExist)->Unit(benchmark::kMicrosecond);

void BM_CopyDir(benchmark::State& state) {
  ScratchDir scratch;
  if (scratch.path.empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const fs::path source = scratch.path / "source";
  for (int dir = 0; dir < 10; ++dir) {
    const fs::path sub = source / ("d" + std::to_string(dir));
    fs::create_directories(sub);
    for (int file = 0; file < 100; ++file) {
      WriteFile(sub / ("f" + std::to_string(file)), 4096);
    }
  }
  int round = 0;
  for (auto _ : state) {
    const fs::path target = scratch.path / ("copy" + std::to_string(round++));
    if (!Nolvar::Core::CopyDir(source.string(), target.string())) {
      state.SkipWithError("CopyDir failed");
      break;
    }
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(state.iterations() * 1000 * 4096);
}
BENCHMARK(BM_CopyDir)->Unit(benchmark::kMillisecond);

// One CopyFiles call over the regular files of `source`, each to the same relative place below
// `target`, whose directories are made first (CopyFiles makes none).
bool CopyFilesOfTree(const fs::path& source, const fs::path& target) {
  std::vector<fs::path> files;
  fs::create_directory(target);
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    const fs::path relative = entry.path().lexically_relative(source);
    if (entry.is_directory() && !entry.is_symlink()) {
      fs::create_directory(target / relative);
    } else if (entry.is_regular_file() && !entry.is_symlink()) {
      files.push_back(relative);
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::pair<ioPath, ioPath>> pairs;
  pairs.reserve(files.size());
  for (const fs::path& relative : files) {
    pairs.emplace_back(ioPath((source / relative).string()), ioPath((target / relative).string()));
  }
  return Nolvar::Core::CopyFiles(pairs, nullptr, true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--copyfiles") == 0) {
    return CopyFilesOfTree(argv[2], argv[3]) ? 0 : 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "--copydir") == 0) {
    return Nolvar::Core::CopyDir(ioPath(argv[2]), ioPath(argv[3])) ? 0 : 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "--copytree") == 0) {
    return Nolvar::Core::CopyTree({{ioPath(argv[2]), ioPath(argv[3])}},
                                  Nolvar::Core::CopyTreeOptions{}, nullptr)
               ? 0
               : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
